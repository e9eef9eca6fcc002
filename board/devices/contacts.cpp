/*
 * Keeps a time-ordered queue of contact edges and plays it forward as emulated time passes.
 * Presses, releases and taps all enter through schedule(), and advance() takes the due edges out,
 * updates the levels and calls contacts_changed() once per instant at which a contact flipped.
 * Burst numbers tie bounce flips to the edge that caused them, so a later edge can cancel them.
 */
#include "devices/contacts.h"
#include "core/snapshot.h"

#include <algorithm>

namespace vb {

Contacts::Contacts(Env& env, int count)
    : Device(env),
      closed_(static_cast<std::size_t>(count), false),
      burst_(static_cast<std::size_t>(count), 0) {}

bool Contacts::press(int id, Time at, bool bounce) { return schedule(id, true, at, bounce); }

bool Contacts::release(int id, Time at, bool bounce) { return schedule(id, false, at, bounce); }

bool Contacts::tap(int id, Time at, Time hold, bool bounce) {
  if (!valid(id)) return false;
  // A tap asked for in the past starts now but keeps its length.
  at = std::max({at, t_, env_.now()});
  schedule(id, true, at, bounce);
  schedule(id, false, at + hold, bounce);
  return true;
}

bool Contacts::schedule(int id, bool closed, Time at, bool bounce) {
  if (!valid(id)) return false;
  const Time before = next_event();
  // advance() may already have run past env_.now(), so the later of the two is the floor and no
  // edge lands before instants already applied.
  const Time now = std::max(t_, env_.now());
  at = std::max(at, now);
  const std::uint64_t burst = next_burst_++;
  events_.emplace(at, Edge{id, closed, burst, false});
  if (bounce) {
    // The flips alternate from the new level: a press opens at +300 us, closes at +700, opens at
    // +1200 and closes for good at +2000.
    bool level = closed;
    for (Time offset : closed ? kPressBounce : kReleaseBounce) {
      level = !level;
      events_.emplace(at + offset, Edge{id, level, burst, true});
    }
  }
  // An edge due now is applied before returning, so is_down() is current at once. The wake-up time
  // then has to be set again, as it must when the new edge precedes all queued ones.
  if (at == now) advance(now);
  if (at == now || next_event() < before) env_.reschedule();
  return true;
}

bool Contacts::is_down(int id) const { return valid(id) && closed_[static_cast<std::size_t>(id)]; }

bool Contacts::any_down() const {
  return std::find(closed_.begin(), closed_.end(), true) != closed_.end();
}

void Contacts::advance(Time t) {
  t_ = std::max(t_, t);
  while (!events_.empty() && events_.begin()->first <= t_) {
    const Time at = events_.begin()->first;
    bool changed = false;
    while (!events_.empty() && events_.begin()->first == at) {
      const Edge e = events_.begin()->second;
      events_.erase(events_.begin());
      const auto i = static_cast<std::size_t>(e.id);
      if (!e.bounce) {
        // A new edge cuts short the bounce of the one before it.
        const std::uint64_t old = burst_[i];
        // With a bouncing press at 0 and a release at 1000 us, the press's flips at 1200 and 2000
        // us go. The release's own flips carry another burst number and stay.
        for (auto it = events_.begin(); it != events_.end();) {
          if (it->second.bounce && it->second.id == e.id && it->second.burst == old)
            it = events_.erase(it);
          else
            ++it;
        }
        burst_[i] = e.burst;
      }
      if (closed_[i] != e.closed) {
        closed_[i] = e.closed;
        changed = true;
      }
    }
    if (changed) contacts_changed();
  }
}

Time Contacts::next_event() const { return events_.empty() ? kNever : events_.begin()->first; }

void Contacts::state(StateIo& io) {
  io.tag(name());
  std::uint64_t n = events_.size();
  io.length(n, std::size_t(1) << 20, 8 + 4 + 1 + 8 + 1);
  if (io.loading()) {
    std::multimap<Time, Edge> events;
    for (std::uint64_t i = 0; i < n; ++i) {
      Time at = 0;
      Edge e{};
      io(at);
      io(e.id);
      io(e.closed);
      io(e.burst);
      io(e.bounce);
      // advance() indexes closed_ and burst_ with this id without checking it.
      io.check(valid(e.id), "an edge of a contact the board does not have");
      events.emplace_hint(events.end(), at, e);
    }
    events_ = std::move(events);
  } else {
    for (auto& [at, e] : events_) {
      Time t = at;
      io(t);
      io(e.id);
      io(e.closed);
      io(e.burst);
      io(e.bounce);
    }
  }
  std::vector<bool> closed = closed_;
  std::vector<std::uint64_t> burst = burst_;
  io.vec(closed, closed_.size());
  io.vec(burst, burst_.size());
  io.check(closed.size() == closed_.size() && burst.size() == burst_.size(),
           "another number of contacts");
  closed_ = std::move(closed);
  burst_ = std::move(burst);
  io(next_burst_);
  io(t_);
}

}  // namespace vb
