// The power modes of the clock block: when IDLE, STOP and SL_IDLE begin and
// end, which requests end them, the lock time of a STOP wake-up, the clocks
// the blocks have meanwhile, and what the manual forbids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/snapshot.h"
#include "devices/clock.h"
#include "devices/timers.h"
#include "models/fake_env.h"

namespace vb {
namespace power_modes_test {

using test::FakeEnv;
using Power = ClockPower::Power;

constexpr std::uint32_t kPllcon = clock_reg::PLLCON, kClkcon = clock_reg::CLKCON,
                        kClkslow = clock_reg::CLKSLOW, kLocktime = clock_reg::LOCKTIME;
constexpr Time kFin = ClockPower::kFinPeriod;  // 125 ns
constexpr Time kEntry = 16 * kFin;             // 2 us from the request to STOP

// A board of the clock block and timer 0: the timers' clock and requests
// go through the clock block as the machine wires them.
struct PowerEnv : FakeEnv {
  ClockPower clk{*this};
  Timers timers{*this};
  std::vector<std::pair<int, Time>> requests;  // what reaches INTPND, and when
  bool lcd = false, level = false, self_refresh = true;
  PowerEnv() {
    clk.sync_all = [this](Time at) {
      clk.advance(at);
      timers.advance(at);
    };
    clk.request = [this](int s) { requests.emplace_back(s, t); };
    clk.lcd_on = [this] { return lcd; };
    clk.level_eint_active = [this] { return level; };
    clk.sdram_self_refresh = [this] { return self_refresh; };
    clk.report = [this](const std::string& w) { warnings.push_back(w); };
    wr(kLocktime, 0x680);  // 208 us
    wr(kPllcon, 0x38021);  // 64 MHz
    run_to(t + lock());
  }
  Time lock() const { return 0x680 * kFin; }
  std::uint32_t mclk_hz() const override { return clk.mclk_hz(); }
  bool clock_on(int gate) const override { return clk.gate(gate); }
  void request_irq(int s) override {
    if (clk.power() != Power::kNormal && clk.wake_up(s)) return;
    requests.emplace_back(s, t);
  }
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(clk.write(off, 4, v)); }
  void run_to(Time until) {
    for (;;) {
      Time e = std::min(clk.next_event(), timers.next_event());
      if (e > until) break;
      t = std::max(t, e);
      clk.advance(t);
      timers.advance(t);
    }
    t = until;
    clk.advance(t);
    timers.advance(t);
  }
  // Slow mode with the PLL off, as SL_IDLE wants it: 8 MHz / (2 x 4).
  void slow_pll_off() { wr(kClkslow, 0x34); }
  bool requested(int s) const {
    for (const auto& r : requests)
      if (r.first == s) return true;
    return false;
  }
  bool warned(const std::string& what) const {
    for (const auto& w : warnings)
      if (w.find(what) != std::string::npos) return true;
    return false;
  }
};

TEST(PowerModes, StopIsEntered16InputClocksAfterTheRequestAtOnceInSlowMode) {
  const struct {
    const char* name;
    std::uint32_t clkslow;
    Time latency;
    std::uint32_t entry_mclk;  // MCLK between the request and STOP
  } cases[] = {
      {"normal mode", 0x08, kEntry, 8000000},
      {"slow mode", 0x14, 0, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerEnv b;
    b.wr(kClkslow, c.clkslow);
    const Time t0 = b.t;
    b.wr(kClkcon, 0x7FF9);
    if (c.latency) {
      EXPECT_EQ(b.clk.power(), Power::kEntering);
      EXPECT_FALSE(b.clk.core_sleeping()) << "the core runs on through the 16 clocks";
      EXPECT_EQ(b.clk.mclk_hz(), c.entry_mclk) << "on Fin, not the PLL";
      b.run_to(t0 + c.latency - 1);
      EXPECT_EQ(b.clk.power(), Power::kEntering);
    }
    b.run_to(t0 + c.latency);
    EXPECT_EQ(b.clk.power(), Power::kStop);
    EXPECT_TRUE(b.clk.core_sleeping());
    EXPECT_TRUE(b.warnings.empty()) << b.warnings[0];
  }
}

TEST(PowerModes, OnlyEintLinesAndTheRtcAlarmEndStopAndSlIdle) {
  const struct {
    int source;
    bool wakes;
  } sources[] = {
      {kIrqEint0, true},    {kIrqEint1, true}, {kIrqEint2, true},   {kIrqEint3, true},
      {kIrqEint4567, true}, {kIrqRtc, true},   {kIrqTimer0, false}, {kIrqTick, false},
      {kIrqUrxd0, false},   {kIrqWdt, false},
  };
  const struct {
    const char* name;
    bool stop;
  } modes[] = {{"STOP", true}, {"SL_IDLE", false}};
  for (const auto& m : modes)
    for (const auto& s : sources) {
      SCOPED_TRACE(testing::Message() << m.name << ", source " << s.source);
      PowerEnv b;
      if (m.stop) {
        b.wr(kClkcon, 0x7FF9);
        b.run_to(b.t + kEntry);
      } else {
        b.slow_pll_off();
        b.wr(kClkcon, 0x46);
      }
      b.run_to(b.t + kUs);
      const Time at = b.t;
      b.request_irq(s.source);
      // A STOP wake-up waits for the lock time; SL_IDLE returns to slow
      // mode at once.
      const Time wake = at + (m.stop ? b.lock() : 0);
      if (wake > at) {
        b.run_to(wake - 1);
        EXPECT_TRUE(b.clk.core_sleeping());
      }
      b.run_to(wake + 10 * kUs);
      EXPECT_EQ(!b.clk.core_sleeping(), s.wakes);
      if (s.wakes) {
        // The wake-up interrupt is requested at the wake-up's end, once.
        ASSERT_EQ(b.requests.size(), 1u);
        EXPECT_EQ(b.requests[0], std::make_pair(s.source, wake));
        EXPECT_EQ(b.clk.clkcon() & 0x7, m.stop ? 0x1u : 0x6u) << "the mode bits stay as written";
      } else {
        // Latched as any request, but nothing wakes.
        EXPECT_EQ(b.requests.size(), 1u);
        EXPECT_EQ(b.clk.power(), m.stop ? Power::kStop : Power::kSlIdle);
      }
    }
}

TEST(PowerModes, AStopWakeUpWaitsLocktimeInputClocksWithNoClock) {
  const std::uint32_t locktimes[] = {0xFFF, 0x680, 1};
  for (std::uint32_t lt : locktimes) {
    SCOPED_TRACE(testing::Message() << "LOCKTIME 0x" << std::hex << lt);
    PowerEnv b;
    b.wr(kLocktime, lt);
    b.wr(kClkcon, 0x7FF9);
    b.run_to(b.t + kEntry + 5 * kUs);
    const Time at = b.t;
    b.request_irq(kIrqEint1);
    EXPECT_EQ(b.clk.power(), Power::kWaking);
    EXPECT_EQ(b.clk.next_event(), at + lt * kFin);
    for (int bit = 3; bit <= 14; ++bit)
      EXPECT_EQ(b.clk.gate(bit), bit == kClkRtc) << "no clock but the RTC's: " << bit;
    EXPECT_FALSE(b.clk.gate(kClkMclk));
    b.request_irq(kIrqEint2);  // another line during the lock time
    b.run_to(at + lt * kFin);
    EXPECT_EQ(b.clk.power(), Power::kNormal);
    EXPECT_EQ(b.clk.mclk_hz(), 64000000u) << "the PLL's clock after the lock time";
    ASSERT_EQ(b.requests.size(), 2u);
    for (const auto& r : b.requests) EXPECT_EQ(r.second, at + lt * kFin);
  }
}

TEST(PowerModes, BlocksKeepTheirClocksInIdleOnlyTheLcdInSlIdleNoneInStop) {
  const struct {
    const char* name;
    std::uint32_t clkslow, clkcon;
    Power power;
    std::uint32_t gates;  // CLKCON bits 3..14 whose blocks have a clock
    bool mclk;            // the watchdog's
  } cases[] = {
      {"IDLE", 0x08, 0x7FFC, Power::kIdle, 0x7FF8, true},
      {"IDLE, gates off", 0x08, 0x0584, Power::kIdle, 0x0580, true},
      {"STOP", 0x08, 0x7FF9, Power::kStop, 1u << kClkRtc, false},
      {"SL_IDLE", 0x34, 0x46, Power::kSlIdle, 1u << kClkLcd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerEnv b;
    b.wr(kClkslow, c.clkslow);
    b.wr(kClkcon, c.clkcon);
    b.run_to(b.t + kEntry);
    EXPECT_EQ(b.clk.power(), c.power);
    EXPECT_TRUE(b.clk.core_sleeping());
    for (int bit = 3; bit <= 14; ++bit) EXPECT_EQ(b.clk.gate(bit), (c.gates >> bit) & 1) << bit;
    EXPECT_EQ(b.clk.gate(kClkMclk), c.mclk);
  }
}

TEST(PowerModes, ATimerCountsInIdleAndStandsStillInStop) {
  const struct {
    const char* name;
    std::uint32_t clkcon;
    bool counts;
  } cases[] = {{"IDLE", 0x7FFC, true}, {"STOP", 0x7FF9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerEnv b;
    // Timer 0 at 64 MHz / 256 / 32 = 7812.5 Hz, from 60000 down.
    ASSERT_TRUE(b.timers.write(timers_reg::TCFG0, 4, 0xFF));
    ASSERT_TRUE(b.timers.write(timers_reg::TCFG1, 4, 0x4));
    ASSERT_TRUE(b.timers.write(timers_reg::TCNTB0, 4, 60000));
    ASSERT_TRUE(b.timers.write(timers_reg::TCON, 4, 0x2));
    ASSERT_TRUE(b.timers.write(timers_reg::TCON, 4, 0x1));
    b.wr(kClkcon, c.clkcon);
    b.run_to(b.t + kEntry);
    std::uint32_t before = 0, after = 0;
    ASSERT_TRUE(b.timers.read(timers_reg::TCNTO0, 4, before));
    b.run_to(b.t + 100 * kMs);
    ASSERT_TRUE(b.timers.read(timers_reg::TCNTO0, 4, after));
    if (c.counts)
      EXPECT_NEAR(double(before - after), 781.25, 1.0);
    else
      EXPECT_EQ(after, before);
    EXPECT_FALSE(b.requested(kIrqTimer0));
  }
}

TEST(PowerModes, WhatTheManualForbidsIsReportedAndDoesWhatTheChipDoes) {
  const struct {
    const char* name;
    bool lcd, level, self_refresh;
    std::uint32_t clkslow;
    Time wake_after;  // from the request: when EINT0 comes
    const char* warning;
    Power after_wake;  // 10 ms after EINT0
  } cases[] = {
      {"LCD on", true, false, true, 0x08, 10 * kUs, "LCD controller on", Power::kHung},
      {"a wake-up in the 14th clock", false, false, true, 0x08, 13 * kFin + kFin / 2, "14th",
       Power::kHung},
      {"a wake-up in the 3rd clock", false, false, true, 0x08, 2 * kFin,
       "during the 16 input clocks", Power::kNormal},
      {"a level EINT active", false, true, true, 0x08, 10 * kUs, "level-triggered", Power::kNormal},
      // The board keeps the SDRAM's content; the chip would not.
      {"SDRAM not in self-refresh", false, false, false, 0x08, 10 * kUs, "not in self-refresh",
       Power::kNormal},
      {"nothing wrong", false, false, true, 0x08, 10 * kUs, nullptr, Power::kNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerEnv b;
    b.lcd = c.lcd;
    b.level = c.level;
    b.self_refresh = c.self_refresh;
    b.wr(kClkslow, c.clkslow);
    const Time t0 = b.t;
    b.wr(kClkcon, 0x7FF9);
    b.run_to(t0 + c.wake_after);
    b.request_irq(kIrqEint0);
    b.run_to(t0 + 10 * kMs);
    EXPECT_EQ(b.clk.power(), c.after_wake);
    if (c.warning) {
      EXPECT_TRUE(b.warned(c.warning)) << (b.warnings.empty() ? "" : b.warnings[0]);
    } else {
      EXPECT_TRUE(b.warnings.empty());
    }
    EXPECT_EQ(b.clk.core_sleeping(), c.after_wake == Power::kHung);
  }
  // A wake-up during the entry, not in the 14th clock: STOP, then at once
  // the wake-up with its lock time.
  PowerEnv b;
  const Time t0 = b.t;
  b.wr(kClkcon, 0x7FF9);
  b.run_to(t0 + 2 * kFin);
  b.request_irq(kIrqEint0);
  b.run_to(t0 + kEntry);
  EXPECT_EQ(b.clk.power(), Power::kWaking);
  b.run_to(t0 + kEntry + b.lock());
  EXPECT_EQ(b.clk.power(), Power::kNormal);

  // MCLK of 8 MHz at entry, below 2.5 x Fin: reported, STOP as usual.
  FakeEnv plain;
  ClockPower fresh(plain);  // MCLK the crystal's, no PLL yet
  std::vector<std::string> said;
  fresh.report = [&](const std::string& w) { said.push_back(w); };
  ASSERT_TRUE(fresh.write(kClkcon, 4, 0x7FF9));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("2.5 x Fin"), std::string::npos) << said[0];
  EXPECT_EQ(fresh.power(), Power::kEntering);
}

TEST(PowerModes, SlIdleOutsideSlowModeWithThePllOffIsReported) {
  const struct {
    std::uint32_t clkslow, clkcon;
    const char* warning;
  } cases[] = {
      {0x34, 0x46, nullptr},
      {0x14, 0x46, "turn the PLL off first"},
      {0x08, 0x46, "turn the PLL off first"},
      {0x34, 0x7FFE, "it has to be 0x46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.clkslow << " " << c.clkcon);
    PowerEnv b;
    b.wr(kClkslow, c.clkslow);
    b.wr(kClkcon, c.clkcon);
    EXPECT_EQ(b.clk.power(), Power::kSlIdle);
    if (c.warning)
      EXPECT_TRUE(b.warned(c.warning));
    else
      EXPECT_TRUE(b.warnings.empty()) << b.warnings[0];
  }
}

TEST(PowerModes, LeavingSlowModeWithThePllOffWaitsForTheLock) {
  // MCLK 1 us after each CLKSLOW write and after the lock time.
  const struct {
    const char* name;
    std::vector<std::uint32_t> writes;
    std::uint32_t during, after;
  } cases[] = {
      // PLL on in slow mode, then slow mode off: the PLL's clock at once.
      {"PLL kept on", {0x14, 0x04}, 64000000, 64000000},
      // PLL off, on again: the slow clock until the lock ends and after.
      {"PLL on again in slow mode", {0x34, 0x14}, 1000000, 1000000},
      // Slow mode and PLL_OFF cleared together: the slow clock through
      // the lock time, then the PLL's.
      {"both cleared at once", {0x34, 0x04}, 1000000, 64000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerEnv b;
    for (std::uint32_t w : c.writes) {
      b.wr(kClkslow, w);
      b.run_to(b.t + kUs);
    }
    EXPECT_EQ(b.clk.mclk_hz(), c.during);
    b.run_to(b.t + b.lock());
    EXPECT_EQ(b.clk.mclk_hz(), c.after);
  }
}

TEST(PowerModes, ASnapshotInTheMiddleOfAWakeUpEndsItAtTheSameInstant) {
  PowerEnv b;
  b.wr(kClkcon, 0x7FF9);
  b.run_to(b.t + kEntry + kUs);
  const Time at = b.t;
  b.request_irq(kIrqRtc);
  std::vector<std::uint8_t> saved;
  StateIo out(saved);
  b.clk.state(out);

  PowerEnv r;
  r.t = b.t;
  StateIo in(saved.data(), saved.size());
  r.clk.state(in);
  EXPECT_EQ(r.clk.power(), Power::kWaking);
  r.run_to(at + r.lock());
  EXPECT_EQ(r.clk.power(), Power::kNormal);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0], std::make_pair(int(kIrqRtc), at + r.lock()));
}

}  // namespace power_modes_test
}  // namespace vb
