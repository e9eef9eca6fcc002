// The watchdog timer (WTCON, WTDAT, WTCNT).
//
// WTCNT counts down at mclk / (prescaler + 1) / (16, 32, 64 or 128) while
// WTCON enables it. The tick on which it reaches 0 is the time-out: the
// interrupt request if WTCON bit 2 is set, a board reset (on_reset) if bit 0
// is set, and WTCNT is loaded from WTDAT on that same tick. A count of 0 (a
// WTCNT or WTDAT written 0) wraps through 0xFFFF, so it times out 65536 ticks
// later instead of on every tick.
#pragma once

#include <cstdint>
#include <functional>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace watchdog_reg {
// clang-format off
#define VB_WATCHDOG_REGS(R) \
  R(WTCON, 0x0) \
  R(WTDAT, 0x4) \
  R(WTCNT, 0x8)
// clang-format on
VB_REGISTERS(VB_WATCHDOG_REGS)
// WTCON's fields.
inline constexpr RegField kWtconPrescaler{8, 8}, kWtconClockSelect{3, 2};
enum : std::uint32_t { kWtconReset = 1u << 0, kWtconInterrupt = 1u << 2, kWtconEnable = 1u << 5 };
}  // namespace watchdog_reg

class Watchdog : public Device, public RegisterPeek {
 public:
  explicit Watchdog(Env& env);
  const char* name() const override { return "watchdog"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void advance(Time t) override;
  Time next_event() const override { return next_; }
  // What a read would give at the present instant, the model left as it is.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;

  // Called on a time-out with the reset enabled; the board resets the chip.
  // It may call reset() of this model.
  std::function<void()> on_reset;

 private:
  // MCLK as it reaches the block: 0 while a PLL lock time holds it back.
  std::uint32_t mclk() const;
  std::uint64_t divisor() const;  // (prescaler + 1) * division, 0 when disabled
  std::uint64_t tick_at(Time t) const;
  Time tick_time(std::uint64_t k) const;
  std::uint32_t count_at_tick(std::uint64_t k) const;
  // The count m ticks into a segment that started at count c.
  std::uint32_t count_in_segment(std::uint64_t m, std::uint32_t c) const;
  // WTCNT as advance(t) would leave it, computed without it.
  std::uint32_t count_synced(Time t) const;
  std::uint64_t timeout_tick_after(std::uint64_t k) const;
  void freeze(Time t);
  void rearm(Time t);
  void update_next(Time t);

  std::uint32_t wtcon_ = 0, wtdat_ = 0;
  std::uint32_t count_ = 0;  // WTCNT while stopped
  bool running_ = false;
  std::uint64_t div_ = 0;
  Time origin_ = 0;
  std::uint64_t seg_tick_ = 0;
  std::uint32_t seg_count_ = 0;
  std::uint32_t mclk_ = 0;
  Time last_ = 0;
  Time next_ = kNever;
};

}  // namespace vb
