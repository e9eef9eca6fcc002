/*
 * Models a calendar clock that works out its BCD counters on demand instead of ticking every
 * second. bcd_ holds the calendar as of divider edge base_edge_, and a later time is reached by
 * adding the edges since then. Code that changes the divider, its clock select or a counter
 * therefore calls resync first. advance moves the model's present, last_, forward, raises the tick
 * and alarm interrupts that are due and plans the next ones; read and write call it before they
 * touch a register.
 */
#include "devices/rtc.h"
#include "core/snapshot.h"
#include "devices/tick_grid.h"

#include <ctime>

namespace vb {
namespace {

constexpr std::uint64_t kCrystalHz = 32768;
constexpr std::uint32_t kTickHz = 128;  // the tick counter's clock
constexpr Time kTickUnit = kPsPerSecond / kTickHz;

using namespace rtc_reg;

// Register widths of BCDSEC .. BCDYEAR (Rtc::Field order).
constexpr std::uint8_t kBcdMask[Rtc::kFields] = {0x7F, 0x7F, 0x3F, 0x3F, 0x07, 0x1F, 0xFF};
// ALMSEC .. ALMYEAR: widths, and the calendar field each compares with.
constexpr std::uint8_t kAlmMask[6] = {0x7F, 0x7F, 0x3F, 0x3F, 0x1F, 0xFF};
// The alarm has no weekday, so the two orders part after the day: alarm index 4 is the month,
// while calendar index 4 is the weekday.
constexpr Rtc::Field kAlmField[6] = {Rtc::kSec,  Rtc::kMin, Rtc::kHour,
                                     Rtc::kMday, Rtc::kMon, Rtc::kYear};

// Holds for 0 to 99: 47 becomes 0x47.
std::uint8_t to_bcd(unsigned v) { return std::uint8_t(((v / 10) << 4) | (v % 10)); }
unsigned from_bcd(std::uint8_t v) { return 10 * (v >> 4) + (v & 0xF); }
// Position of a BCD counter in its count: a units digit past 9 rolls over as 9.
unsigned pos(std::uint8_t v) { return 10 * (v >> 4) + std::min(v & 0xF, 9); }

// Adds n increments to a BCD counter that runs min..max and carries (back to
// min) on the increment from max or above; returns the carries.
std::uint64_t add(std::uint8_t& v, std::uint64_t n, std::uint8_t max, unsigned min) {
  if (n == 0) return 0;
  // A counter at or above max carries at once. For seconds at 0x58 and n = 5, `first` is 59 - 58 +
  // 1 = 2; the 3 left over, modulo 60, give 0x03 and one carry.
  std::uint64_t first = v >= max ? 1 : pos(max) - pos(v) + 1;  // increments to the first carry
  if (n < first) {
    v = to_bcd(unsigned(pos(v) + n));
    return 0;
  }
  std::uint64_t rest = n - first, span = pos(max) - min + 1;
  v = to_bcd(unsigned(min + rest % span));
  return 1 + rest / span;
}

std::uint8_t month_days(const Rtc::Bcd& c) {
  switch (pos(c[Rtc::kMon])) {
    case 2:
      // Only two year digits exist, so 00 counts as a leap year. The limit is returned in BCD,
      // ready to be the max of add.
      return pos(c[Rtc::kYear]) % 4 == 0 ? 0x29 : 0x28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 0x30;
    default:
      return 0x31;
  }
}

void add_days(Rtc::Bcd& c, std::uint64_t days) {
  // The weekday runs on its own cycle of 1 to 7 and needs the full count, before the loop below
  // uses `days` up.
  add(c[Rtc::kWday], days, 0x07, 1);
  // One pass per month carry: a few per emulated year.
  while (days) {
    std::uint8_t last = month_days(c);
    // The day's limit changes with the month, so carries are taken one at a time. 28 February of
    // year 24 plus 3 days: 2 reach 1 March, and the 1 left gives 2 March.
    std::uint64_t first = c[Rtc::kMday] >= last ? 1 : pos(last) - pos(c[Rtc::kMday]) + 1;
    if (days < first) {
      add(c[Rtc::kMday], days, last, 1);
      return;
    }
    days -= first;
    c[Rtc::kMday] = 0x01;
    // The carry out of year 99 is dropped, so the calendar wraps to 00.
    if (add(c[Rtc::kMon], 1, 0x12, 1)) add(c[Rtc::kYear], 1, 0x99, 0);
  }
}

void add_minutes(Rtc::Bcd& c, std::uint64_t n) {
  std::uint64_t hours = add(c[Rtc::kMin], n, 0x59, 0);
  add_days(c, add(c[Rtc::kHour], hours, 0x23, 0));
}

void add_seconds(Rtc::Bcd& c, std::uint64_t n) { add_minutes(c, add(c[Rtc::kSec], n, 0x59, 0)); }

}  // namespace

Rtc::Rtc(Env& env, const RtcTime& start) : Device(env) {
  last_ = div_origin_ = env.now();
  set_time(start);
  reset();
}

void Rtc::power_on(const RtcTime& start) {
  held_ = false;
  // The divider restarts at the present, so its edge count and base_edge_ start from 0 together; a
  // stale larger base would make the unsigned difference in calendar_at wrap.
  last_ = div_origin_ = std::max(last_, env_.now());
  base_edge_ = 0;
  set_time(start);
  reset();
}

void Rtc::reset() {
  last_ = std::max(last_, env_.now());
  // Must come before rtccon_ is cleared, as edges so far were counted under the old clock select.
  // The calendar itself survives a reset.
  resync(last_);
  if (held_) {
    held_ = false;
    div_origin_ = last_;
    base_edge_ = 0;
  }
  rtccon_ = rtcalm_ = rtcrst_ = ticnt_ = 0;
  alm_ = {0x00, 0x00, 0x00, 0x01, 0x01, 0x00};
  base_edge_ = edges(last_);
  next_tick_ = next_alarm_ = kNever;
}

// The divider's output: the crystal itself with CLKSEL (a test mode), else
// one edge every 2^15 crystal cycles, counted from the divider's restart.
std::uint64_t Rtc::edge_divisor() const { return rtccon_ & kRtcconClkSel ? 1 : kCrystalHz; }

std::uint64_t Rtc::edges(Time t) const {
  // A held divider gives no edges, so the difference from base_edge_ stays 0 and the calendar
  // stands still.
  if (held_) return base_edge_;
  return tick_grid::ticks_by(div_origin_, t, edge_divisor(), kCrystalHz);
}

Time Rtc::edge_time(std::uint64_t e) const {
  if (held_) return kNever;
  return tick_grid::instant_of(div_origin_, e, edge_divisor(), kCrystalHz);
}

Rtc::Bcd Rtc::calendar_at(Time t) const {
  Bcd c = bcd_;
  add_seconds(c, edges(t) - base_edge_);
  return c;
}

void Rtc::resync(Time t) {
  // The order matters: calendar_at still needs the old base_edge_.
  bcd_ = calendar_at(t);
  base_edge_ = edges(t);
}

void Rtc::set_time(const RtcTime& t) {
  // Moves the base to the present so that the new values count from now. The divider keeps its
  // phase, so the first second may be short.
  resync(last_);
  const std::uint8_t v[kFields] = {t.sec, t.min, t.hour, t.mday, t.wday, t.mon, t.year};
  for (int f = 0; f < kFields; ++f) bcd_[f] = to_bcd(v[f]) & kBcdMask[f];
}

RtcTime Rtc::time() const {
  Bcd c = calendar_at(last_);
  RtcTime r;
  r.sec = std::uint8_t(from_bcd(c[kSec]));
  r.min = std::uint8_t(from_bcd(c[kMin]));
  r.hour = std::uint8_t(from_bcd(c[kHour]));
  r.mday = std::uint8_t(from_bcd(c[kMday]));
  r.wday = std::uint8_t(from_bcd(c[kWday]));
  r.mon = std::uint8_t(from_bcd(c[kMon]));
  r.year = std::uint8_t(from_bcd(c[kYear]));
  return r;
}

RtcTime Rtc::host_local_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  RtcTime r;
  r.sec = std::uint8_t(std::min(tm.tm_sec, 59));  // no leap second in the counters
  r.min = std::uint8_t(tm.tm_min);
  r.hour = std::uint8_t(tm.tm_hour);
  r.mday = std::uint8_t(tm.tm_mday);
  r.wday = std::uint8_t(tm.tm_wday + 1);
  r.mon = std::uint8_t(tm.tm_mon + 1);
  r.year = std::uint8_t(tm.tm_year % 100);
  return r;
}

