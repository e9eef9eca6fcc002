/*
 * Checks the Rtc model against simulated time: calendar carries, BCD registers, tick and alarm
 * interrupts, rounding and resets. Time moves when a test sets the clock in FakeEnv and passes the
 * same instant to advance(), so a check can sit one picosecond before an edge and another right on
 * it. The interrupt tests ask next_event() where to go, step there and look at the requests
 * FakeEnv has counted. Tests that depend on a start time per row build a new FakeEnv and Rtc for
 * it, so no row inherits state from the one before.
 */
#include "devices/rtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "models/fake_env.h"

namespace vb {

// gtest finds this by argument-dependent lookup, so it has to stay in RtcTime's namespace, outside
// the anonymous one below. The casts make the 8-bit fields print as numbers; a stream would print
// them as characters.
void PrintTo(const RtcTime& t, std::ostream* os) {
  *os << int(t.year) << "-" << int(t.mon) << "-" << int(t.mday) << " (wday " << int(t.wday) << ") "
      << int(t.hour) << ":" << int(t.min) << ":" << int(t.sec);
}

namespace {

using test::FakeEnv;

using namespace rtc_reg;

// sec, min, hour, mday, wday, mon, year
RtcTime T(int sec, int min, int hour, int mday, int wday, int mon, int year) {
  // Braces reject narrowing from int to uint8_t, hence the casts. The fields are plain binary
  // while the registers hold BCD: second 47 here is 0x47 in BCDSEC.
  return RtcTime{std::uint8_t(sec),  std::uint8_t(min), std::uint8_t(hour), std::uint8_t(mday),
                 std::uint8_t(wday), std::uint8_t(mon), std::uint8_t(year)};
}

class RtcTest : public ::testing::Test {
 protected:
  FakeEnv env;
  // Declared after env because members are initialised in order and the Rtc is built from env.
  // Days of the week run from 1 to 7 with Sunday as 1, so this Tuesday is 3.
  Rtc rtc{env, T(0, 0, 0, 1, 3, 1, 13)};

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(rtc.write(off, 1, v)); }
  std::uint32_t rd(std::uint32_t off) {
    std::uint32_t v = 0;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(rtc.read(off, 1, v));
    return v;
  }
  void at(Time t) {
    // The clock is set first, so that env and the Rtc agree on the present while advance() runs.
    // One call may span many seconds.
    env.t = t;
    rtc.advance(t);
  }
  // Steps from event to event; the instants at which `src` was requested.
  std::vector<Time> irq_times(int src, Time until) {
    std::vector<Time> out;
    for (;;) {
      Time e = rtc.next_event();
      if (e > until) break;
      env.t = std::max(env.t, e);
      int before = env.count_irq(src);
      rtc.advance(env.t);
      EXPECT_GT(rtc.next_event(), env.t);
      if (env.count_irq(src) > before) out.push_back(env.t);
    }
    at(until);
    return out;
  }
};

TEST_F(RtcTest, CalendarCarries) {
  struct {
    const char* what;
    RtcTime start;
    Time elapsed;
    RtcTime expect;
  } const cases[] = {
      {"second", T(56, 34, 12, 15, 2, 6, 21), 3 * kS, T(59, 34, 12, 15, 2, 6, 21)},
      {"minute", T(56, 34, 12, 15, 2, 6, 21), 4 * kS, T(0, 35, 12, 15, 2, 6, 21)},
      {"hour", T(59, 59, 12, 15, 2, 6, 21), 1 * kS, T(0, 0, 13, 15, 2, 6, 21)},
      {"28 Feb, leap year", T(59, 59, 23, 28, 4, 2, 24), 1 * kS, T(0, 0, 0, 29, 5, 2, 24)},
      {"29 Feb, leap year", T(59, 59, 23, 29, 5, 2, 24), 1 * kS, T(0, 0, 0, 1, 6, 3, 24)},
      {"28 Feb, common year", T(59, 59, 23, 28, 3, 2, 23), 1 * kS, T(0, 0, 0, 1, 4, 3, 23)},
      {"28 Feb 00 is leap", T(59, 59, 23, 28, 2, 2, 0), 1 * kS, T(0, 0, 0, 29, 3, 2, 0)},
      {"31 Jan", T(59, 59, 23, 31, 1, 1, 24), 1 * kS, T(0, 0, 0, 1, 2, 2, 24)},
      {"30 Apr", T(59, 59, 23, 30, 1, 4, 24), 1 * kS, T(0, 0, 0, 1, 2, 5, 24)},
      {"30 Apr is no 31 Apr", T(59, 59, 23, 30, 1, 4, 24), 86401 * kS, T(0, 0, 0, 2, 3, 5, 24)},
      {"30 Jun", T(59, 59, 23, 30, 1, 6, 24), 1 * kS, T(0, 0, 0, 1, 2, 7, 24)},
      {"30 Sep", T(59, 59, 23, 30, 1, 9, 24), 1 * kS, T(0, 0, 0, 1, 2, 10, 24)},
      {"30 Nov", T(59, 59, 23, 30, 1, 11, 24), 1 * kS, T(0, 0, 0, 1, 2, 12, 24)},
      {"31 Dec 99", T(59, 59, 23, 31, 6, 12, 99), 1 * kS, T(0, 0, 0, 1, 7, 1, 0)},
      {"day of week 7 -> 1", T(59, 59, 23, 5, 7, 3, 22), 1 * kS, T(0, 0, 0, 6, 1, 3, 22)},
      // A date written out of range carries on its next increment.
      {"31 Apr written", T(59, 59, 23, 31, 2, 4, 24), 1 * kS, T(0, 0, 0, 1, 3, 5, 24)},
      // 1 Jan 2013 (a Tuesday, 3) + 200 days + 1:01:01 = Saturday 20 Jul 2013.
      {"200 days", T(0, 0, 0, 1, 3, 1, 13), (200 * 86400 + 3661) * kS, T(1, 1, 1, 20, 7, 7, 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnv e;
    Rtc r(e, c.start);
    EXPECT_EQ(r.time(), c.start);
    // One picosecond early the last second must not have counted yet. In the first row the clock
    // still shows 58 s here and reaches 59 s only at 3 s exactly.
    e.t = c.elapsed - 1;
    r.advance(e.t);
    EXPECT_NE(r.time(), c.expect);
    e.t = c.elapsed;
    r.advance(e.t);
    EXPECT_EQ(r.time(), c.expect);
  }
}

TEST_F(RtcTest, RegistersReadTheBcdCounters) {
  // rtc_init's sequence, then rtc_gettime's reads.
  wr(TICNT, 0);
  wr(RTCALM, 0);
  wr(RTCRST, 0);
  // Bit 0 opens the counters for writing, so it has to be set before the BCD writes below.
  wr(RTCCON, 0x01);
  const std::pair<std::uint32_t, std::uint32_t> init[] = {
      {BCDYEAR, 0x99}, {BCDMON, 0x12}, {BCDDAY, 0x31}, {BCDDATE, 0x06},
      {BCDHOUR, 0x23}, {BCDMIN, 0x59}, {BCDSEC, 0x58}};
  for (auto [off, v] : init) wr(off, v);
  wr(RTCCON, rd(RTCCON) & ~1u);
  // All the writes happened at time 0, so 23:59:58 on 31 Dec 99 takes two steps to midnight and
  // every field carries: the year wraps to 00 and the day of the week goes from 6 to 7.
  at(2 * kS);
  const std::pair<std::uint32_t, std::uint32_t> expect[] = {
      {BCDYEAR, 0x00}, {BCDMON, 0x01}, {BCDDAY, 0x01}, {BCDDATE, 0x07},
      {BCDHOUR, 0x00}, {BCDMIN, 0x00}, {BCDSEC, 0x00}};
  for (auto [off, v] : expect) EXPECT_EQ(rd(off), v) << std::hex << off;
}

TEST_F(RtcTest, CounterWritesNeedRtcconBit0) {
  struct {
    // What is written and what reads back. Unused high bits are dropped: 0xFF leaves 3 bits in
    // BCDDATE, 5 in BCDMON and 6 in BCDHOUR, even where the result is no valid date or time.
    std::uint32_t off, value, masked;
  } const regs[] = {
      {BCDSEC, 0x42, 0x42},  {BCDMIN, 0x17, 0x17},  {BCDHOUR, 0x21, 0x21}, {BCDDAY, 0x28, 0x28},
      {BCDDATE, 0x05, 0x05}, {BCDMON, 0x11, 0x11},  {BCDYEAR, 0x87, 0x87}, {BCDDATE, 0xFF, 0x07},
      {BCDMON, 0xFF, 0x1F},  {BCDHOUR, 0xFF, 0x3F},
  };
  for (const auto& r : regs) {
    SCOPED_TRACE(testing::Message() << std::hex << r.off << " " << r.value);
    wr(RTCCON, 0);
    // Read anew for each row, because the rows share one Rtc: the second BCDDATE row starts from
    // the 5 left by the first.
    std::uint32_t before = rd(r.off);
    wr(r.off, r.value);
    EXPECT_EQ(rd(r.off), before);
    wr(RTCCON, 1);
    wr(r.off, r.value);
    EXPECT_EQ(rd(r.off), r.masked);
  }
}

TEST_F(RtcTest, CountsWhateverRtcconAndClkconSay) {
  env.clkcon = 0;
  wr(RTCCON, 0);
  // Stops halfway through a second, so that the reset below also shows whether the fraction
  // survives.
  at(61 * kS + 500 * kMs);
  EXPECT_EQ(rtc.time(), T(1, 1, 0, 1, 3, 1, 13));
  // A chip reset leaves the battery-backed counters running.
  wr(RTCCON, 1);
  wr(ALMDAY, 0x15);
  rtc.reset();
  EXPECT_EQ(rd(RTCCON), 0u);
  EXPECT_EQ(rd(ALMDAY), 0x01u);
  EXPECT_EQ(rd(ALMMON), 0x01u);
  // Half a second after the reset the count reaches 2 s. Had the reset restarted the divider, this
  // second would not come until 62.5 s.
  at(62 * kS);
  EXPECT_EQ(rtc.time(), T(2, 1, 0, 1, 3, 1, 13));
}

TEST_F(RtcTest, SecondsChangeOnWholeSecondsWithoutDrift) {
  // A single jump of more than a day. The registers are BCD, so 39 s reads as 0x39; one picosecond
  // later the clock is at 27:46:40, which is 03:46:40 on day 2.
  at(100'000 * kS - 1);
  EXPECT_EQ(rd(BCDSEC), 0x39u);  // 99 999 s = 27:46:39
  at(100'000 * kS);
  EXPECT_EQ(rd(BCDSEC), 0x40u);
  EXPECT_EQ(rd(BCDMIN), 0x46u);
  EXPECT_EQ(rd(BCDHOUR), 0x03u);
  EXPECT_EQ(rd(BCDDAY), 0x02u);
}

TEST_F(RtcTest, TickInterrupt) {
  struct {
    std::uint8_t n;
    // The period is (n + 1) / 128 s and runs from the write that enables it: with n = 127, enabled
    // at 300 ms, the first tick comes at 1300 ms.
    Time enabled;
    std::vector<Time> ticks;
  } const cases[] = {
      {127, 300 * kMs, {1300 * kMs, 2300 * kMs, 3300 * kMs}},  // once a second
      {63, 0, {500 * kMs, 1000 * kMs, 1500 * kMs, 2000 * kMs, 2500 * kMs, 3000 * kMs}},
      {0, 0, {7'812'500'000, 15'625'000'000, 23'437'500'000}},  // 1/128 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.n));
    FakeEnv e;
    Rtc r(e, T(0, 0, 0, 1, 1, 1, 0));
    e.t = c.enabled;
    r.advance(e.t);
    // Bit 7 enables the tick and the low bits hold n. The Rtc has already been advanced to this
    // instant, so the period starts here.
    ASSERT_TRUE(r.write(TICNT, 1, c.n | 0x80));
    std::vector<Time> got;
    for (;;) {
      Time n = r.next_event();
      if (n > c.ticks.back()) break;
      e.t = n;
      r.advance(n);
      // Every event is recorded, whether or not it requests an interrupt, so a stray event between
      // ticks fails the comparison below.
      got.push_back(n);
    }
    EXPECT_EQ(got, c.ticks);
    EXPECT_EQ(e.count_irq(kIrqTick), int(c.ticks.size()));
    ASSERT_TRUE(r.write(TICNT, 1, 0));  // rtc_close
    // With tick and alarm off nothing is scheduled; the seconds still count, but need no event.
    EXPECT_EQ(r.next_event(), kNever);
  }
}

TEST_F(RtcTest, Alarm) {
  struct {
    const char* what;
    // Bit 6 is the global enable and the bits below it select the fields to compare. 0x43 compares
    // second and minute, so 02:05 matches at 125 s and again an hour later at 3725 s.
    std::uint8_t rtcalm;
    std::uint8_t sec, min, hour, day, mon, year;
    Time until;
    std::vector<Time> irqs;
  } const cases[] = {
      {"seconds", 0x41, 0x30, 0, 0, 1, 1, 0, 200 * kS, {30 * kS, 90 * kS, 150 * kS}},
      {"minute and second", 0x43, 0x05, 0x02, 0, 1, 1, 0, 7000 * kS, {125 * kS, 3725 * kS}},
      {"global off", 0x01, 0x30, 0, 0, 1, 1, 0, 200 * kS, {}},
      {"every field",
       0x7F,
       0x00,
       0x00,
       0x12,
       0x02,
       0x01,
       0x13,
       3 * 86400 * kS,
       {(86400 + 12 * 3600) * kS}},
      {"wrong year", 0x7F, 0x00, 0x00, 0x12, 0x02, 0x01, 0x14, 3 * 86400 * kS, {}},
      {"no field: each second", 0x40, 0, 0, 0, 1, 1, 0, 3 * kS, {1 * kS, 2 * kS, 3 * kS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnv e;
    Rtc r(e, T(0, 0, 0, 1, 3, 1, 13));
    // RTCALM comes last, so the alarm is enabled only once all its fields are in place.
    const std::pair<std::uint32_t, std::uint8_t> w[] = {
        {ALMSEC, c.sec}, {ALMMIN, c.min},   {ALMHOUR, c.hour}, {ALMDAY, c.day},
        {ALMMON, c.mon}, {ALMYEAR, c.year}, {RTCALM, c.rtcalm}};
    for (auto [off, v] : w) ASSERT_TRUE(r.write(off, 1, v));
    std::vector<Time> got;
    for (;;) {
      Time n = r.next_event();
      if (n > c.until) break;
      e.t = n;
      int before = e.count_irq(kIrqRtc);
      r.advance(n);
      // Unlike in the tick test, an event without an alarm request is allowed and simply not
      // recorded.
      if (e.count_irq(kIrqRtc) > before) got.push_back(n);
    }
    EXPECT_EQ(got, c.irqs);
  }
}

TEST_F(RtcTest, RoundReset) {
  struct {
    // Bit 3 enables the rounding and the low three bits choose the boundary: 3, 4 and 5 stand for
    // 30, 40 and 50 s. The seconds are cleared either way; the minute goes up only from the
    // boundary on, so 47 s carries with 0x0C but not with 0x0D.
    std::uint8_t sec, rtcrst;
    RtcTime expect;
  } const cases[] = {
      {0x47, 0x0C, T(0, 38, 23, 1, 3, 1, 13)},   // past 40 s: carry
      {0x25, 0x0C, T(0, 37, 23, 1, 3, 1, 13)},   // below 40 s: rounded down
      {0x47, 0x0D, T(0, 37, 23, 1, 3, 1, 13)},   // 50 s boundary
      {0x30, 0x0B, T(0, 38, 23, 1, 3, 1, 13)},   // at 30 s
      {0x47, 0x09, T(0, 37, 23, 1, 3, 1, 13)},   // reserved boundary: no carry
      {0x47, 0x04, T(47, 37, 23, 1, 3, 1, 13)},  // not enabled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.sec) << " " << int(c.rtcrst));
    FakeEnv e;
    Rtc r(e, T(0, 37, 23, 1, 3, 1, 13));
    ASSERT_TRUE(r.write(RTCCON, 1, 1));
    ASSERT_TRUE(r.write(BCDSEC, 1, c.sec));
    ASSERT_TRUE(r.write(RTCRST, 1, c.rtcrst));
    EXPECT_EQ(r.time(), c.expect);
  }
}

TEST_F(RtcTest, ClockResetHoldsTheDivider) {
  at(500 * kMs);
  // Bit 3 holds the divider at zero. The half second already counted is lost, so after the release
  // at 10.25 s the next second comes at 11.25 s, not at 10.75 s.
  wr(RTCCON, 0x08);
  at(10'250 * kMs);
  EXPECT_EQ(rtc.time().sec, 0);
  wr(RTCCON, 0x00);  // the next second is a whole second from here
  at(11'250 * kMs - 1);
  EXPECT_EQ(rtc.time().sec, 0);
  at(11'250 * kMs);
  EXPECT_EQ(rtc.time().sec, 1);
}

}  // namespace
}  // namespace vb
