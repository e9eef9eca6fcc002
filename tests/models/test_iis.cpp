/*
 * Runs the Iis model against a fake environment and a fake codec that records the sample blocks it
 * receives. A test programs registers through the fixture's helpers, moves simulated time with
 * env.run or by setting env.t, then checks FIFO counts, status bits and the recorded blocks.
 * Writing IISCON with the prescaler and interface bits starts the frame clock, so the tests take
 * t0 at that write and expect the first frame one period later. Transmitted samples are gathered
 * into blocks, so codec.sync() comes before a look at blocks that may not be complete yet.
 */
#include <gtest/gtest.h>

#include "devices/iis.h"
#include "models/iis_fixture.h"

namespace vb::test {
namespace {

using namespace iis_fixture;

class IisTest : public ::testing::Test {
 protected:
  // The codec is handed over by pointer. It is declared before iis, so it is built first and
  // destroyed last.
  IisTest() { iis.connect(&codec); }
  void w(std::uint32_t off, std::uint32_t v) { wr(env, iis, off, v); }
  std::uint32_t r(std::uint32_t off) { return rd(env, iis, off); }
  void run_to(Time t) { env.run(iis, t); }
  // Polling set-up as the driver makes it: 64 MHz / 8, 256 fs, 32 fs.
  void start_polling() {
    w(IISPSR, 0x77);
    w(IISMOD, 0x09 | 0xC0);
    w(IISFCON, 0x300);
    // The control write comes last because it starts the frame clock: env.t at this point is the
    // origin that the tests measure frames from.
    w(IISCON, 0x03);
  }

