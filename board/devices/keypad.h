// The board's 4x4 key matrix on bank 3 and its any-key line on PG1 (EINT1).
#pragma once

#include <cstdint>

#include "devices/contacts.h"
#include "devices/ports.h"

namespace vb {

// Keys are numbered by their key code 0..15: the key on scan line n and
// return line b is 4 * n + (3 - b). A byte read at offset o drives low every
// scan line n whose address bit n + 1 is 0, so the return bits are the AND
// of the selected lines; a closed key pulls its return line low. The upper
// four bits read as 1. Read-only: writes are not answered.
class Keypad : public Contacts {
 public:
  static constexpr int kKeys = 16;
  static constexpr std::uint32_t kSize = 0x100;  // decoded window from the bank base
  static constexpr int kAnyKeyPin = 1;           // PG1

  Keypad(Env& env, Ports& ports);
  const char* name() const override { return "keypad"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;

  // The byte a read at `offset` returns with the keys as they are now.
  std::uint8_t matrix(std::uint32_t offset) const;
  // Reads of the matrix since the board was made (whether a program scans it).
  std::uint64_t reads() const { return reads_; }

 protected:
  void contacts_changed() override;

 private:
  void drive_any_key(bool force);

  Ports& ports_;
  bool any_low_ = false;  // level last driven on PG1 is low
  std::uint64_t reads_ = 0;
};

}  // namespace vb
