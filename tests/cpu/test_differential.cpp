// The core against Unicorn (a test oracle only): random ARM and Thumb
// instruction streams, every addressing mode and condition, mode changes,
// run on both from the same state and compared after every block, the
// registers, the flags and the memory. What the ARM7TDMI does differently
// from the library is not generated; it is listed in kDifferences, each
// shown there on both and covered by its own case in test_instructions.cpp.
//
//   VBOARD_DIFF_INSNS=50000000 build/bin/cpu_tests --gtest_filter='Differential.*'
//
// (instructions of each state; CI runs 500000 of each).
#include <unicorn/unicorn.h>

#include <cstdlib>
#include <random>

#include "cpu/cpu_fixture.h"

namespace vb::test {
namespace {

constexpr std::uint32_t kBlock = 0x1000, kWindow = 0x8000, kWindowSize = 0x1000;
constexpr unsigned kPerBlock = 48;

class Oracle {
 public:
  Oracle() {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), UC_ERR_OK);
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T);
    EXPECT_EQ(uc_mem_map(uc_, 0, CoreOnRam::kSize, UC_PROT_ALL), UC_ERR_OK);
  }
  ~Oracle() { uc_close(uc_); }
  // (The library keeps what it translated from the old bytes otherwise.)
  void write(std::uint32_t a, const void* p, std::size_t n) {
    uc_mem_write(uc_, a, p, n);
    uc_ctl_remove_cache(uc_, a, a + n);
  }
  void read(std::uint32_t a, void* p, std::size_t n) { uc_mem_read(uc_, a, p, n); }
  void set(int reg, std::uint32_t v) { uc_reg_write(uc_, reg, &v); }
  std::uint32_t get(int reg) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, reg, &v);
    return v;
  }
  uc_err run(std::uint32_t from, std::uint32_t until, bool thumb) {
    return uc_emu_start(uc_, from | (thumb ? 1 : 0), until, 0, 1000);
  }
  uc_err step(std::uint32_t from, bool thumb) {
    return uc_emu_start(uc_, from | (thumb ? 1 : 0), 0xFFFFFFFF, 0, 1);
  }

 private:
  uc_engine* uc_ = nullptr;
};

const int kUcRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                         UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                         UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

// --- Random instructions the ARM7TDMI and the library agree on ---

struct Gen {
  std::mt19937 rng;
  std::uint32_t bits(unsigned n) { return n >= 32 ? rng() : rng() & ((1u << n) - 1); }
  std::uint32_t lo() { return bits(3); }  // r0..r7; r8 is the data base
  std::uint32_t cond() { return bits(4) % 15; }

