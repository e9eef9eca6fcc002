// Searches in captured 16-bit samples, linear in their length: the tests
// look for whole announcements and stretches of the tune in seconds of
// sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vb::test {

// How many of the first n samples of a and b are the same.
inline std::size_t common_prefix(const std::int16_t* a, const std::int16_t* b, std::size_t n) {
  constexpr std::size_t kStretch = 256;
  std::size_t i = 0;
  while (i + kStretch <= n && std::memcmp(a + i, b + i, kStretch * 2) == 0) i += kStretch;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The first i < limit, a multiple of `step`, at which hay[i, i + n) holds
// head[0, n) and `whole(i)` holds too; hay holds at least limit - 1 + n
// samples. memmem goes over the bytes: a match at an odd byte or off the
// step is passed over.
template <class Whole>
std::optional<std::size_t> find_head(const std::int16_t* hay, std::size_t limit,
                                     const std::int16_t* head, std::size_t n, std::size_t step,
                                     Whole whole) {
  if (limit == 0) return std::nullopt;
  const char* bytes = reinterpret_cast<const char*>(hay);
  const std::size_t end = (limit - 1 + n) * 2;  // past the last byte a match may use
  for (std::size_t off = 0; off < limit * 2;) {
    const void* hit = memmem(bytes + off, end - off, head, n * 2);
    if (!hit) return std::nullopt;
    const std::size_t at = std::size_t(static_cast<const char*>(hit) - bytes);
    if (at % (2 * step) == 0 && whole(at / 2)) return at / 2;
    off = at + 1;
  }
  return std::nullopt;
}

}  // namespace vb::test
