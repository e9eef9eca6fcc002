#include "devices/clock.h"
#include "core/snapshot.h"

namespace vb {

using namespace clock_reg;

void ClockPower::reset() {
  pllcon_ = 0x38080;
  clkcon_ = 0x7FF8;
  clkslow_ = 0x9;
  locktime_ = 0xFFF;
  pll_used_ = false;
  pll_hz_ = 0;
  lock_until_ = kNever;
  recompute();
}

void ClockPower::recompute() {
  std::uint64_t f;
  // PLL_OFF (bit 5) stops the PLL only while SLOW_BIT is set, so outside slow
  // mode MCLK is the PLL's output once it has locked.
  if (clkslow_ & 0x10) {  // slow mode: Fin / (2 x SLOW_VAL), SLOW_VAL 0 gives Fin
    unsigned sv = clkslow_ & 0xF;
    f = sv ? kClkin / (2 * sv) : kClkin;
  } else {
    f = pll_used_ ? pll_hz_ : kClkin;
  }
  mclk_ = std::uint32_t(f ? f : 1);
}

void ClockPower::advance(Time t) {
  if (switching_ || t < lock_until_) return;
  const Time at = lock_until_;
  switching_ = true;
  if (sync_all) sync_all(at);  // up to the lock's end without a clock
  lock_until_ = kNever;
  pll_used_ = true;
  std::uint64_t m = ((pllcon_ >> 12) & 0xFF) + 8, p = ((pllcon_ >> 4) & 0x3F) + 2, s = pllcon_ & 3;
  pll_hz_ = std::uint32_t(m * kClkin / (p << s));
  recompute();
  if (sync_all) sync_all(at);  // and on the new clock from there
  switching_ = false;
  env_.reschedule();
}

bool ClockPower::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  switch (off) {
    case PLLCON:
      v = pllcon_;
      return true;
    case CLKCON:
      v = clkcon_;
      return true;
    case CLKSLOW:
      v = clkslow_;
      return true;
    case LOCKTIME:
      v = locktime_;
      return true;
    default:
      return false;
  }
}

bool ClockPower::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case PLLCON:
      pllcon_ = v & 0xFF3F3;
      // t_lock = LTIMECNT / Fin
      lock_until_ = env_.now() + Time(locktime_) * (kPsPerSecond / kClkin);
      break;
    case CLKCON:
      clkcon_ = v & 0x7FFF;
      break;
    case CLKSLOW:
      clkslow_ = v & 0x3F;
      break;
    case LOCKTIME:
      locktime_ = v & 0xFFF;
      return true;
    default:
      return false;
  }
  recompute();
  env_.reschedule();
  return true;
}

void ClockPower::state(StateIo& io) {
  io.tag("clock");
  io(pllcon_);
  io(clkcon_);
  io(clkslow_);
  io(locktime_);
  io(pll_hz_);
  io(pll_used_);
  io(lock_until_);
  if (io.loading()) recompute();
}

}  // namespace vb
