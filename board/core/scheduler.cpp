/*
 * Keeps a cached next-event time for each device together with the earliest of them, and turns the
 * core's cycle counts into emulated time. devices_ and dev_next_ are parallel arrays, so one index
 * serves both. begin_slice derives the slice's end from a cycle budget, shrink_slice pulls it in
 * when an event moves closer, and end_slice_at adds the core's counts to the totals.
 */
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
    // This can only lower the minimum. If this device's event moved later, next_event_ stays too
    // early, which costs one full pass that recomputes it.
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

void Scheduler::set_clock(std::uint32_t mclk_hz) {
  mclk_ = mclk_hz;
  // d * mclk / 1e12 is d / (1e12 / mclk) exactly when mclk divides 1e12.
  cycle_ps_ = mclk_hz && kPsPerSecond % mclk_hz == 0 ? kPsPerSecond / mclk_hz : 0;
  // 64 MHz gives 15625 ps a cycle; 60 MHz does not divide evenly, so both fields become 0.
  fast_cycles_ = cycle_ps_ ? ~std::uint64_t(0) / cycle_ps_ : 0;
}

void Scheduler::begin_slice(std::uint32_t mclk_hz, std::uint64_t budget) {
  if (mclk_hz != mclk_) set_clock(mclk_hz);
  cpu_->begin_slice(budget);
  Time d = ps(budget);
  // Subtracting from kNever keeps the overflow test itself from wrapping.
  slice_end_ = budget >= (1ull << 52) || d > kNever - now_ ? kNever : now_ + d;
  in_slice_ = true;
}

void Scheduler::end_slice_at() {
  if (!in_slice_) return;
  in_slice_ = false;
  insns_ += cpu_->insns();
  now_ += ps(cpu_->cycles());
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
  std::uint64_t need = 0;
  if (next_event_ > now_) {
    need = cycles_in(next_event_ - now_);
    // cycles_in rounds down: at 15625 ps a cycle, a 20000 ps gap gives 1 and needs 2.
    if (ps(need) < next_event_ - now_) ++need;
  }
  // The budget is not raised, nor set below the cycles already counted.
  cpu_->set_budget(std::min<std::uint64_t>(cpu_->budget(), std::max(need, cpu_->cycles())));
  slice_end_ = next_event_;
}

}  // namespace vb
