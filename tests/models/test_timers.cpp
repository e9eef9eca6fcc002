#include "devices/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

using namespace timers_reg;
constexpr auto& kStart = kStartBit;
constexpr auto& kUpdate = kUpdateBit;
constexpr auto& kReload = kReloadBit;
constexpr int kSrc[6] = {kIrqTimer0, kIrqTimer1, kIrqTimer2, kIrqTimer3, kIrqTimer4, kIrqTimer5};

class TimersTest : public ::testing::Test {
 protected:
  FakeEnv env;
  Timers tm{env};

  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(tm.write(off, 4, v)); }
  std::uint32_t rd(std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(tm.read(off, 4, v));
    return v;
  }
  void at(Time t) {
    env.t = t;
    tm.advance(t);
  }
  // Timer n's prescaler and divider selector, by read-modify-write.
  void clock(int n, unsigned pre, unsigned mux) {
    int ps = 8 * (n / 2);
    wr(TCFG0, (rd(TCFG0) & ~(0xFFu << ps)) | (pre << ps));
    wr(TCFG1, (rd(TCFG1) & ~(0xFu << (4 * n))) | (mux << (4 * n)));
  }
  // The firmware's two TCON writes: manual update, then start.
  void load_and_start(int n, bool reload) {
    std::uint32_t group = n == 0 ? 0x1F : n == 5 ? 0x7u << 24 : 0xFu << kStart[n];
    std::uint32_t ar = reload ? 1u << kReload[n] : 0;
    wr(TCON, (rd(TCON) & ~group) | ar | (1u << kUpdate[n]));
    wr(TCON, (rd(TCON) & ~group) | ar | (1u << kStart[n]));
  }
  // Steps from event to event as the board does; the instants at which
  // source `src` was requested.
  std::vector<Time> irq_times(int src, Time until) {
    std::vector<Time> out;
    for (;;) {
      Time e = tm.next_event();
      if (e > until) break;
      env.t = std::max(env.t, e);
      int before = env.count_irq(src);
      tm.advance(env.t);
      EXPECT_GT(tm.next_event(), env.t);
      if (env.count_irq(src) > before) out.push_back(env.t);
    }
    at(until);
    return out;
  }
};

struct PeriodCase {
  int timer;
  unsigned pre, mux, count;
  std::uint32_t mclk;
  Time first, second;  // first two interrupts with auto-reload (N, then N + 1 ticks)
};

