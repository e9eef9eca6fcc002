// Reverse execution: in-memory snapshots of the board taken while it runs,
// and deterministic re-execution from the nearest one to any instruction
// count since the first. The board gives the same run from the same state,
// so the instant N instructions in is the same however it is reached.
//
// Snapshots are taken between runs, spaced by the host time spent running
// so that taking them costs a small share of it (kCostShare), which also
// bounds how much a step back re-executes. Their memory pages are shared
// with the snapshot before when unchanged, so a history holds what the
// program wrote; the oldest ones go when it grows past its budget.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/board.h"

namespace vb {

class History {
 public:
  // Snapshots take at most about 1/kCostShare of the running time.
  static constexpr unsigned kCostShare = 40;
  // ... and come at least this often in running time, which bounds what a
  // step back re-executes.
  static constexpr std::chrono::milliseconds kMaxSpacing{50};
  // Memory the history may hold (its own pages and model states).
  static constexpr std::size_t kDefaultBudget = std::size_t(512) << 20;

  explicit History(Board& board, std::size_t budget = kDefaultBudget);

  // Before the board runs: takes a snapshot when the last one is far enough
  // behind in running time, when the board changed from outside since the
  // last run (the debugger wrote to it, input arrived), or when there is
  // none yet.
  void before_run();
  // After it ran (a chunk of a continue, a step): `spent` of host time.
  void after_run(std::chrono::nanoseconds spent);
  // The board's state was changed from outside at the present instant:
  // what was recorded after it is no longer its future, and the next
  // before_run() takes a snapshot here.
  void changed();

  // The earliest instruction count the history can return to.
  bool empty() const { return points_.empty(); }
  std::uint64_t begin() const { return points_.empty() ? 0 : points_.front().at; }
  // ... and the emulated instant it was.
  Time begin_time() const { return points_.empty() ? 0 : points_.front().state.time_ps; }
  // Puts the board at instruction count `n` (begin() <= n), by re-executing
  // from the latest snapshot at or before it (or from the present when that
  // is nearer). False with the reason when it cannot.
  bool go_to(std::uint64_t n, std::string& error);
  // Puts the board at the emulated instant `t` (not before the first
  // snapshot's), as the run was then: the page's "back 1 s".
  bool go_to_time(Time t, std::string& error);
  // The snapshots, oldest first, for a search backwards over their spans.
  std::size_t size() const { return points_.size(); }
  std::uint64_t at(std::size_t i) const { return points_[i].at; }
  // Puts the board at snapshot `i` exactly.
  bool restore(std::size_t i, std::string& error);
  // The latest snapshot at or before instruction count `n` (size() if none).
  std::size_t latest_at_or_before(std::uint64_t n) const;

  // Memory the snapshots hold, and what taking the last one cost.
  std::size_t bytes() const { return bytes_; }
  std::chrono::nanoseconds capture_cost() const { return capture_cost_; }

 private:
  struct Point {
    BoardState state;
    std::uint64_t at;  // instructions()
  };
  void take();
  std::uint64_t inputs() const;

  Board& board_;
  std::size_t budget_;
  std::deque<Point> points_;
  std::size_t bytes_ = 0;
  bool dirty_ = true;
  std::uint64_t inputs_ = 0;  // the input queues' signature after the last run
  std::chrono::nanoseconds since_{0}, capture_cost_{0};
};

}  // namespace vb
