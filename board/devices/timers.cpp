/*
 * Models six down-counters whose values are worked out from elapsed time when someone asks. Reads,
 * writes and advance() first go through sync(), which applies a changed core clock or gate,
 * requests the interrupts that fell due and moves last_ forward. A register write then acts at
 * last_: it closes the running segments under the old settings, changes the register, and
 * recomputes each affected timer's next_irq. The earliest of these becomes next_, which the
 * scheduler sees through next_event(). peek() reaches the same counts without changing anything.
 */
#include "devices/timers.h"
#include "core/snapshot.h"
#include "devices/tick_grid.h"

#include <algorithm>
#include <string>

namespace vb {
namespace {

using namespace timers_reg;
constexpr std::uint32_t kTcfg1Mask = 0x0FFFFFFF;  // MUX0..MUX5 and the DMA select
constexpr std::uint32_t kTconMask = 0x07FFFF1F;
constexpr std::uint64_t kNoTick = ~std::uint64_t{0};

constexpr int kIrq[Timers::kCount] = {kIrqTimer0, kIrqTimer1, kIrqTimer2,
                                      kIrqTimer3, kIrqTimer4, kIrqTimer5};

// Register of timer n: TCNTBn, TCMPBn, TCNTOn (timer 5: TCNTB5, TCNTO5).
enum class TimerReg { kNone, kTcntb, kTcmpb, kTcnto };
// Offset 0x2C, for example, is 32 bytes past TCNTB0: 32 / 12 gives timer 2, and the remainder 8
// gives slot 2, its TCNTO. On kNone for an offset outside the block, n is left as it was.
TimerReg decode(std::uint32_t off, int& n) {
  if (off < TCNTB0 || off > TCNTO5 || off % 4) return TimerReg::kNone;
  n = int((off - TCNTB0) / 12);
  int slot = int((off - TCNTB0) % 12) / 4;
  if (n == 5) return slot == 0 ? TimerReg::kTcntb : TimerReg::kTcnto;
  return slot == 0 ? TimerReg::kTcntb : slot == 1 ? TimerReg::kTcmpb : TimerReg::kTcnto;
}

}  // namespace

Timers::Timers(Env& env) : Device(env) {
  last_ = env.now();
  reset();
}

void Timers::reset() {
  // Time already accounted for is never taken back, even if now() lies behind last_.
  last_ = std::max(last_, env_.now());
  tcfg0_ = tcfg1_ = tcon_ = 0;
  timer_.fill(Timer{});
  mclk_ = env_.mclk_hz();
  gate_ = env_.clock_on(kClkTimer);
  next_ = kNever;
}

bool Timers::started(int n) const { return (tcon_ >> kStartBit[n]) & 1; }
bool Timers::auto_reload(int n) const { return (tcon_ >> kReloadBit[n]) & 1; }

// Timers share a prescaler in pairs but have their own divider. Prescaler 49 with mux 1 gives 50 *
// 4 = 200 core clocks per tick.
std::uint64_t Timers::divisor(int n) const {
  std::uint64_t pre = prescaler(n / 2).get(tcfg0_);
  unsigned mux = timers_reg::mux(n).get(tcfg1_);
  std::uint64_t d;
  if (mux < 4)
    d = 2u << mux;
  else if (n < 4)
    d = 32;
  else
    return 0;  // EXTCLK / TCLK: not wired on this board
  return (pre + 1) * d;
}

std::uint64_t Timers::tick_at(const Timer& tm, Time t) const {
  return tick_grid::ticks_by(tm.origin, t, tm.div, mclk_);
}

Time Timers::tick_time(const Timer& tm, std::uint64_t k) const {
  return tick_grid::instant_of(tm.origin, k, tm.div, mclk_);
}

// The count m ticks into a segment that started at count c.
std::uint32_t Timers::count_in_segment(std::uint64_t m, std::uint64_t c, std::uint64_t top,
                                       bool reload) {
  // With c = 3, top = 5 and reload, m = 3 reads 0, m = 4 reads 5, m = 9 reads 0 and m = 10 reads 5
  // again.
  if (m <= c) return std::uint32_t(c - m);
  if (!reload || top == 0) return 0;
  return std::uint32_t(top - (m - c - 1) % (top + 1));
}

std::uint32_t Timers::count_at_tick(int n, std::uint64_t k) const {
  const Timer& tm = timer_[n];
  return count_in_segment(k - tm.seg_tick, tm.seg_count, tm.tcntb, auto_reload(n));
}

// The result is strictly later than k, so a timer that has just interrupted is not found again at
// the same tick. With a segment count of 3 and a buffer of 5, the interrupts come at segment ticks
// 3, 9, 15: the first after c ticks, the next after one tick at 0 plus top more.
std::uint64_t Timers::irq_tick_after(int n, std::uint64_t k) const {
  const Timer& tm = timer_[n];
  std::uint64_t m0 = k - tm.seg_tick, c = tm.seg_count, top = tm.tcntb;
  if (c > 0 && m0 < c) return tm.seg_tick + c;
  if (!auto_reload(n) || top == 0) return kNoTick;
  std::uint64_t first = c + 1 + top, period = top + 1;
  std::uint64_t m = m0 < first ? first : first + ((m0 - first) / period + 1) * period;
  return tm.seg_tick + m;
}

// Must run before TCNTBn or the reload bit changes, since count_at_tick() applies their present
// values to the whole segment.
void Timers::resegment(int n, Time t) {
  Timer& tm = timer_[n];
  if (!tm.running) return;
  std::uint64_t k = tick_at(tm, t);
  tm.seg_count = count_at_tick(n, k);
  tm.seg_tick = k;
}

void Timers::freeze(int n, Time t) {
  Timer& tm = timer_[n];
  if (!tm.running) return;
  // Uses tm.div, the divisor the grid was built with, so the count is right even when TCFG0 or
  // TCFG1 already holds a new one. The unfinished part of a tick is dropped.
  tm.count = count_at_tick(n, tick_at(tm, t));
  tm.running = false;
  tm.next_irq = kNever;
}

void Timers::rearm(int n, Time t) {
  freeze(n, t);
  Timer& tm = timer_[n];
  std::uint64_t div = divisor(n);
  if (started(n) && gate_ && div && mclk_) {
    tm.running = true;
    tm.div = div;
    tm.origin = t;
    tm.seg_tick = 0;
    tm.seg_count = tm.count;
  }
  update_next_irq(n, t);
}

void Timers::update_next_irq(int n, Time t) {
  Timer& tm = timer_[n];
  tm.next_irq = kNever;
  if (!tm.running) return;
  std::uint64_t k = irq_tick_after(n, tick_at(tm, t));
  if (k != kNoTick) tm.next_irq = tick_time(tm, k);
}

void Timers::update_next() {
  next_ = kNever;
  for (const Timer& tm : timer_) next_ = std::min(next_, tm.next_irq);
}

void Timers::sync(Time t) {
  // An earlier t is treated as last_, so the model never runs backwards.
  if (t < last_) t = last_;
  // A new core clock or a change of the block's gate takes effect from the
  // last instant the counters are known at.
  std::uint32_t mclk = env_.mclk_hz();
  bool gate = env_.clock_on(kClkTimer);
  if (mclk != mclk_ || gate != gate_) {
    // All timers are frozen before mclk_ changes, because tick_at() converts time to ticks with
    // it.
    for (int n = 0; n < kCount; ++n) freeze(n, last_);
    mclk_ = mclk;
    gate_ = gate;
    for (int n = 0; n < kCount; ++n) rearm(n, last_);
    update_next();
  }
  if (t >= next_) {
    for (int n = 0; n < kCount; ++n) {
      // A timer several periods behind makes one request here; its next_irq then moves past t.
      if (timer_[n].next_irq > t) continue;
      // The timer TCFG1's DMA field selects (1..6: timer 0..5) makes a DMA
      // request instead of its interrupt.
      if (((tcfg1_ >> 24) & 0xF) != unsigned(n) + 1) env_.request_irq(kIrq[n]);
      update_next_irq(n, t);
    }
    update_next();
  }
  last_ = t;
}

void Timers::advance(Time t) { sync(t); }

void Timers::write_tcon(std::uint32_t v) {
  v &= kTconMask;
  // Closes the segments while tcon_ still holds the old reload bits.
  for (int n = 0; n < kCount; ++n) resegment(n, last_);
  tcon_ = v;
  for (int n = 0; n < kCount; ++n) {
    Timer& tm = timer_[n];
    // Comes before rearm(), so a write that sets both start and manual update begins counting from
    // TCNTBn.
    if ((v >> kUpdateBit[n]) & 1) (tm.running ? tm.seg_count : tm.count) = tm.tcntb;
    bool run = started(n) && gate_ && divisor(n) && mclk_;
    // Only a change between running and stopped builds a new grid; a timer that keeps running
    // keeps its tick phase.
    if (tm.running != run) {
      rearm(n, last_);
    } else {
      update_next_irq(n, last_);
    }
  }
}

void Timers::write_tcfg(int reg, std::uint32_t v) {
  // Old divisors are kept for comparison, so timers whose rate does not change keep their phase. A
  // change of the DMA field alone restarts nothing.
  std::uint64_t before[kCount];
  for (int n = 0; n < kCount; ++n) before[n] = divisor(n);
  (reg == 0 ? tcfg0_ : tcfg1_) = reg == 0 ? v : v & kTcfg1Mask;
  for (int n = 0; n < kCount; ++n)
    if (divisor(n) != before[n]) rearm(n, last_);
}

// Brought to the present, the model reads as its peek does.
bool Timers::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  if (env_.now() > last_) sync(env_.now());
  return peek(off, v);
}

