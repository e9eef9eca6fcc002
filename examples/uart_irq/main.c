/* UART0 driven by level-type interrupts with its FIFOs, entered at its ELF
   entry (--boot entry). Transmit: a level request with the trigger at 4
   bytes stays asserted while the FIFO holds 4 or fewer, so the handler tops
   the FIFO up from a ring and masks the source once the ring is empty;
   queueing more only unmasks it. Receive: a level request with the trigger
   at 4 bytes and the time-out for a shorter tail; the handler drains the
   FIFO. Each line typed comes back in capitals; "bye" ends the program. */
#include "../common/io.h"
#include "../common/regs.h"

#define UFSTAT0 REG(0x01D00018)
#define URXH0 REG8(0x01D00024)
#define IRQ_UTXD0 3
#define IRQ_URXD0 7

static char tx_ring[256];
static volatile uint8_t tx_head, tx_tail; /* the handler takes from the tail */
static char line[64];
static volatile uint32_t line_len, lines_done, rx_irqs, tx_irqs;

static void tx_put(char c) {
  while ((uint8_t)(tx_head + 1) == tx_tail) INTMSK &= ~(1u << IRQ_UTXD0); /* full: let it drain */
  tx_ring[tx_head] = c;
  tx_head = (uint8_t)(tx_head + 1);
}

static void tx_queue(const char* s) {
  for (; *s; ++s) {
    if (*s == '\n') tx_put('\r');
    tx_put(*s);
  }
  /* The request is already asserted while the FIFO is low: unmasking is all. */
  INTMSK &= ~(1u << IRQ_UTXD0);
}

static void on_tx(void) {
  ++tx_irqs;
  while (tx_tail != tx_head && ((UFSTAT0 >> 4) & 0xF) < 15 && !(UFSTAT0 & 0x200)) {
    UTXH0 = (uint8_t)tx_ring[tx_tail];
    tx_tail = (uint8_t)(tx_tail + 1);
  }
  if (tx_tail == tx_head) INTMSK |= 1u << IRQ_UTXD0;
  I_ISPC = 1u << IRQ_UTXD0; /* pending again at once if still asserted and unmasked */
}

static void on_rx(void) {
  ++rx_irqs;
  while (UFSTAT0 & 0x10F) {
    char c = (char)URXH0;
    if (lines_done) continue; /* the main loop has not taken the last line yet */
    if (c == '\r' || c == '\n') {
      if (line_len) lines_done = 1;
    } else if (line_len < sizeof line - 1) {
      line[line_len++] = c;
    }
  }
  I_ISPC = 1u << IRQ_URXD0;
}

void irq_handler(void) {
  uint32_t s = I_ISPR;
  if (s & (1u << IRQ_URXD0))
    on_rx();
  else if (s & (1u << IRQ_UTXD0))
    on_tx();
}

static void dec(char* out, uint32_t v) {
  char b[11];
  int n = 0;
  do {
    b[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = b[--n];
  *out = 0;
}

int main(void) {
  pll_init_51mhz();
  ULCON0 = 0x3; /* 8N1 */
  UMCON0 = 0;
  UBRDIV0 = (PLL_51MHZ + 8 * 115200) / (16 * 115200) - 1;
  UFCON0 = 0x47; /* Tx trigger 4 bytes, Rx trigger 4 bytes, both FIFOs reset and on */
  UCON0 = 0x385; /* Tx and Rx level type, Rx time-out, both interrupt mode */
  INTCON = 0x5;  /* non-vectored, IRQ on, FIQ off */
  INTMSK = 0x07FFFFFF & ~((1u << IRQ_GLOBAL) | (1u << IRQ_URXD0));
  __asm__ volatile("msr cpsr_c, #0x53" ::: "memory"); /* SVC, IRQ unmasked */

  tx_queue("uart irq: level-type interrupts, FIFO trigger 4 bytes; type a line\n");
  for (;;) {
    while (!lines_done) {
    }
    line[line_len] = 0;
    int bye = line[0] == 'b' && line[1] == 'y' && line[2] == 'e' && line[3] == 0;
    for (uint32_t i = 0; i < line_len; ++i)
      if (line[i] >= 'a' && line[i] <= 'z') line[i] = (char)(line[i] - 'a' + 'A');
    tx_queue("echo: ");
    tx_queue(line);
    tx_queue("\n");
    line_len = 0;
    lines_done = 0;
    if (bye) break;
  }
  char n[12];
  tx_queue("receive interrupts ");
  dec(n, rx_irqs);
  tx_queue(n);
  tx_queue(", transmit interrupts ");
  dec(n, tx_irqs);
  tx_queue(n);
  tx_queue("\nuart irq: done\n");
  while (tx_tail != tx_head || !(UTRSTAT0 & 0x4)) {
  }
  for (;;) {
  }
}
