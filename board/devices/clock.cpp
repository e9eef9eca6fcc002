#include "devices/clock.h"
#include "core/snapshot.h"

namespace vb {

void ClockPower::reset() {
  pllcon_ = 0x38080;
  clkcon_ = 0x7FF8;
  clkslow_ = 0x9;
  locktime_ = 0xFFF;
  recompute();
}

void ClockPower::recompute() {
  std::uint64_t f;
  // PLL_OFF (bit 5) stops the PLL only while SLOW_BIT is set, so outside slow
  // mode MCLK is always the PLL's output.
  if (clkslow_ & 0x10) {  // slow mode: Fin / (2 x SLOW_VAL), SLOW_VAL 0 gives Fin
    unsigned sv = clkslow_ & 0xF;
    f = sv ? kClkin / (2 * sv) : kClkin;
  } else {
    std::uint64_t m = ((pllcon_ >> 12) & 0xFF) + 8, p = ((pllcon_ >> 4) & 0x3F) + 2,
                  s = pllcon_ & 3;
    f = m * kClkin / (p << s);
  }
  mclk_ = std::uint32_t(f ? f : 1);
}

bool ClockPower::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  switch (off) {
    case 0x0: v = pllcon_; return true;
    case 0x4: v = clkcon_; return true;
    case 0x8: v = clkslow_; return true;
    case 0xC: v = locktime_; return true;
    default: return false;
  }
}

bool ClockPower::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case 0x0: pllcon_ = v & 0xFF3F3; break;
    case 0x4: clkcon_ = v & 0x7FFF; break;
    case 0x8: clkslow_ = v & 0x3F; break;
    case 0xC: locktime_ = v & 0xFFF; return true;
    default: return false;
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
  if (io.loading()) recompute();
}

}  // namespace vb
