/* The two board LEDs on PB9 and PB10, lit while their pin is low. */
#ifndef LEDS_H
#define LEDS_H

#include "common_types.h"

/* LED masks: bit n stands for pin PB(9 + n) */
#define LEFT_LED 1
#define RIGHT_LED 2

#ifdef __cplusplus
extern "C" {
#endif

void leds_init(void);
void led_on(uint8 led);
void led_off(uint8 led);
void led_toggle(uint8 led);
/* 1 when the LED (or every LED of a mask, as bits) is on, from the driver's own state */
uint8 led_status(uint8 led);

#ifdef __cplusplus
}
#endif

#endif
