// What the ARM and Thumb instruction handlers share: shifts, flags, the
// load and store rules of the ARM7TDMI, block transfers.
#pragma once

#include "core/cpu.h"

namespace vb::exec {

inline std::uint32_t ror(std::uint32_t v, unsigned n) {
  n &= 31;
  return n ? (v >> n) | (v << (32 - n)) : v;
}

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

inline std::uint32_t carry(const Cpu& c) { return (c.cpsr_ >> 29) & 1; }

inline void set_nz(Cpu& c, std::uint32_t r) {
  c.cpsr_ = (c.cpsr_ & ~(kN | kZ)) | (r & kN) | (r ? 0 : kZ);
}
inline void set_nzc(Cpu& c, std::uint32_t r, std::uint32_t cout) {
  c.cpsr_ = (c.cpsr_ & ~(kN | kZ | kC)) | (r & kN) | (r ? 0 : kZ) | (cout << 29);
}
// a + b + cin with all four flags.
inline std::uint32_t add_flags(Cpu& c, std::uint32_t a, std::uint32_t b, std::uint32_t cin) {
  std::uint64_t wide = std::uint64_t(a) + b + cin;
  std::uint32_t r = std::uint32_t(wide);
  std::uint32_t v = (~(a ^ b) & (a ^ r)) >> 31;
  c.cpsr_ = (c.cpsr_ & 0x0FFFFFFFu) | (r & kN) | (r ? 0 : kZ) | (std::uint32_t(wide >> 32) << 29) |
            (v << 28);
  return r;
}

// a - b with all four flags (C: no borrow), and a + b: add_flags with the
// carry in fixed, without the 64-bit sum.
inline std::uint32_t sub_flags(Cpu& c, std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a - b;
  std::uint32_t v = ((a ^ b) & (a ^ r)) >> 31;
  c.cpsr_ =
      (c.cpsr_ & 0x0FFFFFFFu) | (r & kN) | (r ? 0 : kZ) | (std::uint32_t(a >= b) << 29) | (v << 28);
  return r;
}
inline std::uint32_t add_flags0(Cpu& c, std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  std::uint32_t v = (~(a ^ b) & (a ^ r)) >> 31;
  c.cpsr_ =
      (c.cpsr_ & 0x0FFFFFFFu) | (r & kN) | (r ? 0 : kZ) | (std::uint32_t(r < a) << 29) | (v << 28);
  return r;
}

// Shift by a register's bottom byte (or by an immediate that means what it
// says); `cout` keeps the carry when nothing is shifted out.
inline std::uint32_t shift_reg(unsigned type, std::uint32_t v, std::uint32_t n,
                               std::uint32_t& cout) {
  if (n == 0) return v;
  switch (type) {
    case 0:  // LSL
      if (n < 32) {
        cout = (v >> (32 - n)) & 1;
        return v << n;
      }
      cout = n == 32 ? v & 1 : 0;
      return 0;
    case 1:  // LSR
      if (n < 32) {
        cout = (v >> (n - 1)) & 1;
        return v >> n;
      }
      cout = n == 32 ? v >> 31 : 0;
      return 0;
    case 2:  // ASR
      if (n < 32) {
        cout = (std::uint32_t(std::int32_t(v) >> (n - 1))) & 1;
        return std::uint32_t(std::int32_t(v) >> n);
      }
      cout = v >> 31;
      return std::uint32_t(std::int32_t(v) >> 31);
    default:  // ROR
      n &= 31;
      if (n == 0) {
        cout = v >> 31;
        return v;
      }
      cout = (v >> (n - 1)) & 1;
      return ror(v, n);
  }
}

// Shift by an instruction's 5-bit amount: LSR and ASR #0 mean #32, ROR #0 RRX.
inline std::uint32_t shift_imm(unsigned type, std::uint32_t v, unsigned n, std::uint32_t& cout) {
  if (n == 0) {
    switch (type) {
      case 0:
        return v;
      case 1:
      case 2:
        return shift_reg(type, v, 32, cout);
      default: {
        std::uint32_t c = cout;
        cout = v & 1;
        return (v >> 1) | (c << 31);
      }
    }
  }
  return shift_reg(type, v, n, cout);
}

// shift_imm of a type fixed at decode.
template <unsigned Type>
inline std::uint32_t shift_imm_of(std::uint32_t v, unsigned n, std::uint32_t& cout) {
  if (n == 0) {
    if (Type == 0) return v;
    if (Type == 3) {  // RRX
      std::uint32_t c = cout;
      cout = v & 1;
      return (v >> 1) | (c << 31);
    }
    cout = v >> 31;  // LSR and ASR #32
    return Type == 1 ? 0 : std::uint32_t(std::int32_t(v) >> 31);
  }
  if (Type == 0) {
    cout = (v >> (32 - n)) & 1;
    return v << n;
  }
  if (Type == 2) {
    cout = std::uint32_t(std::int32_t(v) >> (n - 1)) & 1;
    return std::uint32_t(std::int32_t(v) >> n);
  }
  cout = (v >> (n - 1)) & 1;
  return Type == 1 ? v >> n : (v >> n) | (v << (32 - n));
}

// LDR of a word: the aligned word, rotated so that the addressed byte is
// the lowest (the ARM7TDMI's rule for an address not a multiple of four).
__attribute__((always_inline)) inline std::uint32_t load_word(Cpu& c, std::uint32_t addr) {
  return ror(c.load32(addr & ~3u), (addr & 3) * 8);
}
// LDRH and STRH act on the halfword the address lies in.
__attribute__((always_inline)) inline std::uint32_t load_half(Cpu& c, std::uint32_t addr) {
  return c.load16(addr & ~1u);
}

inline unsigned count_regs(std::uint32_t list) {
  static constexpr auto kBits = [] {
    struct T {
      std::uint8_t n[256];
    } t{};
    for (int i = 0; i < 256; ++i)
      t.n[i] = std::uint8_t((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) + (i >> 4 & 1) +
                            (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
    return t;
  }();
  return kBits.n[list & 0xFF] + kBits.n[(list >> 8) & 0xFF];
}

// The registers of a block transfer in one go when they are consecutive:
// `n` (1 to 16) words, as two copies of a fixed size that overlap in the
// middle (eight words one).
__attribute__((always_inline)) inline void copy_words(void* to, const void* from, unsigned n) {
  auto* d = static_cast<std::uint8_t*>(to);
  auto* s = static_cast<const std::uint8_t*>(from);
  const unsigned end = 4 * n;
  if (n >= 8) {
    __builtin_memcpy(d, s, 32);
    if (n > 8) __builtin_memcpy(d + end - 32, s + end - 32, 32);
  } else if (n >= 4) {
    __builtin_memcpy(d, s, 16);
    __builtin_memcpy(d + end - 16, s + end - 16, 16);
  } else if (n >= 2) {
    __builtin_memcpy(d, s, 8);
    __builtin_memcpy(d + end - 8, s + end - 8, 8);
  } else {
    __builtin_memcpy(d, s, 4);
  }
}

// Whether a register list (not empty) names consecutive registers only.
inline bool consecutive(std::uint32_t list) {
  std::uint32_t l = list >> __builtin_ctz(list);
  return (l & (l + 1)) == 0;
}

// Registers to memory at `h` in ascending order, and back.
__attribute__((always_inline)) inline void regs_to(std::uint8_t* h, const std::uint32_t* r,
                                                   std::uint32_t list, unsigned n) {
  if (consecutive(list)) {
    const unsigned first = unsigned(__builtin_ctz(list));
    if (first + n > 16) __builtin_unreachable();
    return copy_words(h, r + first, n);
  }
  for (; list; list &= list - 1, h += 4) __builtin_memcpy(h, &r[__builtin_ctz(list)], 4);
}
__attribute__((always_inline)) inline void regs_from(std::uint32_t* r, const std::uint8_t* h,
                                                     std::uint32_t list, unsigned n) {
  if (consecutive(list)) {
    const unsigned first = unsigned(__builtin_ctz(list));
    if (first + n > 16) __builtin_unreachable();
    return copy_words(r + first, h, n);
  }
  for (; list; list &= list - 1, h += 4) __builtin_memcpy(&r[__builtin_ctz(list)], h, 4);
}

// A load of the PC with the rest of `list` (`n` registers, the PC last) from
// host memory at `h`, `start` on the board: the registers, the cycles, the
// branch to the loaded PC under `mask`. A call of its own, this keeps the
// other block transfers' handlers short of registers to save.
__attribute__((noinline)) inline void load_with_pc(Cpu& c, const std::uint8_t* h,
                                                   std::uint32_t list, unsigned n,
                                                   std::uint32_t start, std::uint32_t mask) {
  std::uint32_t pc;
  __builtin_memcpy(&pc, h + 4 * n - 4, 4);
  if (const std::uint32_t rest = list & 0x7FFF) regs_from(c.r_, h, rest, n - 1);
  c.charge_read_run(start, n);
  c.idle(1);
  c.branch(pc & mask);
}

// The usual block transfer, between the registers and plain memory within
// one page: false when the memory needs the slow path. The registers
// first, the cycles after (fewer values live across the timing's calls).
template <bool Load>
__attribute__((always_inline)) inline bool direct_block(Cpu& c, unsigned rn, std::uint32_t list,
                                                        unsigned n, std::uint32_t start,
                                                        std::uint32_t new_base, bool writeback,
                                                        std::uint32_t pc_mask) {
  if (Load) {
    const std::uint8_t* h = c.direct_read(start, 4 * n);
    if (!h) return false;
    if (writeback) c.r_[rn] = new_base;  // a loaded base overrides the write-back
    if (list & 0x8000) {
      load_with_pc(c, h, list, n, start, pc_mask);
      return true;
    }
    regs_from(c.r_, h, list, n);
    c.charge_read_run(start, n);
    c.idle(1);
    return true;
  }
  std::uint8_t* h = c.direct_write(start, 4 * n);
  if (!h) return false;
  regs_to(h, c.r_, list, n);  // every register stored as it is
  if (writeback) c.r_[rn] = new_base;
  c.charge_write_run(start, n);
  return true;
}

}  // namespace vb::exec
