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

// What pin `pin` of port `port` ('A'..'G') does with configuration code
// `code` (PCONA/B: 0 output, 1 the function; the others 00 input, 01 output,
// then the functions): "input", "output", the manual's name ("TxD0",
// "EINT1", "nGCS2"), or "reserved"; empty for no such pin or code.
std::string_view pin_function(char port, int pin, unsigned code);

}  // namespace vb
