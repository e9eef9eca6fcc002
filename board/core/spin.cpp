#include "core/spin.h"

namespace vb {
namespace {

constexpr std::uint32_t kPc = 15;

struct Regs {
  std::uint32_t defined = 0;  // written unconditionally earlier in the pass
  std::uint32_t written = 0;  // written anywhere in the pass
  std::uint32_t live_in = 0;  // read before any unconditional write
  bool flags_defined = false, flags_written = false, flags_live_in = false;

  void read(std::uint32_t r) {
    if (r != kPc && !(defined >> r & 1)) live_in |= 1u << r;
  }
  void write(std::uint32_t r, bool always) {
    written |= 1u << r;
    if (always) defined |= 1u << r;
  }
  void read_flags() {
    if (!flags_defined) flags_live_in = true;
  }
  void write_flags(bool always) {
    flags_written = true;
    if (always) flags_defined = true;
  }
};

}  // namespace

bool idempotent_arm(const std::uint32_t* code, std::size_t count) {
  Regs g;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t in = code[i], cond = in >> 28;
    if (cond == 0xF) return false;
    bool always = cond == 0xE;
    if (!always) g.read_flags();
    std::uint32_t rn = (in >> 16) & 15, rd = (in >> 12) & 15, rm = in & 15;
    if ((in & 0x0FFFFFF0) == 0x012FFF10) {  // BX
      g.read(rm);
    } else if ((in & 0x0E000000) == 0x0A000000) {  // B, BL
      if (in & (1u << 24)) g.write(14, always);
    } else if ((in & 0x0C000000) == 0x04000000) {  // LDR/STR word and byte
      bool load = in & (1u << 20), pre = in & (1u << 24), wb = in & (1u << 21);
      if (!load || !pre || wb || rd == kPc) return false;
      g.read(rn);
      if (in & (1u << 25)) {
        if (in & (1u << 4)) return false;
        g.read(rm);
      }
      g.write(rd, always);
    } else if ((in & 0x0E000090) == 0x00000090 && (in & 0x60)) {  // LDRH/LDRSB/LDRSH
      bool load = in & (1u << 20), pre = in & (1u << 24), wb = in & (1u << 21);
      if (!load || !pre || wb || rd == kPc) return false;
      g.read(rn);
      if (!(in & (1u << 22))) g.read(rm);
      g.write(rd, always);
    } else if ((in & 0x0C000000) == 0) {  // data processing
      if ((in & 0x0E000090) == 0x00000090) return false;  // multiply, swap
      std::uint32_t op = (in >> 21) & 15;
      bool s = in & (1u << 20), imm = in & (1u << 25);
      if (op >= 8 && op <= 11 && !s) return false;  // MRS, MSR and the like
      if (op != 13 && op != 15) g.read(rn);
      if (!imm) {
        g.read(rm);
        if (in & (1u << 4)) {
          g.read((in >> 8) & 15);
        } else if (((in >> 5) & 3) == 3 && ((in >> 7) & 31) == 0) {
          g.read_flags();  // RRX
        }
      }
      if (op >= 5 && op <= 7) g.read_flags();  // ADC, SBC, RSC
      if (op < 8 || op > 11) {
        if (rd == kPc) return false;
        g.write(rd, always);
      }
      if (s) g.write_flags(always);
    } else {
      return false;  // block transfers, coprocessor, SWI
    }
  }
  return !(g.live_in & g.written) && !(g.flags_live_in && g.flags_written);
}

bool countdown_arm(const std::uint32_t* code, std::size_t count, Countdown& out) {
  // Word load or store, immediate offset added, no writeback, condition AL.
  auto ldst = [](std::uint32_t in, bool load, unsigned& rt, unsigned& rb, std::uint32_t& off) {
    if ((in & 0xFFF00000) != (load ? 0xE5900000u : 0xE5800000u)) return false;
    rb = (in >> 16) & 15;
    rt = (in >> 12) & 15;
    off = in & 0xFFF;
    return rb != 15 && rt != 15 && rt != rb;
  };
  if (count < 4 || count > 6) return false;
  unsigned rt, rb, t2, b2;
  std::uint32_t off, o2;
  if (!ldst(code[0], true, rt, rb, off)) return false;
  std::uint32_t sub = code[1] & ~0x00100000u;  // SUB or SUBS
  if (sub != (0xE2400001u | rt << 16 | rt << 12)) return false;
  bool subs = code[1] & 0x00100000u;
  if (!ldst(code[2], false, t2, b2, o2) || t2 != rt || b2 != rb || o2 != off) return false;
  std::size_t i = 3;
  if (i < count - 1 && ldst(code[i], true, t2, b2, o2)) {
    if (t2 != rt || b2 != rb || o2 != off) return false;
    ++i;
  }
  if (i < count - 1 && code[i] == (0xE3500000u | rt << 16)) {
    ++i;
  } else if (!subs) {
    return false;
  }
  // bne back to the first instruction
  std::int32_t back = -std::int32_t(i) - 2;
  if (i != count - 1 || code[i] != (0x1A000000u | (std::uint32_t(back) & 0xFFFFFF))) return false;
  out = {rb, off};
  return true;
}

}  // namespace vb
