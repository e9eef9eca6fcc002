// Clock and power management: the PLL that sets MCLK, the block clock
// gates of CLKCON, slow mode and the power modes (IDLE, STOP, SL_IDLE).
//
// Out of reset MCLK is the crystal's input, the PLL bypassed, until
// software first writes PLLCON (even with its reset value). Each PLLCON
// write starts a lock time of LOCKTIME input clock periods during which no
// clock reaches the core or the blocks; MCLK is the PLL's output from its
// end.
//
// The power modes, entered by a CLKCON write:
//  - IDLE (bit 2): the core's clock stops, the blocks keep theirs; an
//    interrupt request to the core ends it (the machine's wake_request()).
//  - STOP (bit 0): 16 input clocks at Fin (none in slow mode), then every
//    clock stops but the RTC's own crystal. Only EINT[7:0] or the RTC alarm
//    wake it, through this block, not the interrupt controller (which has
//    no clock): INTMSK does not keep the chip in STOP. The wake-up waits
//    LOCKTIME input clocks with no clock at all, then the wake-up interrupt
//    is requested (pending, if masked, for the code to find).
//  - SL_IDLE (0x46, from slow mode with the PLL off): only the LCD
//    controller keeps its clock; EINT[7:0] or the RTC alarm return the chip
//    to slow mode at once.
// In slow mode PLL_OFF stops the PLL; turning it on again takes a lock time
// during which MCLK stays the slow clock, even with SLOW_BIT cleared.
#pragma once

#include <functional>
#include <string>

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
  static constexpr Time kFinPeriod = kPsPerSecond / kClkin;
  // The power management state machine. kEntering: the 16 input clocks
  // between the STOP request and STOP; kWaking: the lock time after a
  // STOP wake-up; kHung: a STOP that nothing but a reset ends.
  enum class Power : std::uint8_t { kNormal, kIdle, kEntering, kStop, kWaking, kSlIdle, kHung };

  explicit ClockPower(Env& env) : Device(env) { reset(); }
  const char* name() const override { return "clock"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  bool steady(std::uint32_t) const override { return true; }
  void advance(Time t) override;
  Time next_event() const override;

  std::uint32_t mclk_hz() const { return mclk_; }
  std::uint32_t clkcon() const { return clkcon_; }
  Power power() const { return power_; }
  // The RTC keeps its own crystal through a lock time and STOP; every other
  // block has no clock meanwhile, and only the LCD controller has one in
  // SL_IDLE.
  bool gate(int bit) const {
    switch (power_) {
      case Power::kStop:
      case Power::kWaking:
      case Power::kHung:
        return bit == kClkRtc && ((clkcon_ >> bit) & 1);
      case Power::kSlIdle:
        return bit == kClkLcd && ((clkcon_ >> bit) & 1);
      default:
        break;
    }
    if (bit == kClkMclk) return !locking();
    return ((clkcon_ >> bit) & 1) && (!locking() || bit == kClkRtc);
  }
  // The core has no clock: IDLE, STOP, SL_IDLE or on the way out of STOP.
  bool core_sleeping() const { return power_ != Power::kNormal && power_ != Power::kEntering; }
  // Whether an interrupt request to the core ends the sleep (IDLE only).
  bool idle() const { return power_ == Power::kIdle; }
  // The end of IDLE: the core runs again (the mode bits stay as written).
  void wake();
  // A request of `source` (an EINT line's or the RTC alarm's): a wake-up in
  // STOP or SL_IDLE. Returns whether the request is held back, to be made
  // through `request` when the wake-up is done.
  bool wake_up(int source);
  static bool wakes_from_stop(int source) {
    return source == kIrqRtc || (source >= kIrqEint4567 && source <= kIrqEint0);
  }
  // The PLL is locking: the core has no clock and no request wakes it.
  bool locking() const { return lock_until_ != kNever; }
  // Whether MCLK comes from the PLL (a PLLCON write has locked).
  bool pll_in_use() const { return pll_used_; }

  // What the block needs of the rest of the machine.
  // Brings every block to an instant on the clock it has had so far (the
  // machine's scheduler), so that a new clock counts from that instant.
  std::function<void(Time)> sync_all;
  // Makes the interrupt request a wake-up held back.
  std::function<void(int)> request;
  // The LCD controller is on (ENVID), a level-triggered EINT line is
  // active, the SDRAM is in self-refresh (REFRESH TREFMD): what a STOP
  // request depends on.
  std::function<bool()> lcd_on, level_eint_active, sdram_self_refresh;
  // Reports a misuse of the power modes; `site` gives the accessing
  // instruction (", PC ...") for a report made during a register write.
  std::function<void(const std::string&)> report;
  std::function<std::string()> site;

 private:
  void recompute();
  void request_stop();
  void enter_sl_idle();
  void fire(Time at);
  void say(const std::string& what);
  void check_self_refresh(const char* mode, const std::string& site);
  bool pll_off() const { return (clkslow_ & 0x30) == 0x30; }
  Time lock_time() const { return Time(locktime_) * kFinPeriod; }

  std::uint32_t pllcon_ = 0, clkcon_ = 0, clkslow_ = 0, locktime_ = 0, mclk_ = kClkin;
  std::uint32_t pll_hz_ = 0;  // the PLL's output as it last locked
  bool pll_used_ = false, switching_ = false;
  Time lock_until_ = kNever;    // a PLLCON write's lock time
  Time relock_until_ = kNever;  // the PLL turned on again in slow mode
  Power power_ = Power::kNormal;
  Time entry_from_ = 0, entry_at_ = kNever;  // the STOP request and STOP
  Time wake_at_ = kNever;                    // the end of a wake-up
  std::uint32_t held_ = 0;                   // the wake-up's requests
  bool wake_in_entry_ = false, hang_ = false;
  static constexpr std::size_t kMaxSite = 256;
  std::string stop_site_;  // the instruction that asked for STOP, for reports
};

}  // namespace vb
