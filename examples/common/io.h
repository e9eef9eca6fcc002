/* Polled UART0 output and a 10 Hz timer 0, shared by the example programs. */
#ifndef EXAMPLES_IO_H
#define EXAMPLES_IO_H

#include <stdint.h>

/* MCLK from the PLL at 51.2 MHz (8 MHz x 64 / 10): out of reset the chip
   runs from the 8 MHz crystal until PLLCON is written. Returns after the
   lock time. */
#define PLL_51MHZ 51200000u
void pll_init_51mhz(void);
/* UART0 at 115200 8N1 from an MCLK of mclk_hz. */
void uart_init(uint32_t mclk_hz);
void uart_putc(char c);
void uart_puts(const char* s);
void uart_hex(uint32_t v, int digits);
void uart_dec(uint32_t v);
/* Timer 0 underflowing ten times a second, its interrupt unmasked. */
void timer0_start_10hz(uint32_t mclk_hz);

#endif