  std::uint32_t arm() {
    std::uint32_t c = cond() << 28;
    switch (bits(4)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // data processing, the three operand forms
        std::uint32_t op = bits(4), test = op >= 8 && op <= 11, s = test ? 1 : bits(1);
        std::uint32_t move = op == 13 || op == 15;  // MOV and MVN have no Rn
        std::uint32_t in =
            c | op << 21 | s << 20 | (move ? 0 : lo() << 16) | (test ? 0 : lo() << 12);
        switch (bits(2)) {
          case 0:
            return in | 1u << 25 | bits(12);
          case 1:
            return in | bits(5) << 7 | bits(2) << 5 | lo();
          default:
            return in | lo() << 8 | bits(2) << 5 | 1u << 4 | lo();
        }
      }
      case 4: {  // MUL, MLA (Rd other than Rm)
        std::uint32_t rd = lo(), rm = (rd + 1 + bits(2)) & 7;
        std::uint32_t acc = bits(1);
        return c | acc << 21 | rd << 16 | (acc ? lo() << 12 : 0) | lo() << 8 | 0x90 | rm;
      }
      case 5: {  // the long multiplies, RdHi, RdLo and Rm apart
        std::uint32_t hi = lo(), low = (hi + 1) & 7, rm = (hi + 2) & 7;
        return c | 0x00800090 | bits(2) << 21 | bits(1) << 22 | hi << 16 | low << 12 | lo() << 8 |
               rm;
      }
      case 6:
      case 7: {  // LDR/STR, words at word offsets
        std::uint32_t pre = bits(1), wb = pre ? bits(1) : 0;
        // Moving the base, small steps keep it in the window.
        std::uint32_t b = bits(1), off = (!pre || wb) ? bits(4) << 2 : b ? bits(8) : bits(6) << 2;
        return c | 0x04000000 | pre << 24 | bits(1) << 23 | b << 22 | wb << 21 | bits(1) << 20 |
               8u << 16 | lo() << 12 | off;
      }
      case 8: {  // LDR/STR with a register offset (r9, kept small and aligned)
        std::uint32_t pre = bits(1);
        return c | 0x06000000 | pre << 24 | bits(1) << 23 | bits(1) << 22 | bits(1) << 20 |
               8u << 16 | lo() << 12 | 9;
      }
      case 9: {  // halfword and signed transfers, halfword-aligned
        std::uint32_t load = bits(1), sh = load ? 1 + bits(2) % 3 : 1;
        std::uint32_t pre = bits(1), wb = pre ? bits(1) : 0;
        // The base stays word-aligned; halfwords at even addresses.
        std::uint32_t off = (!pre || wb) ? bits(5) << 2 : sh == 2 ? bits(8) : bits(7) << 1;
        return c | pre << 24 | bits(1) << 23 | 1u << 22 | wb << 21 | load << 20 | 8u << 16 |
               lo() << 12 | (off & 0xF0) << 4 | 0x90 | sh << 5 | (off & 0xF);
      }
      case 10:
      case 11: {  // LDM/STM of low registers from r8, every addressing mode
        std::uint32_t list = bits(8) | 1;
        return c | 0x08000000 | bits(2) << 23 | bits(1) << 21 | bits(1) << 20 | 8u << 16 | list;
      }
      case 12:  // SWP, SWPB
        return c | 0x01000090 | bits(1) << 22 | 8u << 16 | lo() << 12 | lo();
      case 13: {  // PSR transfers: flags, and a privileged mode change
        switch (bits(2)) {
          case 0:
            return c | 0x010F0000 | lo() << 12;  // MRS
          case 1:
            return c | 0x0328F000 | bits(8) | 4u << 8;  // MSR cpsr_f, #imm
          default: {
            static const std::uint32_t modes[] = {0x13, 0x12, 0x17, 0x1B, 0x1F};
            return c | 0x0321F000 | 0xC0 | modes[bits(8) % 5];  // MSR cpsr_c, #mode
          }
        }
      }
      default:  // a conditional branch over the next one or two
        return c | 0x0A000000 | bits(1);
    }
  }

  std::uint32_t thumb() {
    switch (bits(4)) {
      case 0:  // shifts by an immediate
        return bits(2) % 3 << 11 | bits(5) << 6 | lo6();
      case 1:  // ADD/SUB register or 3-bit immediate
        return 0x1800 | bits(2) << 9 | bits(3) << 6 | lo6();
      case 2:
      case 3:  // MOV/CMP/ADD/SUB #imm8 (not r7, the data base)
        return 0x2000 | bits(2) << 11 | low_dest() << 8 | bits(8);
      case 4:
      case 5:  // the ALU operations
        return 0x4000 | bits(4) << 6 | lo() << 3 | low_dest();
      case 6: {  // ADD/CMP/MOV with r8..r12 (no PC, SP or the base)
        std::uint32_t op = bits(2) % 3, hs = 8 + bits(8) % 5;
        if (op == 1) return 0x4500 | 0x40 | (hs - 8) << 3 | lo();
        return 0x4400 | op << 8 | 0x40 | (hs - 8) << 3 | low_dest();
      }
      case 7:  // LDR/STR register offset (r6 small and aligned) from r7
        return 0x5000 | bits(3) << 9 | 6u << 6 | 7u << 3 | low_dest();
      case 8:  // word and byte with an immediate offset
        return 0x6000 | bits(2) << 11 | bits(5) << 6 | 7u << 3 | low_dest();
      case 9:  // halfword with an immediate offset
        return 0x8000 | bits(1) << 11 | bits(5) << 6 | 7u << 3 | low_dest();
      case 10:  // SP-relative (SP in the data window)
        return 0x9000 | bits(1) << 11 | low_dest() << 8 | bits(6);
      case 11:  // ADD rd, PC or SP
        return 0xA000 | bits(1) << 11 | low_dest() << 8 | bits(8);
      case 12:  // ADD SP, #+/-imm
        return 0xB000 | bits(1) << 7 | bits(4);
      case 13:  // STMIA/LDMIA r7! of r0..r5
        return 0xC000 | bits(1) << 11 | 7u << 8 | ((bits(5) << 1 | 1) & 0x3F);
      default:  // conditional branch over the next one or two
        return 0xD000 | (bits(4) % 14) << 8 | bits(1);
    }
  }
  std::uint32_t lo6() { return lo() << 3 | low_dest(); }
  std::uint32_t low_dest() { return bits(8) % 6; }  // r0..r5: r6 and r7 address
};

