// Mechanical contacts (keys, push-buttons) pressed and released by the
// outside world at given emulated instants, with optional contact bounce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/device.h"

namespace vb {

// A set of contacts numbered 0..count-1. Presses and releases are queued in
// time order and applied in advance(); a derived model turns the closed
// contacts into pin levels or matrix reads in contacts_changed().
//
// The contacts are the outside world: reset() (a chip reset) neither opens
// them nor drops what is scheduled.
class Contacts : public Device {
 public:
  // Bounce of a contact: after the edge at t the contact flips again at
  // t + each offset, ending in the new state (an even number of flips).
  // Both settle well inside the firmware's 30 ms debounce.
  static constexpr std::array<Time, 4> kPressBounce = {300 * kPsPerUs, 700 * kPsPerUs,
                                                       1200 * kPsPerUs, 2000 * kPsPerUs};
  static constexpr std::array<Time, 4> kReleaseBounce = {400 * kPsPerUs, 1000 * kPsPerUs,
                                                         1800 * kPsPerUs, 3000 * kPsPerUs};

  Contacts(Env& env, int count);

  // Schedule a press or release of contact `id` at `at`; an instant already
  // past means now. An edge that falls inside the bounce of the contact's
  // previous edge cuts that bounce short. Return false (and do nothing) for an
  // unknown id.
  bool press(int id, Time at, bool bounce = false);
  bool release(int id, Time at, bool bounce = false);
  // Press at `at`, release at `at + hold`; a tap asked for in the past starts
  // now and keeps its hold.
  bool tap(int id, Time at, Time hold, bool bounce = false);
  bool press_now(int id, bool bounce = false) { return press(id, env_.now(), bounce); }
  bool release_now(int id, bool bounce = false) { return release(id, env_.now(), bounce); }

  // Whether contact `id` is closed at the time of the last advance().
  bool is_down(int id) const;
  bool any_down() const;
  int count() const { return static_cast<int>(closed_.size()); }
  // Transitions still scheduled (including bounce flips).
  std::size_t pending() const { return events_.size(); }

  bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
  void state(StateIo& io) override;
  bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
  void advance(Time t) override;
  Time next_event() const override;

 protected:
  // Called after the contacts changed at one instant (all edges of that
  // instant applied together).
  virtual void contacts_changed() = 0;

 private:
  struct Edge {
    int id;
    bool closed;
    std::uint64_t burst;  // the scheduled press or release this edge belongs to
    bool bounce;          // a flip of that burst's bounce, not the edge itself
  };
  bool schedule(int id, bool closed, Time at, bool bounce);
  bool valid(int id) const { return id >= 0 && id < count(); }

  std::multimap<Time, Edge> events_;  // equal times keep insertion order
  std::vector<bool> closed_;
  std::vector<std::uint64_t> burst_;  // burst of the last edge applied, per contact
  std::uint64_t next_burst_ = 1;
  Time t_ = 0;
};

}  // namespace vb
