/* Thumb code entered from ARM with BX: timer 0 interrupts it ten times a
   second for two seconds, its handler (Thumb as well) counting, and main
   says so on UART0 each time. */
#include "../common/io.h"
#include "../common/regs.h"

#define MCLK 51200000u
#define TICKS 20u

static volatile uint32_t ticks;

void timer0_handler(void) {
  I_ISPC = 1u << IRQ_TIMER0;
  ++ticks;
}

void bad_vector(uint32_t at) {
  uart_puts("unexpected exception near 0x");
  uart_hex(at, 8);
  uart_puts("\n");
}

int main(void) {
  pll_init_51mhz();
  uart_init(MCLK);
  uart_puts("thumb timer: main at 0x");
  uart_hex((uint32_t)&main, 8); /* odd: a Thumb address */
  uart_puts("\n");
  INTCON = 0x1; /* vectored, IRQ on, FIQ off */
  timer0_start_10hz(MCLK);
  extern void irq_on(void); /* ARM: Thumb has no MSR */
  irq_on();
  uint32_t seen = 0;
  while (seen < TICKS) {
    if (ticks != seen) {
      seen = ticks;
      uart_puts("thumb tick ");
      uart_dec(seen);
      uart_puts("\n");
    }
  }
  uart_puts("thumb timer: done\n");
  for (;;) {
  }
}
