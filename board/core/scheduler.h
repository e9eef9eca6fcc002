// Emulated time and the scheduler: the devices with time-driven state,
// their next events, and the slices the CPU runs in between.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cpu.h"
#include "core/device.h"

namespace vb {

class Scheduler {
 public:
  // Devices with time-driven state, in the order they are brought up to date.
  void add(Device* d);
  const std::vector<Device*>& devices() const { return devices_; }

  // Current emulated time: inside a slice the instant of the instruction
  // executing (of its access, during one).
  Time now() const { return in_slice_ ? now_ + ps(cpu_->cycles()) : now_; }
  // Time at the start of the current slice (or between slices).
  Time slice_start() const { return now_; }
  void set_time(Time t) { now_ = t; }

  // Brings every device whose event is due at `t` up to date, and `also`
  // (the device being accessed) in any case.
  void sync(Time t, Device* also);
  // Every device to `t`, whatever its next event.
  void advance_all(Time t);
  // Re-reads every device's next event.
  void recompute();
  // Re-reads one device's next event after an access to it.
  void refresh(Device* d);
  Time next_event() const { return next_event_; }

  // --- Slices: the core runs a budget of its cycles ---
  void bind(Cpu& cpu) { cpu_ = &cpu; }
  void begin_slice(std::uint32_t mclk_hz, std::uint64_t budget);
  // Ends the slice at what the core counted.
  void end_slice_at();
  bool in_slice() const { return in_slice_; }
  // The duration of `cycles` of the slice's clock, and how many whole
  // cycles fit in `d`.
  Time ps(std::uint64_t cycles) const {
    if (cycle_ps_ && cycles <= fast_cycles_) return cycles * cycle_ps_;
    return Time((unsigned __int128)cycles * kPsPerSecond / mclk_);
  }
  std::uint64_t cycles_in(Time d) const {
    if (cycle_ps_) return d / cycle_ps_;
    return std::uint64_t((unsigned __int128)d * mclk_ / kPsPerSecond);
  }
  // The core stops at the next instruction boundary.
  void end_slice();
  // The next event moved before the slice's end: stop in time for it.
  void shrink_slice();
  Time slice_end() const { return slice_end_; }
  // Passes of a loop accounted for without running them.
  void skip(std::uint64_t insns, std::uint64_t cycles);
  // Instructions accounted for in skipped loop passes since power-on.
  std::uint64_t skipped() const { return skipped_; }
  // Emulated instant after what the slice has counted so far.
  Time counted_time() const { return now(); }

  std::uint64_t instructions() const { return insns_ + (in_slice_ ? cpu_->insns() : 0); }
  // A snapshot's counts, between slices.
  void restore_counts(std::uint64_t insns, std::uint64_t skipped) {
    insns_ = insns;
    skipped_ = skipped;
  }

 private:
  int index_of(const Device* d) const;

  std::vector<Device*> devices_;
  std::vector<Time> dev_next_;
  Time next_event_ = kNever;

  Cpu* cpu_ = nullptr;
  Time now_ = 0;
  std::uint32_t mclk_ = 1;
  // A clock that divides a second into whole picoseconds (every PLL setting
  // the firmware uses): a cycle's length, and the most cycles whose
  // duration a 64-bit product holds. 0: the 128-bit path.
  std::uint64_t cycle_ps_ = kPsPerSecond, fast_cycles_ = 1;
  void set_clock(std::uint32_t mclk_hz);
  Time slice_end_ = 0;
  std::uint64_t insns_ = 0;  // instructions before the current slice
  std::uint64_t skipped_ = 0;
  bool in_slice_ = false;
};

}  // namespace vb
