// Timers and delays on the board: timers_init's end state and calibration, the
// software and timer-3 delays, the stopwatch and count-down, and the timer-0
// interrupt in its one-shot, interval and ticks-per-second forms, all measured
// in emulated time.
#include <algorithm>

#include "devices/timers.h"
#include "firmware/driver_fixture.h"

namespace vb::test {
namespace {

// Passed as the last argument of timer0_open_ms. One-shot must leave TCON's low bits at 0x1;
// interval adds the auto-reload bit and leaves 0x9.
constexpr std::uint32_t kModeOneShot = 0, kModeInterval = 1;

// Each test built on this fixture starts from the state timers_init leaves: timers stopped, delay
// loop calibrated. Tests that need the state before calibration derive from DriverTest directly,
// as TimersUncalibrated does.
class TimerDrv : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check
    // timers_init would be called on a board that failed to come up.
    if (HasFatalFailure()) return;
    call("timers_init", {}, sec(2));
  }
  // The handler writes BIT_TIMER0 to I_ISPC to clear the pending bit; left set, one expiry would
  // be taken again and again and the run counts would mean nothing.
  Isr timer0_isr() { return counting_isr({{r::I_ISPC, BIT_TIMER0}}); }
  // Low four bits of every TCON write made during `f`.
  template <class F>
  std::vector<std::uint32_t> tcon0_writes(F f) {
    std::vector<std::uint32_t> v;
    // The watcher holds a reference to the local v, so it has to be removed before the function
    // returns. Recording the writes shows their order, which reading TCON afterwards can't.
    int w = board().watch_writes(
        r::TCON, r::TCON + 4,
        [&](std::uint32_t, unsigned, std::uint64_t x) { v.push_back(x & 0xF); });
    f();
    board().unwatch(w);
    return v;
  }
  // Runs until `n` timer-0 interrupts have been taken since the log was cleared.
  void run_to_irqs(std::size_t n, Time limit) {
    // Running out of `limit` is not reported here, so the caller has to check the number of logged
    // interrupts before indexing them.
    board().run_for(limit, [&] { return irq_times(kSrcTimer0).size() >= n; });
  }
};

class TimersUncalibrated : public DriverTest {};

TEST_F(TimersUncalibrated, SoftwareDelaysReturnAtOnceBeforeTheFirstInit) {
  EXPECT_EQ(var32("loop_ms"), 0u);
  EXPECT_EQ(var32("loop_s"), 0u);
  EXPECT_LT(to_ms(timed_call("sw_delay_ms", {100})), 0.01);
  EXPECT_LT(to_ms(timed_call("sw_delay_s", {2})), 0.01);
}

TEST_F(TimerDrv, InitStopsEveryTimerAndLeavesTheCalibrationBuffers) {
  EXPECT_EQ(rd32(r::TCON), 0u);
  // 0xC7 in the upper byte divides by 200 and the 4 in TCFG1's top nibble by 32: 64 MHz / 200 / 32
  // gives timer 3 a 10 kHz tick, the tenth of a millisecond its functions count in.
  EXPECT_EQ(rd32(r::TCFG0), 0xC700u);
  EXPECT_EQ(rd32(r::TCFG1), 0x4000u);
  for (int n = 0; n < 6; ++n) {
    // Only timer 3 keeps a reload value. The compare check below stops at timer 4 while the count
    // check goes on to timer 5.
    EXPECT_EQ(rd32(r::TCNTB(n)), n == 3 ? 0xFFFFu : 0u) << "TCNTB" << n;
    if (n < 5) {
      EXPECT_EQ(rd32(r::TCMPB(n)), 0u) << "TCMPB" << n;
    }
    EXPECT_FALSE(board().timers().running(n)) << "timer " << n;
  }
  std::uint32_t loop_s = var32("loop_s");
  EXPECT_GT(loop_s, 0u);
  // The division truncates, so the two loop counts must agree exactly, not just nearly.
  EXPECT_EQ(var32("loop_ms"), loop_s / 1000);
}

