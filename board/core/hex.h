// Addresses and words as the board's messages print them: "0x0c1000a4".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vb {

inline std::string hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace vb
