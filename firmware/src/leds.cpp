/* LEDs on PB9 (left) and PB10 (right), lit while low; state mirrors what they show. */
#include "leds.h"

#include "power.h"
#include "s3c44b0x.h"

#define LED_PIN_SHIFT 9

/* Bit 0: left LED on, bit 1: right LED on. The asm label keeps the plain name. */
static uint8 state __asm__("state") __attribute__((used)) = 0;

extern "C" void leds_init(void) {
  power_on(GPIO);
  PCONB = PCONB & ~0x600U; /* PB9, PB10 plain outputs */
  led_off(RIGHT_LED);
  led_off(LEFT_LED);
}

extern "C" void led_on(uint8 led) {
  state = state | led;
  PDATB = PDATB & ~((uint32)led << LED_PIN_SHIFT);
}

extern "C" void led_off(uint8 led) {
  state = state & (uint8)~led;
  PDATB = PDATB | ((uint32)led << LED_PIN_SHIFT);
}

extern "C" void led_toggle(uint8 led) {
  state = state ^ led;
  PDATB = PDATB ^ ((uint32)led << LED_PIN_SHIFT);
}

extern "C" uint8 led_status(uint8 led) {
  uint8 on = state & led;
  return led == RIGHT_LED ? (uint8)(on >> 1) : on;
}
