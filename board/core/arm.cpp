#include "core/arm.h"

namespace vb::arm {

bool condition_passes(std::uint32_t insn, std::uint32_t cpsr) {
  bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (insn >> 28) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    case 0xE:
      return true;
    default:
      return false;  // no unconditional loads or stores on ARMv4
  }
}

namespace {

std::uint32_t shifted(std::uint32_t insn, std::uint32_t rm, std::uint32_t cpsr) {
  unsigned amount = (insn >> 7) & 31;
  switch ((insn >> 5) & 3) {
    case 0:
      return rm << amount;
    case 1:
      return amount ? rm >> amount : 0;
    case 2:
      return amount ? std::uint32_t(std::int32_t(rm) >> amount) : (rm & 0x80000000u ? ~0u : 0u);
    default:
      if (amount) return (rm >> amount) | (rm << (32 - amount));
      return (rm >> 1) | ((cpsr >> 29 & 1) << 31);  // RRX
  }
}

}  // namespace

unsigned multiple_reg(std::uint16_t regs, unsigned k) {
  for (unsigned r = 0; r < 16; ++r)
    if (regs >> r & 1) {
      if (k == 0) return r;
      --k;
    }
  return 15;
}

bool decode(std::uint32_t insn, std::uint32_t pc, const std::uint32_t* r, std::uint32_t cpsr,
            Transfer& t) {
  t = {};
  auto reg = [&](unsigned n) { return n == 15 ? pc + 8 : r[n]; };
  t.rn = (insn >> 16) & 15;
  t.rd = (insn >> 12) & 15;
  bool p = insn >> 24 & 1, u = insn >> 23 & 1, w = insn >> 21 & 1, l = insn >> 20 & 1;
  if ((insn & 0x0C000000) == 0x04000000) {                // LDR/STR, word and byte
    if ((insn & 0x02000010) == 0x02000010) return false;  // media space: undefined here
    t.kind = Kind::Single;
    t.load = l;
    t.size = insn >> 22 & 1 ? 1 : 4;
    if (!r) return true;
    std::uint32_t off = insn & (1u << 25) ? shifted(insn, reg(insn & 15), cpsr) : insn & 0xFFF;
    std::uint32_t base = reg(t.rn), moved = u ? base + off : base - off;
    t.start = p ? moved : base;
    t.writeback = !p || w;
    t.new_base = moved;
    return true;
  }
  if ((insn & 0x0E000090) == 0x00000090 && (insn & 0x60)) {  // LDRH/STRH/LDRSB/LDRSH
    unsigned sh = (insn >> 5) & 3;
    if (!l && sh != 1) return false;  // doubleword forms: not on ARMv4
    t.kind = Kind::Single;
    t.load = l;
    t.size = sh == 2 ? 1 : 2;
    t.sign = sh != 1;
    if (!r) return true;
    std::uint32_t off = insn & (1u << 22) ? ((insn >> 4) & 0xF0) | (insn & 0xF) : reg(insn & 15);
    std::uint32_t base = reg(t.rn), moved = u ? base + off : base - off;
    t.start = p ? moved : base;
    t.writeback = !p || w;
    t.new_base = moved;
    return true;
  }
  if ((insn & 0x0FB00FF0) == 0x01000090) {  // SWP, SWPB
    t.kind = Kind::Swap;
    t.load = true;
    t.size = insn >> 22 & 1 ? 1 : 4;
    if (r) t.start = reg(t.rn);
    return true;
  }
  if ((insn & 0x0E000000) == 0x08000000) {  // LDM/STM
    t.kind = Kind::Multiple;
    t.load = l;
    t.size = 4;
    t.regs = std::uint16_t(insn & 0xFFFF);
    t.user_or_spsr = insn >> 22 & 1;
    unsigned n = 0;
    for (unsigned i = 0; i < 16; ++i) n += t.regs >> i & 1;
    t.count = n ? n : 1;
    if (!r) return true;
    std::uint32_t base = reg(t.rn), span = 4 * t.count;
    t.start = u ? (p ? base + 4 : base) : (p ? base - span : base - span + 4);
    t.writeback = w;
    t.new_base = u ? base + span : base - span;
    return true;
  }
  return false;
}

}  // namespace vb::arm