bool Rtc::alarm_match(const Bcd& c) const {
  // With no compare bit set, every update matches. The overall enable is tested in schedule_alarm,
  // not here.
  for (int i = 0; i < 6; ++i)
    if (((rtcalm_ >> i) & 1) && alm_[i] != c[kAlmField[i]]) return false;
  return true;
}

void Rtc::schedule_alarm(Time t) {
  next_alarm_ = kNever;
  if (!(rtcalm_ & kRtcalmEn) || held_) return;
  // Starts at the next edge, so the current second does not raise the alarm even if it matches.
  alarm_edge_ = edges(t) + 1;
  next_alarm_ = edge_time(alarm_edge_);
}

void Rtc::round_reset() {
  static constexpr unsigned kBoundary[8] = {0, 0, 0, 30, 40, 50, 0, 0};
  unsigned boundary = kBoundary[kRtcrstSecCr.get(rtcrst_)];
  resync(last_);
  // A boundary of 0 means clear without a carry. With 42 seconds, a boundary of 40 adds a minute
  // and one of 50 does not.
  bool carry = boundary && pos(bcd_[kSec]) >= boundary;
  bcd_[kSec] = 0;
  if (carry) add_minutes(bcd_, 1);
}

void Rtc::advance(Time t) {
  if (t < last_) t = last_;
  last_ = t;
  // Raises one interrupt however many periods have passed, and takes the next tick from
  // tick_origin_ so that late calls cause no drift.
  if (t >= next_tick_) {
    env_.request_irq(kIrqTick);
    std::uint64_t div = std::uint64_t(tick_period_ / kTickUnit);  // TICNT's count + 1
    next_tick_ = tick_grid::instant_of(
        tick_origin_, tick_grid::ticks_by(tick_origin_, t, div, kTickHz) + 1, div, kTickHz);
  }
  if (t >= next_alarm_) {
    // Compare at every counter update up to t; the board stops at each one,
    // so this is normally a single update.
    constexpr std::uint64_t kMaxScan = 4096;
    // Bounds the work after a long jump: edges more than 4096 back are added in one step without
    // being compared.
    std::uint64_t end = edges(t), e = std::max(alarm_edge_, end > kMaxScan ? end - kMaxScan : 0);
    Bcd c = bcd_;
    add_seconds(c, e - base_edge_);
    for (;; ++e) {
      if (alarm_match(c)) env_.request_irq(kIrqRtc);
      // Leaving before the increment makes `c` the calendar at `end`, which is what gets stored
      // with base_edge_.
      if (e == end) break;
      add_seconds(c, 1);
    }
    bcd_ = c;
    base_edge_ = end;
    alarm_edge_ = end + 1;
    next_alarm_ = edge_time(alarm_edge_);
  }
}

