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

void Scheduler::begin_slice(Time cycle_ps, std::uint64_t budget) {
  cycle_ps_ = cycle_ps;
  cpu_->begin_slice(budget);
  slice_end_ = budget > (kNever - now_) / cycle_ps ? kNever : now_ + budget * cycle_ps;
  in_slice_ = true;
}

void Scheduler::end_slice_at() {
  if (!in_slice_) return;
  in_slice_ = false;
  insns_ += cpu_->insns();
  now_ += cpu_->cycles() * cycle_ps_;
}

void Scheduler::end_slice() {
  if (in_slice_) cpu_->end_slice();
}

void Scheduler::skip(std::uint64_t insns, std::uint64_t cycles) {
  cpu_->add(insns, cycles);
  skipped_ += insns;
}

void Scheduler::shrink_slice() {
  if (!in_slice_ || next_event_ >= slice_end_) return;
  std::uint64_t need = next_event_ > now_ ? (next_event_ - now_ + cycle_ps_ - 1) / cycle_ps_ : 0;
  cpu_->set_budget(std::min<std::uint64_t>(cpu_->budget(), std::max(need, cpu_->cycles())));
  slice_end_ = next_event_;
}

}  // namespace vb
