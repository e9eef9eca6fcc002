/* Seven-segment digit: the write-only latch SEGS on bank 1 (nGCS1 on PB6). */
#include "segs.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

/* Latch value per hexadecimal digit; segments a..g on bits 7, 6, 5, 3, 2, 0, 1 */
static const uint8 hex2segs[16] __asm__("hex2segs") __attribute__((used)) = {
    0x12, 0x9f, 0x31, 0x15, 0x9c, 0x54, 0x50, 0x1f, 0x10, 0x14, 0x18, 0xd0, 0x72, 0x91, 0x70, 0x78};

/* The digit shown, 0..15, or SEGS_OFF. The asm label keeps the plain name. */
static uint8 state __asm__("state") __attribute__((used)) = 0;

extern "C" void segs_init(void) {
  power_on(GPIO);
  PCONB = PCONB | 0x40; /* PB6: nGCS1, the latch's bank */
  segs_off();
}

extern "C" void segs_off(void) {
  state = SEGS_OFF;
  SEGS = state;
}

extern "C" void segs_putchar(uint8 n) {
  state = n & 0xf;
  SEGS = hex2segs[state];
}

extern "C" uint8 segs_status(void) { return state; }
