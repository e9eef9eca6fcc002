// Clock and power management: the PLL that sets MCLK, the block clock
// gates of CLKCON, slow mode and the IDLE/STOP requests.
#pragma once

#include "core/device.h"

namespace vb {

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

  std::uint32_t mclk_hz() const { return mclk_; }
  std::uint32_t clkcon() const { return clkcon_; }
  bool gate(int bit) const { return (clkcon_ >> bit) & 1; }
  // IDLE or STOP requested: the core sleeps until an interrupt request.
  bool core_sleeping() const { return clkcon_ & 0x5; }
  void wake() { clkcon_ &= ~0x7u; }

 private:
  void recompute();
  std::uint32_t pllcon_ = 0, clkcon_ = 0, clkslow_ = 0, locktime_ = 0, mclk_ = kClkin;
};

}  // namespace vb
