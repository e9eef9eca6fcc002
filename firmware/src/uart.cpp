/* UART0 console, polled through the FIFO status. */
#include "uart.h"

#include "common_conf.h"
#include "power.h"
#include "s3c44b0x.h"
#include "system.h"

#define UFSTAT_TX_FULL (1U << 9)
#define UFSTAT_RX_COUNT 0xFU
#define UFSTAT_RX_FULL 0x100U

extern "C" void uart0_init(void) {
  power_on(UART0);
  PCONE = (PCONE & ~0x3CU) | 0x28; /* PE1 TxD0, PE2 RxD0 */
  PUPE = PUPE | 0x6;               /* their pull-ups off */
  UFCON0 = 0x01;
  UMCON0 = 0x00;
  ULCON0 = 0x03; /* 8N1 */
  UBRDIV0 = (uint16)(mclk / (16 * UART0_BAUD_RATE) - 1);
  UCON0 = 0x05;
}

extern "C" void uart0_putchar(char ch) {
  while (UFSTAT0 & UFSTAT_TX_FULL) {
  }
  UTXH0 = (uint8)ch;
}

extern "C" char uart0_getchar(void) {
  /* A full FIFO reads a count of 0 with its full flag set. */
  while ((UFSTAT0 & (UFSTAT_RX_COUNT | UFSTAT_RX_FULL)) == 0) {
  }
  return (char)URXH0;
}

extern "C" void uart0_puts(const char* s) {
  while (*s != '\0') uart0_putchar(*s++);
}

extern "C" void uart0_putint(int32 i) {
  char buf[12];
  char* p = buf + sizeof(buf) - 1;
  *p = '\0';
  if (i < 0) {
    /* Digits of the negative value itself, so that the most negative number prints too */
    do {
      *--p = (char)('0' - (i % 10));
      i /= 10;
    } while (i != 0);
    *--p = '-';
  } else {
    do {
      *--p = (char)('0' + (i % 10));
      i /= 10;
    } while (i != 0);
  }
  uart0_puts(p);
}

extern "C" void uart0_puthex(uint32 i) {
  char buf[9];
  char* p = buf + sizeof(buf) - 1;
  *p = '\0';
  do {
    uint32 d = i & 0xF;
    *--p = (char)(d <= 9 ? '0' + d : 'a' + d - 10);
    i >>= 4;
  } while (i != 0);
  uart0_puts(p);
}

extern "C" void uart0_gets(char* s) {
  uint32 n = 0;
  boolean cr_held = FALSE; /* a CR is stored only once we know no LF follows it */
  for (;;) {
    char ch = uart0_getchar();
    if (ch == '\n') break;
    if (cr_held) {
      if (n < UART0_LINE_MAX) s[n++] = '\r';
      cr_held = FALSE;
    }
    if (ch == '\r') {
      cr_held = TRUE;
    } else if (n < UART0_LINE_MAX) {
      s[n++] = ch;
    }
  }
  s[n] = '\0';
}

extern "C" int32 uart0_getint(void) {
  char buf[UART0_LINE_MAX + 1];
  const char* p = buf;
  uint32 acc = 0; /* unsigned: overflow wraps */
  boolean negative = FALSE;

  uart0_gets(buf);
  if (*p == '-') {
    negative = TRUE;
    p++;
  }
  for (; *p != '\0'; p++) acc = acc * 10 + (uint32)((uint8)*p - 48);
  if (negative) acc = 0U - acc;
  return (int32)acc;
}

extern "C" uint32 uart0_gethex(void) {
  char buf[UART0_LINE_MAX + 1];
  uint32 acc = 0;

  uart0_gets(buf);
  for (const char* p = buf; *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    uint32 value;
    if (c >= 'A' && c <= 'F')
      value = c - 55U;
    else if (c >= 'a' && c <= 'f')
      value = c - 87U;
    else
      value = c - 48U;
    acc = acc * 16 + value;
  }
  return acc;
}
