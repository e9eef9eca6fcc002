#include "devices/clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "devices/uart.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

constexpr std::uint32_t kPllcon = clock_reg::PLLCON, kClkcon = clock_reg::CLKCON,
                        kClkslow = clock_reg::CLKSLOW, kLocktime = clock_reg::LOCKTIME;

// LOCKTIME's reset value, 0xFFF periods of the 8 MHz input.
constexpr Time kLockAtReset = 0xFFF * 125 * kPsPerUs / 1000;

struct ClockBench {
  FakeEnv env;
  ClockPower clk{env};
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(clk.write(off, 4, v)); }
  std::uint32_t rd(std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(clk.read(off, 4, v));
    return v;
  }
  // Past the lock time a PLLCON write started.
  void locked() { env.run(clk, env.t + kLockAtReset); }
};

TEST(Clock, ResetValues) {
  ClockBench b;
  EXPECT_EQ(b.rd(kPllcon), 0x38080u);
  EXPECT_EQ(b.rd(kClkcon), 0x7FF8u);
  EXPECT_EQ(b.rd(kClkslow), 0x9u);
  EXPECT_EQ(b.rd(kLocktime), 0xFFFu);
  EXPECT_EQ(b.clk.mclk_hz(), 8000000u) << "the crystal's, until PLLCON is written";
  EXPECT_FALSE(b.clk.core_sleeping());
  EXPECT_FALSE(b.clk.locking());
  b.wr(kPllcon, 0x38080);  // the reset value written as it is
  b.locked();
  EXPECT_EQ(b.clk.mclk_hz(), 51200000u) << "(56 + 8) x 8 MHz / (8 + 2)";
}

TEST(Clock, APllconWriteTakesEffectAfterTheLockTime) {
  // t_lock = LTIMECNT / Fin
  const struct {
    std::uint32_t locktime;
    Time lock;
  } cases[] = {{0xFFF, kLockAtReset}, {0x680, 208 * kPsPerUs}, {1, 125 * kPsPerUs / 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "LOCKTIME 0x" << std::hex << c.locktime);
    ClockBench b;
    b.env.t = 3 * kUs;
    b.wr(kLocktime, c.locktime);
    b.wr(kPllcon, 0x38021);
    EXPECT_TRUE(b.clk.locking());
    EXPECT_EQ(b.clk.next_event(), 3 * kUs + c.lock);
    for (int bit = 3; bit <= 14; ++bit)
      EXPECT_EQ(b.clk.gate(bit), bit == kClkRtc) << "no block clock but the RTC's: " << bit;
    b.env.run(b.clk, 3 * kUs + c.lock - 1);
    EXPECT_EQ(b.clk.mclk_hz(), 8000000u);
    b.env.run(b.clk, 3 * kUs + c.lock);
    EXPECT_FALSE(b.clk.locking());
    EXPECT_EQ(b.clk.mclk_hz(), 64000000u);
    EXPECT_TRUE(b.clk.gate(kClkTimer));
    // A second write locks again, from the clock it has.
    b.wr(kPllcon, 0x38080);
    EXPECT_EQ(b.clk.mclk_hz(), 64000000u);
    b.env.run(b.clk, b.env.t + c.lock);
    EXPECT_EQ(b.clk.mclk_hz(), 51200000u);
  }
}

TEST(Clock, PllconSetsMclk) {
  // Fpllo = (MDIV + 8) x 8 MHz / ((PDIV + 2) x 2^SDIV)
  const struct {
    std::uint32_t pllcon, hz;
  } cases[] = {
      {0x38021, 64000000},  // sys_init: m 64, p 4, s 1
      {0x38080, 51200000},  // reset value: m 64, p 10, s 0
      {0x34031, 48000000},  // m 60, p 5, s 1
      {0x48032, 32000000},  // m 80, p 5, s 2
      {0x20012, 26666666},  // m 40, p 3, s 2, truncated
      {0x00003, 4000000},   // m 8, p 2, s 3
      {0x16001, 60000000},  // m 30, p 2, s 1
  };
  for (const auto& c : cases) {
    ClockBench b;
    b.wr(kPllcon, c.pllcon);
    b.locked();
    EXPECT_EQ(b.rd(kPllcon), c.pllcon);
    EXPECT_EQ(b.clk.mclk_hz(), c.hz) << std::hex << c.pllcon;
  }
}

