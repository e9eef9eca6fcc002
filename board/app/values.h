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

}  // namespace vb
