// The browser board's way back: a History kept while the board runs, and
// where each console byte fell in emulated time, so that "back 1 s" puts
// the board, and the console the pages show, as they were then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "app/history.h"
#include "core/board.h"

namespace vb {

class WebHistory {
 public:
  // What it may hold: the firmware's first snapshot takes about 3 MB, then
  // it writes about 1 MB in 90 s with customer calls, so this is an hour
  // and a half of its past.
  static constexpr std::size_t kBudget = std::size_t(64) << 20;
  // Console bytes whose instants are kept (the pages keep no more).
  static constexpr std::size_t kMaxMarks = 256 * 1024;
  // "No more reverse-execution history." in the page's words.
  static constexpr const char* kNoMore =
      "No more reverse-execution history: the board is at the earliest instant it holds";

  explicit WebHistory(Board& board) : board_(board) { history_.emplace(board, kBudget); }

  // Around each run of the board.
  void before_run() { history_->before_run(); }
  void after_run(std::chrono::nanoseconds spent) { history_->after_run(spent); }
  // The board was changed from outside (reset, power cycle): what was
  // recorded after now is not its future.
  void changed() { history_->changed(); }
  // The board's past is no longer what was recorded (a snapshot was loaded,
  // gdb had the run): the history starts again from here.
  void restart();

  // Console byte `offset` (its place in the pages' console history) came
  // out, or was shown, at `t`.
  void mark(Time t, std::uint64_t offset);

  // Whether there is an instant before the present to go back to.
  bool can_go_back() const { return !history_->empty() && history_->begin_time() < board_.now(); }
  // Memory the snapshots hold.
  std::size_t bytes() const { return history_->bytes(); }

  struct Back {
    bool ok = false;
    // Past the start: at the earliest instant instead, and `message` says so.
    bool earliest = false;
    std::string message;  // why not, when !ok
    // The pages' console ends here at that instant (nullopt: nothing to cut).
    std::optional<std::uint64_t> console_end;
  };
  // Puts the board `amount` of emulated time before now, or at the earliest
  // instant held. What came after is dropped: the board's future is what it
  // runs from there.
  Back back(Time amount);

 private:
  struct Mark {
    Time t;
    std::uint64_t offset;
  };
  Board& board_;
  std::optional<History> history_;
  std::deque<Mark> marks_;  // in order of offset, instants never decreasing
};

}  // namespace vb
