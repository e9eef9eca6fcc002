#include "devices/contacts.h"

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
  const Time now = std::max(t_, env_.now());
  at = std::max(at, now);
  const std::uint64_t burst = next_burst_++;
  events_.emplace(at, Edge{id, closed, burst, false});
  if (bounce) {
    bool level = closed;
    for (Time offset : closed ? kPressBounce : kReleaseBounce) {
      level = !level;
      events_.emplace(at + offset, Edge{id, level, burst, true});
    }
  }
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

}  // namespace vb
