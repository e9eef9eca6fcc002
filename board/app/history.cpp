#include "app/history.h"

#include "devices/keypad.h"
#include "devices/pushbuttons.h"
#include "devices/uart.h"

namespace vb {

History::History(Board& board, std::size_t budget) : board_(board), budget_(budget) {}

// Input that reached the board between runs changes its future: the queues
// the front-ends and the debugger fill.
std::uint64_t History::inputs() const {
  return board_.uart0().host_backlog() * 0x9E3779B97F4A7C15ull ^
         board_.keypad().pending() * 0xC2B2AE3D27D4EB4Full ^ board_.buttons().pending();
}

void History::take() {
  auto t0 = std::chrono::steady_clock::now();
  const BoardState* before = points_.empty() ? nullptr : &points_.back().state;
  Point p{board_.capture(before), board_.instructions()};
  bytes_ += p.state.own_bytes;
  points_.push_back(std::move(p));
  // The oldest go first; the first of those left keeps the pages it shares.
  while (bytes_ > budget_ && points_.size() > 1) {
    bytes_ -= points_.front().state.own_bytes;
    points_.pop_front();
  }
  capture_cost_ = std::chrono::steady_clock::now() - t0;
  since_ = std::chrono::nanoseconds(0);
  dirty_ = false;
}

void History::changed() {
  std::uint64_t now = board_.instructions();
  while (!points_.empty() && points_.back().at >= now) {
    bytes_ -= points_.back().state.own_bytes;
    points_.pop_back();
  }
  dirty_ = true;
}

void History::before_run() {
  if (inputs() != inputs_) changed();
  // (The first capture copies every page and costs the most: it does not
  // set the pace.)
  auto due = std::min<std::chrono::nanoseconds>(capture_cost_ * kCostShare, kMaxSpacing);
  if (dirty_ || points_.empty() || since_ >= due) take();
}

void History::after_run(std::chrono::nanoseconds spent) {
  since_ += spent;
  inputs_ = inputs();
}

std::size_t History::latest_at_or_before(std::uint64_t n) const {
  for (std::size_t i = points_.size(); i-- > 0;)
    if (points_[i].at <= n) return i;
  return points_.size();
}

bool History::restore(std::size_t i, std::string& error) {
  if (!board_.restore(points_[i].state, error)) return false;
  inputs_ = inputs();
  return true;
}

bool History::go_to(std::uint64_t n, std::string& error) {
  std::size_t i = latest_at_or_before(n);
  if (i == points_.size()) {
    error = "before the start of the recorded history";
    return false;
  }
  std::uint64_t here = board_.instructions();
  // Forwards from the present when no snapshot lies between.
  if (!(here <= n && here >= points_[i].at) && !restore(i, error)) return false;
  board_.set_replaying(true);
  Board::Stop s = board_.run_to_instruction(n, false);
  board_.set_replaying(false);
  inputs_ = inputs();
  if (board_.instructions() != n) {
    error = s == Board::Stop::Halted ? "the core halted before it" : "the run stopped before it";
    return false;
  }
  return true;
}

bool History::go_to_time(Time t, std::string& error) {
  std::size_t i = points_.size();
  while (i-- > 0)
    if (points_[i].state.time_ps <= t) break;
  if (i == std::size_t(-1)) {
    error = "before the start of the recorded history";
    return false;
  }
  if (!restore(i, error)) return false;
  board_.set_replaying(true);
  board_.run_until(t);
  board_.set_replaying(false);
  inputs_ = inputs();
  return true;
}

}  // namespace vb