struct Machine {
  CoreOnRam core;
  Oracle uc;

  // `bytes`: a multiple of four.
  void put(std::uint32_t a, const std::vector<std::uint8_t>& bytes) {
    uc.write(a, bytes.data(), bytes.size());
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      std::uint32_t w;
      std::memcpy(&w, &bytes[i], 4);
      core.put32(a + std::uint32_t(i), w);
    }
  }
};

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// One block on both; false with a message on the first difference.
bool compare(Machine& m, std::string& why) {
  for (int r = 0; r < 15; ++r) {
    std::uint32_t a = m.core.r(r), b = m.uc.get(kUcRegs[r]);
    if (a != b) return why = "r" + std::to_string(r) + " " + hex(a) + " vs " + hex(b), false;
  }
  std::uint32_t a = m.core.cpsr() & 0xF00000FF, b = m.uc.get(UC_ARM_REG_CPSR) & 0xF00000FF;
  if (a != b) return why = "cpsr " + hex(a) + " vs " + hex(b), false;
  std::vector<std::uint8_t> mine(kWindowSize), theirs(kWindowSize);
  for (std::uint32_t i = 0; i < kWindowSize; i += 4) {
    std::uint32_t w = m.core.get32(kWindow + i);
    std::memcpy(&mine[i], &w, 4);
  }
  m.uc.read(kWindow, theirs.data(), kWindowSize);
  for (std::uint32_t i = 0; i < kWindowSize; ++i)
    if (mine[i] != theirs[i])
      return why = "byte at " + hex(kWindow + i) + " " + std::to_string(mine[i]) + " vs " +
                   std::to_string(theirs[i]),
             false;
  return true;
}

std::uint64_t budget() {
  const char* e = std::getenv("VBOARD_DIFF_INSNS");
  return e ? std::strtoull(e, nullptr, 10) : 500000;  // each state: 10^6 in all
}

