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

}  // namespace vb
