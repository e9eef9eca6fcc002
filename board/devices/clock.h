// Clock and power management: the PLL that sets MCLK, the block clock
// gates of CLKCON, slow mode and the IDLE/STOP requests.
//
// Out of reset MCLK is the crystal's input, the PLL bypassed, until
// software first writes PLLCON (even with its reset value). Each PLLCON
// write starts a lock time of LOCKTIME input clock periods during which no
// clock reaches the core or the blocks; MCLK is the PLL's output from its
// end.
#pragma once

#include <functional>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace clock_reg {
// clang-format off
#define VB_CLOCK_REGS(R) \
  R(PLLCON, 0x0) \
  R(CLKCON, 0x4) \
  R(CLKSLOW, 0x8) \
  R(LOCKTIME, 0xC)
// clang-format on
VB_REGISTERS(VB_CLOCK_REGS)
}  // namespace clock_reg

class ClockPower : public Device {
 public:
  static constexpr std::uint32_t kClkin = 8'000'000;
  explicit ClockPower(Env& env) : Device(env) { reset(); }
  const char* name() const override { return "clock"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  bool steady(std::uint32_t) const override { return true; }
  void advance(Time t) override;
  Time next_event() const override { return lock_until_; }

  std::uint32_t mclk_hz() const { return mclk_; }
  std::uint32_t clkcon() const { return clkcon_; }
  // The RTC keeps its own crystal through a lock time; every other block
  // has no clock meanwhile.
  bool gate(int bit) const {
    if (bit == kClkMclk) return !locking();
    return ((clkcon_ >> bit) & 1) && (!locking() || bit == kClkRtc);
  }
  // IDLE or STOP requested: the core sleeps until an interrupt request.
  bool core_sleeping() const { return clkcon_ & 0x5; }
  void wake() { clkcon_ &= ~0x7u; }
  // The PLL is locking: the core has no clock and no request wakes it.
  bool locking() const { return lock_until_ != kNever; }
  // Whether MCLK comes from the PLL (a PLLCON write has locked).
  bool pll_in_use() const { return pll_used_; }
  // Brings every block to an instant on the clock it has had so far (the
  // machine's scheduler), so that a new clock counts from that instant.
  std::function<void(Time)> sync_all;

 private:
  void recompute();
  std::uint32_t pllcon_ = 0, clkcon_ = 0, clkslow_ = 0, locktime_ = 0, mclk_ = kClkin;
  std::uint32_t pll_hz_ = 0;  // the PLL's output as it last locked
  bool pll_used_ = false, switching_ = false;
  Time lock_until_ = kNever;
};

}  // namespace vb
