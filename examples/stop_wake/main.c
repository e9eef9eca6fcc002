/* STOP and its wake-ups, entered at its ELF entry (--boot entry): STOP is
   ended once by a key press (the keypad's any-key line on PG1, EINT1) and
   once by the RTC alarm; each wake-up interrupt comes after the PLL's lock
   time. */
#include "../common/io.h"
#include "../common/regs.h"

#define MCLK PLL_51MHZ
#define CLKCON_STOP 0x7FF9u /* every gate as at reset, STOP */
#define PCONG REG(0x01D20040)
#define PUPG REG(0x01D20048)
#define EXTINT REG(0x01D20050)
#define RTCCON REG8(0x01D70040)
#define RTCALM REG8(0x01D70050)
#define ALMSEC REG8(0x01D70054)
#define BCDSEC REG8(0x01D70070)
#define IRQ_EINT1 24
#define IRQ_RTC 1

/* The STOP sequence of start.S, run from the internal SRAM (8 KB of it
   with the cache off, SYSCFG as at reset). */
#define SRAM_CODE 0x10000000u
extern const uint32_t stop_code[], stop_code_end[];
typedef void (*stop_fn)(uint32_t clkcon);

static void enter_stop(uint32_t clkcon) {
  volatile uint32_t* dst = (volatile uint32_t*)SRAM_CODE;
  for (const uint32_t* p = stop_code; p < stop_code_end; ++p) *dst++ = *p;
  ((stop_fn)SRAM_CODE)(clkcon);
}

static volatile uint32_t eint1_seen, alarm_seen;

void eint1_handler(void) {
  I_ISPC = 1u << IRQ_EINT1;
  ++eint1_seen;
}

void rtc_handler(void) {
  I_ISPC = 1u << IRQ_RTC;
  ++alarm_seen;
}

/* The UART has no clock in STOP: let the last character leave first. */
static void drain(void) {
  while (!(UTRSTAT0 & 0x4)) {
  }
}

static uint32_t bcd_plus(uint32_t bcd, uint32_t n) {
  uint32_t v = ((bcd >> 4) * 10 + (bcd & 0xF) + n) % 60;
  return ((v / 10) << 4) | (v % 10);
}

int main(void) {
  pll_init_51mhz();
  uart_init(MCLK);
  PCONG = (PCONG & ~0xCu) | 0xCu;     /* PG1 as EINT1 */
  PUPG = 0;                           /* its pull-up on */
  EXTINT = (EXTINT & ~0x70u) | 0x20u; /* falling edge */
  INTCON = 0x1;                       /* vectored, IRQ on */
  INTMSK = ~((1u << IRQ_EINT1) | (1u << IRQ_RTC) | (1u << IRQ_GLOBAL));
  __asm__ volatile("msr cpsr_c, #0x53" ::: "memory");

  uart_puts("stop: waiting for a key\n");
  drain();
  enter_stop(CLKCON_STOP);
  while (!eint1_seen) {
  }
  uart_puts("stop: woken by EINT1\n");

  RTCCON = 0x1; /* registers writable */
  ALMSEC = (uint8_t)bcd_plus(BCDSEC, 2);
  RTCALM = 0x41; /* the alarm on seconds */
  RTCCON = 0x0;
  uart_puts("stop: waiting for the alarm\n");
  drain();
  enter_stop(CLKCON_STOP);
  while (!alarm_seen) {
  }
  uart_puts("stop: woken by the RTC alarm\n");
  uart_puts("stop: done\n");
  for (;;) {
  }
}