void differential(bool thumb) {
  // Both start afresh every few thousand blocks: the library's translation
  // buffer, filled, brings it down (Debian's 2.0.1).
  auto fresh = std::make_unique<Machine>();
  Gen g{std::mt19937(thumb ? 4711 : 1234)};
  const std::uint64_t total = budget();
  std::uint64_t done = 0;
  unsigned blocks = 0;
  std::vector<std::uint8_t> window(kWindowSize);
  while (done < total) {
    if (blocks % 4096 == 0 && blocks) fresh = std::make_unique<Machine>();
    Machine& m = *fresh;
    // The core stops where the block ends.
    m.core.cpu.hook_code(kBlock + (kPerBlock + 2) * (thumb ? 2 : 4));
    // A fresh state and data: the same on both.
    for (auto& b : window) b = std::uint8_t(g.bits(8));
    m.put(kWindow, window);
    std::uint32_t regs[16];
    for (int r = 0; r < 15; ++r) regs[r] = g.bits(32);
    if (g.bits(2) == 0)
      for (int r = 0; r < 8; ++r) regs[r] = g.bits(2) ? g.bits(3) : 0xFFFFFFFF - g.bits(2);
    regs[8] = kWindow + 0x400 + (g.bits(7) << 2);  // ARM's data base
    regs[9] = g.bits(5) << 2;
    regs[7] = thumb ? kWindow + 0x400 + (g.bits(7) << 2) : regs[7];  // Thumb's
    regs[6] = thumb ? g.bits(5) << 2 : regs[6];
    regs[13] = kWindow + 0x800 + (g.bits(7) << 2);
    std::uint32_t cpsr = (g.bits(4) << 28) | 0xD3 | (thumb ? 0x20 : 0);
    std::vector<std::uint8_t> code;
    std::uint32_t n = kPerBlock + 2;  // the branches' landing places at the end
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < n; ++i)
      words.push_back(i < kPerBlock ? (thumb ? g.thumb() : g.arm())
                                    : (thumb ? 0x46C0u : 0xE1A00000u));  // nop
    for (std::uint32_t w : words)
      for (unsigned k = 0; k < (thumb ? 2u : 4u); ++k) code.push_back(std::uint8_t(w >> (8 * k)));
    while (code.size() % 4) code.push_back(0);
    m.put(kBlock, code);
    m.core.cpu.set_reg(Reg::Cpsr, cpsr);
    m.uc.set(UC_ARM_REG_CPSR, cpsr);
    for (int r = 0; r < 15; ++r) {
      m.core.cpu.set_reg(Reg(r), regs[r]);
      m.uc.set(kUcRegs[r], regs[r]);
    }
    std::uint32_t end = kBlock + n * (thumb ? 2 : 4);
    m.core.cpu.set_reg(Reg::Pc, kBlock);
    m.core.run(1000);
    uc_err e = m.uc.run(kBlock, end, thumb);
    std::string why;
    if (e != UC_ERR_OK || m.core.r(15) != end || !compare(m, why)) {
      // Again one instruction at a time, to name the first that differs.
      m.put(kWindow, window);
      m.core.cpu.set_reg(Reg::Cpsr, cpsr);
      m.uc.set(UC_ARM_REG_CPSR, cpsr);
      for (int r = 0; r < 15; ++r) {
        m.core.cpu.set_reg(Reg(r), regs[r]);
        m.uc.set(kUcRegs[r], regs[r]);
      }
      m.core.cpu.set_reg(Reg::Pc, kBlock);
      for (unsigned i = 0; i < 2 * n; ++i) {
        std::uint32_t pc = m.core.r(15);
        if (pc == end) break;
        std::uint32_t insn = words[(pc - kBlock) / (thumb ? 2 : 4)];
        m.core.run(1);
        e = m.uc.step(pc, thumb);
        if (e != UC_ERR_OK || !compare(m, why) || m.core.r(15) != m.uc.get(UC_ARM_REG_PC))
          FAIL() << (thumb ? "Thumb" : "ARM") << " block " << blocks << ", " << hex(insn) << " at "
                 << hex(pc) << ": " << (e ? uc_strerror(e) : why.c_str()) << " (pc "
                 << hex(m.core.r(15)) << " vs " << hex(m.uc.get(UC_ARM_REG_PC)) << ")";
      }
      FAIL() << "block " << blocks << " differs only when run whole: " << why;
    }
    done += kPerBlock;
    ++blocks;
  }
  std::printf("%llu random %s instructions in %u blocks agree\n",
              static_cast<unsigned long long>(done), thumb ? "Thumb" : "ARM", blocks);
}

