// Guest stores to code and to watched or tracked pages: a program that
// patches its own code runs the new instructions as the chip does with its
// cache off, and stores of code decoded before a watch still reach it and
// the frame-buffer tracking.
#include <algorithm>
#include <iterator>

#include "harness/harness.h"

namespace vb::test {
namespace {

constexpr std::uint32_t kCode = 0x0C700000;

struct Patching {
  const char* name;
  std::vector<std::uint32_t> code;
  std::uint32_t passes;
  std::uint32_t expect;  // r0 on return
};

// Each program counts in r2 with an instruction it keeps rewriting; r0 is
// the number of passes.
const Patching kPatching[] = {
    {"an instruction of the next block, alternating add #1 and add #2",
     {
         0xE3A02000,  // mov   r2, #0
         0xE59F4028,  // ldr   r4, =add r2, r2, #1
         0xE59F5028,  // ldr   r5, =add r2, r2, #2
         0xE28F100C,  // adr   r1, target
         0xE3100001,  // loop: tst r0, #1
         0x05814000,  // streq r4, [r1]
         0x15815000,  // strne r5, [r1]
         0xEAFFFFFF,  // b     target
         0xE2822001,  // target: add r2, r2, #1 (patched)
         0xE2500001,  // subs  r0, r0, #1
         0x1AFFFFF8,  // bne   loop
         0xE1A00002,  // mov   r0, r2
         0xE12FFF1E,  // bx    lr
         0xE2822001,
         0xE2822002,
     },
     1000,
     1500},  // each pass runs what it wrote: 500 x 1 + 500 x 2
    {"an instruction of its own loop, rewritten with the word it holds",
     {
         0xE3A02000,  // mov   r2, #0
         0xE59F4018,  // ldr   r4, =add r2, r2, #1
         0xE28F1000,  // adr   r1, target
         0xE5814000,  // loop: str r4, [r1]
         0xE2822001,  // target: add r2, r2, #1
         0xE2500001,  // subs  r0, r0, #1
         0x1AFFFFFB,  // bne   loop
         0xE1A00002,  // mov   r0, r2
         0xE12FFF1E,  // bx    lr
         0xE2822001,
     },
     200000,
     200000},
    {"an instruction of its own loop, alternating add #1 and add #2",
     {
         0xE3A02000,  // mov   r2, #0
         0xE59F4024,  // ldr   r4, =add r2, r2, #1
         0xE59F5024,  // ldr   r5, =add r2, r2, #2
         0xE28F1008,  // adr   r1, target
         0xE3100001,  // loop: tst r0, #1
         0x05814000,  // streq r4, [r1]
         0x15815000,  // strne r5, [r1]
         0xE2822001,  // target: add r2, r2, #1 (patched; already fetched when the store runs)
         0xE2500001,  // subs  r0, r0, #1
         0x1AFFFFF9,  // bne   loop
         0xE1A00002,  // mov   r0, r2
         0xE12FFF1E,  // bx    lr
         0xE2822001,
         0xE2822002,
     },
     1000,
     1499},  // each pass runs what the pass before wrote: 1 + 500 x 1 + 499 x 2
};

class SelfModifyingCode : public BoardTest, public ::testing::WithParamInterface<Patching> {};

TEST_P(SelfModifyingCode, RunsThePatchedInstructionAsTheChip) {
  const Patching& p = GetParam();
  boot_to_main();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(board().write_block(kCode, p.code.data(), std::uint32_t(p.code.size() * 4)));
  auto r = board().call(kCode, {p.passes}, sec(60));
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.r0, p.expect);
  EXPECT_FALSE(board().halted());
}

std::string patching_name(const ::testing::TestParamInfo<Patching>& info) {
  static const char* const kNames[] = {"NextBlockAlternating", "OwnLoopSameWord",
                                       "OwnLoopAlternating"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfModifyingCode, ::testing::ValuesIn(kPatching), patching_name);

// str r1, [r0]; subs r1, r1, #1; bne; bx lr
const std::uint32_t kStoreLoop[] = {0xE5801000, 0xE2511001, 0x1AFFFFFC, 0xE12FFF1E};
constexpr std::uint32_t kData = 0x0C710000;

TEST_F(BoardTest, WatchSeesStoresOfBlocksTranslatedBeforeIt) {
  boot_to_main();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(board().write_block(kCode, kStoreLoop, sizeof kStoreLoop));
  ASSERT_TRUE(board().call(kCode, {kData, 100}).returned);  // translated, its page fast
  std::vector<std::uint64_t> seen;
  int id =
      board().watch_writes(kData, kData + 4, [&](std::uint32_t a, unsigned n, std::uint64_t v) {
        EXPECT_EQ(a, kData);
        EXPECT_EQ(n, 4u);
        seen.push_back(v);
      });
  ASSERT_TRUE(board().call(kCode, {kData, 3}).returned);
  board().unwatch(id);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(rd32(kData), 1u);
}

TEST_F(BoardTest, TrackedPagesReportTheirStoresOncePerCollect) {
  boot_to_main();
  ASSERT_FALSE(HasFatalFailure());
  Env& sp = board();
  constexpr std::uint32_t kPage = 4096;
  sp.track_writes(kData, kData + 2 * kPage);
  // Each store of the loop's first word: a page noted once stays noted
  // until the collect, whatever path the store took.
  const struct {
    const char* name;
    std::uint32_t insn;
  } kStores[] = {
      {"str r1, [r0]", 0xE5801000},
      {"strb r1, [r0]", 0xE5C01000},
      {"strh r1, [r0]", 0xE1C010B0},
      {"stmia r0, {r1, r2}", 0xE8800006},
  };
  for (const auto& store : kStores) {
    SCOPED_TRACE(store.name);
    sp.written_since(kData, kData + 2 * kPage);  // a collect: nothing noted from here
    std::uint32_t loop[std::size(kStoreLoop)];
    std::copy(std::begin(kStoreLoop), std::end(kStoreLoop), loop);
    loop[0] = store.insn;
    ASSERT_TRUE(board().write_block(kCode, loop, sizeof loop));
    ASSERT_TRUE(board().call(kCode, {kData + kPage + 8, 5}).returned);
    EXPECT_FALSE(sp.written_since(kData, kData + kPage)) << "the first page was not stored to";
    EXPECT_TRUE(sp.written_since(kData + kPage, kData + 2 * kPage));
    EXPECT_FALSE(sp.written_since(kData + kPage, kData + 2 * kPage)) << "reported once";
    ASSERT_TRUE(board().call(kCode, {kData + kPage + 8, 5}).returned);
    EXPECT_TRUE(sp.written_since(kData, kData + 2 * kPage)) << "re-armed by the collect";
    ASSERT_TRUE(board().call(kCode, {kData + kPage + 8, 5}).returned);
    EXPECT_TRUE(sp.written_since(kData, kData + 2 * kPage)) << "re-armed again";
  }
}

}  // namespace
}  // namespace vb::test
