#include "devices/keypad.h"
#include "core/snapshot.h"

namespace vb {

Keypad::Keypad(Env& env, Ports& ports) : Contacts(env, kKeys), ports_(ports) {}

void Keypad::reset() { drive_any_key(true); }

std::uint8_t Keypad::matrix(std::uint32_t offset) const {
  std::uint8_t returns = 0xF;
  for (int line = 0; line < 4; ++line) {
    if ((offset >> (line + 1)) & 1) continue;  // this scan line is not selected
    for (int bit = 0; bit < 4; ++bit)
      if (is_down(4 * line + (3 - bit))) returns &= static_cast<std::uint8_t>(~(1u << bit));
  }
  return static_cast<std::uint8_t>(0xF0 | returns);
}

bool Keypad::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  if (size == 0 || size > 4 || offset >= kSize || kSize - offset < size) return false;
  // The matrix sits on an 8-bit bus: a wider read is one byte access per
  // address, each selecting lines by its own address bits.
  value = 0;
  ++reads_;
  for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{matrix(offset + i)} << (8 * i);
  return true;
}

void Keypad::contacts_changed() { drive_any_key(false); }

void Keypad::drive_any_key(bool force) {
  const bool low = any_down();
  if (!force && low == any_low_) return;
  any_low_ = low;
  ports_.drive(Ports::G, kAnyKeyPin, !low);
}

void Keypad::state(StateIo& io) {
  Contacts::state(io);
  io(any_low_);
}

}  // namespace vb