  FakeEnv env;
  FakeCodec codec;
  // Must stay below env, which its initializer binds.
  Iis iis{env};
};

TEST_F(IisTest, FrameRateFollowsMclkPrescalerAndCodecClock) {
  struct Case {
    std::uint32_t mclk, psr, mod;
    std::uint64_t frames_per_second;  // whole frames in one second
  } cases[] = {
      {64'000'000, 0x77, 0x89, 31250},  // the firmware's set-up
      {64'000'000, 0x77, 0x8D, 20833},  // 384 fs
      {64'000'000, 0x37, 0x89, 62500},  // prescaler A = 3
      {60'000'000, 0x77, 0x89, 29296},  // a period that is no whole number of ps
  };
  // The cases differ in clock and divider, so each builds its own environment, codec and
  // controller that hide the fixture's. Case one divides by 8 x 256 = 2048, and 64 MHz / 2048 =
  // 31250 frames a second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mclk);
    FakeEnv env;
    env.mclk = c.mclk;
    // Starting away from zero shows that the frame grid is counted from the enabling write and not
    // from time 0.
    env.t = 7 * kPsPerUs;
    FakeCodec codec;
    Iis iis(env);
    iis.connect(&codec);
    wr(env, iis, IISPSR, c.psr);
    wr(env, iis, IISMOD, c.mod);
    wr(env, iis, IISFCON, 0x200);
    wr(env, iis, IISCON, 0x03);
    const Time t0 = env.t;
    // 128 bits are needed: k x div reaches 31250 x 2048 x 10^12 = 6.4 x 10^19, beyond the 1.8 x
    // 10^19 that 64 bits hold.
    const unsigned __int128 div =
        (unsigned __int128)((c.psr >> 4) + 1) * ((c.mod & 4) ? 384 : 256) * kPsPerSecond;
    // Frame k ends at k periods after t0, rounded up to a whole picosecond. At 60 MHz a period is
    // 34133333.33 ps, so frame 1 falls at 34133334 and frame 3 at exactly 102400000. Rounding the
    // product and not the period keeps the error from adding up.
    auto frame_time = [&](std::uint64_t k) {
      return t0 + Time(((unsigned __int128)k * div + c.mclk - 1) / c.mclk);
    };
    env.run(iis, t0 + kPsPerSecond);
    codec.sync();
    EXPECT_EQ(iis.frames_sent(), c.frames_per_second);
    EXPECT_NEAR(iis.frame_rate(), double(c.mclk) / ((c.psr >> 4) + 1) / ((c.mod & 4) ? 384 : 256),
                1e-6);
    // Every block starts on the exact grid: no drift over the second.
    std::uint64_t k = 1;
    // A block holds left and right samples in turn, so half its size is the number of frames it
    // covers and k becomes the number of the next block's first frame.
    for (auto& b : codec.blocks) {
      ASSERT_EQ(b.start, frame_time(k)) << "frame " << k;
      k += b.lr.size() / 2;
    }
    EXPECT_EQ(k - 1, c.frames_per_second);
  }
}

TEST_F(IisTest, TransmitFifoCountsAndDrainsOneFramePerPeriod) {
  w(IISPSR, 0x77);
  w(IISMOD, 0x89);
  w(IISFCON, 0x200);
  w(IISCON, 0x02);                                  // prescaler on, interface stopped
  for (int i = 1; i <= 9; ++i) w(IISFIF, 100 * i);  // the ninth does not fit
  // Bits 4 to 7 of IISFCON count the queued transmit half-words: 0x200 for the enabled FIFO plus 8
  // << 4.
  EXPECT_EQ(r(IISFCON), 0x280u);
  EXPECT_EQ(r(IISCON) & 0x80, 0u) << "full FIFO: not ready";
  // The clock can jump ahead here without losing samples because the interface is still stopped.
  const Time t0 = env.t = 1000 * kPsPerUs;
  w(IISCON, 0x03);
  struct Step {
    Time at;
    std::uint32_t count;
  } steps[] = {{t0 + kFrame - 1, 8}, {t0 + kFrame, 6}, {t0 + 3 * kFrame, 2}, {t0 + 5 * kFrame, 0}};
  // Each frame takes two half-words, so the eight last four frames. The fifth finds the FIFO empty
  // and sends two zeros, which are the two underrun samples counted below.
  for (const Step& s : steps) {
    run_to(s.at);
    EXPECT_EQ((r(IISFCON) >> 4) & 0xF, s.count) << s.at - t0;
  }
  EXPECT_EQ(r(IISCON) & 0x80, 0x80u);
  codec.sync();
  std::vector<std::int16_t> want = {100, 200, 300, 400, 500, 600, 700, 800, 0, 0};
  EXPECT_EQ(codec.samples(), want);
  EXPECT_EQ(codec.blocks.at(0).start, t0 + kFrame);
  EXPECT_EQ(iis.underrun_samples(), 2u);
}

// The driver's iis_putSample: wait while more than six half-words are queued,
// then write both channels. A CPU that polls often never lets the line starve.
TEST_F(IisTest, PollingWriterKeepsTheLineFed) {
  start_polling();
  const Time t0 = env.t;
  std::vector<std::int16_t> sent;
  // Waiting for a count of six or less leaves room for both half-words of the pair, so neither
  // write is dropped.
  for (int i = 1; i <= 2000; ++i) {
    while (((r(IISFCON) >> 4) & 0xF) > 6) env.t += kPsPerUs;
    std::int16_t l = std::int16_t(i * 3), rr = std::int16_t(-i * 5);
    w(IISFIF, std::uint32_t(std::int32_t(l)));  // sign-extended, low half counts
    w(IISFIF, std::uint32_t(std::int32_t(rr)));
    sent.push_back(l);
    sent.push_back(rr);
  }
  EXPECT_EQ(iis.underrun_samples(), 0u);
  // At most eight half-words, four frames, are still queued, so ten frames drain them. The zeros
  // sent afterwards are why only the leading part of the output is compared.
  run_to(env.t + 10 * kFrame);
  codec.sync();
  auto got = codec.samples();
  ASSERT_GE(got.size(), sent.size());
  EXPECT_EQ(std::vector<std::int16_t>(got.begin(), got.begin() + sent.size()), sent);
  EXPECT_EQ(codec.blocks.at(0).start, t0 + kFrame);
}

TEST_F(IisTest, ReceiveFifoFillsKeepsTheOldestAndReadsInOrder) {
  w(IISPSR, 0x77);
  w(IISMOD, 0x49);  // receive
  w(IISFCON, 0x100);
  w(IISCON, 0x03);
  const Time t0 = env.t;
  EXPECT_EQ(r(IISCON) & 0x40, 0u);
  run_to(t0 + 3 * kFrame);
  EXPECT_EQ(r(IISFCON) & 0xF, 6u);
  EXPECT_EQ(r(IISCON) & 0x40, 0x40u);
  run_to(t0 + 6 * kFrame);  // 12 samples arrived, 8 kept
  EXPECT_EQ(r(IISFCON) & 0xF, 8u);
  // The fake codec supplies 0, 1, 2 and so on. Reading back 0 to 7 shows that samples 8 to 11 were
  // dropped when the FIFO was full.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r(IISFIF), std::uint32_t(i));
  EXPECT_EQ(r(IISFCON) & 0xF, 0u);
  EXPECT_TRUE(codec.blocks.empty()) << "receive only: nothing transmitted";
}

TEST_F(IisTest, APeekShowsTheReceivedSampleAndLeavesIt) {
  w(IISPSR, 0x77);
  w(IISMOD, 0x49);  // receive
  w(IISFCON, 0x100);
  w(IISCON, 0x03);
  run_to(env.t + 3 * kFrame);
  iis.advance(env.t);
  for (int i = 0; i < 2; ++i) {
    // Preset to a value other than the expected 0, so a peek that leaves v untouched fails.
    std::uint32_t v = 99;
    EXPECT_TRUE(iis.peek(IISFIF, v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(iis.peek(IISFCON, v));
    EXPECT_EQ(v & 0xF, 6u) << "a peek takes nothing from the FIFO";
  }
  EXPECT_EQ(r(IISFIF), 0u);
  std::uint32_t v = 0;
  EXPECT_TRUE(iis.peek(IISFIF, v));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(r(IISFCON) & 0xF, 5u);
}

TEST_F(IisTest, SwitchingAFifoOffEmptiesIt) {
  w(IISMOD, 0x89);
  w(IISFCON, 0x200);
  w(IISFIF, 1);
  w(IISFIF, 2);
  EXPECT_EQ(r(IISFCON), 0x220u);
  w(IISFCON, 0x000);
  EXPECT_EQ(r(IISFCON), 0x000u);
  w(IISFIF, 3);  // ignored while off
  EXPECT_EQ(r(IISFCON), 0x000u);
}

TEST_F(IisTest, ChannelIndexFollowsTheHalfFrame) {
  start_polling();
  const Time t0 = env.t;
  struct Case {
    Time at;
    std::uint32_t right;
  } cases[] = {{t0 + kFrame / 4, 0}, {t0 + 3 * kFrame / 4, 0x100}, {t0 + 5 * kFrame / 4, 0}};
  for (const Case& c : cases) {
    // Time is set directly, so the read itself has to work out the half-frame: left in the first
    // half, right in the second.
    env.t = c.at;
    EXPECT_EQ(r(IISCON) & 0x100, c.right);
  }
}

// What stops the frame clock or a channel; each must leave the FIFO alone.
TEST_F(IisTest, NothingMovesWithoutClockOrWithTheChannelIdle) {
  struct Case {
    const char* what;
    std::uint32_t con, mod, clkcon;
  } cases[] = {
      {"interface stopped", 0x02, 0x89, 0x7FF8},
      {"prescaler off", 0x01, 0x89, 0x7FF8},
      {"transmit channel idle", 0x0B, 0x89, 0x7FF8},
      {"slave mode: no clock on this board", 0x03, 0x189, 0x7FF8},
      {"IIS clock gated", 0x03, 0x89, 0x7FF8 & ~(1u << kClkIis)},
      {"receive only", 0x03, 0x49, 0x7FF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnv env;
    env.clkcon = c.clkcon;
    Iis iis(env);
    wr(env, iis, IISPSR, 0x77);
    wr(env, iis, IISFCON, 0x200);
    // The FIFO is filled before mode and control are written, so a clock that did run would have
    // samples to take.
    for (int i = 0; i < 8; ++i) wr(env, iis, IISFIF, i);
    wr(env, iis, IISMOD, c.mod);
    wr(env, iis, IISCON, c.con);
    env.run(iis, 100 * kFrame);
    EXPECT_EQ((rd(env, iis, IISFCON) >> 4) & 0xF, 8u);
    EXPECT_EQ(iis.frames_sent(), 0u);
  }
}

TEST_F(IisTest, PauseHoldsTheFifoAndResumeRestartsTheFrameClock) {
  w(IISPSR, 0x77);
  w(IISMOD, 0x89);
  w(IISFCON, 0x200);
  for (int i = 0; i < 8; ++i) w(IISFIF, 10 + i);
  w(IISCON, 0x03);
  const Time t0 = env.t;
  // One and a half frames: the first frame has taken 10 and 11, and the half-finished one takes
  // nothing before the pause.
  run_to(t0 + kFrame + kFrame / 2);
  w(IISCON, 0x02);  // pause
  run_to(t0 + 50 * kFrame);
  EXPECT_EQ((r(IISFCON) >> 4) & 0xF, 6u);
  // The extra 123 ps put the restart off the old frame grid, so the second block can only start at
  // t1 + kFrame if the clock begins afresh.
  const Time t1 = env.t = t0 + 50 * kFrame + 123;
  w(IISCON, 0x03);
  run_to(t1 + 3 * kFrame);
  codec.sync();
  ASSERT_EQ(codec.blocks.size(), 2u);
  EXPECT_EQ(codec.blocks[0].start, t0 + kFrame);
  EXPECT_EQ(codec.blocks[0].lr, (std::vector<std::int16_t>{10, 11}));
  EXPECT_EQ(codec.blocks[1].start, t1 + kFrame);
  EXPECT_EQ(codec.blocks[1].lr, (std::vector<std::int16_t>{12, 13, 14, 15, 16, 17}));
}

TEST_F(IisTest, PolarityBitSwapsWhatIsHeardLeftAndRight) {
  w(IISPSR, 0x77);
  w(IISMOD, 0x89 | 0x20);
  w(IISFCON, 0x200);
  w(IISFIF, 1);
  w(IISFIF, 2);
  w(IISCON, 0x03);
  run_to(env.t + kFrame);
  codec.sync();
  EXPECT_EQ(codec.samples(), (std::vector<std::int16_t>{2, 1}));
}

TEST_F(IisTest, BlocksReachTheCodecWithoutAnyRegisterAccess) {
  start_polling();
  const Time t0 = env.t;
  // No register is touched after set-up, so the block must come from the model's own events and
  // not from a read that catches up.
  run_to(t0 + Iis::kBlockFrames * kFrame);
  ASSERT_EQ(codec.blocks.size(), 1u) << "one block is due after kBlockFrames frames";
  EXPECT_EQ(codec.blocks[0].lr.size(), 2 * Iis::kBlockFrames);
  EXPECT_GT(iis.next_event(), env.t);
}

TEST_F(IisTest, ResetValues) {
  start_polling();
  iis.reset();
  EXPECT_EQ(r(IISCON), 0x100u);  // the index at 1; no FIFO on to be ready
  EXPECT_EQ(r(IISMOD), 0u);
  EXPECT_EQ(r(IISPSR), 0u);
  EXPECT_EQ(r(IISFCON), 0u);
  std::uint32_t v;
  EXPECT_FALSE(iis.read(0x14, 4, v));
  EXPECT_FALSE(iis.write(0x14, 4, 0));
  EXPECT_EQ(iis.next_event(), kNever);
}

}  // namespace
}  // namespace vb::test