TEST_F(TimerDrv, InitStopsTimer0WithoutMaskingItOrTakingItsHandler) {
  Isr h = timer0_isr();
  call("timer0_open_ms", {h.addr, 100, kModeInterval});
  // 250 ms at a 100 ms interval ends midway between the second and third interrupts, so the count
  // of 2 doesn't hang on a few cycles either way.
  run(ms(250));
  ASSERT_EQ(runs(h), 2u);
  call("timers_init", {}, sec(2));
  EXPECT_EQ(rd32(r::slot(kSrcTimer0)), h.addr);
  // A set INTMSK bit masks its source, so zero here means timer 0 is still enabled, globally and
  // by itself. The silence checked below must therefore come from the timer being stopped.
  EXPECT_EQ(rd32(r::INTMSK) & (BIT_GLOBAL | BIT_TIMER0), 0u);
  EXPECT_EQ(rd32(r::TCNTB(0)), 0u);
  run(ms(500));
  EXPECT_EQ(runs(h), 2u) << "timer 0 still interrupts after timers_init";
}

struct DelayCase {
  const char* fn;
  std::uint32_t n;
  double expect_ms;
  double tolerance;  // relative
};

class Delays : public TimerDrv, public ::testing::WithParamInterface<DelayCase> {};

// The software delays run the loop the calibration timed, so after timers_init
// they take their time on this board; the timer-3 ones are exact to the tick.
TEST_P(Delays, TakeTheirTimeInEmulatedTime) {
  const DelayCase& c = GetParam();
  double took = to_ms(timed_call(c.fn, {c.n}, nullptr, sec(5)));
  // The fixed 0.01 ms gives the zero-length cases some room for the call itself, since a relative
  // tolerance of 0 would allow none. For 100 ms at 0.02 the margin is 2.01 ms.
  EXPECT_NEAR(took, c.expect_ms, c.expect_ms * c.tolerance + 0.01) << c.fn << "(" << c.n << ")";
}

INSTANTIATE_TEST_SUITE_P(
    TimerDrv, Delays,
    ::testing::Values(DelayCase{"sw_delay_ms", 100, 100, 0.02},
                      DelayCase{"sw_delay_ms", 1, 1, 0.02}, DelayCase{"sw_delay_ms", 30, 30, 0.02},
                      DelayCase{"sw_delay_s", 1, 1000, 0.02},
                      DelayCase{"timer3_delay_ms", 50, 50, 0.002},
                      DelayCase{"timer3_delay_s", 1, 1000, 0.002},
                      DelayCase{"sw_delay_ms", 0, 0, 0}, DelayCase{"sw_delay_s", 0, 0, 0},
                      DelayCase{"timer3_delay_ms", 0, 0, 0}, DelayCase{"timer3_delay_s", 0, 0, 0}),
    [](const auto& info) {
      return std::string(info.param.fn) + "_" + std::to_string(info.param.n);
    });

struct StopwatchCase {
  double after_ms;
  std::uint32_t expect;
};

class Stopwatch : public TimerDrv, public ::testing::WithParamInterface<StopwatchCase> {};

TEST_P(Stopwatch, CountsTenthsOfAMillisecondAndSaturates) {
  call("timer3_start");
  run(ms(GetParam().after_ms));
  std::uint32_t tenths = call("timer3_stop");
  EXPECT_NEAR(double(tenths), double(GetParam().expect), 1.0);
  // Another 10 ms would add 100 tenths to a counter still running, far outside rounding, so the
  // second reading must equal the first exactly.
  run(ms(10));
  EXPECT_EQ(call("timer3_stop"), tenths) << "the stopwatch kept counting after timer3_stop";
}

INSTANTIATE_TEST_SUITE_P(TimerDrv, Stopwatch,
                         ::testing::Values(StopwatchCase{1, 10}, StopwatchCase{250, 2500},
                                           StopwatchCase{6500, 65000}, StopwatchCase{6600, 65535},
                                           StopwatchCase{8000, 65535}),
                         [](const auto& info) {
                           return std::to_string(int(info.param.after_ms)) + "ms";
                         });

