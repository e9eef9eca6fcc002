/* Real-time clock: BCD counters converted to and from plain numbers, tick interrupt. */
#include "rtc.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

/* Default date: day 1 of month 1 of year 13, day of the week 3, 00:00:00 (BCD) */
#define INITYEAR 0x13
#define INITMON 0x01
#define INITDAY 0x01
#define INITDATE 0x03
#define INITHOUR 0x00
#define INITMIN 0x00
#define INITSEC 0x00

#define RTCCON_ACCESS 0x01

static inline uint8 to_bcd(uint8 v) { return (uint8)(((v / 10) << 4) + (v % 10)); }
static inline uint8 from_bcd(uint8 v) { return (uint8)(10 * (v >> 4) + (v & 0x0F)); }

extern "C" void rtc_init(void) {
  power_on(RTC);
  TICNT = 0;
  RTCALM = 0;
  RTCRST = 0;
  RTCCON = RTCCON_ACCESS;

  BCDYEAR = INITYEAR;
  BCDMON = INITMON;
  BCDDAY = INITDAY;
  BCDDATE = INITDATE;
  BCDHOUR = INITHOUR;
  BCDMIN = INITMIN;
  BCDSEC = INITSEC;

  ALMYEAR = 0;
  ALMMON = 0;
  ALMDAY = 0;
  ALMHOUR = 0;
  ALMMIN = 0;
  ALMSEC = 0;

  RTCCON = RTCCON & ~RTCCON_ACCESS;
}

extern "C" void rtc_puttime(rtc_time_t* rtc_time) {
  RTCCON = RTCCON | RTCCON_ACCESS;
  BCDYEAR = to_bcd(rtc_time->year);
  BCDMON = to_bcd(rtc_time->mon);
  BCDDAY = to_bcd(rtc_time->mday);
  BCDDATE = to_bcd(rtc_time->wday);
  BCDHOUR = to_bcd(rtc_time->hour);
  BCDMIN = to_bcd(rtc_time->min);
  BCDSEC = to_bcd(rtc_time->sec);
  RTCCON = RTCCON & ~RTCCON_ACCESS;
}

/* Slowest field first, so that a carry during the read shows up as seconds at 0 */
static void rtc_read(rtc_time_t* rtc_time) {
  rtc_time->year = from_bcd(BCDYEAR);
  rtc_time->mon = from_bcd(BCDMON);
  rtc_time->mday = from_bcd(BCDDAY);
  rtc_time->wday = from_bcd(BCDDATE);
  rtc_time->hour = from_bcd(BCDHOUR);
  rtc_time->min = from_bcd(BCDMIN);
  rtc_time->sec = from_bcd(BCDSEC);
}

extern "C" void rtc_gettime(rtc_time_t* rtc_time) {
  RTCCON = RTCCON | RTCCON_ACCESS;
  rtc_read(rtc_time);
  /* Seconds at 0 may mean the other fields were read before a carry: read all again, once */
  if (rtc_time->sec == 0) rtc_read(rtc_time);
  RTCCON = RTCCON & ~RTCCON_ACCESS;
}

extern "C" void rtc_open(void (*isr)(void), uint8 tick_count) {
  pISR_TICK = (uint32)isr;
  I_ISPC = BIT_TICK;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TICK);
  TICNT = tick_count | 0x80;
}

extern "C" void rtc_close(void) {
  TICNT = 0;
  INTMSK = INTMSK | BIT_TICK;
  pISR_TICK = (uint32)isr_TICK_dummy;
}
