// Recognising loops whose passes can be counted without running them.
#include <gtest/gtest.h>

#include <vector>

#include "core/board.h"
#include "core/spin.h"

namespace vb {
namespace {

struct Case {
  const char* what;
  // ARM instruction words in the order they run, not by address: in the main loop case the called
  // function's words follow its bl directly.
  std::vector<std::uint32_t> code;
  bool idempotent;
};

TEST(Spin, IdempotentLoops) {
  // A pass may repeat unchanged only if it stores nothing and takes nothing from the pass before.
  // A register read before it is written carries state over, as r0 does in the count-down and r4
  // in the accumulator. The main loop may compute on r0 because its ldrh has just loaded it.
  const Case cases[] = {
      {"UART status poll: ldr r3,[r2,#24]; tst r3,#15; beq",
       {0xE5923018, 0xE313000F, 0x0AFFFFFC},
       true},
      {"main loop: bl any_event | any_event | cmp r0,#0; beq",
       {0xEB000191, 0xE59F300C, 0xE1D300B0, 0xE2500000, 0x13A00001, 0xE12FFF1E, 0xE3500000,
        0x0AFFFFFC},
       true},
      {"delay loop stores its counter",
       {0xE59D3004, 0xE2433001, 0xE58D3004, 0xE59D3004, 0xE3530000, 0x1AFFFFF9},
       false},
      {"register count-down: subs r0,r0,#1; bne", {0xE2500001, 0x1AFFFFFD}, false},
      {"pointer chase: ldr r3,[r3]; cmp r3,#0; bne", {0xE5933000, 0xE3530000, 0x1AFFFFFC}, false},
      {"load with writeback: ldr r3,[r2,#4]!", {0xE5B23004, 0xE3530000, 0x1AFFFFFC}, false},
      {"accumulator: add r4,r4,#1 after the poll",
       {0xE5923018, 0xE2844001, 0xE3130001, 0x0AFFFFFB},
       false},
      {"flags carried in: beq before any compare", {0x0A000000, 0xE5923018, 0xE3130001}, false},
      {"store: str r0,[r1]", {0xE5810000, 0xEAFFFFFD}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(idempotent_arm(c.code.data(), c.code.size()), c.idempotent) << c.what;
}

// A block with an instruction no polling loop has is never classified again.
TEST(Spin, InstructionsAPollingLoopCanHold) {
  // Here each word is judged alone, without the loop around it.
  const struct {
    const char* what;
    std::uint32_t insn;
    bool pollable;
  } cases[] = {
      {"ldr r3,[r2,#24]", 0xE5923018, true},
      {"ldrh r0,[r3]", 0xE1D300B0, true},
      {"tst r3,#15", 0xE313000F, true},
      {"bl any_event", 0xEB000191, true},
      {"bx lr", 0xE12FFF1E, true},
      {"movne r0,#1", 0x13A00001, true},
      {"str r0,[r1]", 0xE5810000, false},
      {"strh ip,[r2,#16]", 0xE1C2C1B0, false},
      {"ldr r3,[r2,#4]! (writeback)", 0xE5B23004, false},
      {"ldr r3,[r2],#4 (post-indexed)", 0xE4923004, false},
      {"ldr pc,[r0]", 0xE590F000, false},
      {"pop {r4,lr}", 0xE8BD4010, false},
      {"mul r0,r1,r2", 0xE0000291, false},
      {"swp r0,r1,[r2]", 0xE1020091, false},
      {"mrs r0,cpsr", 0xE10F0000, false},
      {"mov pc,lr", 0xE1A0F00E, false},
      {"swi 0", 0xEF000000, false},
      {"unconditional space", 0xF5D1F000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pollable_arm(c.insn), c.pollable) << c.what;
    // An instruction that cannot be in a polling loop spoils any loop.
    if (!c.pollable) {
      // The UART poll from the first test with the word put in second place. The branch reaches
      // one word further back to make room: from index 3, 3 + 2 - 5 = 0. The plain poll is
      // idempotent, so the added word alone must cause the refusal.
      std::vector<std::uint32_t> loop = {0xE5923018, c.insn, 0xE313000F, 0x0AFFFFFB};
      EXPECT_FALSE(idempotent_arm(loop.data(), loop.size())) << c.what;
    }
  }
}

TEST(Spin, CountdownLoops) {
  // The first row is the delay loop that IdempotentLoops refuses for its store. It can still be
  // counted, because a pass only takes one from a word in memory. A match needs load and store of
  // the same word, a step of one, flags set from the result and a branch back to the first
  // instruction.
  struct C {
    const char* what;
    std::vector<std::uint32_t> code;
    bool match;
    // Where the counter lives: base register number and byte offset. ldr r3,[sp,#4] gives 13 and
    // 4.
    unsigned base;
    std::uint32_t offset;
  } cases[] = {
      {"the delay loop: ldr; sub; str; ldr; cmp; bne",
       {0xE59D3004, 0xE2433001, 0xE58D3004, 0xE59D3004, 0xE3530000, 0x1AFFFFF9},
       true,
       13,
       4},
      {"subs without a compare: ldr; subs; str; bne",
       {0xE5912008, 0xE2522001, 0xE5812008, 0x1AFFFFFB},
       true,
       1,
       8},
      {"sub without a compare tests nothing",
       {0xE5912008, 0xE2422001, 0xE5812008, 0x1AFFFFFB},
       false,
       0,
       0},
      {"store to another word",
       {0xE59D3004, 0xE2433001, 0xE58D3008, 0xE3530000, 0x1AFFFFFA},
       false,
       0,
       0},
      {"decrement by two",
       {0xE59D3004, 0xE2433002, 0xE58D3004, 0xE3530000, 0x1AFFFFFA},
       false,
       0,
       0},
      {"branch elsewhere",
       {0xE59D3004, 0xE2433001, 0xE58D3004, 0xE3530000, 0x1AFFFFF0},
       false,
       0,
       0},
  };
  for (const auto& c : cases) {
    Countdown d;
    // ASSERT ends the test on a wrong verdict, before d is compared. Without a match d's contents
    // are not checked.
    ASSERT_EQ(countdown_arm(c.code.data(), c.code.size(), d), c.match) << c.what;
    if (!c.match) continue;
    EXPECT_EQ(d.base, c.base) << c.what;
    EXPECT_EQ(d.offset, c.offset) << c.what;
  }
}

// A block found never skippable is looked at again once its code changes:
// its store replaced by a load, the same loop at the same place is skipped.
TEST(Spin, ChangedCodeIsLookedAtAgain) {
  BoardOptions o;
  o.diagnostics = false;
  // One board serves all three runs below, so what it learned about the block at kAt in one run is
  // still there in the next.
  Board b(o);
  // The data word lies well away from the code, so the storing loop does not overwrite itself.
  constexpr std::uint32_t kAt = 0x0C010000, kData = 0x0C020000;
  auto skipped = [&](std::uint32_t first) {
    const std::uint32_t code[] = {first, 0xEAFFFFFD};  // first; b kAt
    EXPECT_TRUE(b.write_block(kAt, code, sizeof code));
    // Set again for each run, because the previous one stopped somewhere inside the loop.
    b.set_reg(Reg::R2, kData);
    b.set_reg(Reg::Pc, kAt);
    // The counter keeps adding up over the board's life, so only the difference belongs to this
    // run.
    const std::uint64_t before = b.skipped_instructions();
    b.run_for(Time(5) * kPsPerMs);
    return b.skipped_instructions() - before;
  };
  constexpr std::uint32_t kStore = 0xE5821000, kLoad = 0xE5923000;  // str r1,[r2]; ldr r3,[r2]
  // The order matters. The store first gets the block marked as never skippable, the load must
  // lift that mark, and the second store must not profit from the verdict on the load.
  EXPECT_EQ(skipped(kStore), 0u);
  EXPECT_GT(skipped(kLoad), 0u);
  EXPECT_EQ(skipped(kStore), 0u);
}

}  // namespace
}  // namespace vb
