/* UART0 console: polled character, string and number input and output. */
#ifndef UART_H
#define UART_H

#include "common_types.h"

/* Longest line uart0_gets stores; its buffer must hold UART0_LINE_MAX + 1 characters */
#define UART0_LINE_MAX 255

#ifdef __cplusplus
extern "C" {
#endif

void uart0_init(void);
void uart0_putchar(char ch);
char uart0_getchar(void);
void uart0_puts(const char* s);
void uart0_putint(int32 i);
void uart0_puthex(uint32 i);
/* Reads a line up to its line feed (not stored) into s, NUL-terminated. Stores at most
   UART0_LINE_MAX characters and drops the rest of a longer line; a carriage return right
   before the line feed is dropped too. */
void uart0_gets(char* s);
int32 uart0_getint(void);
uint32 uart0_gethex(void);

#ifdef __cplusplus
}
#endif

#endif
