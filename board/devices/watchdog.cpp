/*
 * Models a down-counter without stepping it: the count and the next time-out are worked out from
 * the time elapsed. While running, origin_, div_ and mclk_ define a grid of ticks, and seg_tick_
 * and seg_count_ say what the count was at one tick of it. A changed divisor or clock starts a new
 * grid through rearm(), while a write to WTDAT or WTCNT starts a new segment on the same grid.
 * Accesses first bring the model up to the present with advance(), which also delivers a time-out
 * that has come due.
 */
#include "devices/watchdog.h"
#include "core/snapshot.h"
#include "devices/tick_grid.h"

#include <algorithm>

namespace vb {
namespace {

using namespace watchdog_reg;
// Bits 1, 6 and 7 and those above 15 are dropped on a write and read back as 0.
constexpr std::uint32_t kWtconMask = 0xFF3D;
constexpr std::uint64_t kWrap = 0x10000;  // a count of 0 runs the whole 16 bits

}  // namespace

Watchdog::Watchdog(Env& env) : Device(env) {
  last_ = env.now();
  reset();
}

void Watchdog::reset() {
  last_ = std::max(last_, env_.now());
  mclk_ = mclk();
  // Cleared before rearm(), whose freeze() would otherwise overwrite the new count_ with one from
  // the old segment.
  running_ = false;
  // Enabled, with reset on time-out: prescaler 128 and clock select 0 divide MCLK by 129 * 16 =
  // 2064.
  wtcon_ = 0x8021;
  wtdat_ = 0x8000;
  count_ = 0x8000;
  rearm(last_);
}

std::uint32_t Watchdog::mclk() const { return env_.clock_on(kClkMclk) ? env_.mclk_hz() : 0; }

std::uint64_t Watchdog::divisor() const {
  if (!(wtcon_ & kWtconEnable)) return 0;
  std::uint64_t pre = kWtconPrescaler.get(wtcon_);
  return (pre + 1) * (16u << kWtconClockSelect.get(wtcon_));
}

std::uint64_t Watchdog::tick_at(Time t) const {
  return tick_grid::ticks_by(origin_, t, div_, mclk_);
}

Time Watchdog::tick_time(std::uint64_t k) const {
  return tick_grid::instant_of(origin_, k, div_, mclk_);
}

// With c = 3 and WTDAT = 5, ticks 0 to 2 give 3, 2, 1, tick 3 gives the reloaded 5, tick 7 gives 1
// and tick 8 gives 5 again.
std::uint32_t Watchdog::count_in_segment(std::uint64_t m, std::uint32_t c) const {
  std::uint64_t first = c ? c : kWrap;
  if (m < first) return std::uint32_t((c - m) & 0xFFFF);
  std::uint64_t period = wtdat_ ? wtdat_ : kWrap;
  return std::uint32_t((wtdat_ - (m - first) % period) & 0xFFFF);
}

std::uint32_t Watchdog::count_at_tick(std::uint64_t k) const {
  return count_in_segment(k - seg_tick_, seg_count_);
}

// The result is strictly later than k, so a time-out falling on k itself is not scheduled twice.
// In a segment from tick 0 with count 3 and WTDAT 5, k = 2 gives 3 and k = 3 gives 8.
std::uint64_t Watchdog::timeout_tick_after(std::uint64_t k) const {
  std::uint64_t m0 = k - seg_tick_;
  std::uint64_t first = seg_count_ ? seg_count_ : kWrap;
  if (m0 < first) return seg_tick_ + first;
  std::uint64_t period = wtdat_ ? wtdat_ : kWrap;
  return seg_tick_ + first + ((m0 - first) / period + 1) * period;
}

// Must run while div_ and mclk_ still hold the values the segment was counted with.
void Watchdog::freeze(Time t) {
  if (running_) count_ = count_at_tick(tick_at(t));
  running_ = false;
}

void Watchdog::rearm(Time t) {
  freeze(t);
  div_ = divisor();
  if (div_ && mclk_) {
    running_ = true;
    origin_ = t;
    seg_tick_ = 0;
    seg_count_ = count_;
  }
  update_next(t);
}

void Watchdog::update_next(Time t) {
  next_ = kNever;
  // A time-out with neither the interrupt nor the reset enabled only reloads
  // the counter, which count_at_tick() accounts for.
  if (!running_ || !(wtcon_ & (kWtconInterrupt | kWtconReset))) return;
  next_ = tick_time(timeout_tick_after(tick_at(t)));
}

void Watchdog::advance(Time t) {
  if (t < last_) t = last_;
  std::uint32_t mclk = this->mclk();
  if (mclk != mclk_) {
    // The old rate applies up to last_ and the new one from there, so the count is taken before
    // mclk_ changes.
    freeze(last_);
    mclk_ = mclk;
    rearm(last_);
  }
  bool fire = t >= next_;
  // next_ and last_ are settled before the request and the callback, since on_reset may call
  // reset(). If t passes several time-outs, they are delivered as one.
  if (fire) update_next(t);
  last_ = t;
  if (!fire) return;
  if (wtcon_ & kWtconInterrupt) env_.request_irq(kIrqWdt);
  // Last: the board's reset may reset this model too.
  if ((wtcon_ & kWtconReset) && on_reset) on_reset();
}

// Brought to the present, the model reads as its peek does.
bool Watchdog::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  if (env_.now() > last_) advance(env_.now());
  return peek(off, v);
}