TEST(Differential, RandomArmStreamsAgreeWithTheOracle) { differential(false); }
TEST(Differential, RandomThumbStreamsAgreeWithTheOracle) { differential(true); }

// Where the ARM7TDMI and the library differ: what each does, shown on
// both, and the case of test_instructions.cpp that holds the chip to it.
struct Difference {
  const char* what;
  const char* covered_by;
  bool thumb;
  std::uint32_t insn;
  std::vector<std::pair<int, std::uint32_t>> regs;
  int reg;             // what differs: a register, or -1 the word at kWindow
  std::uint32_t chip;  // the manual's value
};

const Difference kDifferences[] = {
    {"STR to +1 writes the aligned word",
     "STR to +1 writes the aligned word",
     false,
     0xE5810000,
     {{0, 0xAABBCCDD}, {1, kWindow + 1}},
     -1,
     0xAABBCCDD},
    {"LDRH from an odd address reads its halfword",
     "LDRH from an odd address reads its halfword",
     false,
     0xE1D100B0,
     {{1, kWindow + 3}},
     0,
     0x4433},
    {"STR pc stores + 12 (3-31)",
     "STR pc stores the instruction's address + 12",
     false,
     0xE581F000,
     {{1, kWindow}},
     -1,
     kBlock + 12},
    {"STM with the PC stores + 12 (3-43)",
     "STM with the PC stores + 12",
     false,
     0xE8818000,
     {{1, kWindow}},
     -1,
     kBlock + 12},
    {"MRC p15: no coprocessor, the undefined trap (3-72)",
     "MRC p15",
     false,
     0xEE100F10,
     {},
     15,
     0x04},
    {"CLZ and the later ARMs' additions trap", "CLZ", false, 0xE16F0F11, {}, 15, 0x04},
    {"Thumb BLX immediate traps", "Thumb BLX immediate's second half", true, 0xE801, {}, 15, 0x04},
    {"Thumb undefined: LR = PC + 2 (table 2-2)",
     "an undefined instruction: LR = PC + 2",
     true,
     0xDE00,
     {},
     14,
     kBlock + 2},
};

TEST(Differential, DifferencesFromTheLibraryAreTheManuals) {
  for (const Difference& d : kDifferences) {
    SCOPED_TRACE(d.what);
    Machine m;
    std::vector<std::uint8_t> data(16);
    const std::uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < 16; ++i) data[i] = bytes[i % 4];
    m.put(kWindow, data);
    std::vector<std::uint8_t> code;
    for (unsigned k = 0; k < (d.thumb ? 2u : 4u); ++k)
      code.push_back(std::uint8_t(d.insn >> (8 * k)));
    while (code.size() % 4) code.push_back(0);
    m.put(kBlock, code);
    std::uint32_t cpsr = 0xD3 | (d.thumb ? 0x20 : 0);
    m.core.cpu.set_reg(Reg::Cpsr, cpsr);
    m.uc.set(UC_ARM_REG_CPSR, cpsr);
    for (auto [r, v] : d.regs) {
      m.core.cpu.set_reg(Reg(r), v);
      m.uc.set(kUcRegs[r], v);
    }
    m.core.cpu.set_reg(Reg::Pc, kBlock);
    m.core.run(1);
    std::uint32_t mine = d.reg < 0 ? m.core.get32(kWindow) : m.core.r(d.reg);
    EXPECT_EQ(mine, d.chip) << "held by the case \"" << d.covered_by << "\"";
    // The library, for the record: it stops at the traps or does its ARMv5+ thing.
    m.uc.run(kBlock, kBlock + (d.thumb ? 2 : 4), d.thumb);
    std::uint32_t theirs = 0;
    if (d.reg < 0)
      m.uc.read(kWindow, &theirs, 4);
    else
      theirs = m.uc.get(kUcRegs[d.reg]);
    EXPECT_NE(theirs, d.chip) << "the library agrees now: drop the case from the list";
  }
}

}  // namespace
}  // namespace vb::test
