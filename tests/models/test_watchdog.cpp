/*
 * Checks the watchdog model's countdown, its interrupts and resets, and its register masks. The
 * bench jumps from one announced event to the next and notes the instant of each reset and
 * interrupt, so long spans cost few steps and the results compare exactly. In the timing tests a
 * count starts from WTCNT, and each time-out reloads it from WTDAT.
 */
#include "devices/watchdog.h"

#include <gtest/gtest.h>

#include <vector>

#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

using namespace watchdog_reg;

// The board: steps from event to event, recording resets and interrupts.
struct WatchdogBench {
  FakeEnv env;
  Watchdog wd{env};
  std::vector<Time> resets, irqs;
  // When set, a time-out puts the registers back to their reset values, which leave the watchdog
  // running, so it expires again one period later.
  bool board_resets = false;  // reset the model as the board does

  WatchdogBench() {
    wd.on_reset = [this] {
      resets.push_back(env.t);
      if (board_resets) wd.reset();
    };
  }
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(wd.write(off, 4, v)); }
  std::uint32_t rd(std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(wd.read(off, 4, v));
    return v;
  }
  // Handles events up to and including until. The max keeps time from moving backwards if an event
  // is already due, and the check after advance() catches an event that fails to move on, which
  // would repeat the loop for ever.
  void run(Time until) {
    for (;;) {
      Time e = wd.next_event();
      if (e > until) break;
      env.t = std::max(env.t, e);
      int before = env.count_irq(kIrqWdt);
      wd.advance(env.t);
      EXPECT_GT(wd.next_event(), env.t);
      if (env.count_irq(kIrqWdt) > before) irqs.push_back(env.t);
    }
    // The final advance brings the counter up to date even when no event fell in the span, so a
    // WTCNT read afterwards is current.
    env.t = until;
    wd.advance(until);
  }
};

TEST(Watchdog, ResetValuesResetTheBoardIfLeftOn) {
  WatchdogBench b;
  b.board_resets = true;
  EXPECT_EQ(b.rd(WTCON), 0x8021u);
  EXPECT_EQ(b.rd(WTDAT), 0x8000u);
  EXPECT_EQ(b.rd(WTCNT), 0x8000u);
  // 0x8000 ticks of (128 + 1) * 16 / 64 MHz = 32.25 us.
  const Time period = 32768 * Time(32'250'000);
  // One period is 1.056768 s, so two resets fit into 3 s and a third would come at about 3.17 s.
  b.run(3 * kS);
  EXPECT_EQ(b.resets, (std::vector<Time>{period, 2 * period}));
  EXPECT_TRUE(b.irqs.empty());
}

TEST(Watchdog, OffWhenWtconIsZero) {
  WatchdogBench b;
  b.wr(WTCON, 0);  // sys_init
  EXPECT_EQ(b.wd.next_event(), kNever);
  b.run(100 * kS);
  EXPECT_TRUE(b.resets.empty());
  EXPECT_TRUE(b.irqs.empty());
  EXPECT_EQ(b.rd(WTCNT), 0x8000u);
}

// A tick is (prescaler + 1) x division / MCLK. For 0x012D at 32 MHz that is 2 x 32 cycles, or 2
// us: 50 ticks give 100 us, then 100 ticks from WTDAT give 300 us.
TEST(Watchdog, TimeOutsFollowPrescalerDivisionAndWtdat) {
  struct {
    const char* what;
    std::uint32_t mclk, wtcon, wtdat, wtcnt;
    std::vector<Time> irqs, resets;
  } const cases[] = {
      // Prescaler 63, /128: 128 us ticks; 1000 then 500 ticks.
      {"interrupt only", 64'000'000, 0x3F3C, 500, 1000, {128 * kMs, 192 * kMs, 256 * kMs}, {}},
      // Prescaler 0, /16: 0.25 us; WTDAT 0 wraps the whole 16 bits.
      {"WTDAT 0", 64'000'000, 0x0024, 0, 4, {1 * kUs, 1 * kUs + 16'384 * kUs}, {}},
      // Prescaler 1, /32 at 32 MHz: 2 us ticks.
      {"reset and interrupt",
       32'000'000,
       0x012D,
       100,
       50,
       {100 * kUs, 300 * kUs},
       {100 * kUs, 300 * kUs}},
      // Prescaler 3, /64: 4 us ticks; reset only.
      {"reset only", 64'000'000, 0x0331, 10, 25, {}, {100 * kUs, 140 * kUs, 180 * kUs}},
      {"enabled, nothing to do", 64'000'000, 0x0020, 10, 25, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WatchdogBench b;
    b.env.mclk = c.mclk;
    // The timer is stopped while the counts are loaded and started last, so the first period is
    // exactly WTCNT ticks.
    b.wr(WTCON, 0);
    b.wr(WTDAT, c.wtdat);
    b.wr(WTCNT, c.wtcnt);
    b.wr(WTCON, c.wtcon);
    Time until =
        std::max(c.irqs.empty() ? 0 : c.irqs.back(), c.resets.empty() ? 0 : c.resets.back());
    // The run ends on the last expected event, which run() still includes. A case expecting none
    // gets a full second to stay quiet.
    b.run(until ? until : kS);
    EXPECT_EQ(b.irqs, c.irqs);
    EXPECT_EQ(b.resets, c.resets);
  }
}

TEST(Watchdog, CountsDownAndIsKeptOffByReloading) {
  WatchdogBench b;
  b.wr(WTCON, 0);
  b.wr(WTDAT, 0x8000);
  b.wr(WTCNT, 0x8000);
  b.wr(WTCON, 0x3F39);  // prescaler 63, /128, reset enabled: 128 us ticks
  b.run(128 * kUs * 100 + 1);
  EXPECT_EQ(b.rd(WTCNT), 0x8000u - 100);
  // Kicked every second, the 4.19 s time-out never comes.
  for (int k = 1; k <= 10; ++k) {
    b.run(k * kS);
    b.wr(WTCNT, 0x8000);
  }
  EXPECT_TRUE(b.resets.empty());
  b.run(10 * kS + 0x8000 * 128 * kUs);
  // The time-out counts from the last reload at 10 s: 0x8000 ticks of 128 us are 4.194304 s.
  EXPECT_EQ(b.resets, std::vector<Time>{10 * kS + 0x8000 * 128 * kUs});
}

TEST(Watchdog, NewMclkChangesTheRate) {
  WatchdogBench b;
  b.wr(WTCON, 0);
  b.wr(WTCNT, 1000);
  b.wr(WTCON, 0x3F24);  // prescaler 63, /16, interrupt: 16 us ticks at 64 MHz
  b.run(8 * kMs);       // 500 ticks done
  b.env.mclk = 32'000'000;
  // The model already stands at 8 ms, so the first 500 ticks were counted at the old rate. This
  // call lets it see the new clock before the next event is asked for.
  b.wd.advance(b.env.t);
  b.run(30 * kMs);
  EXPECT_EQ(b.irqs, std::vector<Time>{24 * kMs});  // 500 ticks of 32 us
}

TEST(Watchdog, RegisterMap) {
  WatchdogBench b;
  b.wr(WTCON, 0xFFFF);
  EXPECT_EQ(b.rd(WTCON), 0xFF3Du);  // bits 7, 6 and 1 are reserved
  b.wr(WTDAT, 0x12345);
  EXPECT_EQ(b.rd(WTDAT), 0x2345u);
  std::uint32_t v;
  EXPECT_FALSE(b.wd.read(0xC, 4, v));
  EXPECT_FALSE(b.wd.write(0xC, 4, 0));
}

}  // namespace
}  // namespace vb
