// The CPU wrapper: SYSCFG, NCACHBE0 and NCACHBE1, and the internal memory
// at 0x10000000 (the cache's four 2 KB sets, its four tag memories and the
// LRU memory).
//
// The board does not model cache hits and misses: with the write-through
// policy a program sees the same data either way. What SYSCFG's cache mode
// (bits 2..1) does change is which internal memory a program may use:
//   00  cache off: the 8 KB of the sets are internal SRAM, and the tag and
//       LRU memories read and write like memory (one word every 16 bytes);
//   01  half cache: sets 2 and 3 (0x10001000..0x10001FFF) are SRAM, sets 0
//       and 1 are the cache's;
//   11  (and the reserved 10) full cache: no SRAM.
// Sets in the cache's use and the tag and LRU memories with the cache on
// belong to the cache: such an access is refused (a read gives 0, a write
// is dropped) so the board can report it. Tag and LRU accesses must be
// words at offsets with bits 3..0 clear; others are refused as well.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace cache_reg {
// clang-format off
#define VB_CACHE_REGS(R) \
  R(SYSCFG, 0x00) \
  R(NCACHBE0, 0x04) \
  R(NCACHBE1, 0x08)
// clang-format on
VB_REGISTERS(VB_CACHE_REGS)
}  // namespace cache_reg

class Cache : public Device, public RegisterPeek {
 public:
  static constexpr std::uint32_t kMemBase = 0x10000000;
  static constexpr std::uint32_t kSetBytes = 0x2000;  // the four sets
  static constexpr std::uint32_t kMemSize = 0x4800;   // sets, tags and LRU
  static constexpr std::uint32_t kHalf = 0x1000;

  explicit Cache(Env& env);
  const char* name() const override { return "cpu wrapper"; }
  void reset() override;
  void state(StateIo& io) override;
  // SYSCFG (0x0), NCACHBE0 (0x4), NCACHBE1 (0x8).
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  // Reads have no side effect: the same as read().
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // The internal memory, by offset from kMemBase.
  bool mem_read(std::uint32_t offset, unsigned size, std::uint32_t& value);
  bool mem_write(std::uint32_t offset, unsigned size, std::uint32_t value);
  // The 8 KB of the sets as host memory (the board maps the halves that are
  // SRAM for direct access and instruction fetch).
  std::uint8_t* sets() { return sets_.data(); }
  // Whether the 4 KB half `h` (0: sets 0-1, 1: sets 2-3) is SRAM now.
  bool sram_half(int h) const;
  unsigned cache_mode() const { return (syscfg_ >> 1) & 3; }
  // Called when the cache mode changes which halves are SRAM.
  std::function<void()> on_mode_change;

 private:
  std::uint32_t syscfg_ = 0, ncachbe0_ = 0, ncachbe1_ = 0;
  std::array<std::uint8_t, kSetBytes> sets_{};
  std::array<std::uint32_t, 5 * 128> tags_lru_{};  // tag 0..3, then LRU; 128 entries each
};

// The internal memory as a device of its own on the bus.
class InternalMemory : public Device {
 public:
  InternalMemory(Env& env, Cache& cache) : Device(env), cache_(cache) {}
  const char* name() const override { return "internal memory"; }
  void reset() override {}
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override {
    return cache_.mem_read(offset, size, value);
  }
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    return cache_.mem_write(offset, size, value);
  }

 private:
  Cache& cache_;
};

}  // namespace vb
