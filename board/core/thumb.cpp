// The Thumb instruction set as the ARM7TDMI executes it (ARMv4T), format
// by format as the manual's chapter 4 lists them.
#include "core/exec.h"

namespace vb {
using namespace exec;

namespace thumb_isa {

// The result is a reference, so assigning through it writes the register; `at` is the lowest bit
// of a 3-bit field, which reaches r0 to r7 only.
std::uint32_t& lo(Cpu& c, std::uint32_t insn, unsigned at) { return c.r_[(insn >> at) & 7]; }

void undef_insn(Cpu& c, std::uint32_t) { c.undefined(); }

// The formats below are specialised on their operation at decode.

// 1: LSL, LSR, ASR by an immediate.
template <unsigned Type>
void shift_imm5(Cpu& c, std::uint32_t insn) {
  // The shifter starts from the current C because LSL #0 must leave that flag as it was.
  std::uint32_t sc = carry(c);
  std::uint32_t r = shift_imm_of<Type>(lo(c, insn, 3), (insn >> 6) & 31, sc);
  lo(c, insn, 0) = r;
  set_nzc(c, r, sc);
}

// 2: ADD/SUB of a register or a 3-bit immediate.
template <bool Imm, bool Sub>
void add_sub(Cpu& c, std::uint32_t insn) {
  // Bits 8..6 are either the number itself or a register. Both operands are copied before rd is
  // written, so rd may be one of them.
  std::uint32_t b = Imm ? (insn >> 6) & 7 : lo(c, insn, 6);
  std::uint32_t a = lo(c, insn, 3);
  lo(c, insn, 0) = Sub ? sub_flags(c, a, b) : add_flags0(c, a, b);
}

// 3: MOV/CMP/ADD/SUB with an 8-bit immediate.
template <unsigned Op>
void imm8(Cpu& c, std::uint32_t insn) {
  std::uint32_t& d = lo(c, insn, 8);
  std::uint32_t v = insn & 0xFF;
  switch (Op) {
    case 0:
      d = v;
      set_nz(c, v);
      break;
    case 1:
      sub_flags(c, d, v);
      break;
    case 2:
      d = add_flags0(c, d, v);
      break;
    default:
      d = sub_flags(c, d, v);
      break;
  }
}

// 4: the ALU operations between low registers.
template <unsigned Op>
void alu(Cpu& c, std::uint32_t insn) {
  std::uint32_t& d = lo(c, insn, 0);
  // `s` is a copy while `d` refers to the register, so an operation with rd equal to rs still sees
  // the old operand after `d` changes.
  std::uint32_t s = lo(c, insn, 3), sc = carry(c), r;
  switch (Op) {
    case 0:
      set_nz(c, d &= s);
      return;
    case 1:
      set_nz(c, d ^= s);
      return;
    case 2:
    case 3:
    case 4:
    case 7: {
      // Operations 2, 3, 4 and 7 become LSL, LSR, ASR and ROR (0 to 3); the other entries only
      // fill the table.
      static constexpr unsigned type[8] = {0, 0, 0, 1, 2, 0, 0, 3};
      r = shift_reg(type[Op & 7], d, s & 0xFF, sc);
      c.idle(1);
      d = r;
      set_nzc(c, r, sc);
      return;
    }
    case 5:
      d = add_flags(c, d, s, sc);
      return;
    case 6:
      // rd - rs - !C is rd + ~rs + C: 5 - 3 with C set is 5 + 0xFFFFFFFC + 1 = 2, carrying out,
      // which means no borrow.
      d = add_flags(c, d, ~s, sc);
      return;
    case 8:
      set_nz(c, d & s);
      return;
    case 9:
      d = sub_flags(c, 0, s);
      return;
    case 10:
      sub_flags(c, d, s);
      return;
    case 11:
      add_flags0(c, d, s);
      return;
    case 12:
      set_nz(c, d |= s);
      return;
    case 13:
      // The time depends on the old rd, so it has to be charged before the product overwrites it.
      c.idle(Cpu::multiply_cycles(d));
      set_nz(c, d *= s);  // C is left as it was (the manual: a meaningless value)
      return;
    case 14:
      set_nz(c, d &= ~s);
      return;
    default:
      set_nz(c, d = ~s);
      return;
  }
}

// 5: ADD, CMP, MOV with a high register; BX.
void hi_ops(Cpu& c, std::uint32_t insn) {
  // Bit 7 is the top bit of rd and lands on bit 3: 0x4687 gives 7 | 8 = 15 with rs = 0, a MOV to
  // PC from r0.
  unsigned rd = (insn & 7) | ((insn >> 4) & 8), rs = (insn >> 3) & 15;
  std::uint32_t v = c.r_[rs];
  switch ((insn >> 8) & 3) {
    case 0:
      // A write to the PC has to go through branch(). Bit 0 is dropped and T left alone, so ADD
      // and MOV stay in Thumb state, unlike BX.
      if (rd == 15)
        c.branch((c.r_[15] + v) & ~1u);
      else
        c.r_[rd] += v;
      return;
    case 1:
      // CMP is the one operation here that sets flags; ADD and MOV with high registers leave them
      // alone.
      sub_flags(c, c.r_[rd], v);
      return;
    case 2:
      if (rd == 15)
        c.branch(v & ~1u);
      else
        c.r_[rd] = v;
      return;
    default:
      // Bit 0 of the target selects the state: 0x1001 goes on at 0x1000 in Thumb, 0x1000 at the
      // same address as ARM code, with T cleared.
      if (v & 1) {
        c.branch(v & ~1u);
      } else {
        c.branch(v & ~3u);
        c.write_cpsr(c.cpsr_ & ~Cpu::kT);
      }
      return;
  }
}

// 6: LDR from a PC-relative word.
void ldr_pc(Cpu& c, std::uint32_t insn) {
  // The PC reads as the instruction's address plus 4 and is rounded down to a word: at 0x1002 it
  // reads 0x1006, so the base is 0x1004.
  lo(c, insn, 8) = c.load32(((c.r_[15] & ~2u) + ((insn & 0xFF) << 2)));
  c.idle(1);
}

// 7, 8, 9, 10, 11: loads and stores.
inline void transfer(Cpu& c, unsigned kind, std::uint32_t addr, std::uint32_t& rd) {
  std::uint32_t v = 0;
  switch (kind) {
    case 0:  // STR
      c.store(addr & ~3u, 4, rd);
      return;
    case 1:  // STRB
      c.store(addr, 1, rd & 0xFF);
      return;
    case 2:  // STRH
      c.store(addr & ~1u, 2, rd & 0xFFFF);
      return;
    case 3:  // LDR
      v = load_word(c, addr);
      break;
    case 4:  // LDRB
      v = c.load8(addr);
      break;
    case 5:  // LDRH
      v = load_half(c, addr);
      break;
    case 6:  // LDSB
      // The signed cast widens bit 7 over the upper bits, so 0x80 loads as 0xFFFFFF80.
      v = std::uint32_t(std::int8_t(c.load8(addr)));
      break;
    default:  // LDSH
      v = std::uint32_t(std::int16_t(load_half(c, addr)));
      break;
  }
  // An aborted load leaves rd with its old value; `v` is held back until here for that.
  if (c.aborting()) return;
  c.idle(1);
  rd = v;
}

void ldst_reg(Cpu& c, std::uint32_t insn) {
  // Bits 11..9 count STR, STRH, STRB, LDSB, LDR, LDRH, LDRB, LDSH, which the table turns into the
  // kinds of transfer().
  static const unsigned kinds[8] = {0, 2, 1, 6, 3, 5, 4, 7};  // by bits 11..9
  transfer(c, kinds[(insn >> 9) & 7], lo(c, insn, 3) + lo(c, insn, 6), lo(c, insn, 0));
}

void ldst_imm(Cpu& c, std::uint32_t insn) {
  bool load = insn & (1u << 11), byte = insn & (1u << 12);
  // Word offsets are stored divided by 4 and reach 124; byte offsets are taken as they are, up to
  // 31.
  std::uint32_t off = ((insn >> 6) & 31) << (byte ? 0 : 2);
  transfer(c, load ? (byte ? 4 : 3) : (byte ? 1 : 0), lo(c, insn, 3) + off, lo(c, insn, 0));
}

void ldst_half(Cpu& c, std::uint32_t insn) {
  transfer(c, (insn & (1u << 11)) ? 5 : 2, lo(c, insn, 3) + (((insn >> 6) & 31) << 1),
           lo(c, insn, 0));
}

void ldst_sp(Cpu& c, std::uint32_t insn) {
  transfer(c, (insn & (1u << 11)) ? 3 : 0, c.r_[13] + ((insn & 0xFF) << 2), lo(c, insn, 8));
}

// 12: ADD rd, PC or SP, #imm.
void load_address(Cpu& c, std::uint32_t insn) {
  std::uint32_t base = (insn & (1u << 11)) ? c.r_[13] : c.r_[15] & ~2u;
  lo(c, insn, 8) = base + ((insn & 0xFF) << 2);
}

// 13: ADD SP, #+/-imm.
void add_sp(Cpu& c, std::uint32_t insn) {
  // Seven bits of words give 0 to 508 bytes, and bit 7 is the sign, not part of the number.
  std::uint32_t off = (insn & 0x7F) << 2;
  c.r_[13] = (insn & 0x80) ? c.r_[13] - off : c.r_[13] + off;
}

// 14, 15: PUSH/POP, STMIA/LDMIA. `list` (`n` registers) may hold LR (14)
// or PC (15). What multiple() leaves: memory with a device or a watch or
// over a page's end, and a store of the written-back base or of the PC
// (the empty list).
template <bool Load>
__attribute__((noinline)) void multiple_any(Cpu& c, unsigned rb, std::uint32_t list, unsigned n,
                                            std::uint32_t start, std::uint32_t new_base,
                                            bool writeback) {
  // Only the transfer address is aligned. `new_base` was worked out from the unmasked base, so the
  // written-back register keeps its low bits.
  start &= ~3u;
  if (Load) {
    // Everything is loaded into `v` first, so an abort part way leaves the registers and the base
    // untouched. Clearing the lowest set bit each time puts the lowest register at the lowest
    // address.
    std::uint32_t v[16];
    std::uint32_t a = start;
    for (std::uint32_t l = list; l; l &= l - 1) {
      v[__builtin_ctz(l)] = c.load32(a);
      a += 4;
    }
    if (c.aborting()) return;
    c.idle(1);
    // The base is written before the loaded registers, so when rb is in the list the value from
    // memory wins.
    if (writeback) c.r_[rb] = new_base;
    for (std::uint32_t l = list & 0x7FFF; l; l &= l - 1)
      c.r_[__builtin_ctz(l)] = v[__builtin_ctz(l)];
    // The PC is loaded last and through branch(). Bit 0 is ignored: on ARMv4T, POP {pc} does not
    // change state.
    if (list & 0x8000) c.branch(v[15] & ~1u);
  } else {
    unsigned first = unsigned(__builtin_ctz(list));
    std::uint32_t a = start;
    std::uint8_t* h = c.direct_write(start, 4 * n);
    // With a host pointer the loop below bypasses store(), so the time of the whole run is charged
    // here, once.
    if (h) c.charge_write_run(start, n);
    if (h && !(list & 0x8000) && !(writeback && (list >> rb & 1))) {
      regs_to(h, c.r_, list, n);  // every register stored as it is
      if (writeback) c.r_[rb] = new_base;
      return;
    }
    for (std::uint32_t l = list; l; l &= l - 1) {
      unsigned r = unsigned(__builtin_ctz(l));
      // A stored PC is the instruction's address plus 6. A base in the list is stored old if it is
      // the lowest register, else already updated: STMIA r1!, {r0, r1} stores the new r1, STMIA
      // r0!, {r0, r1} the old r0.
      std::uint32_t v = r == 15                                ? c.r_[15] + 2
                        : (writeback && r == rb && r != first) ? new_base
                                                               : c.r_[r];
      if (h) {
        __builtin_memcpy(h, &v, 4);
        h += 4;
      } else {
        c.store(a, 4, v);
        a += 4;
      }
    }
    if (c.aborting()) return;
    if (writeback) c.r_[rb] = new_base;
  }
}

// The usual transfer here (direct_block), the rest a call away.
template <bool Load>
__attribute__((always_inline)) inline void multiple(Cpu& c, unsigned rb, std::uint32_t list,
                                                    unsigned n, std::uint32_t start,
                                                    std::uint32_t new_base, bool writeback) {
  start &= ~3u;
  // A store of the PC or of the written-back base needs values other than the plain registers, so
  // it never tries the direct block.
  if ((Load || (!(list & 0x8000) && !(writeback && (list >> rb & 1)))) &&
      direct_block<Load>(c, rb, list, n, start, new_base, writeback, ~1u))
    return;
  multiple_any<Load>(c, rb, list, n, start, new_base, writeback);
}

void push_pop(Cpu& c, std::uint32_t insn) {
  bool load = insn & (1u << 11);
  std::uint32_t list = insn & 0xFF;
  // Bit 8 adds the PC to a POP but LR to a PUSH, so a return address pushed from LR can be popped
  // straight into the PC.
  if (insn & 0x100) list |= load ? 0x8000 : 0x4000;
  unsigned n = count_regs(list);
  std::uint32_t span = 4 * n;
  // An empty list transfers the PC alone, yet moves SP by 0x40, as if all sixteen registers had
  // gone.
  if (!list) {
    list = 0x8000;
    n = 1;
    span = 0x40;
  }
  // PUSH starts at the new SP and fills upwards: with SP at 0x1000, PUSH {r0, r1, lr} has a span
  // of 12, puts r0 at 0xFF4 and LR at 0xFFC, and leaves SP at 0xFF4.
  std::uint32_t sp = c.r_[13];
  if (load)
    multiple<true>(c, 13, list, n, sp, sp + span, true);
  else
    multiple<false>(c, 13, list, n, sp - span, sp - span, true);
}

void ldm_stm(Cpu& c, std::uint32_t insn) {
  unsigned rb = (insn >> 8) & 7;
  std::uint32_t list = insn & 0xFF;
  unsigned n = count_regs(list);
  std::uint32_t span = 4 * n;
  if (!list) {
    list = 0x8000;
    n = 1;
    span = 0x40;
  }
  std::uint32_t base = c.r_[rb];
  if (insn & (1u << 11))
    multiple<true>(c, rb, list, n, base, base + span, true);
  else
    multiple<false>(c, rb, list, n, base, base + span, true);
}

// 16: conditional branch.
void b_cond(Cpu& c, std::uint32_t insn) {
  if (!c.cond_ok((insn >> 8) & 15)) return;
  // The offset is a signed count of halfwords from the instruction's address plus 4: 0xFE is -2,
  // thus -4 bytes, a branch to itself.
  c.branch(c.r_[15] + std::uint32_t(std::int32_t(std::int8_t(insn & 0xFF)) * 2));
}

// 17: SWI.
void swi_insn(Cpu& c, std::uint32_t) { c.swi(); }

// 18: unconditional branch.
void b(Cpu& c, std::uint32_t insn) {
  // Shifting left by 21 brings the offset's sign to bit 31; the arithmetic shift back by 20 leaves
  // it sign-extended and doubled.
  c.branch(c.r_[15] + (std::uint32_t(std::int32_t(insn << 21) >> 20)));
}

// 19: BL in two halves.
void bl_high(Cpu& c, std::uint32_t insn) {
  // LR carries the upper part of the target to the second half: the signed offset times 4096,
  // added to the PC.
  c.r_[14] = c.r_[15] + (std::uint32_t(std::int32_t(insn << 21) >> 9));
}
void bl_low(Cpu& c, std::uint32_t insn) {
  // The target must be taken from LR before the return address replaces it. For 0xF000, 0xF802 at
  // 0x1000, LR holds 0x1004, the target is 0x1008, and LR ends as 0x1005, with bit 0 set so that
  // BX returns to Thumb.
  std::uint32_t target = c.r_[14] + ((insn & 0x7FF) << 1);
  c.r_[14] = (c.pc_ + 2) | 1;
  c.branch(target & ~1u);
}

}  // namespace thumb_isa

using namespace thumb_isa;

// True for instructions that only work on registers and flags: no memory access, no branch, no
// internal cycles. It must stay in step with the handlers decode_thumb() picks.
bool Cpu::pure_thumb(std::uint32_t insn) {
  switch (insn >> 13) {
    case 0:
    case 1:
      return true;  // shifts by an immediate, ADD/SUB, MOV/CMP/ADD/SUB #imm8
    case 2:
      if ((insn >> 10) == 0x10) {
        unsigned op = (insn >> 6) & 15;  // not the register shifts or MUL (internal cycles)
        return op != 2 && op != 3 && op != 4 && op != 7 && op != 13;
      }
      if ((insn >> 10) == 0x11) {
        unsigned op = (insn >> 8) & 3, rd = (insn & 7) | ((insn >> 4) & 8);
        // CMP may name the PC since it only reads it; ADD and MOV may not write it, as that
        // branches.
        return op == 1 || (op != 3 && rd != 15);
      }
      return false;
    case 5:
      return !(insn & (1u << 12)) || (insn & 0xFF00) == 0xB000;  // ADD rd, PC/SP; ADD SP
    case 7:
      return ((insn >> 11) & 3) == 2;  // the first half of BL
    default:
      return false;
  }
}

Cpu::Handler Cpu::decode_thumb(std::uint32_t insn) {
  switch (insn >> 13) {
    case 0: {
      static const Handler shifts[3] = {&shift_imm5<0>, &shift_imm5<1>, &shift_imm5<2>};
      static const Handler adds[4] = {&add_sub<false, false>, &add_sub<false, true>,
                                      &add_sub<true, false>, &add_sub<true, true>};
      unsigned op = (insn >> 11) & 3;
      // The fourth shift code is really ADD/SUB, where bit 10 selects the immediate and bit 9 the
      // subtraction.
      return op == 3 ? adds[(insn >> 9) & 3] : shifts[op];
    }
    case 1: {
      static const Handler t[4] = {&imm8<0>, &imm8<1>, &imm8<2>, &imm8<3>};
      return t[(insn >> 11) & 3];
    }
    case 2:
      if ((insn >> 10) == 0x10) {
        static const Handler t[16] = {&alu<0>,  &alu<1>,  &alu<2>,  &alu<3>, &alu<4>,  &alu<5>,
                                      &alu<6>,  &alu<7>,  &alu<8>,  &alu<9>, &alu<10>, &alu<11>,
                                      &alu<12>, &alu<13>, &alu<14>, &alu<15>};
        return t[(insn >> 6) & 15];
      }
      if ((insn >> 10) == 0x11) {
        // BLX (ARMv5) is BX with H1 set.
        if (((insn >> 8) & 3) == 3 && (insn & 0x80)) return &thumb_isa::undef_insn;
        return &hi_ops;
      }
      if ((insn >> 11) == 0x09) return &ldr_pc;
      return &ldst_reg;
    case 3:
      return &ldst_imm;
    case 4:
      return (insn & (1u << 12)) ? &ldst_sp : &ldst_half;
    case 5:
      if (!(insn & (1u << 12))) return &load_address;
      if ((insn & 0xFF00) == 0xB000) return &add_sp;
      // The mask leaves out bit 11 (POP) and bit 8 (LR or PC), so 0xB4, 0xB5, 0xBC and 0xBD all
      // match.
      if ((insn & 0xF600) == 0xB400) return &push_pop;
      return &thumb_isa::undef_insn;  // BKPT and the later ARMs' additions
    case 6:
      if (!(insn & (1u << 12))) return &ldm_stm;
      // Conditions 15 and 14 are no conditions here but SWI and an undefined instruction, so they
      // are picked out before b_cond.
      if (((insn >> 8) & 15) == 15) return &thumb_isa::swi_insn;
      if (((insn >> 8) & 15) == 14) return &thumb_isa::undef_insn;
      return &b_cond;
    default:
      switch ((insn >> 11) & 3) {
        case 0:
          return &thumb_isa::b;
        case 1:
          return &thumb_isa::undef_insn;  // the second half of BLX (ARMv5)
        case 2:
          return &bl_high;
        default:
          return &bl_low;
      }
  }
}

}  // namespace vb
