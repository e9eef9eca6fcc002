/* 4x4 keypad matrix at KEYPAD_ADDR with its any-key line on PG1 (EINT1). */
#include "keypad.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

// Turns presses on the matrix into codes 0 to 15 by polling: wait for the any-key line to drop,
// let the contacts settle for a fixed delay, then read the matrix through keypad_scan. keypad_init
// must run first, since the timed reads use timer 3. keypad_open hands key presses to an interrupt
// handler instead.
#define ANYKEY_LINE (1U << 1) /* PDATG bit 1: 0 while a key is down */

/* Read offsets selecting scan lines 0..3 */
static const uint8 scan_offset[4] = {0x1c, 0x1a, 0x16, 0x0e};
static const uint8 status_offset[4] = {0xfd, 0xfb, 0xf7, 0xef};

static inline boolean anykey_down(void) { return (PDATG & ANYKEY_LINE) == 0; }

static void wait_down(void) {
  while (!anykey_down()) {
  }
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

static void wait_up(void) {
  while (anykey_down()) {
  }
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

extern "C" void keypad_init(void) {
  power_on(GPIO);
  PCONB = PCONB | 0x100;             /* PB8: nGCS3, the keypad's bank */
  PCONG = PCONG | 0xc;               /* PG1: EINT1 */
  PUPG = PUPG & ~0x2U;               /* PG1 pull-up on */
  EXTINT = (EXTINT & ~0xf0U) | 0x20; /* EINT1 on the falling edge */
  timers_init();
}

// The handler is installed and the old request cleared before the mask opens; otherwise a stale
// request could enter at once.
extern "C" void keypad_open(void (*isr)(void)) {
  pISR_KEYPAD = (uint32)isr;
  I_ISPC = BIT_KEYPAD;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_KEYPAD);
}

extern "C" void keypad_close(void) {
  // Masked first, so that no key press can reach the dummy, which ends in fatalerror.
  INTMSK = INTMSK | BIT_KEYPAD;
  pISR_KEYPAD = (uint32)isr_KEYPAD_dummy;
}

extern "C" uint8 keypad_scan(void) {
  for (uint8 line = 0; line < 4; line++) {
    uint8 row = KEYPAD_ADDR[scan_offset[line]] & 0x0f;
    if (row == 0x0f) continue;
    if ((row & 0x8) == 0) return (uint8)(4 * line + 0);
    if ((row & 0x4) == 0) return (uint8)(4 * line + 1);
    if ((row & 0x2) == 0) return (uint8)(4 * line + 2);
    return (uint8)(4 * line + 3);
  }
  return KEYPAD_FAILURE;
}

extern "C" uint8 keypad_status(uint8 scancode) {
  if (scancode > KEYPAD_KEYF) return KEY_UP;
  uint8 row = KEYPAD_ADDR[status_offset[scancode / 4]];
  return (row & (1U << (3 - scancode % 4))) ? KEY_UP : KEY_DOWN;
}

extern "C" void keypad_wait_keydown(uint8 scancode) {
  for (;;) {
    wait_down();
    if (keypad_scan() == scancode) return;
    // Another key must be released before the next try, or wait_down would return on it again.
    wait_up();
  }
}

extern "C" void keypad_wait_keyup(uint8 scancode) {
  for (;;) {
    wait_down();
    uint8 code = keypad_scan();
    wait_up();
    if (code == scancode) return;
  }
}

extern "C" void keypad_wait_any_keydown(void) { wait_down(); }

extern "C" void keypad_wait_any_keyup(void) {
  wait_down();
  wait_up();
}

extern "C" uint8 keypad_getchar(void) {
  wait_down();
  uint8 code = keypad_scan();
  wait_up();
  return code;
}

extern "C" uint8 keypad_getchartime(uint16* ms) {
  while (!anykey_down()) {
  }
  // Started before the settling delay, so that the delay counts as part of the press.
  timer3_start();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  uint8 code = keypad_scan();
  while (anykey_down()) {
  }
  *ms = (uint16)(timer3_stop() / 10);
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return code;
}

// One timeout spans both the wait for a press and the hold: a key still down when it expires gives
// KEYPAD_TIMEOUT and its code is dropped.
extern "C" uint8 keypad_timeout_getchar(uint16 ms) {
  timer3_start_timeout((uint16)(ms * 10));
  while (!anykey_down() && !timer3_timeout()) {
  }
  if (timer3_timeout()) return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  uint8 code = keypad_scan();
  while (anykey_down() && !timer3_timeout()) {
  }
  if (timer3_timeout()) return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return code;
}
