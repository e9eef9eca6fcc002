/* Real-time clock: calendar time in plain numbers and the periodic tick interrupt. */
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

/* Calendar time, plain numbers (not BCD), two-digit year; 7 bytes without gaps */
typedef struct {
  uint8 sec;
  uint8 min;
  uint8 hour;
  uint8 mday;
  uint8 wday;
  uint8 mon;
  uint8 year;
} rtc_time_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Powers the clock, stops tick, alarm and round reset, loads the default date */
void rtc_init(void);
void rtc_puttime(rtc_time_t* rtc_time);
void rtc_gettime(rtc_time_t* rtc_time);
/* Installs isr as the tick handler, one tick every (tick_count + 1) / 128 s; the
   handler acknowledges BIT_TICK in I_ISPC itself */
void rtc_open(void (*isr)(void), uint8 tick_count);
void rtc_close(void);

#ifdef __cplusplus
}
#endif

#endif
