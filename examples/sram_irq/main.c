/* Runs its timer interrupt handler from the internal SRAM: the cache is
   flushed and set to half cache, so sets 2 and 3 (0x10001000..) are SRAM;
   the handler is copied there and the monitor's handler table points at it. */
#include "../common/io.h"
#include "../common/regs.h"

#define MCLK 51200000u
#define SRAM_CODE 0x10001000u
#define SRAM_DATA 0x10001F00u /* count, then the handler's address */

extern const uint32_t sram_handler[], sram_handler_end[], sram_handler_counter[];

int main(void) {
  uart_init(MCLK);
  WTCON = 0;
  SYSCFG = 0x0; /* cache off: the LRU memory is writable; flush by clearing it */
  for (uint32_t a = 0x10004000; a < 0x10004800; a += 16) REG(a) = 0;
  SYSCFG = 0x2; /* half cache: 4 KB cache, 4 KB SRAM */
  /* Sets 0 and 1 now belong to the cache: not memory for the program. */
  volatile uint32_t* dst = (volatile uint32_t*)SRAM_CODE;
  for (const uint32_t* p = sram_handler; p < sram_handler_end; ++p) *dst++ = *p;
  uint32_t counter_at = SRAM_CODE + (uint32_t)((const char*)sram_handler_counter - (const char*)sram_handler);
  REG(counter_at) = SRAM_DATA;
  REG(SRAM_DATA) = 0;
  REG(SRAM_DATA + 4) = 0;
  ISR_SLOT(IRQ_TIMER0) = SRAM_CODE;
  INTCON = 0x1; /* vectored */
  timer0_start_10hz(MCLK);
  __asm__ volatile("msr cpsr_c, #0x53" ::: "memory");
  uart_puts("sram irq: handler copied to 0x");
  uart_hex(SRAM_CODE, 8);
  uart_puts("\n");
  uint32_t seen = 0;
  while (seen < 5) {
    uint32_t t = REG(SRAM_DATA);
    if (t != seen) {
      seen = t;
      uart_puts("tick ");
      uart_dec(t);
      uart_puts(" from the handler at 0x");
      uart_hex(REG(SRAM_DATA + 4), 8);
      uart_puts("\n");
    }
  }
  uart_puts("sram irq: done\n");
  for (;;) {
  }
}