// Repeats the arithmetic of sync() on local values, so a const peek() agrees with a read().
std::uint32_t Timers::count_synced(int n, Time t) const {
  const Timer& tm = timer_[n];
  t = std::max(t, last_);
  const std::uint32_t mclk = env_.mclk_hz();
  const bool gate = env_.clock_on(kClkTimer);
  if (mclk == mclk_ && gate == gate_)
    return tm.running ? count_at_tick(n, tick_at(tm, t)) : tm.count;
  // A new clock or gate: sync() freezes at last_ and counts on from there.
  const std::uint32_t c = tm.running ? count_at_tick(n, tick_at(tm, last_)) : tm.count;
  const std::uint64_t div = divisor(n);
  if (!started(n) || !gate || !div || !mclk) return c;
  // Ticks are counted from last_, where rearm() would place the new grid's origin.
  return count_in_segment(tick_grid::ticks_by(last_, t, div, mclk), c, tm.tcntb, auto_reload(n));
}

bool Timers::peek(std::uint32_t off, std::uint32_t& v) const {
  int n = 0;
  switch (off) {
    case TCFG0:
      return v = tcfg0_, true;
    case TCFG1:
      return v = tcfg1_, true;
    case TCON:
      return v = tcon_, true;
  }
  switch (decode(off, n)) {
    case TimerReg::kTcntb:
      return v = timer_[n].tcntb, true;
    case TimerReg::kTcmpb:
      return v = timer_[n].tcmpb, true;
    case TimerReg::kTcnto:
      return v = count_synced(n, env_.now()), true;
    case TimerReg::kNone:
      break;
  }
  return false;
}

