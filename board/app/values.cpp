/*
 * Turns text into durations, integers, addresses, dates, keys and buttons, and gives names back
 * for the last two. Each parser must account for the whole string, and returns nullopt for
 * anything left over or out of range. The numeric ones build on digits(), which moves an index
 * forward and limits the digit count, so its callers' values cannot overflow 64 bits.
 */
#include "app/values.h"

#include <cstdint>

#include "devices/pushbuttons.h"

namespace vb {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Up to `max_digits` decimal digits at s[i..], at least one.
std::optional<std::uint64_t> digits(std::string_view s, std::size_t& i, int max_digits,
                                    int* count = nullptr) {
  std::uint64_t v = 0;
  int n = 0;
  while (i < s.size() && digit(s[i])) {
    // Too many digits is a failure, not a stopping point: "123" with a limit of 2 is refused, not
    // read as 12.
    if (++n > max_digits) return std::nullopt;
    v = v * 10 + std::uint64_t(s[i++] - '0');
  }
  if (n == 0) return std::nullopt;
  if (count) *count = n;
  return v;
}

}  // namespace

// Whole and fractional parts are kept as integers, so no floating-point rounding enters. "1.5ms"
// gives whole 1, frac 5 and scale 10: one millisecond plus 5/10 of one.
std::optional<Time> parse_duration(std::string_view s, Time max, Time bare_unit) {
  std::size_t i = 0;
  auto whole = digits(s, i, 9);
  if (!whole) return std::nullopt;
  std::uint64_t frac = 0, scale = 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    // The digit count is needed because leading zeros vanish from the value: "1.05" gives frac 5,
    // and only n = 2 makes the scale 100. A point with no digit after it is refused.
    auto f = digits(s, i, 9, &n);
    if (!f) return std::nullopt;
    frac = *f;
    while (n-- > 0) scale *= 10;
  }
  std::string_view unit = s.substr(i);
  Time ps;
  if (unit == "us")
    ps = kPsPerUs;
  else if (unit == "ms")
    ps = kPsPerMs;
  else if (unit == "s")
    ps = kPsPerSecond;
  else if (unit == "min")
    ps = 60 * kPsPerSecond;
  else if (unit.empty() && bare_unit)
    ps = bare_unit;
  else
    return std::nullopt;
  // 10^9 units of a minute fit in 64 bits of picoseconds; only `max` limits.
  if (*whole > max / ps) return std::nullopt;
  // Nine fractional digits times a minute in picoseconds, about 6 * 10^22, exceeds 64 bits, hence
  // the wider product. What is below a picosecond is cut off.
  Time t = *whole * ps + Time((unsigned __int128)frac * ps / scale);
  // The check on the whole part misses the fraction: with a `max` of one second, "1.5s" passes
  // there and is stopped here.
  if (t > max) return std::nullopt;
  return t;
}

// Plain decimal only: a sign, a space or trailing text is refused. Eighteen digits still fit a
// signed 64-bit number, and both bounds are inclusive.
std::optional<long> parse_integer(std::string_view s, long lo, long hi) {
  std::size_t i = 0;
  auto v = digits(s, i, 18);
  if (!v || i != s.size() || *v > std::uint64_t(hi) || long(*v) < lo) return std::nullopt;
  return long(*v);
}

std::optional<std::uint32_t> parse_address(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Ten characters are "0x" and eight digits, the most that 32 bits hold. A bare "0x" goes to
    // the decimal path and fails at the 'x'.
    if (s.size() > 10) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | std::uint32_t(d);
    }
    return v;
  }
  auto v = parse_integer(s, 0, 0xFFFFFFFFL);
  if (!v) return std::nullopt;
  return std::uint32_t(*v);
}

std::optional<Calendar> parse_date(std::string_view s) {
  int f[6];
  // The separator expected after each field, as in "24-02-29-12:30:00"; the last entry is not
  // looked at. Fields may have one or two digits.
  static const char kSep[6] = {'-', '-', '-', ':', ':', '\0'};
  std::size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    auto v = digits(s, i, 2);
    if (!v) return std::nullopt;
    f[k] = int(*v);
    if (k < 5) {
      if (i >= s.size() || s[i] != kSep[k]) return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  Calendar c;
  c.year = f[0];
  c.mon = f[1];
  c.mday = f[2];
  c.hour = f[3];
  c.min = f[4];
  c.sec = f[5];
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. The other fields need no test for
  // negatives, since digits() yields none.
  if (c.mon < 1 || c.mon > 12 || c.mday < 1 || c.hour > 23 || c.min > 59 || c.sec > 59)
    return std::nullopt;
  // Two-digit years divisible by 4, 0 included, have a 29 February: year 24 allows it, year 23
  // stops at 28.
  int days = c.mon == 2 && c.year % 4 != 0 ? 28 : kDays[c.mon - 1];
  if (c.mday > days) return std::nullopt;
  return c;
}

std::optional<int> parse_key(std::string_view s) {
  if (s.size() == 1) {
    char c = s[0];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return std::nullopt;
  }
  // Keys 10 to 15 may also be written in decimal, so "12" and "C" both give 12, while "05" is
  // refused.
  if (s.size() == 2 && s[0] == '1' && s[1] >= '0' && s[1] <= '5') return 10 + (s[1] - '0');
  return std::nullopt;
}

// The mask keeps the index inside the string: code 16 wraps to '0'.
char key_name(int code) { return "0123456789ABCDEF"[code & 15]; }

std::optional<int> parse_button(std::string_view s) {
  if (s == "left") return int(PushButtons::kLeft);
  if (s == "right") return int(PushButtons::kRight);
  return std::nullopt;
}

const char* button_name(int button) { return button == PushButtons::kLeft ? "left" : "right"; }

}  // namespace vb
