/* PWM timers: software delay calibration, timer-3 services and the timer-0 interrupt. */
#include "timers.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

/* Timer-3 control bits of TCON */
#define T3_MASK 0xF0000U
#define T3_START 0x10000U
#define T3_UPDATE 0x20000U
/* Timer-0 control bits of TCON */
#define T0_MASK 0xFU

/* Delay-loop iterations per millisecond and per second, from the last calibration */
static uint32 loop_ms __asm__("loop_ms") __attribute__((used)) = 0;
static uint32 loop_s __asm__("loop_s") __attribute__((used)) = 0;
/* Set by a count-down of 0, which has run out before it starts */
static uint8 t3_timeout_now __asm__("t3_timeout_now") __attribute__((used)) = 0;

extern "C" {
/* Named in the symbol table for the board tests; called only by timers_init */
void sw_delay_init(void) __attribute__((used, noinline));

/*
 * The one delay loop: the calibration and both software delays run this very
 * code, so the calibration measures what the delays execute. The counter is a
 * memory-held volatile word, loaded, decremented and stored every iteration.
 */
static void __attribute__((noinline)) delay_loop(uint32 count) {
  volatile uint32 counter = count;
  while (counter != 0) counter = counter - 1;
}
}

extern "C" void timers_init(void) {
  power_on(TIMER);
  TCFG0 = 0;
  TCFG1 = 0;
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCNTB1 = 0;
  TCMPB1 = 0;
  TCNTB2 = 0;
  TCMPB2 = 0;
  TCNTB3 = 0;
  TCMPB3 = 0;
  TCNTB4 = 0;
  TCMPB4 = 0;
  TCNTB5 = 0;
  TCON = 0x2222202; /* manual update of all six: load the zeros */
  TCON = 0;
  sw_delay_init();
}

extern "C" void sw_delay_init(void) {
  uint32 t;
  timer3_start();
  delay_loop(1000000);
  t = timer3_stop();
  if (t == 0) t = 1; /* under a tenth of a millisecond: avoid dividing by zero */
  loop_s = (uint32)(10000000000ULL / (uint64)t);
  loop_ms = loop_s / 1000;
}

extern "C" void sw_delay_ms(uint16 n) { delay_loop(loop_ms * n); }

extern "C" void sw_delay_s(uint16 n) { delay_loop(loop_s * n); }

/* Loads TCNTB3 into the counter, then starts timer 3 without auto-reload */
static void timer3_run(void) {
  TCON = (TCON & ~T3_MASK) | T3_UPDATE;
  TCON = (TCON & ~T3_MASK) | T3_START;
}

extern "C" void timer3_delay_ms(uint16 n) {
  for (; n != 0; n--) {
    TCFG0 = TCFG0 & ~0xFF00U;
    TCFG1 = TCFG1 & ~0xF000U;
    TCNTB3 = (uint16)(mclk / 2000);
    timer3_run();
    while (TCNTO3 == 0) {
    }
    while (TCNTO3 != 0) {
    }
  }
}

extern "C" void timer3_delay_s(uint16 n) {
  for (; n != 0; n--) {
    TCFG0 = (TCFG0 & ~0xFF00U) | 0x3F00;
    TCFG1 = (TCFG1 & ~0xF000U) | 0x4000;
    TCNTB3 = (uint16)(mclk / 2048);
    timer3_run();
    while (TCNTO3 == 0) {
    }
    while (TCNTO3 != 0) {
    }
  }
}

/* Timer 3 at 0.1 ms per tick counting down from count */
static void timer3_tenths(uint16 count) {
  TCFG0 = (TCFG0 & ~0xFF00U) | (((mclk / 320000 - 1) & 0xFF) << 8);
  TCFG1 = (TCFG1 & ~0xF000U) | 0x4000;
  TCNTB3 = count;
}

extern "C" void timer3_start(void) {
  t3_timeout_now = 0;
  timer3_tenths(0xFFFF);
  timer3_run();
  while (TCNTO3 == 0) {
  }
}

extern "C" uint16 timer3_stop(void) {
  TCON = TCON & ~T3_START;
  return (uint16)(0xFFFF - TCNTO3);
}

extern "C" void timer3_start_timeout(uint16 n) {
  timer3_tenths(n);
  if (n == 0) {
    /* Nothing to count: load the zero, leave the timer stopped, report it run out */
    TCON = (TCON & ~T3_MASK) | T3_UPDATE;
    TCON = TCON & ~T3_MASK;
    t3_timeout_now = 1;
    return;
  }
  t3_timeout_now = 0;
  timer3_run();
  while (TCNTO3 == 0) {
  }
}

extern "C" uint16 timer3_timeout(void) { return (t3_timeout_now || TCNTO3 == 0) ? 1 : 0; }

/* Steps shared by both timer-0 opens: clocks, slot, stale request, unmask */
static void timer0_install(void (*isr)(void)) {
  CLKCON = CLKCON | 0x88;
  pISR_TIMER0 = (uint32)isr;
  I_ISPC = BIT_TIMER0;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TIMER0);
}

extern "C" void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode) {
  timer0_install(isr);
  TCFG0 = (TCFG0 & ~0xFFU) | 0xC7;
  TCFG1 = (TCFG1 & ~0xFU) | 0x4;
  TCNTB0 = (uint16)(ms * 10);
  TCON = (TCON & ~T0_MASK) | ((uint32)mode << 3) | 0x2;
  TCON = (TCON & ~T0_MASK) | ((uint32)mode << 3) | 0x1;
}

extern "C" void timer0_open_tick(void (*isr)(void), uint16 tps) {
  uint32 prescaler, mux, count;

  if (tps == 0) return; /* no rate: timer 0 stays as it was */
  if (tps <= 10) {
    prescaler = 0x31;
    mux = 4;
    count = 40000U / tps;
  } else if (tps <= 100) {
    prescaler = 0x04;
    mux = 4;
    count = 400000U / tps;
  } else if (tps <= 1000) {
    prescaler = 0x00;
    mux = 3;
    count = 4000000U / tps;
  } else {
    prescaler = 0x00;
    mux = 0;
    count = 32000000U / tps;
  }
  timer0_install(isr);
  TCFG0 = (TCFG0 & ~0xFFU) | prescaler;
  TCFG1 = (TCFG1 & ~0xFU) | mux;
  TCNTB0 = (uint16)count;
  TCON = (TCON & ~T0_MASK) | 0xA;
  TCON = (TCON & ~T0_MASK) | 0x9;
}

extern "C" void timer0_close(void) {
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCON = (TCON & ~T0_MASK) | 0x2;
  TCON = TCON & ~T0_MASK;
  INTMSK = INTMSK | BIT_TIMER0;
  pISR_TIMER0 = (uint32)isr_TIMER0_dummy;
}
