// Emulated time and the scheduler: the devices with time-driven state,
// their next events, and the slices the CPU runs in between.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device.h"

namespace vb {

class Scheduler {
 public:
  // Devices with time-driven state, in the order they are brought up to date.
  void add(Device* d);
  const std::vector<Device*>& devices() const { return devices_; }

  // Current emulated time: during a register access the accessing
  // instruction's instant, inside a slice the current block's start.
  Time now() const { return in_access_ ? access_time_ : in_slice_ ? block_time() : now_; }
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

  // --- Slices: the CPU runs a budget of instructions, counted per block ---
  void begin_slice(Time insn_ps, std::uint64_t budget);
  // The slice starts at `pc` (the block a mid-block stop is counted in).
  void start_at(std::uint32_t pc) {
    block_addr_ = pc;
    block_size_ = 4;
  }
  // Ends the slice: returns the instructions it executed (`executed`).
  void end_slice_at(std::uint64_t executed);
  bool in_slice() const { return in_slice_; }
  Time insn_ps() const { return insn_ps_; }
  // The core stops at the next block boundary.
  void end_slice() {
    if (in_slice_) budget_ = 0;
  }
  // The next event moved before the slice's end: stop in time for it.
  void shrink_slice();
  Time slice_end() const { return slice_end_; }
  // Block accounting (the block hook).
  bool budget_spent() const { return counted_ >= budget_; }
  void enter_block(std::uint32_t addr, std::uint32_t size) {
    block_before_ = counted_;
    block_addr_ = addr;
    block_size_ = size;
    counted_ += size >= 4 ? size / 4 : 1;
  }
  // The slice stopped inside the current block after `counted` instructions.
  void settle_at(std::uint64_t counted) { counted_ = counted; }
  // Passes of a loop accounted for without running them.
  void skip(std::uint64_t insns) {
    counted_ += insns;
    skipped_ += insns;
  }
  // Instructions accounted for in skipped loop passes since power-on.
  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t counted() const { return counted_; }
  std::uint64_t block_before() const { return block_before_; }
  std::uint32_t block_addr() const { return block_addr_; }
  std::uint32_t block_size() const { return block_size_; }
  // Emulated instant of the current block's first instruction.
  Time block_time() const { return now_ + block_before_ * insn_ps_; }
  // Emulated instant after what the slice has counted so far.
  Time counted_time() const { return now_ + counted_ * insn_ps_; }

  // --- Register accesses: the devices see the accessing instruction's time ---
  void begin_access(Time t) {
    access_time_ = t;
    in_access_ = true;
  }
  void end_access() { in_access_ = false; }

  std::uint64_t instructions() const { return insns_; }
  // A snapshot's counts, between slices.
  void restore_counts(std::uint64_t insns, std::uint64_t skipped) {
    insns_ = insns;
    skipped_ = skipped;
  }
  // The next slice stops before a block that would take it past its budget
  // (the board then steps the rest), so that it ends on the budget exactly.
  void set_exact(bool on) { exact_ = on; }
  bool exact() const { return exact_; }
  bool over_budget(std::uint32_t size) const {
    return counted_ + (size >= 4 ? size / 4 : 1) > budget_;
  }

 private:
  int index_of(const Device* d) const;

  std::vector<Device*> devices_;
  std::vector<Time> dev_next_;
  Time next_event_ = kNever;

  Time now_ = 0;
  Time insn_ps_ = 0;
  Time slice_end_ = 0;
  std::uint64_t insns_ = 0;  // instructions before the current slice
  std::uint64_t skipped_ = 0;
  std::uint64_t counted_ = 0;  // counted in this slice, up to the current block
  std::uint64_t budget_ = 0;
  std::uint64_t block_before_ = 0;  // counted_ before the current block
  std::uint32_t block_addr_ = 0;
  std::uint32_t block_size_ = 0;
  bool in_slice_ = false;
  bool exact_ = false;
  bool in_access_ = false;
  Time access_time_ = 0;
};

}  // namespace vb
