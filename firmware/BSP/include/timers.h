/* PWM timers: calibrated software delays, timer-3 stopwatch and count-down, timer-0 interrupt. */
#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

/* Timer-0 modes */
#define TIMER_ONE_SHOT 0
#define TIMER_INTERVAL 1

#ifdef __cplusplus
extern "C" {
#endif

/* Powers the timers, resets all six and calibrates the software delay loop */
void timers_init(void);

/* Busy waits on the calibrated loop; no timer is used */
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

/* Busy waits timed by timer 3 */
void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);

/* Stopwatch in tenths of a millisecond; timer3_stop saturates at 65535 */
void timer3_start(void);
uint16 timer3_stop(void);

/* Count-down of n tenths of a millisecond; timer3_timeout is 1 once it has run out.
   A count-down of 0 has run out at once. */
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);

/* Timer-0 interrupt: isr runs once after ms milliseconds (TIMER_ONE_SHOT) or every ms
   milliseconds (TIMER_INTERVAL), or tps times per second. A tps of 0 does nothing. */
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode);
void timer0_open_tick(void (*isr)(void), uint16 tps);
void timer0_close(void);

#ifdef __cplusplus
}
#endif

#endif
