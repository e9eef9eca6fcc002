/*
 * Keeps the cache control registers and decides, from the mode in SYSCFG, which internal memory
 * accesses succeed. sram_half() derives the answer on each call, so mem_read() and mem_write()
 * follow a register write at once. write() and reset() compare the halves before and after, and
 * call on_mode_change only if one changed.
 */
#include "devices/cache.h"
#include "core/snapshot.h"

#include <cstring>

namespace vb {

using namespace cache_reg;

Cache::Cache(Env& env) : Device(env) { reset(); }

void Cache::reset() {
  // Sampled before syscfg_ is overwritten. The value 0x01 is mode 0, so both halves are SRAM
  // afterwards.
  bool a = sram_half(0), b = sram_half(1);
  syscfg_ = 0x01;
  ncachbe0_ = ncachbe1_ = 0;
  // The memories keep their content over a reset; only the mode returns.
  if ((a != sram_half(0) || b != sram_half(1)) && on_mode_change) on_mode_change();
}

bool Cache::sram_half(int h) const {
  switch (cache_mode()) {
    case 0:
      return true;
    case 1:
      return h == 1;
    default:
      return false;
  }
}

bool Cache::read(std::uint32_t off, unsigned, std::uint32_t& v) { return peek(off, v); }

bool Cache::peek(std::uint32_t off, std::uint32_t& v) const {
  switch (off) {
    case SYSCFG:
      v = syscfg_;
      return true;
    case NCACHBE0:
      v = ncachbe0_;
      return true;
    case NCACHBE1:
      v = ncachbe1_;
      return true;
    default:
      return false;
  }
}

bool Cache::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case SYSCFG: {
      bool a = sram_half(0), b = sram_half(1);
      syscfg_ = v & 0x3F;  // bits 7..6 are reserved as 0
      // Going from 0x01 to 0x03 takes half 0 away and calls back; 0x05 to 0x07 changes the mode
      // but neither half, so it does not.
      if ((a != sram_half(0) || b != sram_half(1)) && on_mode_change) on_mode_change();
      return true;
    }
    case NCACHBE0:
      ncachbe0_ = v;
      return true;
    case NCACHBE1:
      ncachbe1_ = v;
      return true;
    default:
      return false;
  }
}

bool Cache::mem_read(std::uint32_t off, unsigned size, std::uint32_t& v) {
  // Clears the upper bytes that a byte or half-word copy leaves alone, and makes a refused read
  // give 0.
  v = 0;
  if (off < kSetBytes) {
    if (!sram_half(int(off / kHalf))) return false;
    std::memcpy(&v, &sets_[off], size);
    return true;
  }
  if (off >= kMemSize || size != 4 || (off & 0xF) || cache_mode() != 0) return false;
  // One entry per 16 bytes: offset 0x2810 is index 0x81, and the last, 0x47F0, is 639.
  v = tags_lru_[(off - kSetBytes) >> 4];
  return true;
}

bool Cache::mem_write(std::uint32_t off, unsigned size, std::uint32_t v) {
  if (off < kSetBytes) {
    if (!sram_half(int(off / kHalf))) return false;
    std::memcpy(&sets_[off], &v, size);
    return true;
  }
  if (off >= kMemSize || size != 4 || (off & 0xF) || cache_mode() != 0) return false;
  tags_lru_[(off - kSetBytes) >> 4] = v;
  return true;
}

// The sets are a memory of the board's (saved with the memories); the
// registers and the tag and LRU memory are the model's.
void Cache::state(StateIo& io) {
  io.tag("cache");
  io(syscfg_);
  io(ncachbe0_);
  io(ncachbe1_);
  io(tags_lru_);
}

}  // namespace vb