TEST_F(TimerDrv, CountDownRunsOutAfterItsTenthsAndStaysOut) {
  call("timer3_start_timeout", {1000});
  // 1000 tenths are 100 ms; sampling at 99 ms and 101 ms brackets the expiry.
  run(ms(99));
  EXPECT_EQ(call("timer3_timeout"), 0u);
  run(ms(2));
  EXPECT_EQ(call("timer3_timeout"), 1u);
  run(ms(500));
  EXPECT_EQ(call("timer3_timeout"), 1u);
}

// A count of 0 would wait for ever for a count that never leaves 0; it
// returns at once, already run out, and the next count-down starts afresh.
TEST_F(TimerDrv, ZeroCountDownReturnsRunOut) {
  ASSERT_TRUE(returns_within("timer3_start_timeout", {0}, ms(1)));
  EXPECT_EQ(call("timer3_timeout"), 1u);
  call("timer3_start_timeout", {100});
  EXPECT_EQ(call("timer3_timeout"), 0u);
  run(ms(11));
  EXPECT_EQ(call("timer3_timeout"), 1u);
  call("timer3_start_timeout", {0});
  // A stopwatch started straight after a zero count-down must count from its own start: 5 ms read
  // as 50 tenths.
  call("timer3_start");
  run(ms(5));
  EXPECT_NEAR(double(call("timer3_stop")), 50.0, 1.0);
}

class OneShot : public TimerDrv, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(OneShot, RunsTheHandlerOnceThenTimer0StandsStopped) {
  std::uint32_t period = GetParam();
  Isr h = timer0_isr();
  // Clearing the log first makes at[0] below the first interrupt of this opening.
  clear_irqs();
  auto writes = tcon0_writes([&] { call("timer0_open_ms", {h.addr, period, kModeOneShot}); });
  Time opened = now();
  // 0x2 is the manual update, which loads the count while the timer is stopped; 0x1 then starts it
  // with the update bit cleared and auto-reload off. Started without that load, the timer would
  // run from a stale count.
  EXPECT_EQ(writes, (std::vector<std::uint32_t>{0x2, 0x1}));
  EXPECT_EQ(rd32(r::TCNTB(0)), period * 10);
  EXPECT_EQ(rd32(r::TCFG0) & 0xFF, 0xC7u);
  EXPECT_EQ(rd32(r::TCFG1) & 0xF, 0x4u);
  EXPECT_EQ(rd32(r::slot(kSrcTimer0)), h.addr);
  EXPECT_EQ(rd32(r::INTMSK) & (BIT_GLOBAL | BIT_TIMER0), 0u);
  EXPECT_EQ(rd32(r::CLKCON) & 0x88, 0x88u);

  // The extra 200 ms leaves room for unwanted repeats: with a 30 ms period a reloading timer would
  // have fired seven times by 230 ms.
  run(ms(period + 200));
  auto at = irq_times(kSrcTimer0);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_NEAR(to_ms(at[0] - opened), double(period), 0.11);  // within a tick
  EXPECT_EQ(runs(h), 1u);
  EXPECT_EQ(rd32(r::TCNTO(0)), 0u);
  EXPECT_EQ(rd32(r::slot(kSrcTimer0)), h.addr);
  EXPECT_EQ(rd32(r::INTMSK) & BIT_TIMER0, 0u);
}

