/* Push-buttons: left on PG6 (EINT6), right on PG7 (EINT7), low while down. */
#include "pbs.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

// Reads the two buttons straight from PDATG, where a button's code is also its bit mask, so no
// decoding is needed. The character reads wait for a press, let the contacts settle, sample once
// and then wait for release. pbs_init must come first, as the timed reads use timer 3.
#define PB_BOTH (PB_LEFT | PB_RIGHT)

static inline boolean any_down(void) { return (PDATG & PB_BOTH) != PB_BOTH; }

static void wait_down(void) {
  while (!any_down()) {
  }
  sw_delay_ms(PB_KEYDOWN_DELAY);
}

static void wait_up(void) {
  while (any_down()) {
  }
  sw_delay_ms(PB_KEYUP_DELAY);
}

extern "C" void pbs_init(void) {
  power_on(GPIO);
  PCONG = PCONG | 0xf000;                         /* PG6 EINT6, PG7 EINT7 */
  PUPG = PUPG & ~0xc0U;                           /* their pull-ups on */
  EXTINT = (EXTINT & ~0xff000000U) | 0x22000000U; /* both on the falling edge */
  timers_init();
}

extern "C" void pbs_open(void (*isr)(void)) {
  pISR_PB = (uint32)isr;
  // EINT6 and EINT7 share one request, so their own pending bits are cleared before I_ISPC; left
  // set, they could raise it again.
  EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
  I_ISPC = BIT_PB;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_PB);
}

extern "C" void pbs_close(void) {
  INTMSK = INTMSK | BIT_PB;
  pISR_PB = (uint32)isr_PB_dummy;
}

// Left wins when both buttons are down.
extern "C" uint8 pb_scan(void) {
  if ((PDATG & PB_LEFT) == 0) return PB_LEFT;
  if ((PDATG & PB_RIGHT) == 0) return PB_RIGHT;
  return PB_FAILURE;
}

extern "C" uint8 pb_status(uint8 scancode) { return (PDATG & scancode) == 0 ? PB_DOWN : PB_UP; }

extern "C" void pb_wait_keydown(uint8 scancode) {
  while ((PDATG & scancode) != 0) {
  }
  sw_delay_ms(PB_KEYDOWN_DELAY);
}

extern "C" void pb_wait_keyup(uint8 scancode) {
  pb_wait_keydown(scancode);
  while ((PDATG & scancode) == 0) {
  }
  sw_delay_ms(PB_KEYUP_DELAY);
}

extern "C" void pb_wait_any_keydown(void) {
  while ((PDATG & PB_BOTH) != 0) {
  }
  sw_delay_ms(PB_KEYDOWN_DELAY);
}

extern "C" void pb_wait_any_keyup(void) {
  pb_wait_any_keydown();
  while ((PDATG & PB_BOTH) == 0) {
  }
  sw_delay_ms(PB_KEYUP_DELAY);
}

// A press shorter than the settling delay yields PB_FAILURE if no button is down at the sample.
extern "C" uint8 pb_getchar(void) {
  wait_down();
  uint8 code = pb_scan();
  wait_up();
  return code;
}

extern "C" uint8 pb_getchartime(uint16* ms) {
  while (!any_down()) {
  }
  timer3_start();
  sw_delay_ms(PB_KEYDOWN_DELAY);
  uint8 code = pb_scan();
  // Ends when both buttons are up, so a second one pressed meanwhile lengthens the measured time.
  while (any_down()) {
  }
  *ms = (uint16)(timer3_stop() / 10);
  sw_delay_ms(PB_KEYUP_DELAY);
  return code;
}

extern "C" uint8 pb_timeout_getchar(uint16 ms) {
  // The timer counts tenths of a millisecond: 250 ms becomes 2500. The product must fit 16 bits,
  // so ms may be at most 6553.
  timer3_start_timeout((uint16)(ms * 10));
  while (!any_down() && !timer3_timeout()) {
  }
  if (timer3_timeout()) return PB_TIMEOUT;
  sw_delay_ms(PB_KEYDOWN_DELAY);
  uint8 code = pb_scan();
  while (any_down() && !timer3_timeout()) {
  }
  if (timer3_timeout()) return PB_TIMEOUT;
  sw_delay_ms(PB_KEYUP_DELAY);
  return code;
}
