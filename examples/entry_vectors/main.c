/* Entered at its ELF entry by the loader, with its own vectors at
   0x0c000000: timer 0 in vectored mode through the vector at 0x60, then an
   SWI through the vector at 0x08. */
#include "../common/io.h"
#include "../common/regs.h"

#define MCLK 51200000u

static volatile uint32_t ticks, swi_number;

void timer0_handler(void) {
  I_ISPC = 1u << IRQ_TIMER0;
  ++ticks;
}

void swi_handler(uint32_t n) { swi_number = n; }

void bad_vector(uint32_t at) {
  uart_puts("unexpected exception near 0x");
  uart_hex(at, 8);
  uart_puts("\n");
}

int main(uint32_t cpsr_at_entry) {
  /* As some kernels do, copy the vectors to 0x80..0xff: that is flash here,
     where a write changes nothing. */
  extern const uint32_t vectors[];
  extern volatile uint32_t __low_vectors[]; /* 0x80, from the link script */
  for (int i = 0; i < 32; ++i) __low_vectors[i] = vectors[i];
  pll_init_51mhz();
  uart_init(MCLK);
  uart_puts("entry vectors: cpsr at entry 0x");
  uart_hex(cpsr_at_entry & 0xFF, 2);
  uart_puts((cpsr_at_entry & 0xDF) == 0xD3 ? " (SVC, IRQ and FIQ masked)\n" : " (unexpected)\n");
  INTCON = 0x1; /* vectored, IRQ on, FIQ off */
  timer0_start_10hz(MCLK);
  __asm__ volatile("msr cpsr_c, #0x53" ::: "memory");
  uint32_t seen = 0;
  while (seen < 5) {
    if (ticks != seen) {
      seen = ticks;
      uart_puts("vector 0x60 tick ");
      uart_dec(seen);
      uart_puts("\n");
    }
  }
  __asm__ volatile("swi 0x42" ::: "memory", "lr");
  uart_puts("vector 0x08 swi 0x");
  uart_hex(swi_number, 2);
  uart_puts("\nentry vectors: done\n");
  for (;;) {
  }
}
