// Time in the chip's cycles: short loops whose MCLK cycles per pass are the
// manual's instruction cycle counts (chapter 3: a data operation 1S, a
// taken branch 2S+1N, LDR 1S+1N+1I, STR 2N) times what each memory cycle
// costs where it goes (the memory controller chapter: bank width, BANKCONn,
// SDRAM CAS latency and rows; the cache).
#include <gtest/gtest.h>

#include "core/board.h"

namespace vb::test {
namespace {

constexpr std::uint32_t kMemCtl = 0x01C80000, kSyscfg = 0x01C00000;
constexpr std::uint32_t kSdramAt = 0x0C100000, kSramAt = 0x10000000, kFlashAt = 0x00100000;
constexpr std::uint32_t kDataAt = 0x0C200000;

// The monitor's settings: every bank 16 bits, SDRAM Trcd 2, Trp 2, CL 2.
const std::uint32_t kMonitor[13] = {0x11111112, 0x600,   0x700,    0x700, 0x700, 0x700, 0x700,
                                    0x18000,    0x18000, 0x80041A, 0x10,  0x20,  0x20};

struct Loop {
  const char* what;
  std::uint32_t at;
  bool thumb;
  std::vector<std::uint32_t> code;  // the loop, r0 counting down; the last word its exit
  std::uint32_t syscfg;
  std::uint32_t bankcon0;
  unsigned cycles;  // per pass
};

// subs r0, r0, #1; bne loop: 1S + (2S + 1N) = 3S + 1N a pass.
const std::vector<std::uint32_t> kCount = {0xE2500001, 0x1AFFFFFD, 0xE1A00000};
// ldr r1, [r2]; subs; bne: + 1S + 1N + 1I.
const std::vector<std::uint32_t> kLoad = {0xE5921000, 0xE2500001, 0x1AFFFFFC, 0xE1A00000};
// str r1, [r2]; subs; bne: + 2N (the store's data cycle, its fetch N).
const std::vector<std::uint32_t> kStore = {0xE5821000, 0xE2500001, 0x1AFFFFFC, 0xE1A00000};
// Thumb: subs r0, #1; bne loop.
const std::vector<std::uint32_t> kThumbCount = {0x3801, 0xD1FD, 0x46C0};
// stmia r2, {r3-r6}; subs; bne: + 1 fetch + four words of data.
const std::vector<std::uint32_t> kStm = {0xE8820078, 0xE2500001, 0x1AFFFFFC, 0xE1A00000};
// add r7, r2, #0x1F8; stmia r7, {r3-r6}; subs; bne: two words on each side
// of a 512-byte SDRAM row's end.
const std::vector<std::uint32_t> kStmRows = {0xE2827F7E, 0xE8870078, 0xE2500001, 0x1AFFFFFB,
                                             0xE1A00000};
// ldmia r2, {r3-r6}; subs; bne: + 1 fetch + four words of data + 1I.
const std::vector<std::uint32_t> kLdm = {0xE8920078, 0xE2500001, 0x1AFFFFFC, 0xE1A00000};
// Thumb: ldmia r2!, {r3-r6}; sub r2, #16; subs r0, #1; bne.
const std::vector<std::uint32_t> kThumbLdm = {0xCA78, 0x3A10, 0x3801, 0xD1FB, 0x46C0};
// add r7, r2, #0x108; three times ldmia r7, {r3-r6} 2 KB apart (add r7, r7,
// #0x800 between); subs; bne: each LDM two words at a line's end and two at
// the next line's start, the three lines of each set one cache way apart.
const std::vector<std::uint32_t> kLdmLines = {0xE2827F42, 0xE8970078, 0xE2877B02,
                                              0xE8970078, 0xE2877B02, 0xE8970078,
                                              0xE2500001, 0x1AFFFFF7, 0xE1A00000};
// sub r3, r2, #0x80000; subs; ldr r1, [r3]; bne: the data 512 KB below r2,
// in the code's internal SDRAM bank (2 MB each) but another row.
const std::vector<std::uint32_t> kLoadCodeBank = {0xE2423702, 0xE2500001, 0xE5931000, 0x1AFFFFFB,
                                                  0xE1A00000};
// subs; add r1, r1, #1; bne, the add the last word of a page.
const std::vector<std::uint32_t> kPageEnd = {0xE2500001, 0xE2811001, 0x1AFFFFFC, 0xE1A00000};

const Loop kLoops[] = {
    {"ARM in internal SRAM: each cycle 1 MCLK", kSramAt, false, kCount, 0x0, 0x600, 4},
    {"ARM from cache hits", kSdramAt, false, kCount, 0x6, 0x600, 4},
    // 16-bit SDRAM: a word is two beats; N adds the CAS latency.
    {"ARM from 16-bit SDRAM, cache off: S 2, N 2 + CL 2", kSdramAt, false, kCount, 0x0, 0x600,
     3 * 2 + 4},
    {"Thumb from 16-bit SDRAM: a halfword a beat", kSdramAt, true, kThumbCount, 0x0, 0x600,
     3 * 1 + 3},
    // The flash: two 16-bit beats a word, each Tacc (no page mode).
    {"ARM from the flash at BANKCON0's reset (Tacc 14)", kFlashAt, false, kCount, 0x0, 0x700,
     4 * 2 * 14},
    {"ARM from the flash at Tacc 10", kFlashAt, false, kCount, 0x0, 0x600, 4 * 2 * 10},
    {"ARM from the flash at Tacc 4, Tacs and Tcah 1", kFlashAt, false, kCount, 0x0, 0x2310,
     4 * 2 * 6},
    // Data in SDRAM, code in SRAM: the load's N is CL + 2 beats, the store's 2 beats.
    {"LDR from SDRAM, code in SRAM", kSramAt, false, kLoad, 0x0, 0x600, 4 + 1 + 4 + 1},
    {"STR to SDRAM, code in SRAM", kSramAt, false, kStore, 0x0, 0x600, 4 + 1 + 2},
    // Each pass the load closes the code's row: the load's N and the fetch
    // after it each open a row (Trp 2 + Trcd 2, CL 2, 2 beats); the branch's
    // N finds the row open again (CL 2, 2 beats).
    {"LDR closing the code's SDRAM row, code in SDRAM", kSdramAt, false, kLoadCodeBank, 0x0, 0x600,
     3 * 2 + (4 + 2 + 2) + 1 + (4 + 2 + 2) + (2 + 2) + 2},
    {"LDR from a cache hit, code cached", kSdramAt, false, kLoad, 0x6, 0x600, 4 + 1 + 1 + 1},
    {"ARM from cache hits, the branch to a line's last word", kSdramAt + 12, false, kCount, 0x6,
     0x600, 4},
    {"ARM from cache hits over a page's end", kSdramAt + 0xFF8, false, kPageEnd, 0x6, 0x600, 4 + 1},
    // A block transfer: its first word N, the rest S, in one row 2 beats each.
    {"STM of four words to SDRAM, code in SRAM", kSramAt, false, kStm, 0x0, 0x600, 4 + 1 + 4 * 2},
    // Each row opened again a pass: Trp 2 + Trcd 2 before its first word.
    {"STM over an SDRAM row's end", kSramAt, false, kStmRows, 0x0, 0x600,
     4 + 1 + 1 + (4 + 2) + 2 + (4 + 2) + 2},
    // LDM's N adds the CAS latency; 1I to end.
    {"LDM of four words from SDRAM, code in SRAM", kSramAt, false, kLdm, 0x0, 0x600,
     4 + 1 + (2 + 2) + 3 * 2 + 1},
    {"Thumb LDMIA of four words from SDRAM, code in SRAM", kSramAt, true, kThumbLdm, 0x0, 0x600,
     4 + 1 + (2 + 2) + 3 * 2 + 1 + 1},
    // Over two lines: each line's first word a hit (or its fill), the next
    // word hits the line just read.
    {"LDM of four words over two cached lines, all hits", kSdramAt, false, kLdmLines, 0x6, 0x600,
     3 * (1 + 1 + 4 * 1 + 1) + 4},
    // Two ways: three lines a set miss every time. A fill opens the row
    // (Trp 2 + Trcd 2), CL 2, then 2 beats a word; the second line's fill
    // finds the row open.
    {"LDM of four words over two lines, each filled", kSdramAt, false, kLdmLines, 0x2, 0x600,
     3 * (1 + 1 + ((4 + 2 + 2) + 3 * 2) + 1 + ((2 + 2) + 3 * 2) + 1 + 1) + 4},
};

class Cycles : public ::testing::TestWithParam<Loop> {};

// Cycles for `passes` passes, from the loop's start to its exit.
std::uint64_t run_loop(Board& b, const Loop& l, std::uint32_t passes) {
  b.set_reg(Reg::Cpsr, 0xD3 | (l.thumb ? 0x20 : 0));
  b.set_reg(Reg::R0, passes);
  b.set_reg(Reg::R2, kDataAt);
  b.set_reg(Reg::Pc, l.at);
  std::uint32_t exit = l.at + std::uint32_t(l.code.size() - 1) * (l.thumb ? 2 : 4);
  b.add_breakpoint(exit);
  Time t0 = b.now();
  EXPECT_EQ(b.run_for(kPsPerSecond), Board::Stop::Breakpoint);
  b.remove_breakpoint(exit);
  EXPECT_EQ(b.reg(Reg::Pc), exit);
  return std::uint64_t((unsigned __int128)(b.now() - t0) * b.mclk_hz() / kPsPerSecond);
}

TEST_P(Cycles, PerPassAsTheManualCountsThem) {
  const Loop& l = GetParam();
  BoardOptions o;
  o.diagnostics = false;
  o.skip_polling = false;
  Board b(o);
  ASSERT_EQ(b.cycles_per_insn(), 0u) << "the chip's cycles are the default";
  for (std::uint32_t i = 0; i < 13; ++i) b.write(kMemCtl + 4 * i, 4, kMonitor[i]);
  b.write(kMemCtl + 4, 4, l.bankcon0);
  b.write(kSyscfg, 4, l.syscfg);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : l.code)
    for (unsigned k = 0; k < (l.thumb ? 2u : 4u); ++k) bytes.push_back(std::uint8_t(w >> (8 * k)));
  ASSERT_TRUE(b.write_block(l.at, bytes.data(), std::uint32_t(bytes.size())));
  // The difference of two runs leaves the passes alone (the cache warm,
  // the entry and the exit cancelled out).
  run_loop(b, l, 10);
  std::uint64_t few = run_loop(b, l, 10), many = run_loop(b, l, 110);
  EXPECT_EQ((many - few) / 100, l.cycles);
  EXPECT_EQ((many - few) % 100, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loops, Cycles, ::testing::ValuesIn(kLoops));

// Multiplies take 1S + mI, m by the multiplier's significant bytes.
TEST(CyclesOf, MultiplyByItsMultipliersBytes) {
  EXPECT_EQ(Cpu::multiply_cycles(0x7F), 1u);
  EXPECT_EQ(Cpu::multiply_cycles(0xFFFFFF80), 1u);
  EXPECT_EQ(Cpu::multiply_cycles(0x1234), 2u);
  EXPECT_EQ(Cpu::multiply_cycles(0x123456), 3u);
  EXPECT_EQ(Cpu::multiply_cycles(0x12345678), 4u);
}

// --cpi N keeps the flat model: N cycles an instruction wherever it runs.
TEST(CyclesOf, FlatModelOnRequest) {
  BoardOptions o;
  o.diagnostics = false;
  o.skip_polling = false;
  o.cycles_per_insn = 4;
  Board b(o);
  const Loop l{"", kFlashAt, false, kCount, 0, 0x700, 0};
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : l.code)
    for (unsigned k = 0; k < 4; ++k) bytes.push_back(std::uint8_t(w >> (8 * k)));
  ASSERT_TRUE(b.write_block(l.at, bytes.data(), std::uint32_t(bytes.size())));
  std::uint64_t few = run_loop(b, l, 10), many = run_loop(b, l, 110);
  EXPECT_EQ((many - few) / 100, 8u);
}

}  // namespace
}  // namespace vb::test
