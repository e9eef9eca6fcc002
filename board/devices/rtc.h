// The real-time clock: BCD calendar counters, tick interrupt, alarm and round
// reset, run from the 32.768 kHz crystal.
//
// The counters are battery-backed and on their own crystal: they count
// whatever RTCCON and CLKCON say (RTCCON bit 0 only gates CPU writes), and a
// chip reset leaves them running. The calendar is computed from the crystal
// cycles elapsed since it was last brought up to date, with every carry the
// chip makes: 59 s, 59 min, 23 h, the last day of the month (February has 29
// days when the two-digit year is a multiple of 4, 00 included), month 12,
// year 99, and the day of the week 7 -> 1 with each day. A counter holding a
// value beyond its range (only a write can put it there) carries on its next
// increment; a units digit above 9 counts as 9.
//
// RTCCON: bit 3 (CLKRST) holds the 2^15 divider in reset while set, so the
// calendar stands still and restarts a whole second after the bit is cleared;
// bit 1 (CLKSEL, a test mode) clocks the counters with the crystal itself;
// bit 2 (CNTSEL, separate counters for test) is kept but counting stays merged.
// RTCRST: writing it with bit 3 set rounds the seconds: they become 0, with a
// carry into the minutes when they were at or past the boundary of bits 2..0
// (3: 30 s, 4: 40 s, 5: 50 s; other codes reset without a carry).
// TICNT: while bit 7 is set, kIrqTick every (n + 1) / 128 s counted from the
// write that enabled it. RTCALM: with bit 6 set, kIrqRtc on each counter
// update (each second) after which every field enabled by bits 5..0 equals its
// ALMxxx register; with no field enabled that is every second.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace rtc_reg {
// clang-format off
#define VB_RTC_REGS(R) \
  R(RTCCON, 0x40) \
  R(RTCALM, 0x50) \
  R(ALMSEC, 0x54) \
  R(ALMMIN, 0x58) \
  R(ALMHOUR, 0x5C) \
  R(ALMDAY, 0x60) \
  R(ALMMON, 0x64) \
  R(ALMYEAR, 0x68) \
  R(RTCRST, 0x6C) \
  R(BCDSEC, 0x70) \
  R(BCDMIN, 0x74) \
  R(BCDHOUR, 0x78) \
  R(BCDDAY, 0x7C) \
  R(BCDDATE, 0x80) \
  R(BCDMON, 0x84) \
  R(BCDYEAR, 0x88) \
  R(TICNT, 0x8C)
// clang-format on
VB_REGISTERS(VB_RTC_REGS)
// RTCCON, RTCALM, RTCRST and TICNT fields.
enum : std::uint32_t {
  kRtcconEn = 1u << 0,
  kRtcconClkSel = 1u << 1,
  kRtcconCntSel = 1u << 2,
  kRtcconClkRst = 1u << 3,
  kRtcalmEn = 1u << 6,
  kRtcrstSrstEn = 1u << 3,
  kTicntEn = 1u << 7,
};
inline constexpr RegField kRtcrstSecCr{0, 3}, kTicntCount{0, 7};
}  // namespace rtc_reg

// Calendar time in plain numbers, two-digit year; wday 1..7 as the clock
// counts it (the board's default date counts Sunday as 1).
struct RtcTime {
  std::uint8_t sec = 0, min = 0, hour = 0, mday = 1, wday = 1, mon = 1, year = 0;
  bool operator==(const RtcTime&) const = default;
};

class Rtc : public Device, public RegisterPeek {
 public:
  Rtc(Env& env, const RtcTime& start);
  const char* name() const override { return "rtc"; }
  // Control, alarm and tick registers to their reset values; the calendar
  // keeps counting.
  void reset() override;
  void state(StateIo& io) override;
  // A power cycle without the backup battery: the calendar starts again at
  // `start`, a whole second from now.
  void power_on(const RtcTime& start);
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void advance(Time t) override;
  Time next_event() const override { return std::min(next_tick_, next_alarm_); }
  // What a read would give at the present instant (the BCD counters as
  // they stand now), the model left as it is.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;

  // Sets the calendar at the last advanced instant (the sub-second phase is
  // kept, as a write of the BCD registers does).
  void set_time(const RtcTime& t);
  // Calendar at the last advanced instant.
  RtcTime time() const;
  // The host's local time now: the board's default starting date.
  static RtcTime host_local_time();

  enum Field : int { kSec, kMin, kHour, kMday, kWday, kMon, kYear, kFields };
  using Bcd = std::array<std::uint8_t, kFields>;

 private:
  std::uint64_t edge_divisor() const;
  std::uint64_t edges(Time t) const;  // counter clock edges since div_origin_
  Time edge_time(std::uint64_t e) const;
  Bcd calendar_at(Time t) const;
  void resync(Time t);
  void schedule_alarm(Time t);
  bool alarm_match(const Bcd& c) const;
  void round_reset();

  Bcd bcd_{};  // calendar at counter edge base_edge_
  std::uint64_t base_edge_ = 0;
  Time div_origin_ = 0;  // instant the 2^15 divider was last at 0
  bool held_ = false;    // CLKRST set

  std::uint8_t rtccon_ = 0, rtcalm_ = 0, rtcrst_ = 0, ticnt_ = 0;
  std::array<std::uint8_t, 6> alm_{};  // sec, min, hour, day, mon, year

  Time tick_period_ = 0, tick_origin_ = 0, next_tick_ = kNever;
  std::uint64_t alarm_edge_ = 0;  // next counter edge the alarm compares at
  Time next_alarm_ = kNever;
  Time last_ = 0;
  bool warned_cntsel_ = false;
};

}  // namespace vb
