// The six 16-bit PWM timers (TCFG0, TCFG1, TCON, TCNTBn, TCMPBn, TCNTOn).
//
// Counting follows the S3C44B0X down-counter: each timer tick (mclk /
// (prescaler + 1) / divider) decrements the counter; the interrupt request is
// raised on the tick at which the counter reaches 0. Without auto-reload the
// counter then stays at 0. With auto-reload it reads 0 for one more tick and
// is loaded from TCNTBn on the next, so a count of N gives N ticks to the
// first interrupt and N + 1 ticks between the following ones. A counter that
// is started at 0 does not interrupt: it stays at 0 (one-shot), or is loaded
// from TCNTBn at its first tick (auto-reload); an auto-reload from a TCNTBn of
// 0 leaves it at 0, with no interrupt.
//
// Counts are never stepped: each running timer keeps a tick grid (origin and
// rate) and a segment (tick index and count at that tick), and its state at
// any instant is computed from them.
#pragma once

#include <array>
#include <cstdint>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace timers_reg {
// clang-format off
#define VB_TIMERS_REGS(R) \
  R(TCFG0, 0x00) \
  R(TCFG1, 0x04) \
  R(TCON, 0x08) \
  R(TCNTB0, 0x0C) \
  R(TCMPB0, 0x10) \
  R(TCNTO0, 0x14) \
  R(TCNTB1, 0x18) \
  R(TCMPB1, 0x1C) \
  R(TCNTO1, 0x20) \
  R(TCNTB2, 0x24) \
  R(TCMPB2, 0x28) \
  R(TCNTO2, 0x2C) \
  R(TCNTB3, 0x30) \
  R(TCMPB3, 0x34) \
  R(TCNTO3, 0x38) \
  R(TCNTB4, 0x3C) \
  R(TCMPB4, 0x40) \
  R(TCNTO4, 0x44) \
  R(TCNTB5, 0x48) \
  R(TCNTO5, 0x4C)
// clang-format on
VB_REGISTERS(VB_TIMERS_REGS)
// Timer n's registers: 12 bytes apart; timer 5 has no compare buffer, so
// TCNTO5 sits where TCMPB5 would be.
constexpr std::uint32_t tcntb(int n) { return TCNTB0 + 12 * std::uint32_t(n); }
constexpr std::uint32_t tcmpb(int n) { return TCMPB0 + 12 * std::uint32_t(n); }
constexpr std::uint32_t tcnto(int n) { return n == 5 ? TCNTO5 : TCNTO0 + 12 * std::uint32_t(n); }
// TCFG0: prescaler of timers 2m and 2m+1; TCFG1: MUXn, the divider of timer n.
constexpr RegField prescaler(int pair) { return {8u * unsigned(pair), 8}; }
constexpr RegField mux(int n) { return {4u * unsigned(n), 4}; }
// TCON: start, manual update, output inverter and auto-reload of each timer.
constexpr unsigned kStartBit[6] = {0, 8, 12, 16, 20, 24};
constexpr unsigned kUpdateBit[6] = {1, 9, 13, 17, 21, 25};
constexpr unsigned kReloadBit[6] = {3, 11, 15, 19, 23, 26};
}  // namespace timers_reg

class Timers : public Device, public RegisterPeek {
 public:
  static constexpr int kCount = 6;

  explicit Timers(Env& env);
  const char* name() const override { return "timers"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void advance(Time t) override;
  Time next_event() const override { return next_; }
  // What a read would give at the present instant, the model left as it is.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;

  // Whether timer `n` is counting: started, block clock on, internal clock.
  bool running(int n) const { return timer_[n].running; }

 private:
  struct Timer {
    std::uint32_t tcntb = 0, tcmpb = 0;
    std::uint32_t count = 0;  // counter while stopped
    bool running = false;
    std::uint64_t div = 0;        // (prescaler + 1) * divider of the grid
    Time origin = 0;              // instant of tick 0 of the grid
    std::uint64_t seg_tick = 0;   // segment start (tick index) ...
    std::uint32_t seg_count = 0;  // ... and the count at that tick
    Time next_irq = kNever;
    bool warned_ext = false;
  };

  bool started(int n) const;
  bool auto_reload(int n) const;
  // (prescaler + 1) * divider, or 0 when the timer has no usable clock.
  std::uint64_t divisor(int n) const;
  std::uint64_t tick_at(const Timer& tm, Time t) const;
  Time tick_time(const Timer& tm, std::uint64_t k) const;
  std::uint32_t count_at_tick(int n, std::uint64_t k) const;
  static std::uint32_t count_in_segment(std::uint64_t m, std::uint64_t c, std::uint64_t top,
                                        bool reload);
  // The counter sync(t) would leave, computed without it.
  std::uint32_t count_synced(int n, Time t) const;
  // Smallest tick index > k at which timer `n` interrupts, or UINT64_MAX.
  std::uint64_t irq_tick_after(int n, std::uint64_t k) const;

  // Moves the segment start to the current tick (no change of phase).
  void resegment(int n, Time t);
  // Stops the grid at t, keeping the count.
  void freeze(int n, Time t);
  // freeze(), then a new grid from t if the timer should run with its
  // current clock and settings.
  void rearm(int n, Time t);
  void update_next_irq(int n, Time t);
  void update_next();
  void sync(Time t);
  void write_tcon(std::uint32_t v);
  void write_tcfg(int reg, std::uint32_t v);

  std::array<Timer, kCount> timer_{};
  std::uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
  Time last_ = 0;
  Time next_ = kNever;
  std::uint32_t mclk_ = 0;
  bool gate_ = false;
};

}  // namespace vb
