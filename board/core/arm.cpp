// The ARM instruction set as the ARM7TDMI executes it (ARMv4T): each
// encoding decoded once into a handler specialised on its fixed fields.
#include "core/exec.h"

namespace vb {
using namespace exec;

namespace arm_isa {

// --- Data processing ---

template <unsigned Op>
inline std::uint32_t alu(Cpu& c, std::uint32_t a, std::uint32_t b, std::uint32_t sc, bool s) {
  std::uint32_t r = 0;
  switch (Op) {
    case 0:
    case 8:
      r = a & b;
      break;
    case 1:
    case 9:
      r = a ^ b;
      break;
    case 12:
      r = a | b;
      break;
    case 13:
      r = b;
      break;
    case 14:
      r = a & ~b;
      break;
    case 15:
      r = ~b;
      break;
    case 2:
    case 10:
      return s ? sub_flags(c, a, b) : a - b;
    case 3:
      return s ? sub_flags(c, b, a) : b - a;
    case 4:
    case 11:
      return s ? add_flags0(c, a, b) : a + b;
    case 5:
      return s ? add_flags(c, a, b, carry(c)) : a + b + carry(c);
    case 6:
      return s ? add_flags(c, a, ~b, carry(c)) : a - b - (1 - carry(c));
    case 7:
      return s ? add_flags(c, b, ~a, carry(c)) : b - a - (1 - carry(c));
  }
  if (s) set_nzc(c, r, sc);
  return r;
}

// Kind 0: immediate; 1 to 4: register shifted by an immediate, LSL, LSR,
// ASR, ROR; 5: by a register; 6: a register as it is (LSL #0).
template <unsigned Op, bool S, int Kind>
void dp(Cpu& c, std::uint32_t insn) {
  std::uint32_t sc = carry(c), b;
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15;
  std::uint32_t a;
  if constexpr (Kind == 0) {
    unsigned rot = (insn >> 7) & 0x1E;
    b = ror(insn & 0xFF, rot);
    if (rot) sc = b >> 31;
    a = c.r_[rn];
  } else if constexpr (Kind == 6) {
    b = c.r_[insn & 15];
    a = c.r_[rn];
  } else if constexpr (Kind <= 4) {
    b = shift_imm_of<unsigned(Kind - 1)>(c.r_[insn & 15], (insn >> 7) & 31, sc);
    a = c.r_[rn];
  } else {
    // The PC reads 12 ahead: the shift takes a cycle of its own.
    c.r_[15] += 4;
    b = shift_reg((insn >> 5) & 3, c.r_[insn & 15], c.r_[(insn >> 8) & 15] & 0xFF, sc);
    a = c.r_[rn];
    c.r_[15] -= 4;
    c.idle(1);
  }
  constexpr bool test = Op >= 8 && Op <= 11;
  if (test) {
    alu<Op>(c, a, b, sc, true);
    return;
  }
  if (rd != 15) {
    c.r_[rd] = alu<Op>(c, a, b, sc, S);
    return;
  }
  // The flags of an S form to the PC come from the SPSR.
  std::uint32_t r = alu<Op>(c, a, b, sc, false);
  if (S) {
    c.restore_cpsr();
    if (c.aborting()) return;
  }
  c.branch(r & ((c.cpsr_ & Cpu::kT) ? ~1u : ~3u));
}

void undef_insn(Cpu& c, std::uint32_t) { c.undefined(); }

// --- PSR transfer (only the bits the ARM7TDMI defines) ---

constexpr std::uint32_t kPsrBits = 0xF00000FFu;

void mrs(Cpu& c, std::uint32_t insn) {
  bool spsr = insn & (1u << 22);
  c.r_[(insn >> 12) & 15] = spsr ? c.spsr_ : c.cpsr_;
}

template <bool Imm>
void msr(Cpu& c, std::uint32_t insn) {
  std::uint32_t v = Imm ? ror(insn & 0xFF, (insn >> 7) & 0x1E) : c.r_[insn & 15];
  bool spsr = insn & (1u << 22);
  bool privileged = (c.cpsr_ & 0x1F) != 0x10;
  std::uint32_t mask = 0;
  if (insn & (1u << 19)) mask |= 0xF0000000u;
  if ((insn & (1u << 16)) && privileged)
    mask |= spsr ? 0xFFu : 0xDFu;  // T is not the CPSR's to set
  if (spsr) {
    if ((c.cpsr_ & 0x1F) == 0x10 || (c.cpsr_ & 0x1F) == 0x1F) return;
    c.spsr_ = ((c.spsr_ & ~mask) | (v & mask)) & kPsrBits;
    return;
  }
  std::uint32_t n = (c.cpsr_ & ~mask) | (v & mask);
  if ((n ^ c.cpsr_) & 0xFF)
    c.write_cpsr(n);
  else
    c.cpsr_ = n;
}

// --- Multiply ---

template <bool Acc, bool S>
void mul(Cpu& c, std::uint32_t insn) {
  std::uint32_t r = c.r_[insn & 15] * c.r_[(insn >> 8) & 15];
  c.idle(Cpu::multiply_cycles(c.r_[(insn >> 8) & 15]) + (Acc ? 1 : 0));
  if (Acc) r += c.r_[(insn >> 12) & 15];
  c.r_[(insn >> 16) & 15] = r;
  if (S) set_nz(c, r);  // C is left as it was (the manual: a meaningless value)
}

template <bool Signed, bool Acc, bool S>
void mull(Cpu& c, std::uint32_t insn) {
  unsigned hi = (insn >> 16) & 15, lo = (insn >> 12) & 15;
  c.idle(Cpu::multiply_cycles(c.r_[(insn >> 8) & 15]) + (Acc ? 2 : 1));
  std::uint64_t r;
  if (Signed)
    r = std::uint64_t(std::int64_t(std::int32_t(c.r_[insn & 15])) *
                      std::int64_t(std::int32_t(c.r_[(insn >> 8) & 15])));
  else
    r = std::uint64_t(c.r_[insn & 15]) * c.r_[(insn >> 8) & 15];
  if (Acc) r += (std::uint64_t(c.r_[hi]) << 32) | c.r_[lo];
  c.r_[lo] = std::uint32_t(r);
  c.r_[hi] = std::uint32_t(r >> 32);
  if (S) c.cpsr_ = (c.cpsr_ & ~(kN | kZ)) | (std::uint32_t(r >> 32) & kN) | (r ? 0 : kZ);
}

// --- Swap ---

template <bool Byte>
void swp(Cpu& c, std::uint32_t insn) {
  std::uint32_t addr = c.r_[(insn >> 16) & 15], v = c.r_[insn & 15];
  std::uint32_t old = Byte ? c.load8(addr) : load_word(c, addr);
  if (c.aborting()) return;
  c.idle(1);
  if (Byte)
    c.store(addr, 1, v & 0xFF);
  else
    c.store(addr & ~3u, 4, v);
  if (c.aborting()) return;
  c.r_[(insn >> 12) & 15] = old;
}

// --- Branches ---

void bx(Cpu& c, std::uint32_t insn) {
  std::uint32_t t = c.r_[insn & 15];
  if (t & 1) {
    c.branch(t & ~1u);
    c.write_cpsr(c.cpsr_ | Cpu::kT);
  } else {
    c.branch(t & ~3u);
  }
}

template <bool Link>
void b(Cpu& c, std::uint32_t insn) {
  std::uint32_t off = std::uint32_t(std::int32_t(insn << 8) >> 6);
  if (Link) c.r_[14] = c.pc_ + 4;
  c.branch(c.r_[15] + off);
}

void swi_insn(Cpu& c, std::uint32_t) { c.swi(); }

// A single load's last cycle: the base written back, then the register
// loaded (a loaded base wins), the PC a branch. Nothing of it after an abort.
inline void finish_load(Cpu& c, unsigned rn, unsigned rd, bool writeback, std::uint32_t moved,
                        std::uint32_t v) {
  if (c.aborting()) return;
  c.idle(1);
  if (writeback) c.r_[rn] = moved;
  if (rd == 15)
    c.branch(v & ~3u);
  else
    c.r_[rd] = v;
}

// --- Single data transfer ---

template <bool Load, bool Byte, bool RegOff, bool Pre, bool Up, bool Wb>
void ldr(Cpu& c, std::uint32_t insn) {
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15;
  std::uint32_t off;
  if (RegOff) {
    std::uint32_t sc = carry(c);
    off = shift_imm((insn >> 5) & 3, c.r_[insn & 15], (insn >> 7) & 31, sc);
  } else {
    off = insn & 0xFFF;
  }
  std::uint32_t base = c.r_[rn];
  std::uint32_t moved = Up ? base + off : base - off;
  std::uint32_t addr = Pre ? moved : base;
  constexpr bool writeback = !Pre || Wb;
  if (Load) {
    std::uint32_t v = Byte ? c.load8(addr) : load_word(c, addr);
    finish_load(c, rn, rd, writeback, moved, v);
  } else {
    std::uint32_t v = rd == 15 ? c.r_[15] + 4 : c.r_[rd];  // the PC stores 12 ahead
    if (Byte)
      c.store(addr, 1, v & 0xFF);
    else
      c.store(addr & ~3u, 4, v);  // the chip drives the word's address
    if (c.aborting()) return;
    if (writeback) c.r_[rn] = moved;
  }
}

// Halfword and signed transfers. Sh: 1 H, 2 SB, 3 SH.
template <bool Load, unsigned Sh, bool Imm, bool Pre, bool Up, bool Wb>
void ldrh(Cpu& c, std::uint32_t insn) {
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15;
  std::uint32_t off = Imm ? ((insn >> 4) & 0xF0) | (insn & 0xF) : c.r_[insn & 15];
  std::uint32_t base = c.r_[rn];
  std::uint32_t moved = Up ? base + off : base - off;
  std::uint32_t addr = Pre ? moved : base;
  constexpr bool writeback = !Pre || Wb;
  if (Load) {
    std::uint32_t v;
    if (Sh == 1)
      v = load_half(c, addr);
    else if (Sh == 2)
      v = std::uint32_t(std::int8_t(c.load8(addr)));
    else
      v = std::uint32_t(std::int16_t(load_half(c, addr)));
    finish_load(c, rn, rd, writeback, moved, v);
  } else {
    std::uint32_t v = rd == 15 ? c.r_[15] + 4 : c.r_[rd];
    c.store(addr & ~1u, 2, v & 0xFFFF);
    if (c.aborting()) return;
    if (writeback) c.r_[rn] = moved;
  }
}

// --- Block data transfer ---

// Every case: the user bank, an empty list, memory with a device or a watch
// or over a page's end, a store of the written-back base.
template <bool Load, bool Pre, bool Up, bool S, bool Wb>
__attribute__((noinline)) void ldm_any(Cpu& c, std::uint32_t insn) {
  unsigned rn = (insn >> 16) & 15;
  std::uint32_t list = insn & 0xFFFF;
  unsigned n = count_regs(list);  // the words moved
  std::uint32_t span = 4 * n;
  if (!list) {  // an empty list moves the PC and 16 words' worth of base
    list = 0x8000;
    n = 1;
    span = 0x40;
  }
  std::uint32_t base = c.r_[rn];
  std::uint32_t start = Up ? (Pre ? base + 4 : base) : (Pre ? base - span : base - span + 4);
  std::uint32_t new_base = Up ? base + span : base - span;
  start &= ~3u;
  bool pc_in = list & 0x8000;
  bool user = S && !(Load && pc_in);
  if (Load) {
    std::uint32_t v[16];
    std::uint32_t a = start;
    if (const std::uint8_t* h = c.direct_read(start, span)) {
      c.charge_read_run(start, n);
      if (!user && !pc_in) {  // nothing between memory and the registers
        c.idle(1);
        if (Wb) c.r_[rn] = new_base;  // a loaded base overrides the write-back
        regs_from(c.r_, h, list, n);
        return;
      }
      regs_from(v, h, list, n);
    } else {
      for (std::uint32_t l = list; l; l &= l - 1) {
        v[__builtin_ctz(l)] = c.load32(a);
        a += 4;
      }
      if (c.aborting()) return;
    }
    c.idle(1);
    if (Wb) c.r_[rn] = new_base;  // a loaded base overrides the write-back
    for (std::uint32_t l = list & 0x7FFF; l; l &= l - 1) {
      unsigned r = unsigned(__builtin_ctz(l));
      if (user)
        c.set_user_reg(r, v[r]);
      else
        c.r_[r] = v[r];
    }
    if (pc_in) {
      if (S) {
        c.restore_cpsr();
        if (c.aborting()) return;
      }
      c.branch(v[15] & ((c.cpsr_ & Cpu::kT) ? ~1u : ~3u));
    }
  } else {
    // The base is written back after the first transfer: stored first it
    // is the old value, later the new one.
    unsigned first = unsigned(__builtin_ctz(list));
    std::uint32_t a = start;
    std::uint8_t* h = c.direct_write(start, span);
    if (h) c.charge_write_run(start, n);
    if (h && !user && !(list & 0x8000) && !(Wb && (list >> rn & 1))) {
      regs_to(h, c.r_, list, n);  // every register stored as it is
      if (Wb) c.r_[rn] = new_base;
      return;
    }
    for (std::uint32_t l = list; l; l &= l - 1) {
      unsigned r = unsigned(__builtin_ctz(l));
      std::uint32_t v;
      if (r == 15)
        v = c.r_[15] + 4;
      else if (Wb && r == rn && r != first)
        v = new_base;
      else
        v = user ? c.user_reg(r) : c.r_[r];
      if (h) {
        __builtin_memcpy(h, &v, 4);
        h += 4;
      } else {
        c.store(a, 4, v);
        a += 4;
      }
    }
    if (c.aborting()) return;
    if (Wb) c.r_[rn] = new_base;
  }
}

// The usual transfer, between the current bank and plain memory within one
// page, here; the rest in ldm_any, a call away, so that the handler has few
// registers of its own to save.
template <bool Load, bool Pre, bool Up, bool S, bool Wb>
void ldm(Cpu& c, std::uint32_t insn) {
  const unsigned rn = (insn >> 16) & 15;
  const std::uint32_t list = insn & 0xFFFF;
  if (!S && list && (Load || !(list & 0x8000)) && !(!Load && Wb && (list >> rn & 1))) {
    const unsigned n = count_regs(list);
    const std::uint32_t base = c.r_[rn], span = 4 * n;
    const std::uint32_t start =
        (Up ? (Pre ? base + 4 : base) : (Pre ? base - span : base - span + 4)) & ~3u;
    const std::uint32_t new_base = Up ? base + span : base - span;
    if (direct_block<Load>(c, rn, list, n, start, new_base, Wb, (c.cpsr_ & Cpu::kT) ? ~1u : ~3u))
      return;
  }
  ldm_any<Load, Pre, Up, S, Wb>(c, insn);
}

// --- Decoding ---

template <unsigned Op, bool S>
Cpu::Handler dp_of(unsigned kind) {
  static const Cpu::Handler t[7] = {&dp<Op, S, 0>, &dp<Op, S, 1>, &dp<Op, S, 2>, &dp<Op, S, 3>,
                                    &dp<Op, S, 4>, &dp<Op, S, 5>, &dp<Op, S, 6>};
  return t[kind];
}

template <unsigned Op>
Cpu::Handler dp_s(bool s, unsigned kind) {
  return s ? dp_of<Op, true>(kind) : dp_of<Op, false>(kind);
}

template <unsigned... Ops>
Cpu::Handler dp_table(unsigned op, bool s, unsigned kind, std::integer_sequence<unsigned, Ops...>) {
  using Pick = Cpu::Handler (*)(bool, unsigned);
  static const Pick t[] = {&dp_s<Ops>...};
  return t[op](s, kind);
}

Cpu::Handler single_of(std::uint32_t insn) {
  // index: L B I P U W
  unsigned k = ((insn >> 20) & 1) << 5 | ((insn >> 22) & 1) << 4 | ((insn >> 25) & 1) << 3 |
               ((insn >> 24) & 1) << 2 | ((insn >> 23) & 1) << 1 | ((insn >> 21) & 1);
#define VB_L(k)                                                                        \
  &ldr<bool((k) >> 5 & 1), bool((k) >> 4 & 1), bool((k) >> 3 & 1), bool((k) >> 2 & 1), \
       bool((k) >> 1 & 1), bool((k)&1)>
#define VB_L4(k) VB_L(k), VB_L(k + 1), VB_L(k + 2), VB_L(k + 3)
#define VB_L16(k) VB_L4(k), VB_L4(k + 4), VB_L4(k + 8), VB_L4(k + 12)
  static const Cpu::Handler t[64] = {VB_L16(0), VB_L16(16), VB_L16(32), VB_L16(48)};
#undef VB_L
  return t[k];
}

Cpu::Handler half_of(std::uint32_t insn) {
  // index: L Sh(2) I P U W
  unsigned sh = (insn >> 5) & 3;
  unsigned k = ((insn >> 20) & 1) << 6 | sh << 4 | ((insn >> 22) & 1) << 3 |
               ((insn >> 24) & 1) << 2 | ((insn >> 23) & 1) << 1 | ((insn >> 21) & 1);
#define VB_L(k)                                                                             \
  &ldrh<bool((k) >> 6 & 1), unsigned((k) >> 4 & 3), bool((k) >> 3 & 1), bool((k) >> 2 & 1), \
        bool((k) >> 1 & 1), bool((k)&1)>
  static const Cpu::Handler t[128] = {VB_L16(0),  VB_L16(16), VB_L16(32), VB_L16(48),
                                      VB_L16(64), VB_L16(80), VB_L16(96), VB_L16(112)};
#undef VB_L
  return t[k];
}

Cpu::Handler block_of(std::uint32_t insn) {
  // index: L P U S W
  unsigned k = ((insn >> 20) & 1) << 4 | ((insn >> 24) & 1) << 3 | ((insn >> 23) & 1) << 2 |
               ((insn >> 22) & 1) << 1 | ((insn >> 21) & 1);
#define VB_L(k) \
  &ldm<bool((k) >> 4 & 1), bool((k) >> 3 & 1), bool((k) >> 2 & 1), bool((k) >> 1 & 1), bool((k)&1)>
  static const Cpu::Handler t[32] = {VB_L16(0), VB_L16(16)};
#undef VB_L
#undef VB_L4
#undef VB_L16
  return t[k];
}

}  // namespace arm_isa

using namespace arm_isa;

bool Cpu::pure_arm(std::uint32_t insn) {
  // Data processing with an immediate or an immediately shifted register,
  // not to the PC; bit 4 of a register form sets a register shift and the
  // multiply, swap, halfword and BX space alike.
  unsigned top = (insn >> 25) & 7;
  if ((insn >> 28) == 0xF || top > 1 || (top == 0 && (insn & 0x10))) return false;
  unsigned op = (insn >> 21) & 15, rd = (insn >> 12) & 15;
  bool test = op >= 8 && op <= 11;
  if (test && !(insn & (1u << 20))) return false;  // PSR transfers and undefined
  return rd != 15 || test;
}

Cpu::Handler Cpu::decode_arm(std::uint32_t insn) {
  if ((insn >> 28) == 0xF) return &arm_isa::undef_insn;  // ARMv5's unconditional space
  switch ((insn >> 25) & 7) {
    case 0:
    case 1: {
      bool imm = insn & (1u << 25);
      if (!imm) {
        if ((insn & 0x0FFFFFF0) == 0x012FFF10) return &bx;
        if ((insn & 0x90) == 0x90) {
          if ((insn & 0x0FC000F0) == 0x00000090)
            return (insn & (1u << 21))
                       ? ((insn & (1u << 20)) ? &mul<true, true> : &mul<true, false>)
                       : ((insn & (1u << 20)) ? &mul<false, true> : &mul<false, false>);
          if ((insn & 0x0F8000F0) == 0x00800090) {
            unsigned k = (insn >> 20) & 7;  // U A S
            static const Handler t[8] = {&mull<false, false, false>, &mull<false, false, true>,
                                         &mull<false, true, false>,  &mull<false, true, true>,
                                         &mull<true, false, false>,  &mull<true, false, true>,
                                         &mull<true, true, false>,   &mull<true, true, true>};
            return t[k];
          }
          if ((insn & 0x0FB00FF0) == 0x01000090)
            return (insn & (1u << 22)) ? &swp<true> : &swp<false>;
          unsigned sh = (insn >> 5) & 3;
          bool load = insn & (1u << 20);
          // LDRD/STRD (ARMv5E) sit where a store of a signed value would.
          if (sh == 0 || (!load && sh != 1)) return &arm_isa::undef_insn;
          if (!(insn & (1u << 24)) && (insn & (1u << 21))) return &arm_isa::undef_insn;
          if (!(insn & (1u << 22)) && (insn & 0xF00)) return &arm_isa::undef_insn;
          return half_of(insn);
        }
      }
      unsigned op = (insn >> 21) & 15;
      bool s = insn & (1u << 20);
      if (op >= 8 && op <= 11 && !s) {
        if (!imm && (insn & 0x0FBF0FFF) == 0x010F0000) return &mrs;
        if (!imm && (insn & 0x0FB0FFF0) == 0x0120F000) return &msr<false>;
        if (imm && (insn & 0x0FB0F000) == 0x0320F000) return &msr<true>;
        return &arm_isa::undef_insn;  // CLZ, BKPT, BLX, QADD, SMULxy and the like
      }
      unsigned kind = imm ? 0 : (insn & 0x10) ? 5 : (insn & 0xFE0) == 0 ? 6 : 1 + ((insn >> 5) & 3);
      return dp_table(op, s, kind, std::make_integer_sequence<unsigned, 16>{});
    }
    case 2:
      return single_of(insn);
    case 3:
      if (insn & 0x10) return &arm_isa::undef_insn;
      return single_of(insn);
    case 4:
      return block_of(insn);
    case 5:
      return (insn & (1u << 24)) ? &arm_isa::b<true> : &arm_isa::b<false>;
    case 6:
      return &arm_isa::undef_insn;  // no coprocessor answers
    default:
      return (insn & (1u << 24)) ? &arm_isa::swi_insn : &arm_isa::undef_insn;
  }
}

}  // namespace vb
