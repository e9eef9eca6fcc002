#include "app/web_history.h"

#include <algorithm>
#include <cstdio>

namespace vb {

void WebHistory::restart() {
  if (!history_->empty()) history_.emplace(board_, kBudget);
  marks_.clear();
}

void WebHistory::mark(Time t, std::uint64_t offset) {
  // A byte is shown no earlier than the one before it.
  if (!marks_.empty()) t = std::max(t, marks_.back().t);
  marks_.push_back({t, offset});
  if (marks_.size() > kMaxMarks) marks_.pop_front();
}

WebHistory::Back WebHistory::back(Time amount) {
  Back r;
  // The present, if something changed it since the last run (or the
  // earliest instant, when the board has not run since the history began).
  history_->before_run();
  Time now = board_.now(), first = history_->begin_time();
  Time target = now - std::min(amount, now - first);
  r.earliest = amount > now - first;
  std::string err;
  if (!history_->go_to_time(target, err)) {
    r.message = "the board could not go back: " + err;
    return r;
  }
  // From here the board runs a future of its own.
  history_->changed();
  auto cut = std::upper_bound(marks_.begin(), marks_.end(), board_.now(),
                              [](Time t, const Mark& m) { return t < m.t; });
  if (cut != marks_.end()) r.console_end = cut->offset;
  marks_.erase(cut, marks_.end());
  if (r.earliest) {
    char b[64];
    std::snprintf(b, sizeof b, ", t = %.3f s",
                  double(board_.since_power_on()) / double(kPsPerSecond));
    r.message = std::string(kNoMore) + b;
  }
  r.ok = true;
  return r;
}

}  // namespace vb
