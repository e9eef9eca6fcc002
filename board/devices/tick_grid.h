// The tick grid the PWM timers and the watchdog count on: a tick every
// div / mclk seconds from `origin`, tick k at origin + ceil(k * div / mclk)
// in picoseconds. Counts are computed from it, never stepped.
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

}  // namespace vb::tick_grid
