/*
 * L3 bus to the codec, driven by software: L3DATA on PA9, L3MODE on PB4,
 * L3CLOCK on PB5. Port B also carries the LEDs (PB9 left, PB10 right, lit when
 * low), and PDATB is written whole here, so every value carries the LEDs'
 * current state as the LED driver reports it.
 */

#include "l3.h"

#include "leds.h"
#include "s3c44b0x.h"
#include "system.h"

/* Half a clock period: an 8-bit counter from 0 while below 4 */
#define SHORT_DELAY                            \
  do {                                         \
    for (volatile int8 j_ = 0; j_ < 4; j_++) { \
    }                                          \
  } while (0)

/* PDATB bits 10 and 9 for the LEDs as they are now (a lit LED drives 0) */
static inline uint32 led_bits(void) {
  const uint32 right = led_status(RIGHT_LED);
  const uint32 left = led_status(LEFT_LED);
  return ((right ? 0u : 1u) << 10) | ((left ? 0u : 1u) << 9);
}

extern "C" {

void L3_init(void) {
  const uint32 leds = led_bits();
  CLKCON |= (1u << 10) | (1u << 7);  /* GPIO and BDMA clocks */
  PCONA &= ~(1u << 9);               /* PA9 output */
  PCONB &= ~((1u << 5) | (1u << 4)); /* PB4, PB5 outputs */
  PDATB = leds | 0x30;               /* bus idle: mode and clock high */
}

void L3_putByte(uint8 byte, uint8 mode) {
  /* The keypad handler toggles the LEDs; with interrupts masked for the byte
     no toggle can fall between reading the LED states and the port writes
     that carry them, so none is undone */
  INT_DISABLE;
  const uint32 leds = led_bits();
  const uint32 m = (uint32)mode << 4;

  PDATB = leds | 0x20 | m; /* clock high, L3MODE = mode */
  SHORT_DELAY;
  for (uint32 i = 0; i < 8; i++) {
    PDATB = leds | m;                 /* clock low */
    PDATA = ((uint32)byte >> i) << 9; /* bit i on PA9 */
    SHORT_DELAY;
    PDATB = leds | 0x20 | m; /* rising edge: the codec samples L3DATA */
    SHORT_DELAY;
  }
  PDATB = leds | 0x30;
  INT_ENABLE;
}

}  // extern "C"