std::uint32_t Watchdog::count_synced(Time t) const {
  t = std::max(t, last_);
  const std::uint32_t mclk = this->mclk();
  if (mclk == mclk_) return running_ ? count_at_tick(tick_at(t)) : count_;
  // A new MCLK: advance() freezes at last_ and counts on from there.
  const std::uint32_t c = running_ ? count_at_tick(tick_at(last_)) : count_;
  const std::uint64_t div = divisor();
  if (!div || !mclk) return c;
  return count_in_segment(tick_grid::ticks_by(last_, t, div, mclk), c);
}

bool Watchdog::peek(std::uint32_t off, std::uint32_t& v) const {
  switch (off) {
    case WTCON:
      return v = wtcon_, true;
    case WTDAT:
      return v = wtdat_, true;
    case WTCNT:
      return v = count_synced(env_.now()), true;
  }
  return false;
}

bool Watchdog::write(std::uint32_t off, unsigned, std::uint32_t v) {
  if (env_.now() > last_) advance(env_.now());
  Time before = next_;
  switch (off) {
    case WTCON: {
      std::uint64_t old = divisor();
      wtcon_ = v & kWtconMask;
      // Changing only the interrupt or reset enable keeps the tick grid, so the count and its
      // phase run on undisturbed.
      if (divisor() != old)
        rearm(last_);
      else
        update_next(last_);
      break;
    }
    case WTDAT:
    case WTCNT:
      if (running_) {
        // Close the segment at the current tick, keeping the prescaler phase.
        std::uint64_t k = tick_at(last_);
        // count_in_segment() applies the current wtdat_ to every reload since the segment began.
        // Without a new segment, a WTDAT write would alter reloads already past; with it, the new
        // value counts from the next reload.
        seg_count_ = count_at_tick(k);
        seg_tick_ = k;
      }
      if (off == WTDAT) {
        wtdat_ = v & 0xFFFF;
      } else {
        count_ = seg_count_ = v & 0xFFFF;
      }
      update_next(last_);
      break;
    default:
      return false;
  }
  if (next_ != before) env_.reschedule();
  return true;
}

void Watchdog::state(StateIo& io) {
  io.tag("watchdog");
  io(wtcon_);
  io(wtdat_);
  io(count_);
  io(running_);
  // The grid and next_ are stored as they stand, so a pending time-out keeps its instant; the next
  // advance() notices if the clock differs from mclk_.
  io(div_);
  io(origin_);
  io(seg_tick_);
  io(seg_count_);
  io(mclk_);
  io(last_);
  io(next_);
  io.check(!running_ || div_ != 0, "a running watchdog without a clock divisor");
}

}  // namespace vb
