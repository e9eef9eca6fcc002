/*
 * Sets up the clock, UART0 and timer 0 by direct register writes and prints by busy-waiting;
 * strings, hex and decimal all go out through uart_putc, so uart_init must run first.
 */
#include "io.h"

#include "regs.h"

void pll_init_51mhz(void) {
  LOCKTIME = 0xFFF; /* 512 us at 8 MHz */
  PLLCON = 0x38080; /* M 56, P 8, S 0 */
}

void uart_init(uint32_t mclk_hz) {
  ULCON0 = 0x3; /* 8N1 */
  UFCON0 = 0;
  UMCON0 = 0;
  UCON0 = 0x5; /* polled transmit and receive */
  /* Adding half the divisor rounds to the nearest value: 51200000 gives 52121600 / 1843200 = 28,
     so 27 is written. */
  UBRDIV0 = (mclk_hz + 8 * 115200) / (16 * 115200) - 1;
}

void uart_putc(char c) {
  while (!(UTRSTAT0 & 0x2)) {
  }
  UTXH0 = (uint8_t)c;
}

void uart_puts(const char* s) {
  while (*s) {
    if (*s == '\n') uart_putc('\r');
    uart_putc(*s++);
  }
}

void uart_hex(uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) uart_putc("0123456789abcdef"[(v >> (4 * i)) & 0xF]);
}

void uart_dec(uint32_t v) {
  char b[11];
  int n = 0;
  do {
    b[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) uart_putc(b[--n]);
}

void timer0_start_10hz(uint32_t mclk_hz) {
  TCFG0 = (TCFG0 & ~0xFFu) | 255; /* prescaler 0/1: /256 */
  TCFG1 = (TCFG1 & ~0xFu) | 0x3;  /* timer 0: 1/16 */
  TCNTB0 = mclk_hz / 256 / 16 / 10;
  TCMPB0 = 0;
  /* The manual update loads the count just written; the next write clears that bit as it starts
     the timer. */
  TCON = (TCON & ~0xFu) | 0xA; /* manual update, auto reload */
  TCON = (TCON & ~0xFu) | 0x9; /* start, auto reload */
  INTMSK &= ~((1u << IRQ_GLOBAL) | (1u << IRQ_TIMER0));
}
