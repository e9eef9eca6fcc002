/*
 * Turns button contacts into active-low levels on port G, remembering the level last driven so
 * that only a change, or a forced reset, reaches the ports.
 */
#include "devices/pushbuttons.h"
#include "core/snapshot.h"

namespace vb {

PushButtons::PushButtons(Env& env, Ports& ports) : Contacts(env, kButtons), ports_(ports) {}

void PushButtons::reset() { drive(true); }

void PushButtons::drive(bool force) {
  for (int b = 0; b < kButtons; ++b) {
    const bool low = is_down(b);
    if (!force && low == low_[b]) continue;
    low_[b] = low;
    ports_.drive(Ports::G, kPin[b], !low);
  }
}

void PushButtons::state(StateIo& io) {
  Contacts::state(io);
  io(low_[0]);
  io(low_[1]);
}

}  // namespace vb
