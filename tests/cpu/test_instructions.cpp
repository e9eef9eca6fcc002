// The instruction set as the ARM7TDMI executes it (the user's manual,
// chapters 2 to 4), case by case in both states, the rules where the chip
// differs from later ARMs among them.
#include "cpu/cpu_fixture.h"

namespace vb::test {
namespace {

// Both addresses are word-aligned and clear of the exception vectors at 0x00 to 0x1C. The gap
// between them keeps the stores of the table cases, which go to kData and just above, away from
// the code under test.
constexpr std::uint32_t kCode = 0x100, kData = 0x1000;
// CPSR mode numbers, bits 4 to 0. The 0xD3 used below is kSvc with IRQ and FIQ masked (0xC0). ARM
// cases that set no CPSR still expect 0xD3 in it, so they rely on the core starting in that state.
constexpr std::uint32_t kSvc = 0x13, kUnd = 0x1B, kUsr = 0x10, kIrq = 0x12, kSys = 0x1F;
constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28, kT = 0x20;

// One row: code and memory to place, registers to set, steps to run, and the results to compare.
// Register numbers are cast to Reg, where 0 to 15 are r0 to the PC, 16 is the CPSR and 17 the SPSR
// of the current mode. Only what a row lists is checked, so a side effect that matters needs its
// own entry.
struct Case {
  const char* what;
  bool thumb;
  std::vector<std::uint32_t> code;  // words, or halfwords for Thumb
  // Applied in the order listed: a CPSR entry (16) selects the bank that later entries for 13, 14
  // or 17 go to.
  std::vector<std::pair<int, std::uint32_t>> regs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mem;  // words before
  // A Thumb BL counts as two, one for each half.
  unsigned steps;
  std::vector<std::pair<int, std::uint32_t>> want_regs;  // 16: CPSR
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want_mem;
};

// Holds no state: each case builds its own core, so no register or memory content passes from one
// row to the next.
class Instruction : public ::testing::TestWithParam<Case> {};

TEST_P(Instruction, DoesWhatTheManualSays) {
  const Case& c = GetParam();
  CoreOnRam core;
  // Data goes in before the code, so where a row's addresses overlapped, the instructions would
  // win.
  for (auto [a, v] : c.mem) core.put32(a, v);
  std::uint32_t at = kCode;
  for (std::uint32_t w : c.code) {
    if (c.thumb)
      core.put16(at, w), at += 2;
    else
      core.put32(at, w), at += 4;
  }
  // The Thumb state comes before the row's registers, so that a CPSR entry in the row can still
  // replace this default.
  if (c.thumb) core.cpu.set_reg(Reg::Cpsr, 0xD3 | kT);
  for (auto [r, v] : c.regs) core.cpu.set_reg(Reg(r), v);
  // The PC is set last, once mode and state are final, so every case starts at kCode whatever its
  // row put in the registers.
  core.cpu.set_reg(Reg::Pc, kCode);
  core.run(c.steps);
  for (auto [r, v] : c.want_regs)
    EXPECT_EQ(r == 16 ? core.cpsr() : core.r(r), v) << (r == 16 ? "cpsr" : "r" + std::to_string(r));
  for (auto [a, v] : c.want_mem) EXPECT_EQ(core.get32(a), v) << "word at " << a;
  // The core leaves a message here when it stops on something it can't carry out. Without this
  // check a row could pass on register values that happen to match.
  EXPECT_EQ(core.halted, "");
}

// A misaligned LDR rotates the aligned word right by 8 bits per byte of offset: 0x44332211 read
// from +1 gives 0x11443322, from +2 0x22114433. In the push and pop row, five words go down from
// 0x1100 to 0x10EC and four come back, leaving SP at 0x10FC, on the saved LR. The STM with ^ row
// fills Supervisor's r13 and r14 but expects zeros, because User's own copies are stored. An SWI
// from User mode masks IRQ only, hence 0x80 and not 0xC0.
const Case kArm[] = {
    // Loads and stores at addresses that are not multiples of their size.
    {"LDR from +1 rotates the aligned word (3-29)",
     false,
     {0xE5910000},
     {{1, kData + 1}},
     {{kData, 0x44332211}},
     1,
     {{0, 0x11443322}},
     {}},
    {"LDR from +2",
     false,
     {0xE5910000},
     {{1, kData + 2}},
     {{kData, 0x44332211}},
     1,
     {{0, 0x22114433}},
     {}},
    {"STR to +1 writes the aligned word",
     false,
     {0xE5810000},
     {{0, 0xAABBCCDD}, {1, kData + 1}},
     {{kData + 4, 0x55555555}},
     1,
     {},
     {{kData, 0xAABBCCDD}, {kData + 4, 0x55555555}}},
    {"LDRH from an odd address reads its halfword",
     false,
     {0xE1D100B0},
     {{1, kData + 3}},
     {{kData, 0x44332211}},
     1,
     {{0, 0x4433}},
     {}},
    {"STRH to an odd address writes its halfword",
     false,
     {0xE1C100B0},
     {{0, 0xBEEF}, {1, kData + 1}},
     {{kData, 0x44332211}},
     1,
     {},
     {{kData, 0x4433BEEF}}},
    {"LDRSB and LDRSH sign-extend",
     false,
     {0xE1D100D1, 0xE1F120F2},
     {{1, kData}},
     {{kData, 0x8000F080}},
     2,
     {{0, 0xFFFFFFF0}, {2, 0xFFFF8000}, {1, kData + 2}},
     {}},
    {"LDR post-indexed writes the base back",
     false,
     {0xE4910004},
     {{1, kData}},
     {{kData, 7}},
     1,
     {{0, 7}, {1, kData + 4}},
     {}},
    {"LDRB with a scaled register offset subtracted",
     false,
     {0xE7510102},
     {{1, kData + 8}, {2, 1}},
     {{kData, 0x44332211}, {kData + 4, 0x88776655}},
     1,
     {{0, 0x55}, {1, kData + 8}},
     {}},
    // The PC as stored data is 12 ahead (3-31, 3-43).
    {"STR pc stores the instruction's address + 12",
     false,
     {0xE581F000},
     {{1, kData}},
     {},
     1,
     {},
     {{kData, kCode + 12}}},
    {"STM with the PC stores + 12",
     false,
     {0xE8818000},
     {{1, kData}},
     {},
     1,
     {},
     {{kData, kCode + 12}}},
    // STM with write-back and the base in the list (3-44).
    {"STM! with the base second stores the new base",
     false,
     {0xE8A10003},
     {{0, 5}, {1, kData}},
     {},
     1,
     {{1, kData + 8}},
     {{kData, 5}, {kData + 4, kData + 8}}},
    {"STM! with the base first stores the old base",
     false,
     {0xE8A00003},
     {{0, kData}, {1, 9}},
     {},
     1,
     {{0, kData + 8}},
     {{kData, kData}, {kData + 4, 9}}},
    {"LDM! loading its base keeps the loaded value",
     false,
     {0xE8B10006},
     {{1, kData}},
     {{kData, 0x11}, {kData + 4, 0x22}},
     1,
     {{1, 0x11}, {2, 0x22}},
     {}},
    {"STMDB/LDMIA as push and pop (LR left on the stack)",
     false,
     {0xE92D400F, 0xE3A00000, 0xE8BD000F},
     {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {13, kData + 0x100}, {14, 0x55}},
     {},
     3,
     {{0, 1}, {3, 4}, {13, kData + 0xFC}},
     {{kData + 0xEC, 1}, {kData + 0xFC, 0x55}}},
    // Data processing and its flags.
    {"ADDS sets carry and overflow",
     false,
     {0xE0910002},
     {{1, 0x7FFFFFFF}, {2, 1}},
     {},
     1,
     {{0, 0x80000000}, {16, kN | kV | 0xD3}},
     {}},
    {"ADDS of all ones and one: zero and carry",
     false,
     {0xE0910002},
     {{1, 0xFFFFFFFF}, {2, 1}},
     {},
     1,
     {{0, 0}, {16, kZ | kC | 0xD3}},
     {}},
    {"RRX shifts the carry in",
     false,
     {0xE1A00061},
     {{1, 3}, {16, kC | 0xD3}},
     {},
     1,
     {{0, 0x80000001}},
     {}},
    {"LSLS by a register of 32: zero, carry from bit 0",
     false,
     {0xE1B00211},
     {{1, 0x80000001}, {2, 32}},
     {},
     1,
     {{0, 0}, {16, kZ | kC | 0xD3}},
     {}},
    {"a register-specified shift reads the PC 12 ahead",
     false,
     {0xE1A0021F},
     {{2, 0}},
     {},
     1,
     {{0, kCode + 12}},
     {}},
    {"MULS sets N and Z and leaves C",
     false,
     {0xE0100291},
     {{1, 0}, {2, 5}, {16, kC | 0xD3}},
     {},
     1,
     {{0, 0}, {16, kZ | kC | 0xD3}},
     {}},
    {"UMULL", false, {0xE0810392}, {{2, 0xFFFFFFFF}, {3, 2}}, {}, 1, {{0, 0xFFFFFFFE}, {1, 1}}, {}},
    {"SMLALS accumulates and sets N",
     false,
     {0xE0F10392},
     {{0, 0}, {1, 0}, {2, 0xFFFFFFFF}, {3, 3}},
     {},
     1,
     {{0, 0xFFFFFFFD}, {1, 0xFFFFFFFF}, {16, kN | 0xD3}},
     {}},
    {"SWP and SWPB",
     false,
     {0xE1020091, 0xE1423093},
     {{1, 0x1234}, {2, kData}, {3, 0xAB}},
     {{kData, 0x55667788}},
     2,
     {{0, 0x55667788}, {4, 0}},
     {{kData, 0x12AB}}},
    // PSR transfers move only the bits the ARM7TDMI defines.
    {"MSR writes flags and control, never T or the reserved bits",
     false,
     {0xE129F000, 0xE10F1000},
     {{0, 0xFFFFFFFF}},
     {},
     2,
     {{1, 0xF00000DF}, {16, 0xF00000DF}},
     {}},
    // Exceptions: return addresses and banked registers.
    {"SWI: SVC mode, LR the next instruction",
     false,
     {0xEF000012},
     {{16, kUsr}},
     {},
     1,
     {{14, kCode + 4}, {15, 0x08}, {16, 0x80 | kSvc}},
     {}},
    {"SUBS pc, lr, #4 returns with the SPSR",
     false,
     {0xE25EF004},
     {{14, 0x204}, {17, 0x60000010}},
     {},
     1,
     {{15, 0x200}, {16, 0x60000010}},
     {}},
    {"LDM with ^ and the PC restores the CPSR",
     false,
     {0xE8D18001},
     {{1, kData}, {17, 0x1F}},
     {{kData, 0x77}, {kData + 4, 0x300}},
     1,
     {{0, 0x77}, {15, 0x300}, {16, kSys}},
     {}},
    {"STM with ^ stores the User registers",
     false,
     {0xE8C16000},
     {{13, 0xAAAA}, {14, 0xBBBB}, {1, kData}},
     {},
     1,
     {},
     {{kData, 0}, {kData + 4, 0}}},
    // From ARM into Thumb with BX.
    {"BX to an odd address enters Thumb",
     false,
     {0xE12FFF10},
     {{0, 0x201}},
     {},
     1,
     {{15, 0x200}, {16, 0xD3 | kT}},
     {}},
};
// The test names carry the row's index, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Arm, Instruction, ::testing::ValuesIn(kArm));

// Thumb code reads the PC 4 ahead. The PC-relative load at 0x100 takes 0x104 plus 1 * 4, which is
// 0x108, the fifth halfword; the low half comes first, so 0x5678, 0x1234 reads as 0x12345678. In
// BL, the first half leaves 0x104 in LR and the second adds 2 to branch to 0x106, then puts 0x104
// | 1 in LR. POP into the PC drops bit 0 of 0x301 and leaves T alone; BX is what changes state.
const Case kThumb[] = {
    {"MOV, ADD immediate", true, {0x2105, 0x3103}, {}, {}, 2, {{1, 8}}, {}},
    {"LSL by a register, NEG, MUL",
     true,
     {0x4088, 0x424A, 0x434B},
     {{0, 1}, {1, 4}, {3, 3}},
     {},
     3,
     {{0, 16}, {2, 0xFFFFFFFC}, {3, 12}},
     {}},
    {"LDR PC-relative reads from the word-aligned PC",
     true,
     {0x4801, 0, 0, 0, 0x5678, 0x1234},
     {},
     {},
     1,
     {{0, 0x12345678}},
     {}},
    {"PUSH and POP",
     true,
     {0xB503, 0x2000, 0x2100, 0xBC03},
     {{0, 1}, {1, 2}, {13, kData + 0x10}, {14, 0x55}},
     {},
     4,
     {{0, 1}, {1, 2}, {13, kData + 0x0C}},
     {{kData + 0x0C, 0x55}}},
    {"POP into the PC stays in Thumb",
     true,
     {0xBD00},
     {{13, kData}},
     {{kData, 0x301}},
     1,
     {{15, 0x300}, {16, 0xD3 | kT}},
     {}},
    {"BL in two halves: LR the next instruction, bit 0 set",
     true,
     {0xF000, 0xF801},
     {},
     {},
     2,
     {{15, kCode + 6}, {14, (kCode + 4) | 1}},
     {}},
    {"BX to an even address goes back to ARM",
     true,
     {0x4700},
     {{0, 0x400}},
     {},
     1,
     {{15, 0x400}, {16, 0xD3}},
     {}},
    {"LDMIA! loading its base keeps the loaded value",
     true,
     {0xC803},
     {{0, kData}},
     {{kData, 0x11}, {kData + 4, 0x22}},
     1,
     {{0, 0x11}, {1, 0x22}},
     {}},
    {"STR to an odd address writes the aligned word",
     true,
     {0x6008},
     {{1, kData + 3}, {0, 0xCAFEF00D}},
     {},
     1,
     {},
     {{kData, 0xCAFEF00D}}},
    {"ADD pc, rm branches", true, {0x448F}, {{1, 0x10}}, {}, 1, {{15, kCode + 4 + 0x10}}, {}},
    // Exceptions from Thumb: the ARM state, LR as table 2-2 has it.
    {"SWI: LR the next instruction",
     true,
     {0xDF07},
     {},
     {},
     1,
     {{14, kCode + 2}, {15, 0x08}, {16, 0xC0 | kSvc}},
     {}},
    {"an undefined instruction: LR = PC + 2",
     true,
     {0xDE00},
     {},
     {},
     1,
     {{14, kCode + 2}, {15, 0x04}, {16, 0xC0 | kUnd}, {17, 0xD3 | kT}},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Thumb, Instruction, ::testing::ValuesIn(kThumb));

// What later ARMs added, and every coprocessor instruction (the chip has no
// coprocessor): all take the undefined-instruction trap.
struct Undefined {
  const char* what;
  bool thumb;
  // For a Thumb row, a halfword in the low 16 bits.
  std::uint32_t insn;
};
class UndefinedInstruction : public ::testing::TestWithParam<Undefined> {};

// Runs a single instruction and checks the whole trap entry: vector, link register, mode and
// state.
TEST_P(UndefinedInstruction, TakesTheUndefinedTrap) {
  const Undefined& u = GetParam();
  CoreOnRam core;
  if (u.thumb) {
    core.put16(kCode, u.insn);
    core.cpu.set_reg(Reg::Cpsr, 0xD3 | kT);
  } else {
    core.put32(kCode, u.insn);
  }
  // A marker in the register that rows such as MRC, CLZ and LDRD name as their destination;
  // executing one of them instead of trapping would overwrite it.
  core.cpu.set_reg(Reg::R0, 0x1234);
  core.cpu.set_reg(Reg::Pc, kCode);
  core.run(1);
  // Compares the whole list, so a second exception fails as much as a missing one. The checks
  // below make sense only after this one entry.
  ASSERT_EQ(core.taken, std::vector<Exception>{Exception::Undef});
  EXPECT_EQ(core.r(15), 0x04u);
  EXPECT_EQ(core.r(14), kCode + (u.thumb ? 2 : 4));
  // The mask keeps the mode bits and T, so this also proves that the handler is entered in ARM
  // state from Thumb code.
  EXPECT_EQ(core.cpsr() & 0x3F, kUnd);
  EXPECT_EQ(core.r(0), 0x1234u) << "nothing executed";
}

// BLX immediate and PLD have 0b1111 in the condition field. They must trap like the others, not be
// skipped as a condition that fails. The second half of Thumb BLX is given without its first half
// and has to trap on its own.
const Undefined kUndefined[] = {
    {"MRC p15 (no CP15: no ID to read)", false, 0xEE100F10},
    {"MCR p15", false, 0xEE010F10},
    {"CDP", false, 0xEE000000},
    {"LDC", false, 0xED900000},
    {"CLZ", false, 0xE16F0F11},
    {"BLX register", false, 0xE12FFF31},
    {"BLX immediate", false, 0xFA000000},
    {"LDRD", false, 0xE1C200D0},
    {"STRD", false, 0xE1C200F0},
    {"QADD", false, 0xE1020051},
    {"SMULBB", false, 0xE1600281},
    {"BKPT", false, 0xE1200070},
    {"PLD", false, 0xF5D0F000},
    {"an undefined-space word", false, 0xE7F000F0},
    {"Thumb BLX register", true, 0x4788},
    {"Thumb BLX immediate's second half", true, 0xE801},
    {"Thumb BKPT", true, 0xBE00},
};
INSTANTIATE_TEST_SUITE_P(Cases, UndefinedInstruction, ::testing::ValuesIn(kUndefined));

// An IRQ taken in Thumb code saves T in the SPSR and returns into Thumb.
TEST(Interrupts, TakenInThumbReturnIntoThumb) {
  CoreOnRam core;
  core.thumb(kCode, {0x3001, 0x3001, 0x3001, 0x3001});  // adds r0, #1
  // The handler at the IRQ vector is nothing but its return. LR holds 0x106, the next instruction
  // 0x102 plus 4, so subtracting 4 lands on 0x102.
  core.arm(0x18, {0xE25EF004});                         // subs pc, lr, #4
  core.cpu.set_reg(Reg::Cpsr, kSvc | kT);               // IRQ unmasked
  core.cpu.set_reg(Reg::Pc, kCode);
  // Executes the first add, so the interrupt arrives between two instructions with r0 at 1.
  core.run(1);
  core.cpu.set_lines(true, false);
  // One step covers both the entry to the exception and the instruction at the vector, so the core
  // is already back in Thumb code afterwards.
  core.run(1);  // the handler's return
  ASSERT_EQ(core.taken, std::vector<Exception>{Exception::Irq});
  EXPECT_EQ(core.r(15), kCode + 2) << "back at the instruction not executed";
  EXPECT_EQ(core.cpsr(), kSvc | kT);
  // Three adds are left for three steps, taking r0 from 1 to 4. An add skipped or repeated at the
  // return, or a second interrupt, would give another count.
  core.run(3);
  EXPECT_EQ(core.r(0), 4u);
}

// The offset is the same in both states, which lets one handler return with subs pc, lr, #4
// whatever it interrupted: LR is 0x104 + 4 = 0x108 from ARM and 0x202 + 4 = 0x206 from Thumb.
TEST(Interrupts, LinkRegisterIsTheNextInstructionPlusFour) {
  for (bool thumb : {false, true}) {
    CoreOnRam core;
    core.arm(kCode, {0xE2800001, 0xE2800001});
    core.thumb(0x200, {0x3001, 0x3001});
    core.cpu.set_reg(Reg::Cpsr, kSvc | (thumb ? kT : 0));
    core.cpu.set_reg(Reg::Pc, thumb ? 0x200 : kCode);
    core.run(1);
    core.cpu.set_lines(true, false);
    // Takes the IRQ and goes on to the word at 0x18, which this test doesn't fill in; the checks
    // below look only at what the entry itself wrote.
    core.run(1);
    std::uint32_t next = thumb ? 0x202 : kCode + 4;
    EXPECT_EQ(core.r(14), next + 4) << (thumb ? "Thumb" : "ARM");
    EXPECT_EQ(core.cpu.reg(Reg::Spsr), kSvc | (thumb ? kT : 0));
    // IRQ is masked and T cleared by the entry, while FIQ stays unmasked as it was.
    EXPECT_EQ(core.cpsr(), 0x80 | kIrq);
  }
}

// MOVS pc, lr with mode bits 0b00000 in the SPSR: no mode of the ARM7TDMI.
// Reported and the core stops, unless the 26-bit modes are taken as their
// 32-bit counterparts.
TEST(Modes, IllegalModeIsReportedOrMappedWithLegacyModes) {
  for (bool legacy : {false, true}) {
    CoreOnRam core;
    core.cpu.legacy_modes = legacy;
    core.arm(kCode, {0xE1B0F00E});  // movs pc, lr
    // Goes to Supervisor's SPSR, the mode the core starts in, which is the one the return reads.
    core.cpu.set_reg(Reg::Spsr, 0x00000000);
    core.cpu.set_reg(Reg::Lr, 0x400);
    core.cpu.set_reg(Reg::Pc, kCode);
    core.run(1);
    if (legacy) {
      EXPECT_EQ(core.halted, "");
      // Mode 0b00000 is 26-bit User, so it becomes 0x10; the flags and masks come from the SPSR as
      // zeros.
      EXPECT_EQ(core.cpsr(), kUsr);
      EXPECT_EQ(core.r(15), 0x400u);
    } else {
      EXPECT_NE(core.halted.find("mode bits 0b00000"), std::string::npos) << core.halted;
      EXPECT_EQ(core.cpsr() & 0x1F, kSvc) << "the CPSR is not written";
      // The return address 0x400 was not taken either: a refused return leaves both the PC and the
      // CPSR as they were.
      EXPECT_EQ(core.r(15), kCode) << "stopped at the instruction";
    }
  }
}

// Registers of every mode and the SPSRs through the CPSR's mode bits, and
// the whole state saved and put back.
TEST(Modes, BankedRegistersFollowTheModeAndTheStateRoundTrips) {
  CoreOnRam core;
  // System mode is left out because it shares User's registers. Undefined (0x1B) has to stay last,
  // since the r8 check below expects the value of the last mode outside FIQ.
  const std::uint32_t modes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B};
  for (std::uint32_t m : modes) {
    // Switches the bank, so it must precede the writes below. Each value carries its mode number:
    // IRQ, 0x12, gets SP 0x1012 and LR 0x2012.
    core.cpu.set_reg(Reg::Cpsr, 0xC0 | m);
    core.cpu.set_reg(Reg::Sp, 0x1000 + m);
    core.cpu.set_reg(Reg::Lr, 0x2000 + m);
    core.cpu.set_reg(Reg::R8, 0x3000 + m);
    // User mode has no SPSR, so this write is lost there and the check below expects 0.
    core.cpu.set_reg(Reg::Spsr, m);
  }
  Cpu::State saved = core.cpu.state();
  // A fresh core, so whatever is read back can only have come through the saved state.
  CoreOnRam other;
  other.cpu.set_state(saved);
  for (std::uint32_t m : modes) {
    other.cpu.set_reg(Reg::Cpsr, 0xC0 | m);
    EXPECT_EQ(other.r(13), 0x1000 + m);
    EXPECT_EQ(other.r(14), 0x2000 + m);
    // FIQ keeps its own 0x3011. The other five modes share one r8, written over each time, which
    // ends as 0x301B.
    EXPECT_EQ(other.r(8), m == 0x11 ? 0x3011u : 0x301Bu) << "r8 is banked for FIQ only";
    EXPECT_EQ(other.cpu.reg(Reg::Spsr), m == 0x10 ? 0u : m);
  }
}

// A store to the instruction after next: that one is in the pipeline and
// runs as it was; the next pass sees the new one.
TEST(Code, StoreToFetchedInstructionRunsTheOldOne) {
  CoreOnRam core;
  core.arm(kCode, {0xE5801000, 0xE1A00000, 0xE2822001, 0xE2822001});
  // str r1, [r0] (r0 = kCode + 8): add r2, r2, #1 becomes add r2, r2, #16
  core.cpu.set_reg(Reg::R0, kCode + 8);
  // Encodes add r2, r2, #16; the larger step tells in r2 which version of the instruction ran.
  core.cpu.set_reg(Reg::R1, 0xE2822010);
  core.cpu.set_reg(Reg::Pc, kCode);
  // Runs the store, a no-op and both adds. With the old instruction r2 ends at 1 + 1 = 2; with the
  // new one it would be 17.
  core.run(4);
  EXPECT_EQ(core.r(2), 2u);
  // Setting the PC discards what was fetched, so the next step reads the changed word from memory
  // and r2 goes from 2 to 18.
  core.cpu.set_reg(Reg::Pc, kCode + 8);
  core.run(1);
  EXPECT_EQ(core.r(2), 18u);
}

}  // namespace
}  // namespace vb::test
