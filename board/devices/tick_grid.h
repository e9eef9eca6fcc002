// The tick grid the blocks count on: a tick every div / clk seconds from
// `origin`, tick k at origin + ceil(k * div / clk) in picoseconds. The PWM
// timers and the watchdog count MCLK on it, the RTC its 32.768 kHz crystal
// and its 128 Hz tick clock. Counts are computed from it, never stepped.
#pragma once

#include <cstdint>

#include "core/device.h"

namespace vb::tick_grid {

// Ticks completed by `t` (0 before the origin).
inline std::uint64_t ticks_by(Time origin, Time t, std::uint64_t div, std::uint32_t mclk) {
  using u128 = unsigned __int128;
  if (t <= origin) return 0;
  return std::uint64_t(u128(t - origin) * mclk / (u128(div) * kPsPerSecond));
}

// The instant of tick `k` (kNever beyond the representable).
inline Time instant_of(Time origin, std::uint64_t k, std::uint64_t div, std::uint32_t mclk) {
  using u128 = unsigned __int128;
  u128 at = (u128(k) * div * kPsPerSecond + mclk - 1) / mclk + origin;
  return at >= kNever ? kNever : Time(at);
}

// The length of `div` periods of `clk`, rounded down to a picosecond: for a
// duration counted afresh from each event (a UART character, an A/D
// conversion clock) rather than on a grid.
inline Time period(std::uint64_t div, std::uint32_t clk) {
  using u128 = unsigned __int128;
  return Time(u128(div) * kPsPerSecond / clk);
}

}  // namespace vb::tick_grid
