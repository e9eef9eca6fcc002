/* A flash driver for the board's SST39VF160: reads the software ID and the
   CFI query, finds the record it left in its sector at the last run, erases
   the sector, programs the next record and verifies it. It runs from SDRAM
   with interrupts masked, since the flash answers status, not its array,
   while it programs or erases. */
#include "../common/io.h"
#include "../common/regs.h"

#define MCLK 51200000u
extern volatile uint16_t __flash[]; /* the flash at 0, from the link script */
#define FLASH __flash
#define SECTOR 0x1F0000u /* sector 496 of 512, 4 KB */
#define SECTOR_WORDS 2048u
#define MAGIC 0xC0DEu
#define TCNTB1 REG(0x01D50018)
#define TCNTO1 REG(0x01D50020)

static volatile uint16_t* const record = (volatile uint16_t*)SECTOR;

static void command(uint8_t c) {
  FLASH[0x5555] = 0xAA;
  FLASH[0x2AAA] = 0x55;
  FLASH[0x5555] = c;
}

/* Toggle bit: DQ6 stops toggling when the operation is over. */
static uint32_t wait_toggle(volatile uint16_t* a) {
  uint32_t polls = 0;
  uint16_t prev = *a;
  for (;;) {
    uint16_t now = *a;
    ++polls;
    if (((prev ^ now) & 0x40) == 0) return polls;
    prev = now;
  }
}

/* Data# polling: DQ7 reads true data once the program is done, confirmed by
   two more reads as the data sheet asks. */
static void wait_data(volatile uint16_t* a, uint16_t data) {
  for (;;) {
    while ((*a & 0x80) != (data & 0x80)) {
    }
    if ((*a & 0x80) == (data & 0x80) && (*a & 0x80) == (data & 0x80)) return;
  }
}

static void program(volatile uint16_t* a, uint16_t data) {
  command(0xA0);
  *a = data;
  wait_data(a, data);
}

static uint32_t timer1_now(void) { return TCNTO1 & 0xFFFF; }

int main(void) {
  pll_init_51mhz();
  uart_init(MCLK);
  WTCON = 0;
  /* Timer 1 free-running at 51.2 MHz / 256 / 2: 10 us a count. */
  TCFG0 = (TCFG0 & ~0xFFu) | 255;
  TCFG1 &= ~0xF0u;
  TCNTB1 = 0xFFFF;
  TCON = (TCON & ~0xF00u) | 0x200;
  TCON = (TCON & ~0xF00u) | 0x900;

  command(0x90);
  uint16_t maker = FLASH[0], device = FLASH[1];
  FLASH[0] = 0xF0;
  uart_puts("flash id ");
  uart_hex(maker, 4);
  uart_puts(" ");
  uart_hex(device, 4);
  uart_puts(maker == 0x00BF && device == 0x2782 ? " (SST39VF160)\n" : " (unknown)\n");

  command(0x98);
  char qry[4] = {(char)FLASH[0x10], (char)FLASH[0x11], (char)FLASH[0x12], 0};
  uint32_t size = 1u << FLASH[0x27];
  uint32_t sectors = (FLASH[0x2D] | FLASH[0x2E] << 8) + 1;
  uint32_t sector_bytes = (FLASH[0x2F] | FLASH[0x30] << 8) * 256;
  command(0xF0);
  uart_puts("cfi ");
  uart_puts(qry);
  uart_puts(" size ");
  uart_dec(size);
  uart_puts(" sectors ");
  uart_dec(sectors);
  uart_puts(" of ");
  uart_dec(sector_bytes);
  uart_puts("\n");

  uint16_t count = 0;
  if (record[0] == MAGIC) {
    count = record[1];
    uart_puts("found record ");
    uart_dec(count);
    uart_puts("\n");
  } else {
    uart_puts("no record\n");
  }

  uint32_t t0 = timer1_now();
  command(0x80);
  FLASH[0x5555] = 0xAA;
  FLASH[0x2AAA] = 0x55;
  record[0] = 0x30;
  uint32_t polls = wait_toggle(record);
  uint32_t took = (t0 - timer1_now()) & 0xFFFF;
  int erased = 1;
  for (uint32_t i = 0; i < SECTOR_WORDS; ++i) erased &= record[i] == 0xFFFF;
  uart_puts(erased ? "sector erased in " : "sector NOT erased in ");
  uart_dec(took * 10);
  uart_puts(" us");
  uart_puts(polls > 1 ? " (toggle bit)\n" : " (no toggling seen)\n");

  /* A write outside a command sequence changes nothing. */
  record[8] = 0x0000;
  uart_puts(record[8] == 0xFFFF ? "stray write ignored\n" : "stray write CHANGED the flash\n");

  ++count;
  static const char text[] = "settings kept in the flash";
  program(&record[0], MAGIC);
  program(&record[1], count);
  for (uint32_t i = 0; i < sizeof text; i += 2)
    program(&record[2 + i / 2], (uint16_t)(text[i] | (i + 1 < sizeof text ? text[i + 1] : 0) << 8));
  int ok = record[0] == MAGIC && record[1] == count;
  for (uint32_t i = 0; i < sizeof text; ++i) ok &= ((volatile char*)&record[2])[i] == text[i];
  uart_puts(ok ? "programmed record " : "program FAILED for record ");
  uart_dec(count);
  uart_puts(ok ? ", verified\n" : "\n");
  uart_puts("flash driver: done\n");
  for (;;) {
  }
}