bool Timers::write(std::uint32_t off, unsigned, std::uint32_t v) {
  // Everything up to now is settled under the old register values first.
  if (env_.now() > last_) sync(env_.now());
  Time before = next_;
  int n = 0;
  bool hit = true;
  switch (off) {
    case TCFG0:
      write_tcfg(0, v);
      break;
    case TCFG1:
      write_tcfg(1, v);
      break;
    case TCON:
      write_tcon(v);
      break;
    default:
      switch (decode(off, n)) {
        case TimerReg::kTcntb:
          // The counter picks the buffer up at its next reload: close the
          // segment so far, which used the old buffer.
          resegment(n, last_);
          // An auto-reload timer's next interrupt can move with the buffer, even in mid-count.
          timer_[n].tcntb = v & 0xFFFF;
          update_next_irq(n, last_);
          break;
        case TimerReg::kTcmpb:
          // Kept for reading back; neither the count nor the interrupt depends on it.
          timer_[n].tcmpb = v & 0xFFFF;
          break;
        case TimerReg::kTcnto:
          break;  // read-only
        case TimerReg::kNone:
          hit = false;
          break;
      }
  }
  // Timers 4 and 5 can select EXTCLK/TCLK, which nothing drives here.
  for (int k = 4; k < kCount; ++k) {
    // Warns once per timer until reset() clears the flag.
    if (started(k) && !divisor(k) && !timer_[k].warned_ext) {
      timer_[k].warned_ext = true;
      env_.warn("timer " + std::to_string(k) +
                " runs from the external clock input, which the board leaves unconnected: "
                "it stands still");
    }
  }
  update_next();
  if (next_ != before) env_.reschedule();
  return hit;
}

void Timers::state(StateIo& io) {
  io.tag("timers");
  for (Timer& tm : timer_) {
    io(tm.tcntb);
    io(tm.tcmpb);
    io(tm.count);
    io(tm.running);
    io(tm.div);
    io(tm.origin);
    io(tm.seg_tick);
    io(tm.seg_count);
    io(tm.next_irq);
    io(tm.warned_ext);
    // tick_at() divides by tm.div for a running timer.
    io.check(!tm.running || tm.div != 0, "a running timer without a clock divisor");
  }
  io(tcfg0_);
  io(tcfg1_);
  io(tcon_);
  io(last_);
  io(next_);
  // Saved with the grids, so the next sync() can still notice that the clock or gate differs from
  // the one they were built on.
  io(mclk_);
  io(gate_);
}

}  // namespace vb