TEST(Clock, SlowModeDividesTheInputClock) {
  const struct {
    std::uint32_t clkslow, hz;
  } cases[] = {
      {0x08, 64000000},  // sys_init: SLOW_VAL 8 written, slow mode off
      {0x18, 500000},    // 8 MHz / (2 x 8)
      {0x11, 4000000},   // 8 MHz / 2
      {0x1F, 266666},    // 8 MHz / 30
      {0x10, 8000000},   // SLOW_VAL 0: the input clock itself
      {0x38, 500000},    // PLL off in slow mode
      {0x28, 64000000},  // PLL_OFF without SLOW_BIT leaves the PLL running
  };
  for (const auto& c : cases) {
    ClockBench b;
    b.wr(kPllcon, 0x38021);
    b.locked();
    b.wr(kClkslow, c.clkslow);
    EXPECT_EQ(b.clk.mclk_hz(), c.hz) << "CLKSLOW 0x" << std::hex << c.clkslow;
  }
  ClockBench b;
  b.wr(kPllcon, 0x38021);
  b.locked();
  b.wr(kClkslow, 0x18);
  b.wr(kClkslow, 0x08);
  EXPECT_EQ(b.clk.mclk_hz(), 64000000u) << "back to normal mode";
}

TEST(Clock, ClkconGatesBlocksAndRequestsIdle) {
  ClockBench b;
  b.wr(kClkcon, 0x0580);
  for (int bit = 3; bit <= 14; ++bit)
    EXPECT_EQ(b.clk.gate(bit), bit == 7 || bit == 8 || bit == 10) << bit;
  EXPECT_FALSE(b.clk.core_sleeping());
  b.wr(kClkcon, 0x7FFC);  // IDLE
  EXPECT_TRUE(b.clk.core_sleeping());
  b.clk.wake();
  EXPECT_FALSE(b.clk.core_sleeping());
  // The mode bits are not cleared automatically: CLKCON written back as
  // it reads enters IDLE again, one with the bit cleared does not.
  EXPECT_EQ(b.rd(kClkcon), 0x7FFCu) << "the IDLE bit stays set after the wake-up";
  b.wr(kClkcon, b.rd(kClkcon));
  EXPECT_TRUE(b.clk.core_sleeping());
  b.clk.wake();
  b.wr(kClkcon, b.rd(kClkcon) & ~0x4u);
  EXPECT_FALSE(b.clk.core_sleeping());
  b.wr(kClkcon, 0xFFFFFFFF);
  EXPECT_EQ(b.rd(kClkcon), 0x7FFFu) << "bits above 14 do not exist";
}

// A board where the UART runs from the clock model's MCLK.
struct ClockedEnv : FakeEnv {
  const ClockPower* clk = nullptr;
  std::uint32_t mclk_hz() const override { return clk->mclk_hz(); }
};

TEST(Clock, APllconChangeChangesTheUartsBitRate) {
  ClockedEnv env;
  ClockPower clk(env);
  env.clk = &clk;
  Uart uart(env, 0);
  std::vector<Time> done;
  uart.on_tx([&](std::uint8_t, Time t) { done.push_back(t); });
  ASSERT_TRUE(uart.write(0x00, 4, 0x03));  // 8N1
  ASSERT_TRUE(uart.write(0x08, 4, 0x01));  // FIFOs on
  ASSERT_TRUE(uart.write(0x28, 4, 33));    // UBRDIV0 as the firmware sets it

  // One character at each clock, measured on the line: 10 x 16 x 34 cycles.
  const struct {
    std::uint32_t pllcon;
    Time char_ps;
  } cases[] = {
      {0x38021, 85 * kPsPerUs},             // 64 MHz
      {0x38080, 106250 * kPsPerUs / 1000},  // 51.2 MHz
      {0x34031, 113333333},                 // 48 MHz, in whole picoseconds
      {0x38021, 85 * kPsPerUs},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clk.write(0x0, 4, c.pllcon));
    env.run(clk, env.t + kLockAtReset);
    const Time start = env.t;
    done.clear();
    ASSERT_TRUE(uart.write(0x20, 1, 'U'));
    env.run(uart, start + kPsPerMs);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0] - start, c.char_ps) << std::hex << c.pllcon;
  }
}

}  // namespace
}  // namespace vb