TEST_F(TimersTest, PeriodsFollowPrescalerDividerAndCount) {
  const PeriodCase cases[] = {
      // timer0_open_ms: prescaler 199, /32: 0.1 ms ticks.
      {0, 199, 4, 300, 64'000'000, 30 * kMs, 60 * kMs + 100 * kUs},
      // timer3_delay_ms: prescaler 0, /2 at 64 MHz, 32000 counts = 1 ms; tick 31.25 ns.
      {3, 0, 0, 32000, 64'000'000, 1 * kMs, 2 * kMs + 31250},
      // timer3_delay_s: prescaler 63, /32: 32 us ticks.
      {3, 63, 4, 31250, 64'000'000, kPsPerSecond, 2 * kPsPerSecond + 32 * kUs},
      // timer0_open_tick ranges.
      {0, 49, 4, 40000, 64'000'000, kPsPerSecond, 2 * kPsPerSecond + 25 * kUs},
      {0, 4, 4, 4000, 64'000'000, 10 * kMs, 20 * kMs + 2500 * 1000},
      {0, 0, 3, 4000, 64'000'000, 1 * kMs, 2 * kMs + 250 * 1000},
      // 1x1xx codes also divide by 32 on timers 0..3.
      {1, 199, 7, 10, 64'000'000, 1 * kMs, 2 * kMs + 100 * kUs},
      {2, 1, 1, 1000, 64'000'000, 125 * kUs, 250 * kUs + 125'000},
      {4, 2, 2, 1000, 64'000'000, 375 * kUs, 750 * kUs + 375'000},
      {5, 255, 3, 10, 64'000'000, 640 * kUs, 1280 * kUs + 64 * kUs},
      {1, 2, 0, 7, 60'000'000, 700'000, 1'500'000},
      // A tick that is no whole number of picoseconds (2 / 66 MHz): rounded up,
      // never accumulated.
      {2, 0, 0, 33, 66'000'000, 1'000'000, 2'030'304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "timer " << c.timer << " pre " << c.pre << " mux " << c.mux
                                    << " count " << c.count << " mclk " << c.mclk);
    FakeEnv e;
    e.mclk = c.mclk;
    Timers t(e);
    auto w = [&](std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(t.write(off, 4, v)); };
    int ps = 8 * (c.timer / 2);
    w(TCFG0, c.pre << ps);
    w(TCFG1, c.mux << (4 * c.timer));
    w(tcntb(c.timer), c.count);
    w(TCON, (1u << kUpdate[c.timer]) | (1u << kReload[c.timer]));
    w(TCON, (1u << kStart[c.timer]) | (1u << kReload[c.timer]));
    EXPECT_EQ(t.next_event(), c.first);
    e.run(t, c.first - 1);
    EXPECT_EQ(e.irqs.size(), 0u);
    e.run(t, c.first);
    EXPECT_EQ(e.irqs, std::vector<int>{kSrc[c.timer]});
    EXPECT_EQ(t.next_event(), c.second);
  }
}

TEST_F(TimersTest, LongAutoReloadRunDoesNotDrift) {
  // 66 MHz, /2, count 33: interrupt k (from 0) at tick 33 + 34k.
  env.mclk = 66'000'000;
  Timers t(env);
  ASSERT_TRUE(t.write(tcntb(0), 4, 33));
  ASSERT_TRUE(t.write(TCON, 4, 0xA));
  ASSERT_TRUE(t.write(TCON, 4, 0x9));
  env.run(t, 103'000'000 - 1);
  EXPECT_EQ(env.count_irq(kIrqTimer0), 99);
  env.run(t, 103'000'000);  // tick 3399 = 103 us exactly
  EXPECT_EQ(env.count_irq(kIrqTimer0), 100);
}

TEST_F(TimersTest, OneShotAsTimer0OpenMsFiresOnceAt30ms) {
  wr(TCFG0, (rd(TCFG0) & ~0xFFu) | 0xC7);
  wr(TCFG1, (rd(TCFG1) & ~0xFu) | 0x4);
  wr(tcntb(0), 30 * 10);
  wr(TCON, (rd(TCON) & ~0xFu) | 0x2);
  wr(TCON, (rd(TCON) & ~0xFu) | 0x1);
  EXPECT_EQ(irq_times(kIrqTimer0, 1000 * kMs), std::vector<Time>{30 * kMs});
  EXPECT_EQ(rd(tcnto(0)), 0u);
  EXPECT_EQ(rd(TCON) & 0xF, 0x1u);  // still started, stopped at 0
  EXPECT_EQ(tm.next_event(), kNever);

  // Re-armed from inside the handler: 100 ms from then.
  at(1000 * kMs + 7 * kUs);
  wr(tcntb(0), 100 * 10);
  wr(TCON, (rd(TCON) & ~0xFu) | 0x2);
  wr(TCON, (rd(TCON) & ~0xFu) | 0x1);
  EXPECT_EQ(irq_times(kIrqTimer0, 2000 * kMs), std::vector<Time>{1100 * kMs + 7 * kUs});
}

TEST_F(TimersTest, IntervalFiresPeriodically) {
  clock(0, 0xC7, 4);
  wr(tcntb(0), 1000);
  load_and_start(0, true);
  // 1000 ticks to the first, then 1001 (the count reads 0 for one tick).
  std::vector<Time> expect;
  for (int k = 0; k < 5; ++k) expect.push_back((1000 + 1001 * Time(k)) * 100 * kUs);
  EXPECT_EQ(irq_times(kIrqTimer0, 501 * kMs), expect);
}

TEST_F(TimersTest, CountDownAsSeenInTcnto) {
  // The stopwatch of timer3_start: 0.1 ms ticks from 0xFFFF.
  clock(3, 199, 4);
  wr(tcntb(3), 0xFFFF);
  load_and_start(3, false);
  struct {
    Time t;
    std::uint32_t tcnto;
  } const cases[] = {
      {0, 0xFFFF},
      {100 * kUs - 1, 0xFFFF},
      {100 * kUs, 0xFFFE},
      {250 * kMs, 0xFFFF - 2500},
      {6553 * kMs + 400 * kUs, 1},
      {6553 * kMs + 500 * kUs, 0},
      {20'000 * kMs, 0},  // one-shot: stays at 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    env.run(tm, c.t);
    EXPECT_EQ(rd(tcnto(3)), c.tcnto);
  }
  EXPECT_EQ(env.count_irq(kIrqTimer3), 1);
}

TEST_F(TimersTest, AutoReloadSequenceReadsZeroForOneTick) {
  clock(1, 31, 0);  // 1 us ticks at 64 MHz
  wr(tcntb(1), 3);
  load_and_start(1, true);
  const std::uint32_t expect[] = {3, 2, 1, 0, 3, 2, 1, 0, 3};
  for (int k = 0; k < 9; ++k) {
    env.run(tm, k * kUs + kUs / 2);
    EXPECT_EQ(rd(tcnto(1)), expect[k]) << "tick " << k;
  }
  EXPECT_EQ(env.count_irq(kIrqTimer1), 2);
}

TEST_F(TimersTest, StopKeepsTheCountAndRestartGoesOn) {
  clock(0, 0xC7, 4);
  wr(tcntb(0), 300);
  load_and_start(0, false);
  env.run(tm, 10 * kMs);
  wr(TCON, rd(TCON) & ~1u);  // stop, as timer3_stop does for its timer
  env.run(tm, 60 * kMs);
  EXPECT_EQ(rd(tcnto(0)), 200u);
  EXPECT_TRUE(env.irqs.empty());
  wr(TCON, rd(TCON) | 1u);  // start again without manual update
  EXPECT_EQ(irq_times(kIrqTimer0, 200 * kMs), std::vector<Time>{80 * kMs});
}

TEST_F(TimersTest, ManualUpdateAndDoubleBufferedCount) {
  clock(2, 31, 0);  // 1 us ticks
  wr(tcntb(2), 100);
  load_and_start(2, true);
  // A new buffer value waits for the next reload.
  at(50 * kUs);
  wr(tcntb(2), 10);
  EXPECT_EQ(rd(tcnto(2)), 50u);
  EXPECT_EQ(irq_times(kIrqTimer2, 125 * kUs), (std::vector<Time>{100 * kUs, 111 * kUs, 122 * kUs}));

  // Manual update while running loads the buffer at once.
  at(130 * kUs);
  wr(tcntb(2), 40);
  wr(TCON, rd(TCON) | (1u << kUpdate[2]));
  EXPECT_EQ(rd(tcnto(2)), 40u);
  wr(TCON, rd(TCON) & ~(1u << kUpdate[2]));
  EXPECT_EQ(irq_times(kIrqTimer2, 180 * kUs), (std::vector<Time>{170 * kUs}));
}

TEST_F(TimersTest, StartAtZeroWithoutManualUpdate) {
  struct {
    bool reload;
    std::uint32_t buffer;
    std::vector<Time> irqs;
  } const cases[] = {
      {false, 50, {}},                 // one-shot at 0: already expired
      {true, 0, {}},                   // reloads 0: stays at 0, no storm
      {true, 5, {6 * kUs, 12 * kUs}},  // loaded at the first tick
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reload << " " << c.buffer);
    FakeEnv e;
    Timers t(e);
    ASSERT_TRUE(t.write(TCFG0, 4, 31));  // 1 us ticks
    ASSERT_TRUE(t.write(tcntb(0), 4, c.buffer));
    ASSERT_TRUE(t.write(TCON, 4, (c.reload ? 0x8 : 0) | 0x1));
    std::vector<Time> got;
    for (;;) {
      Time n = t.next_event();
      if (n > 13 * kUs) break;
      e.t = n;
      t.advance(n);
      got.push_back(n);
    }
    EXPECT_EQ(got, c.irqs);
    EXPECT_EQ(int(e.irqs.size()), int(c.irqs.size()));
  }
}

TEST_F(TimersTest, GatedBlockClockStopsCounting) {
  clock(0, 0xC7, 4);
  wr(tcntb(0), 300);
  load_and_start(0, false);
  env.run(tm, 10 * kMs);
  env.clkcon &= ~(1u << kClkTimer);
  tm.advance(env.t);  // the board brings the devices up to the CLKCON write
  EXPECT_FALSE(tm.running(0));
  env.run(tm, 500 * kMs);
  EXPECT_EQ(rd(tcnto(0)), 200u);
  EXPECT_TRUE(env.irqs.empty());
  env.clkcon |= 1u << kClkTimer;
  tm.advance(env.t);
  EXPECT_EQ(irq_times(kIrqTimer0, 600 * kMs), std::vector<Time>{520 * kMs});
}

TEST_F(TimersTest, RateChangesFromTheInstantOfTheChange) {
  struct {
    const char* what;
    Time fire;
  } const cases[] = {
      {"mclk halved", 50 * kMs},   // 200 ticks left at 0.2 ms
      {"prescaler 99", 20 * kMs},  // 200 ticks left at 0.05 ms
      {"divider /16", 20 * kMs},   // 200 ticks left at 0.05 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnv e;
    Timers t(e);
    ASSERT_TRUE(t.write(TCFG0, 4, 0xC7));
    ASSERT_TRUE(t.write(TCFG1, 4, 0x4));
    ASSERT_TRUE(t.write(tcntb(0), 4, 300));
    ASSERT_TRUE(t.write(TCON, 4, 0x2));
    ASSERT_TRUE(t.write(TCON, 4, 0x1));
    e.run(t, 10 * kMs);
    std::string w = c.what;
    if (w == "mclk halved") {
      e.mclk = 32'000'000;
      t.advance(e.t);
    } else if (w == "prescaler 99") {
      ASSERT_TRUE(t.write(TCFG0, 4, 99));
    } else {
      ASSERT_TRUE(t.write(TCFG1, 4, 0x3));
    }
    EXPECT_EQ(t.next_event(), c.fire);
    e.run(t, c.fire - 1);
    EXPECT_TRUE(e.irqs.empty());
    e.run(t, c.fire);
    EXPECT_EQ(e.irqs, std::vector<int>{kIrqTimer0});
  }
}

TEST_F(TimersTest, ExternalClockOfTimers4And5StandsStillAndWarnsOnce) {
  for (int n : {4, 5}) {
    SCOPED_TRACE(n);
    FakeEnv e;
    Timers t(e);
    ASSERT_TRUE(t.write(TCFG1, 4, 0x4u << (4 * n)));
    ASSERT_TRUE(t.write(tcntb(n), 4, 10));
    ASSERT_TRUE(t.write(TCON, 4, 1u << kUpdate[n]));
    ASSERT_TRUE(t.write(TCON, 4, 1u << kStart[n]));
    ASSERT_TRUE(t.write(TCON, 4, 0));
    ASSERT_TRUE(t.write(TCON, 4, 1u << kStart[n]));
    e.run(t, kPsPerSecond);
    std::uint32_t v = 0;
    ASSERT_TRUE(t.read(tcnto(n), 4, v));
    EXPECT_EQ(v, 10u);
    EXPECT_TRUE(e.irqs.empty());
    EXPECT_EQ(e.warnings.size(), 1u);
  }
}

// TCFG1[27:24] hands one timer's requests to DMA: that timer counts on but
// no longer interrupts; the others are untouched. 0 and 7 select none.
TEST(TimersDma, TheTimerSelectedForDmaDoesNotInterrupt) {
  for (std::uint32_t sel = 0; sel < 8; ++sel) {
    FakeEnv e;
    Timers t(e);
    ASSERT_TRUE(t.write(TCFG1, 4, sel << 24));  // every divider 1/2, prescalers 0
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(t.write(tcntb(n), 4, 9));
    std::uint32_t update = 0, start = 0;
    for (int n = 0; n < 6; ++n) {
      update |= 1u << kUpdate[n] | 1u << kReload[n];
      start |= 1u << kStart[n] | 1u << kReload[n];
    }
    ASSERT_TRUE(t.write(TCON, 4, update));
    ASSERT_TRUE(t.write(TCON, 4, start));
    e.run(t, 200 * 2 * kPsPerSecond / e.mclk - 1);  // 200 ticks: 20 periods of 10
    for (int n = 0; n < 6; ++n) {
      bool dma = sel == unsigned(n) + 1;
      EXPECT_EQ(e.count_irq(kSrc[n]), dma ? 0 : 20) << "select " << sel << ", timer " << n;
      EXPECT_TRUE(t.running(n));
    }
  }
}

TEST_F(TimersTest, RegisterMap) {
  // Reset: everything 0.
  for (std::uint32_t off = 0; off <= 0x4C; off += 4) EXPECT_EQ(rd(off), 0u) << off;
  std::uint32_t v;
  EXPECT_FALSE(tm.read(0x50, 4, v));
  EXPECT_FALSE(tm.write(0x50, 4, 1));

  // Buffers are 16 bits; TCON keeps only its defined bits; dead zone kept in TCFG0.
  wr(tcntb(4), 0x12345);
  wr(tcmpb(4), 0xABCDE);
  wr(TCFG0, 0xAB0000C7);
  wr(TCON, 0xFFFFFFFF & ~0x01111101u);  // every bit but the start bits
  EXPECT_EQ(rd(tcntb(4)), 0x2345u);
  EXPECT_EQ(rd(tcmpb(4)), 0xBCDEu);
  EXPECT_EQ(rd(TCFG0), 0xAB0000C7u);
  EXPECT_EQ(rd(TCON), 0x07FFFF1Fu & ~0x01111101u);

  // TCNTO is read-only; TCNTO5 sits where TCMPB5 would be.
  wr(tcnto(4), 0x55);
  EXPECT_EQ(rd(tcnto(4)), 0x2345u);  // loaded by the manual-update bit
  wr(tcntb(5), 7);
  wr(TCON, 1u << kUpdate[5]);
  EXPECT_EQ(rd(0x4C), 7u);
  wr(0x4C, 99);
  EXPECT_EQ(rd(0x4C), 7u);

  // timers_init: zero buffers, manual update of all six, then TCON 0.
  for (int n = 0; n < 6; ++n) {
    wr(tcntb(n), 0);
    if (n < 5) wr(tcmpb(n), 0);
  }
  wr(TCON, 0x2222202);
  wr(TCON, 0);
  EXPECT_EQ(rd(TCON), 0u);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(rd(tcnto(n)), 0u) << n;
  EXPECT_EQ(tm.next_event(), kNever);
}

}  // namespace
}  // namespace vb