INSTANTIATE_TEST_SUITE_P(TimerDrv, OneShot, ::testing::Values(1u, 30u, 100u, 1000u),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST_F(TimerDrv, IntervalRunsTheHandlerEveryPeriodUntilClosed) {
  Isr h = timer0_isr();
  clear_irqs();
  auto writes = tcon0_writes([&] { call("timer0_open_ms", {h.addr, 100, kModeInterval}); });
  Time opened = now();
  // The same load-then-start pair as one-shot, with auto-reload (0x8) set in both writes.
  EXPECT_EQ(writes, (std::vector<std::uint32_t>{0xA, 0x9}));
  run(ms(1050));
  auto at = irq_times(kSrcTimer0);
  ASSERT_EQ(at.size(), 10u);
  EXPECT_NEAR(to_ms(at[0] - opened), 100.0, 0.11);
  // A reloaded period lasts count + 1 ticks, 1001 x 0.1 ms = 100.1 ms here, so the tolerance is
  // wider than the one for the first interrupt.
  for (std::size_t i = 1; i < at.size(); ++i)
    EXPECT_NEAR(to_ms(at[i] - at[i - 1]), 100.0, 0.2) << "period " << i;
  EXPECT_EQ(runs(h), 10u);
  call("timer0_close");
  run(ms(500));
  EXPECT_EQ(runs(h), 10u);
}

// The register values expected for a rate: count is the time base's frequency divided by tps,
// truncated. For 11, 64 MHz / 5 / 32 = 400 kHz, and 400000 / 11 gives 36363.
struct TimerTickCase {
  std::uint32_t tps;
  std::uint32_t prescaler, mux, count;
};

class Timer0Tick : public TimerDrv, public ::testing::WithParamInterface<TimerTickCase> {};

TEST_P(Timer0Tick, PicksTheTimeBaseForTheRateAndInterruptsAtIt) {
  const TimerTickCase& c = GetParam();
  Isr h = timer0_isr();
  clear_irqs();
  call("timer0_open_tick", {h.addr, c.tps});
  Time opened = now();
  EXPECT_EQ(rd32(r::TCNTB(0)), c.count);
  EXPECT_EQ(rd32(r::TCFG0) & 0xFF, c.prescaler);
  EXPECT_EQ(rd32(r::TCFG1) & 0xF, c.mux);
  EXPECT_EQ(rd32(r::TCON) & 0xF, 0x9u);
  EXPECT_EQ(rd32(r::slot(kSrcTimer0)), h.addr);
  EXPECT_EQ(rd32(r::INTMSK) & (BIT_GLOBAL | BIT_TIMER0), 0u);

  // The core takes the interrupt at an instruction boundary: parked in the
  // monitor's idle loop, a branch in 16-bit flash of 60 MCLK (0.94 us), 6 % of
  // the fastest rate's period. The mean over a millisecond of periods shows
  // the rate.
  const std::size_t periods = std::max<std::size_t>(1, c.tps / 1000);
  // Two more than the periods measured: at[0] ends the shorter first count, and at[1] opens the
  // span that at[periods + 1] closes. At 1 tick per second that is three interrupts in about 3 s,
  // inside the 3.5 s limit.
  run_to_irqs(periods + 2, sec(3.5));
  auto at = irq_times(kSrcTimer0);
  ASSERT_GE(at.size(), periods + 2);
  // Mux values 0 to 3 divide by 2, 4, 8 and 16, and 4 by 32. With 64e3 clocks to a millisecond,
  // prescaler 0x31 and mux 4 give 50 x 32 / 64e3 = 0.025 ms per tick.
  double divider = c.mux >= 4 ? 32 : double(2 << c.mux);
  double tick_ms = (c.prescaler + 1) * divider / 64e3;
  // The first interrupt after the loaded count; then every count + 1 ticks.
  EXPECT_NEAR(to_ms(at[0] - opened), c.count * tick_ms, tick_ms + 0.005);
  double period = to_ms(at[periods + 1] - at[1]) / double(periods);
  EXPECT_NEAR(period, 1000.0 / c.tps, 1000.0 / c.tps * 0.005);
  EXPECT_NEAR(period, (c.count + 1) * tick_ms, tick_ms + 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    TimerDrv, Timer0Tick,
    ::testing::Values(TimerTickCase{1, 0x31, 4, 40000}, TimerTickCase{3, 0x31, 4, 13333},
                      TimerTickCase{10, 0x31, 4, 4000}, TimerTickCase{11, 0x04, 4, 36363},
                      TimerTickCase{100, 0x04, 4, 4000}, TimerTickCase{101, 0x00, 3, 39603},
                      TimerTickCase{1000, 0x00, 3, 4000}, TimerTickCase{1001, 0x00, 0, 31968},
                      TimerTickCase{65535, 0x00, 0, 488}),
    [](const auto& info) { return "tps" + std::to_string(info.param.tps); });

// A rate of 0 fits none of the time bases: nothing is installed and a timer 0
// already running keeps its handler and its period.
TEST_F(TimerDrv, TickAtRateZeroLeavesTimer0AsItWas) {
  // Separate counters tell a handler that was replaced from one that merely kept running.
  Isr running = timer0_isr(), other = timer0_isr();
  call("timer0_open_ms", {running.addr, 100, kModeInterval});
  std::vector<std::uint32_t> regs = {r::TCON,     r::TCFG0,  r::TCFG1,
                                     r::TCNTB(0), r::INTMSK, r::slot(kSrcTimer0)};
  std::vector<std::uint32_t> before;
  for (auto a : regs) before.push_back(rd32(a));
  call("timer0_open_tick", {other.addr, 0});
  for (std::size_t i = 0; i < regs.size(); ++i)
    EXPECT_EQ(rd32(regs[i]), before[i]) << std::hex << "register 0x" << regs[i];
  run(ms(350));
  EXPECT_EQ(runs(running), 3u);
  EXPECT_EQ(runs(other), 0u);

  // The same call on a closed timer: the dummy handler and the mask bit must both survive it.
  call("timer0_close");
  call("timer0_open_tick", {other.addr, 0});
  EXPECT_EQ(rd32(r::slot(kSrcTimer0)), sym("isr_TIMER0_dummy"));
  EXPECT_EQ(rd32(r::INTMSK) & BIT_TIMER0, BIT_TIMER0);
  run(ms(200));
  EXPECT_EQ(runs(other), 0u);
}

TEST_F(TimerDrv, CloseStopsAndMasksTimer0AndPutsTheDummyBack) {
  Isr h = timer0_isr();
  call("timer0_open_tick", {h.addr, 1000});
  run(ms(10));
  // The tenth interrupt falls almost exactly at 10 ms and may land just outside the run, so nine
  // are enough.
  ASSERT_GE(runs(h), 9u);
  std::uint32_t clkcon = rd32(r::CLKCON);
  call("timer0_close");
  EXPECT_EQ(rd32(r::slot(kSrcTimer0)), sym("isr_TIMER0_dummy"));
  EXPECT_EQ(rd32(r::INTMSK) & BIT_TIMER0, BIT_TIMER0);
  EXPECT_EQ(rd32(r::TCON) & 0xF, 0u);
  EXPECT_EQ(rd32(r::TCNTB(0)), 0u);
  EXPECT_EQ(rd32(r::TCMPB(0)), 0u);
  // Zero here and 3 below are the time base that 1000 ticks per second selected; closing clears
  // the count and compare registers but not these fields.
  EXPECT_EQ(rd32(r::TCFG0) & 0xFF, 0x00u) << "the prescaler is left as it was";
  EXPECT_EQ(rd32(r::TCFG1) & 0xF, 0x3u) << "the divider is left as it was";
  EXPECT_EQ(rd32(r::CLKCON), clkcon);
  std::uint32_t n = runs(h);
  run(ms(100));
  EXPECT_EQ(runs(h), n);
  EXPECT_FALSE(board().timers().running(0) && rd32(r::TCNTO(0)) != 0);
}

// Timer 0 and timer 3 share TCON, TCFG0 and TCFG1: each operation changes only
// its own timer's fields.
TEST_F(TimerDrv, Timer0OperationsLeaveARunningStopwatchAlone) {
  Isr h = timer0_isr();
  call("timer3_start");
  call("timer0_open_ms", {h.addr, 20, kModeOneShot});
  run(ms(50));
  // 1001 selects a different prescaler and divider from the one-shot before it, so TCFG0 and TCFG1
  // are rewritten while timer 3 counts. Touching timer 3's fields would change its tick and spoil
  // the total.
  call("timer0_open_tick", {h.addr, 1001});
  run(ms(50));
  call("timer0_close");
  run(ms(50));
  // Three runs of 50 ms make 1500 tenths; the margin of 2 takes in the time spent in the calls
  // between them.
  EXPECT_NEAR(double(call("timer3_stop")), 1500.0, 2.0);
  // One run comes from the one-shot and about fifty from the 1001 Hz tick, which proves timer 0
  // was really working meanwhile.
  EXPECT_GT(runs(h), 40u);
}

}  // namespace
}  // namespace vb::test
