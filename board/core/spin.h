// Recognises polling loops whose every pass is the same: a short cycle of
// blocks that stores nothing, calls no one, and writes no register it reads
// before writing. Such a loop, reading the same values, can only change
// course at the next device event, so the board may skip to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vb {

// `code` holds the instructions of the cycle's blocks, in execution order.
bool idempotent_arm(const std::uint32_t* code, std::size_t count);

// A count-down loop over a counter in memory, the busy-wait delay's shape:
//   ldr rt,[rb,#o]; sub(s) rt,rt,#1; str rt,[rb,#o]; [ldr rt,[rb,#o];]
//   [cmp rt,#0;] bne <start>
// Each pass decrements the word at rb+o and nothing else the next pass
// reads survives it, so k passes leave the word k lower and all else alike.
struct Countdown {
  unsigned base = 0;           // rb
  std::uint32_t offset = 0;    // o
};
bool countdown_arm(const std::uint32_t* code, std::size_t count, Countdown& out);

}  // namespace vb
