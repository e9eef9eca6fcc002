// Values people write, on the command line and in scenario scripts alike:
// one reading of each, so that `--seconds 1.5` and `wait 1.5s`, `--rtc` and
// the script's `rtc` line accept exactly the same text. Every parser takes
// the whole text: no blanks, signs, exponents or anything after the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/board.h"

namespace vb {

// A duration: digits, an optional fraction (at most 9 digits) and a unit
// (us, ms, s, min), as in 150ms, 1.5s, 2min. With `bare_unit` non-zero the
// unit may be left out and the number counts in it (--seconds 2.5). Nothing
// when malformed, or longer than `max`.
std::optional<Time> parse_duration(std::string_view s, Time max, Time bare_unit = 0);

// A whole number from lo to hi in plain decimal digits.
std::optional<long> parse_integer(std::string_view s, long lo, long hi);

// A 32-bit address: 0x and one to eight hexadecimal digits, or decimal digits.
std::optional<std::uint32_t> parse_address(std::string_view s);

// A date YY-MM-DD-hh:mm:ss (each field one or two digits), a real day of its
// month (the year is 20YY).
std::optional<Calendar> parse_date(std::string_view s);

// A key of the keypad by its name: a hexadecimal digit 0-9, A-F (either
// case), or its code in decimal, 10 to 15. The key's code 0..15.
std::optional<int> parse_key(std::string_view s);
// The name scripts and recordings use for key `code` 0..15: "0".."9", "A".."F".
char key_name(int code);
// A push-button by its name, left or right: PushButtons::kLeft or kRight.
std::optional<int> parse_button(std::string_view s);
const char* button_name(int button);

// What the four parsers above say a user should write instead.
inline constexpr const char* kKeyNames = "a key 0 to 9 or A to F (or 10 to 15)";
inline constexpr const char* kButtonNames = "left or right";

}  // namespace vb