// Brought to the present (the BCD counters too), the model reads as its
// peek does.
bool Rtc::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  if (env_.now() > last_) advance(env_.now());
  if (off >= BCDSEC && off < BCDSEC + 4 * kFields && off % 4 == 0) resync(last_);
  return peek(off, v);
}

bool Rtc::peek(std::uint32_t off, std::uint32_t& v) const {
  if (off == RTCCON) return v = rtccon_, true;
  if (off == RTCALM) return v = rtcalm_, true;
  if (off == RTCRST) return v = rtcrst_, true;
  if (off == TICNT) return v = ticnt_, true;
  if (off >= ALMSEC && off < ALMSEC + 4 * 6 && off % 4 == 0)
    return v = alm_[(off - ALMSEC) / 4], true;
  if (off >= BCDSEC && off < BCDSEC + 4 * kFields && off % 4 == 0)
    return v = calendar_at(std::max(env_.now(), last_))[(off - BCDSEC) / 4], true;
  return false;
}

bool Rtc::write(std::uint32_t off, unsigned, std::uint32_t value) {
  // Events already due must be raised under the old settings.
  if (env_.now() > last_) advance(env_.now());
  Time before = next_event();
  std::uint8_t v = std::uint8_t(value);
  if (off == RTCCON) {
    resync(last_);
    std::uint8_t old = rtccon_;
    rtccon_ = v & 0x0F;
    if ((old ^ rtccon_) & kRtcconClkRst) {
      // While held, edges returns the base that resync just stored; on release the count starts
      // from 0 at the new origin.
      held_ = rtccon_ & kRtcconClkRst;
      if (!held_) div_origin_ = last_;  // the divider restarts from 0
    }
    base_edge_ = edges(last_);  // CLKSEL may have changed the edge count
    if ((rtccon_ & kRtcconCntSel) && !warned_cntsel_) {
      warned_cntsel_ = true;
      env_.warn(
          "RTCCON CNTSEL (separate BCD counters, a test mode) is not modelled: "
          "the counters keep counting merged");
    }
    schedule_alarm(last_);
  } else if (off == RTCALM) {
    rtcalm_ = v & 0x7F;
    schedule_alarm(last_);
  } else if (off == RTCRST) {
    rtcrst_ = v & 0x0F;
    if (rtcrst_ & kRtcrstSrstEn) round_reset();
  } else if (off == TICNT) {
    ticnt_ = v;
    // Any write restarts the tick period from now. A count of 63 gives 64/128, half a second.
    next_tick_ = kNever;
    if (v & kTicntEn) {
      tick_period_ = (kTicntCount.get(v) + 1) * kTickUnit;
      tick_origin_ = last_;
      next_tick_ = last_ + tick_period_;
    }
  } else if (off >= ALMSEC && off < ALMSEC + 4 * 6 && off % 4 == 0) {
    unsigned i = (off - ALMSEC) / 4;
    alm_[i] = v & kAlmMask[i];
  } else if (off >= BCDSEC && off < BCDSEC + 4 * kFields && off % 4 == 0) {
    // The write is accepted but has no effect, rather than being refused as an unknown register.
    if (!(rtccon_ & kRtcconEn)) return true;  // CPU access to the counters is off
    unsigned f = (off - BCDSEC) / 4;
    // Without this, edges not yet folded in would be added on top of the new value.
    resync(last_);
    bcd_[f] = v & kBcdMask[f];
  } else {
    return false;
  }
  if (next_event() != before) env_.reschedule();
  return true;
}

void Rtc::state(StateIo& io) {
  io.tag("rtc");
  io(bcd_);
  for (std::uint8_t b : bcd_) io.check((b & 0xF) <= 9 && (b >> 4) <= 9, "a calendar digit above 9");
  io.check(bcd_[kMon] >= 1 && bcd_[kMon] <= 0x12 && bcd_[kMday] >= 1 && bcd_[kMday] <= 0x31,
           "a day or month no calendar has");
  io(base_edge_);
  io(div_origin_);
  io(held_);
  io(rtccon_);
  io(rtcalm_);
  io(rtcrst_);
  io(ticnt_);
  io(alm_);
  io(tick_period_);
  io(tick_origin_);
  io(next_tick_);
  io(alarm_edge_);
  io(next_alarm_);
  io(last_);
  io(warned_cntsel_);
}

}  // namespace vb
