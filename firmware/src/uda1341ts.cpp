/*
 * UDA1341TS codec over the write-only L3 bus. Nothing can be read back, so
 * the volume and the converter power states are kept here.
 */

#include "uda1341ts.h"

#include "l3.h"

#define ADDRESS 0x05 /* the codec's L3 device address */
#define DATA0 0x0
#define DATA1 0x1
#define STATUS 0x2
#define EA (0x18 << 3) /* DATA0: extended address prefix */
#define ED (0x7 << 5)  /* DATA0: extended data prefix */

#define ADDR(reg) ((uint8)((ADDRESS << 2) | (reg)))

/* File-local state carries __asm__ labels so that its plain names stay in the
   symbol table, where the debugger and the board tests look them up. */

/* Last volume set, 0 (silent) .. 63 (loudest) */
static uint8 volume __asm__("volume") __attribute__((used));
/* Bit 0 DAC powered, bit 1 ADC powered */
static uint8 state __asm__("state") __attribute__((used));

static void status1(void) {
  /* Status register 1: 0 dB out, +6 dB in, normal polarities, single speed,
     and the power bits */
  L3_putByte(ADDR(STATUS), L3_ADDR_MODE);
  L3_putByte((uint8)(0xA0 | state), L3_DATA_MODE);
}

extern "C" {

void uda1341ts_init(void) {
  L3_init();

  /* Status 0, reset then run: 256 fs system clock, IIS format, DC filter off */
  L3_putByte(ADDR(STATUS), L3_ADDR_MODE);
  L3_putByte(0x60, L3_DATA_MODE);
  L3_putByte(0x20, L3_DATA_MODE);

  /* Extended register 2: mic sensitivity 000, mixer mode 01 (ADC input 1 only) */
  L3_putByte(ADDR(DATA0), L3_ADDR_MODE);
  L3_putByte(EA | 2, L3_DATA_MODE);
  L3_putByte(ED | 1, L3_DATA_MODE);

  uda1341ts_setvol(VOL_MAX);
  uda1341ts_on(UDA_DAC);
  uda1341ts_on(UDA_ADC);
}

void uda1341ts_mute(uint8 on) {
  L3_putByte(ADDR(DATA0), L3_ADDR_MODE);
  L3_putByte(on ? 0x84 : 0x80, L3_DATA_MODE);
}

void uda1341ts_on(uint8 converter) {
  state = (uint8)(state | converter);
  status1();
}

void uda1341ts_off(uint8 converter) {
  state = (uint8)(state & ~converter);
  status1();
}

uint8 uda1341ts_status(uint8 converter) {
  return (uint8)((state & converter) >> (converter == UDA_ADC ? 1 : 0));
}

void uda1341ts_setvol(uint8 vol) {
  volume = vol & 0x3F;
  /* The codec's volume control attenuates: 0 loudest, 63 silent */
  L3_putByte(ADDR(DATA0), L3_ADDR_MODE);
  L3_putByte((uint8)(63 - volume), L3_DATA_MODE);
}

uint8 uda1341ts_getvol(void) { return volume; }

}  // extern "C"
