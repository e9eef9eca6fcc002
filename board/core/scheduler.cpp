#include "core/scheduler.h"

#include <algorithm>

namespace vb {

void Scheduler::add(Device* d) {
  devices_.push_back(d);
  dev_next_.push_back(kNever);
}

int Scheduler::index_of(const Device* d) const {
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i] == d) return int(i);
  return -1;
}

void Scheduler::sync(Time t, Device* also) {
  if (t < next_event_) {
    // Nothing is due: only the device being accessed needs bringing up to date.
    if (!also) return;
    int i = index_of(also);
    if (i < 0) return;
    also->advance(t);
    dev_next_[i] = also->next_event();
    next_event_ = std::min(next_event_, dev_next_[i]);
    return;
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (dev_next_[i] > t && devices_[i] != also) continue;
    devices_[i]->advance(t);
    dev_next_[i] = devices_[i]->next_event();
  }
  next_event_ = devices_.empty() ? kNever : *std::min_element(dev_next_.begin(), dev_next_.end());
}

void Scheduler::advance_all(Time t) {
  for (Device* d : devices_) d->advance(t);
}

void Scheduler::recompute() {
  for (std::size_t i = 0; i < devices_.size(); ++i) dev_next_[i] = devices_[i]->next_event();
  next_event_ = devices_.empty() ? kNever : *std::min_element(dev_next_.begin(), dev_next_.end());
}

void Scheduler::refresh(Device* d) {
  int i = index_of(d);
  if (i < 0) return;
  dev_next_[i] = d->next_event();
  next_event_ = *std::min_element(dev_next_.begin(), dev_next_.end());
}

void Scheduler::begin_slice(Time insn_ps, std::uint64_t budget) {
  insn_ps_ = insn_ps;
  budget_ = budget;
  counted_ = 0;
  block_before_ = 0;
  block_size_ = 0;
  slice_end_ = budget > (kNever - now_) / insn_ps ? kNever : now_ + budget * insn_ps;
  in_slice_ = true;
}

void Scheduler::end_slice_at(std::uint64_t executed) {
  in_slice_ = false;
  insns_ += executed;
  now_ += executed * insn_ps_;
}

void Scheduler::shrink_slice() {
  if (!in_slice_ || next_event_ >= slice_end_) return;
  std::uint64_t need = next_event_ > now_ ? (next_event_ - now_ + insn_ps_ - 1) / insn_ps_ : 0;
  budget_ = std::min<std::uint64_t>(budget_, std::max(need, counted_));
  slice_end_ = next_event_;
}

}  // namespace vb
