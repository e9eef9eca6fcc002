#include "devices/clock.h"

#include <algorithm>
#include <cstdio>

#include "core/snapshot.h"

namespace vb {

using namespace clock_reg;

namespace {

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

}  // namespace

void ClockPower::reset() {
  pllcon_ = 0x38080;
  clkcon_ = 0x7FF8;
  clkslow_ = 0x9;
  locktime_ = 0xFFF;
  pll_used_ = false;
  pll_hz_ = 0;
  lock_until_ = relock_until_ = entry_at_ = wake_at_ = kNever;
  power_ = Power::kNormal;
  entry_from_ = 0;
  held_ = 0;
  wake_in_entry_ = hang_ = false;
  stop_site_.clear();
  recompute();
}

void ClockPower::recompute() {
  std::uint64_t f;
  // PLL_OFF (bit 5) stops the PLL only while SLOW_BIT is set, so outside slow
  // mode MCLK is the PLL's output once it has locked. While the PLL locks
  // again after PLL_OFF the slow clock stays, SLOW_BIT or not.
  if (power_ == Power::kEntering) {
    f = kClkin;  // the 16 clocks before STOP run on Fin
  } else if ((clkslow_ & 0x10) || relock_until_ != kNever) {
    unsigned sv = clkslow_ & 0xF;  // Fin / (2 x SLOW_VAL), SLOW_VAL 0 gives Fin
    f = sv ? kClkin / (2 * sv) : kClkin;
  } else {
    f = pll_used_ ? pll_hz_ : kClkin;
  }
  mclk_ = std::uint32_t(f ? f : 1);
}

Time ClockPower::next_event() const {
  return std::min({lock_until_, relock_until_, entry_at_, wake_at_});
}

void ClockPower::say(const std::string& what) {
  if (report)
    report(what);
  else
    env_.warn(what);
}

void ClockPower::advance(Time t) {
  if (switching_) return;
  bool fired = false;
  for (Time at; (at = next_event()) <= t;) {
    switching_ = true;
    if (sync_all) sync_all(at);  // up to the change on the clocks there were
    fire(at);
    recompute();
    if (sync_all) sync_all(at);  // and on the new ones from there
    switching_ = false;
    fired = true;
  }
  if (fired) env_.reschedule();
}

// The one change due at `at`.
void ClockPower::fire(Time at) {
  if (lock_until_ == at) {
    lock_until_ = kNever;
    pll_used_ = true;
    std::uint64_t m = ((pllcon_ >> 12) & 0xFF) + 8, p = ((pllcon_ >> 4) & 0x3F) + 2,
                  s = pllcon_ & 3;
    pll_hz_ = std::uint32_t(m * kClkin / (p << s));
  } else if (relock_until_ == at) {
    relock_until_ = kNever;
  } else if (entry_at_ == at) {
    entry_at_ = kNever;
    power_ = hang_ ? Power::kHung : Power::kStop;
    if (power_ == Power::kStop && wake_in_entry_) {
      power_ = Power::kWaking;
      wake_at_ = at + lock_time();
    }
    wake_in_entry_ = false;
  } else if (wake_at_ == at) {
    // The wake-up is done: the core runs on from the instruction after the
    // one that entered the mode, and the wake-up interrupt is requested.
    wake_at_ = kNever;
    power_ = Power::kNormal;
    std::uint32_t held = held_;
    held_ = 0;
    for (int s = 0; s < 32; ++s)
      if (((held >> s) & 1) && request) request(s);
  }
}

// The mode bits stay as written ("can't be cleared automatically"): a
// read-modify-write of CLKCON after a wake-up enters the mode again, as on
// the chip, unless the program clears them.
void ClockPower::wake() {
  if (power_ == Power::kIdle) power_ = Power::kNormal;
}

bool ClockPower::wake_up(int source) {
  if (!wakes_from_stop(source)) return false;
  const Time now = env_.now();
  switch (power_) {
    case Power::kEntering: {
      // The clocks still run: the request is an interrupt request as any.
      const Time clock = (now - entry_from_) / kFinPeriod;  // 0 to 15
      if (clock == 13 && !hang_) {
        hang_ = true;
        say("power: a wake-up came in the 14th of the 16 input clocks between the STOP request " +
            stop_site_ +
            " and STOP: the chip will not respond to any wake-up (only a reset ends STOP)");
      } else if (!hang_ && !wake_in_entry_) {
        wake_in_entry_ = true;
        say("power: a wake-up came during the 16 input clocks between the STOP request " +
            stop_site_ + " and STOP; no wake-up should come before STOP is entered");
      }
      return false;
    }
    case Power::kStop:
      power_ = Power::kWaking;  // no clock either way until the lock time ends
      wake_at_ = now + lock_time();
      env_.reschedule();
      break;
    case Power::kSlIdle:
      if (wake_at_ == kNever) {
        wake_at_ = now;  // slow mode at once, the slow clock already there
        env_.reschedule();
      }
      break;
    case Power::kWaking:
      break;
    case Power::kHung:
      return true;  // nothing answers any more
    default:
      return false;
  }
  held_ |= 1u << source;
  return true;
}

// The SDRAM gets no refresh from the memory controller in STOP or SL_IDLE:
// without its own self-refresh its content is not kept on the chip. The
// board keeps it, and says so.
void ClockPower::check_self_refresh(const char* mode, const std::string& at) {
  if (sdram_self_refresh && !sdram_self_refresh())
    say(std::string("power: ") + mode + " entered" + at +
        " with the SDRAM not in self-refresh (REFRESH TREFMD 0); the chip would not keep "
        "its content (set TREFMD from code outside the SDRAM first)");
}

void ClockPower::request_stop() {
  stop_site_ = site ? site() : std::string();
  if (stop_site_.size() > kMaxSite) stop_site_.resize(kMaxSite);  // as the snapshot keeps it
  // A level-triggered EINT line active at the request: the chip does not
  // enter STOP.
  if (level_eint_active && level_eint_active()) {
    say("power: STOP requested" + stop_site_ +
        " while a level-triggered EINT line is active; the chip does not enter STOP");
    return;
  }
  const bool slow = clkslow_ & 0x10;
  if (!slow && std::uint64_t(mclk_) * 2 < std::uint64_t(kClkin) * 5)
    say("power: STOP requested" + stop_site_ + " with MCLK " + std::to_string(mclk_) +
        " Hz; it must be over 2.5 x Fin (" + std::to_string(kClkin * 5 / 2) + " Hz) at entry");
  hang_ = false;
  if (lcd_on && lcd_on()) {
    // The LCD controller cannot reach DRAM in self-refresh: the system hangs.
    hang_ = true;
    say("power: STOP requested" + stop_site_ +
        " with the LCD controller on (LCDCON1 ENVID); the system hangs (only a reset ends it)");
  }
  check_self_refresh("STOP", stop_site_);
  wake_in_entry_ = false;
  entry_from_ = env_.now();
  if (slow) {
    // The slow clock is below Fin: STOP at once.
    power_ = hang_ ? Power::kHung : Power::kStop;
  } else {
    power_ = Power::kEntering;
    entry_at_ = entry_from_ + 16 * kFinPeriod;
  }
}

void ClockPower::enter_sl_idle() {
  const std::string at = site ? site() : std::string();
  if (clkcon_ != 0x46)
    say("power: SL_IDLE entered" + at + " with CLKCON " + hex32(clkcon_) +
        "; it has to be 0x46 (the LCD controller alone keeps its clock)");
  if (!pll_off())
    say("power: SL_IDLE entered" + at + " with CLKSLOW " + hex32(clkslow_) +
        "; enter slow mode and turn the PLL off first (CLKSLOW 0x3x)");
  check_self_refresh("SL_IDLE", at);
  power_ = Power::kSlIdle;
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
      lock_until_ = env_.now() + lock_time();
      break;
    case CLKCON:
      clkcon_ = v & 0x7FFF;
      // A write from the core itself: a mode is entered by the write that
      // sets its bit (STOP before IDLE).
      if (power_ == Power::kNormal) {
        if (clkcon_ & 0x1)
          request_stop();
        else if ((clkcon_ & 0x6) == 0x6)
          enter_sl_idle();
        else if (clkcon_ & 0x4)
          power_ = Power::kIdle;
      }
      break;
    case CLKSLOW: {
      const bool was_off = pll_off();
      clkslow_ = v & 0x3F;
      if (pll_off())
        relock_until_ = kNever;
      else if (was_off)
        relock_until_ = env_.now() + lock_time();  // the PLL on again
      break;
    }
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
  io(relock_until_);
  io.enumeration(power_, Power::kHung);
  io(entry_from_);
  io(entry_at_);
  io(wake_at_);
  io(held_);
  io(wake_in_entry_);
  io(hang_);
  io.str(stop_site_, kMaxSite);
  if (io.loading()) recompute();
}

}  // namespace vb
