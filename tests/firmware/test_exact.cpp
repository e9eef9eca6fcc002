// The core at instruction precision, on a small image of our own
// (tests/programs/stepwatch.S): an interrupt a register write lets through
// is entered right after that instruction, at its instant, and a register
// read in the middle of a long block sees its own instruction's time.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/board.h"
#include "firmware/driver_fixture.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

class Exact : public ::testing::Test {
 protected:
  void SetUp() override {
    BoardOptions o;
    o.rtc_start = test_start_date();
    o.diagnostics = false;
    b = std::make_unique<Board>(o);
    std::string err;
    ASSERT_TRUE(b->load_firmware(STEPWATCH_ELF, err)) << err;
  }
  std::uint32_t sym(const char* n) { return b->symbol_or_die(n); }
  // Runs until the core is about to execute `addr`.
  void run_to(std::uint32_t addr) {
    b->add_breakpoint(addr);
    ASSERT_EQ(b->run_for(ms(50)), Board::Stop::Breakpoint);
    ASSERT_EQ(b->reg(Reg::Pc), addr);
    b->remove_breakpoint(addr);
  }
  Time cycles(unsigned n) const { return Time(n) * kPsPerSecond / b->mclk_hz(); }
  std::unique_ptr<Board> b;
};

TEST_F(Exact, InterruptLetThroughByAStoreIsEnteredAfterItAtItsInstant) {
  ASSERT_NO_FATAL_FAILURE(run_to(sym("unmask")));
  const Time at = b->now();
  const std::uint64_t count = b->instructions();
  std::optional<Time> store;
  b->watch_writes(r::INTMSK, r::INTMSK + 4,
                  [&](std::uint32_t, unsigned, std::uint64_t) { store = b->now(); });
  struct Entry {
    Time t;
    std::uint64_t insns;
  };
  std::optional<Entry> irq;
  b->on_exception([&](Exception e, int source, Time t) {
    if (e == Exception::Irq && !irq) irq = Entry{t, b->instructions()};
    EXPECT_EQ(source, 13) << "timer 0";
  });
  // The store sits in the middle of its block; the interrupt must not wait
  // for the block's end.
  b->add_breakpoint(0x18);
  ASSERT_EQ(b->run_for(ms(1)), Board::Stop::Breakpoint);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(irq.has_value());
  // The image runs from 16-bit SDRAM, cache off: the store's fetch is two
  // beats, its write to the controller one cycle.
  EXPECT_EQ(*store, at + cycles(3)) << "the store is dated at its own write";
  EXPECT_EQ(irq->t, *store) << "entered right after the store, its write its last cycle";
  EXPECT_EQ(irq->insns, count + 1);
  EXPECT_EQ(b->reg(Reg::Pc), 0x18u);
  EXPECT_EQ(b->reg(Reg::Lr), sym("after_unmask") + 4) << "returns to the next instruction";
  EXPECT_EQ(b->reg(Reg::Cpsr) & 0x1F, 0x12u);
}

TEST_F(Exact, RegisterReadsInsideOneBlockSeeTheirOwnInstructionsTime) {
  ASSERT_NO_FATAL_FAILURE(run_to(sym("after_swi")));
  b->write(r::TCNTB(0), 4, 60000);
  b->write(r::TCON, 4, 2);  // manual update
  b->write(r::TCON, 4, 1);  // start
  std::vector<Time> reads;
  b->watch_reads(r::TCNTO(0), r::TCNTO(0) + 4,
                 [&](std::uint32_t, unsigned, std::uint64_t) { reads.push_back(b->now()); });
  const Time start = b->now();
  Board::CallResult r = b->call(sym("timed_reads"), {r::TCNTO(0)}, ms(1));
  ASSERT_TRUE(r.returned);
  ASSERT_EQ(reads.size(), 2u);
  // The call enters timed_reads after the harness's own set-up; the reads
  // are 10 and 51 instructions into the routine's one block. Between their
  // reads: the first load's internal cycle, 40 adds of a two-beat fetch from
  // 16-bit SDRAM each, the second load's fetch and its one-cycle read.
  EXPECT_EQ(reads[1] - reads[0], cycles(1 + 40 * 2 + 2 + 1));
  EXPECT_GT(reads[0], start);
  // The timer counted down between them: it saw two instants, not the block's start twice.
  EXPECT_GT(std::int32_t(r.r0), 0) << "first read " << r.r0 << " counts above the second";
}

// Each bad access names its own instruction, the data address, the size and
// a write's value; a loop over a range is one site whose repeats are counted,
// and it hides no later fault elsewhere.
TEST_F(Exact, BadAccessesNameTheirInstructionAndAreLimitedPerSite) {
  BoardOptions o;
  o.rtc_start = test_start_date();
  b = std::make_unique<Board>(o);  // with diagnostics
  std::string err;
  ASSERT_TRUE(b->load_firmware(STEPWATCH_ELF, err)) << err;
  ASSERT_NO_FATAL_FAILURE(run_to(sym("after_swi")));
  constexpr std::uint32_t kNothing = 0x04000000;
  char want[3][160];
  std::snprintf(want[0], sizeof want[0],
                "bad access: write32 at 0x%08x (no device answers), PC 0x%08x (bad_loop), value "
                "0x0000005a",
                kNothing, sym("bad_loop"));
  std::snprintf(want[1], sizeof want[1],
                "bad access: write32 at 0x%08x (no device answers), PC 0x%08x (bad_loop)",
                kNothing + 12, sym("bad_loop"));
  std::snprintf(want[2], sizeof want[2],
                "bad access: read32 at 0x%08x (no device answers), PC 0x%08x (bad_read)",
                kNothing + 1200 + 0x1000, sym("bad_read"));
  ::testing::internal::CaptureStderr();
  Board::CallResult r = b->call(sym("bad_accesses"), {kNothing}, ms(5));
  b->report_suppressed();
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.returned);
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  EXPECT_EQ(out.find("at 0x04000010"), std::string::npos) << "a fifth address of the loop";
  EXPECT_NE(out.find("296 more bad accesses were not shown"), std::string::npos) << out;
}

}  // namespace
}  // namespace vb::test
