/* Blinks the two LEDs from the timer 0 interrupt and prints every tick on
   UART0, running from the flash out of reset with the PLL set to 51.2 MHz.
   UART1 says hello on each tick and sends back what it receives in
   capitals. */
#include "../common/io.h"
#include "../common/regs.h"

#define MCLK 51200000u

static volatile uint32_t ticks;
static const char banner[] = "flash blink: running from the flash\n";
static char tick_word[] = "tick "; /* in .data: copied out of the flash at start-up */

static void uart1_putc(char c) {
  while (!(UTRSTAT1 & 0x2)) {
  }
  UTXH1 = (uint8_t)c;
}

static void uart1_puts(const char* s) {
  while (*s) uart1_putc(*s++);
}

void irq_handler(void) {
  if (I_ISPR & (1u << IRQ_TIMER0)) {
    I_ISPC = 1u << IRQ_TIMER0;
    ++ticks;
    /* Left and right LED (PB9, PB10, lit while low) take turns, the left first. */
    PDATB = (PDATB & ~(3u << 9)) | ((ticks & 1) ? (1u << 10) : (1u << 9));
  }
}

int main(void) {
  pll_init_51mhz();
  uart_init(MCLK);
  uart_puts(banner);
  PCONB &= ~(3u << 9); /* PB9, PB10 outputs */
  PDATB |= 3u << 9;    /* both off */
  INTCON = 0x5;        /* non-vectored, IRQ on, FIQ off */
  timer0_start_10hz(MCLK);
  __asm__ volatile("msr cpsr_c, #0x53" ::: "memory"); /* SVC, IRQ unmasked */
  ULCON1 = 0x3;
  UFCON1 = 0;
  UMCON1 = 0;
  UCON1 = 0x5;
  UBRDIV1 = (MCLK + 8 * 115200) / (16 * 115200) - 1;
  uint32_t seen = 0;
  for (;;) {
    uint32_t t = ticks;
    if (t != seen) {
      seen = t;
      uart_puts(tick_word);
      uart_dec(t);
      uart_puts(t & 1 ? " left\n" : " right\n");
      uart1_puts("hello from UART1\r\n");
    }
    if (UTRSTAT1 & 0x1) {
      char c = (char)URXH1;
      uart1_putc(c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c);
    }
  }
}
