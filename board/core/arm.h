// What the core needs to know of an ARM instruction's memory accesses: the
// addresses it touches with the registers as they are before it runs, and
// what is left of it after a given access (to finish it by hand when the
// CPU is stopped right after that access).
#pragma once

#include <cstdint>

namespace vb::arm {

// Whether the condition field passes with these flags.
bool condition_passes(std::uint32_t insn, std::uint32_t cpsr);

enum class Kind { None, Single, Multiple, Swap };

// The accesses of one load/store instruction.
struct Transfer {
  Kind kind = Kind::None;
  bool load = false;
  unsigned size = 4;        // bytes per access
  unsigned count = 1;       // accesses (registers of an LDM/STM)
  std::uint32_t start = 0;  // address of the first (lowest) access
  unsigned rn = 0, rd = 0;  // base; data register of a single transfer
  bool sign = false;        // LDRSB/LDRSH
  bool writeback = false;
  std::uint32_t new_base = 0;
  std::uint16_t regs = 0;     // LDM/STM register list
  bool user_or_spsr = false;  // LDM/STM with the S bit
};

// Decodes `insn` at `pc` with registers `r` (r[15] is ignored; the
// instruction sees pc + 8). Without `r` only the kind, direction and size
// are filled in. Returns false for an instruction that does not touch memory.
bool decode(std::uint32_t insn, std::uint32_t pc, const std::uint32_t* r, std::uint32_t cpsr,
            Transfer& t);

// The register loaded or stored by access `k` of an LDM/STM.
unsigned multiple_reg(std::uint16_t regs, unsigned k);

}  // namespace vb::arm
