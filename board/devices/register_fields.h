// A register's bit fields as the manual names them, for a register view:
// INTMSK by interrupt source, TCON by timer, PCONx by pin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

struct FieldText {
  std::string name;   // "TIMER0", "Timer 1", "PC3"
  std::string value;  // "masked", "running, auto-reload", "output"
};

// The fields of `reg` (a name of the block's kRegisters) holding `value`;
// empty for a register shown as a plain number.
std::vector<FieldText> decode_fields(std::string_view block, std::string_view reg,
                                     std::uint32_t value);

}  // namespace vb
