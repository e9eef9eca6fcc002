/*
 * Runs the Bdma and Iis models together and checks what their transfers do to samples, memory,
 * registers and interrupts. A test programs the channel first and starts the interface last,
 * because the FIFO's requests are what make the channel move. Stepping the interface with
 * `env.run` then carries data from the fake RAM through the FIFO to the fake codec, or the other
 * way when receiving. Expected times are whole frames counted from the start of the interface.
 * Tests that loop over cases build their own environment and devices, so no state passes from one
 * case to the next.
 */
#include <gtest/gtest.h>

#include "devices/bdma.h"
#include "devices/iis.h"
#include "models/iis_fixture.h"

namespace vb::test {
namespace {

using namespace iis_fixture;

using namespace bdma_reg;
// 4 MiB into the 8 MiB of fake RAM, which leaves room for the longest buffer used here, 3,000,000
// bytes.
constexpr std::uint32_t kBuf = 0x0C400000;
// Control bits that are ORed with a byte count in the low 20 bits. Both set the enable, bit 20;
// kOneShot adds the interrupt bits 22 and 23, kLoop the reload bit 21.
constexpr std::uint32_t kOneShot = 0x44D00000, kLoop = 0x44300000;

class BdmaTest : public ::testing::Test {
 protected:
  BdmaTest() {
    iis.connect(&codec);
    // Starts off the 32 us frame grid, so expected times must follow the start of the interface
    // and not time zero.
    env.t = 5 * kPsPerUs;
  }
  // Half-word h of the test buffer.
  static std::int16_t pattern(std::uint32_t h) { return std::int16_t(h * 40503u + 17); }
  static void fill(FakeEnv& env, std::uint32_t bytes) {
    for (std::uint32_t h = 0; h < bytes / 2; ++h) {
      // The pattern's multiplier is odd, so its values repeat only after 65,536 half-words and a
      // lost or doubled unit shows up as a mismatch.
      std::uint16_t v = std::uint16_t(pattern(h));
      env.ram[kBuf - FakeEnv::kRamBase + 2 * h] = std::uint8_t(v);
      env.ram[kBuf - FakeEnv::kRamBase + 2 * h + 1] = std::uint8_t(v >> 8);
    }
  }
  void fill(std::uint32_t bytes) { fill(env, bytes); }
  void d(std::uint32_t off, std::uint32_t v) { wr(env, bdma, off, v); }
  std::uint32_t dr(std::uint32_t off) { return rd(env, bdma, off); }
  void i(std::uint32_t off, std::uint32_t v) { wr(env, iis, off, v); }
  // iis_init (DMA) then iis_play as the driver writes them; returns the
  // instant the interface starts.
  Time play(std::uint32_t addr, std::uint32_t length, std::uint32_t control) {
    i(IISPSR, 0x77);
    i(IISMOD, 0x09);
    i(IISFCON, 0);
    i(IISCON, 0);
    d(BDCON0, 0);
    d(BDISRC0, 0);
    d(BDIDES0, 0);
    d(BDICNT0, 0);
    // The top four bits ask for half-word units and a rising address; the address itself has 28
    // bits.
    d(BDISRC0, addr | 0x50000000);
    d(BDIDES0, 0x71D18010);
    d(BDCON0, 0);
    // The length is not masked: one above 20 bits spills into the control bits, which the
    // 3,000,000-byte test relies on.
    d(BDICNT0, length | control);
    i(IISMOD, (0x09 & ~0xC0u) | 0x80);
    i(IISFCON, 0xA00);
    // Bit 0 starts the interface, so this write comes last, and the FIFO's first fill happens at
    // the same instant.
    i(IISCON, 0x23);
    return env.t;
  }
  std::vector<std::int16_t> played() {
    // Brings the codec up to date with the interface before its blocks are joined.
    codec.sync();
    return codec.samples();
  }

  TimedEnv env;
  FakeCodec codec;
  Iis iis{env};
  Bdma bdma{env, iis};
};

// One pass of N bytes: every sample reaches the line in order, then silence;
// the interrupt comes when the FIFO takes the last unit, i.e. with the last
// four frames (the FIFO's eight half-words) still to play.
TEST_F(BdmaTest, OneShotMovesTheBufferAndInterruptsOnTheLastUnit) {
  struct Case {
    std::uint32_t bytes;
    std::uint64_t irq_frame;  // frames after the start
  } cases[] = {
      {16, 0},            // fits the FIFO: the count runs out at the start
      {20, 1},            // two half-words more: the first frame's refill
      {4000, 996},        // 1000 frames
      {4002, 997},        // an odd half-word count ends in a single-unit refill
      {0xFFFFC, 262139},  // the largest whole-frame count
  };
  for (const Case& c : cases)
    for (bool runs : {false, true}) {
      SCOPED_TRACE(c.bytes);
      SCOPED_TRACE(runs ? "memory read in runs" : "memory read a unit at a time");
      TimedEnv env;
      // When false, `dma_read_run` returns null and the channel has to fetch unit by unit; the
      // results must be the same both ways.
      env.read_runs = runs;
      env.t = 3 * kPsPerUs;
      FakeCodec codec;
      Iis iis(env);
      Bdma bdma(env, iis);
      iis.connect(&codec);
      fill(env, c.bytes);
      wr(env, iis, IISPSR, 0x77);
      wr(env, iis, IISMOD, 0x89);
      wr(env, bdma, BDISRC0, kBuf | 0x50000000);
      wr(env, bdma, BDIDES0, 0x71D18010);
      wr(env, bdma, BDICNT0, c.bytes | kOneShot);
      wr(env, iis, IISFCON, 0xA00);
      wr(env, iis, IISCON, 0x23);
      const Time t0 = env.t;
      // Rounds half a frame up. The interrupt is due four frames before this count: 4002 bytes
      // give 1001 frames and an interrupt at 997, 16 bytes give 4 and 0.
      const std::uint64_t frames = (c.bytes + 3) / 4;
      // Ten frames beyond the data, to see that silence follows and no second interrupt comes.
      env.run(iis, t0 + (frames + 10) * kFrame);
      ASSERT_EQ(env.irq_times.size(), 1u);
      EXPECT_EQ(env.irqs[0], kIrqBdma0);
      EXPECT_EQ(env.irq_times[0], t0 + c.irq_frame * kFrame);
      codec.sync();
      auto got = codec.samples();
      ASSERT_EQ(got.size(), 2 * (frames + 10));
      std::uint32_t halves = c.bytes / 2;
      for (std::uint32_t h = 0; h < got.size(); ++h)
        ASSERT_EQ(got[h], h < halves ? pattern(h) : 0) << "half-word " << h;
      EXPECT_EQ(rd(env, bdma, BDCCNT0) & 0xFFFFF, 0u);
      EXPECT_EQ(rd(env, bdma, BDICNT0) & (1u << 20), 0u) << "enable clears at the end";
      EXPECT_EQ(rd(env, bdma, BDCON0), 0x20u) << "status: terminal count";
    }
}

// Unit sizes: a byte unit is one FIFO half-word of its byte, a word unit two
// half-words, low half first; the same whether memory is read a unit at a
// time or in runs.
TEST_F(BdmaTest, EachUnitSizeFeedsTheFifoItsWay) {
  // Not a multiple of four, so the last word unit also takes bytes 1002 and 1003, which are zero
  // in the fresh RAM. The FIFO gets 1002 half-words from byte units, 501 from half-words and 502
  // from words.
  constexpr std::uint32_t kBytes = 1002;
  for (std::uint32_t unit : {0u, 1u, 2u})
    for (bool runs : {false, true}) {
      SCOPED_TRACE(unit);
      SCOPED_TRACE(runs ? "memory read in runs" : "memory read a unit at a time");
      TimedEnv env;
      env.read_runs = runs;
      FakeCodec codec;
      Iis iis(env);
      Bdma bdma(env, iis);
      iis.connect(&codec);
      fill(env, kBytes);
      wr(env, iis, IISPSR, 0x77);
      wr(env, iis, IISMOD, 0x89);
      // The unit code sits in the top two bits, and 0x10000000 makes the address rise; code 1
      // gives the 0x50000000 used elsewhere.
      wr(env, bdma, BDISRC0, kBuf | unit << 30 | 0x10000000);
      wr(env, bdma, BDIDES0, 0x71D18010);
      wr(env, bdma, BDICNT0, kBytes | kOneShot);
      wr(env, iis, IISFCON, 0xA00);
      wr(env, iis, IISCON, 0x23);
      std::vector<std::int16_t> want;
      const std::uint8_t* m = env.ram.data() + (kBuf - FakeEnv::kRamBase);
      for (std::uint32_t b = 0; b < kBytes; b += 1u << unit) {
        // A byte unit is zero-extended: 0xFF becomes 255, not -1.
        if (unit == 0) want.push_back(std::int16_t(m[b]));
        if (unit >= 1) want.push_back(std::int16_t(m[b] | m[b + 1] << 8));
        if (unit == 2) want.push_back(std::int16_t(m[b + 2] | m[b + 3] << 8));
      }
      const std::uint64_t frames = (want.size() + 1) / 2;
      env.run(iis, env.t + (frames + 4) * kFrame);
      codec.sync();
      auto got = codec.samples();
      ASSERT_GE(got.size(), want.size());
      for (std::size_t h = 0; h < want.size(); ++h) ASSERT_EQ(got[h], want[h]) << "half-word " << h;
      EXPECT_EQ(env.count_irq(kIrqBdma0), 1);
      EXPECT_EQ(rd(env, bdma, BDCON0), 0x20u) << "status: terminal count";
    }
}

TEST_F(BdmaTest, CurrentRegistersFollowTheFifoDemand) {
  fill(4000);
  const Time t0 = play(kBuf, 4000, kOneShot);
  EXPECT_EQ(dr(BDCSRC0), 0x50000000 | (kBuf + 16)) << "the FIFO filled at the start";
  EXPECT_EQ(dr(BDCCNT0), kOneShot | (4000 - 16));
  EXPECT_EQ(dr(BDCON0), 0x10u) << "status: transferring";
  // The extra half frame keeps the reading clear of a frame edge. After 100 frames of 4 bytes, 400
  // bytes have followed the first 16, leaving 3584 to go.
  env.run(iis, t0 + 100 * kFrame + kFrame / 2);
  EXPECT_EQ(dr(BDCSRC0), 0x50000000 | (kBuf + 16 + 400));
  EXPECT_EQ(dr(BDCCNT0) & 0xFFFFF, 4000u - 16 - 400);
}

TEST_F(BdmaTest, AutoReloadLoopsWithoutInterruptOrGap) {
  fill(400);
  const Time t0 = play(kBuf, 400, kLoop);
  // The buffer lasts 100 frames, so this covers three and a half passes and three reloads.
  env.run(iis, t0 + 350 * kFrame);
  auto got = played();
  ASSERT_EQ(got.size(), 700u);
  for (std::uint32_t h = 0; h < 700; ++h) ASSERT_EQ(got[h], pattern(h % 200)) << h;
  EXPECT_TRUE(env.irqs.empty());
  EXPECT_EQ(iis.underrun_samples(), 0u);
}

TEST_F(BdmaTest, AutoReloadWithInterruptRequestsOnEveryPass) {
  fill(400);
  const Time t0 = play(kBuf, 400, kLoop | (3u << 22));
  env.run(iis, t0 + 350 * kFrame);
  std::vector<Time> want;
  // Each pass ends for the channel four frames before its last sample plays, which gives frames
  // 96, 196 and 296; the next, 396, lies beyond the run.
  for (std::uint64_t k = 1; k * 100 - 4 <= 350; ++k) want.push_back(t0 + (k * 100 - 4) * kFrame);
  EXPECT_EQ(env.irq_times, want);
}

// The tune's 3,000,000 bytes do not fit the 20-bit count: bits 20 and 21 fall
// on enable and reload, and the loop covers the first 0xDC6C0 bytes.
TEST_F(BdmaTest, TwentyBitCountLoopsOverTheLowBits) {
  fill(3000000);
  const Time t0 = play(kBuf, 3000000, kLoop);
  // 3,000,000 is 0x2DC6C0. Its bit 21 coincides with the reload bit that kLoop already sets, so
  // the control bits stay as they were and 0xDC6C0 is left as the count.
  EXPECT_EQ(dr(BDICNT0), 0x443DC6C0u);
  const std::uint64_t loop_frames = 0xDC6C0 / 4;  // 225712
  // Goes 50 frames into the second pass, to show that it starts again at the first half-word.
  env.run(iis, t0 + (loop_frames + 50) * kFrame);
  auto got = played();
  ASSERT_EQ(got.size(), 2 * (loop_frames + 50));
  for (std::uint64_t h = 0; h < got.size(); ++h)
    ASSERT_EQ(got[h], pattern(std::uint32_t(h % (0xDC6C0 / 2)))) << h;
  EXPECT_TRUE(env.irqs.empty());
}

TEST_F(BdmaTest, PauseStandsStillAndResumeGoesOnToTheSameEnd) {
  fill(4000);
  const Time t0 = play(kBuf, 4000, kOneShot);
  // Pauses in the middle of a frame.
  env.run(iis, t0 + 300 * kFrame + kFrame / 2);
  i(IISCON, 0x22);  // iis_pause: interface bit cleared
  const std::uint32_t cnt = dr(BDCCNT0);
  // Far longer than the 1000 frames of the buffer, so a channel that went on moving would have
  // finished and raised its interrupt.
  env.run(iis, t0 + 5000 * kFrame);
  EXPECT_EQ(dr(BDCCNT0), cnt);
  EXPECT_TRUE(env.irqs.empty());
  // Moves the restart off the old frame grid; the frames after it are timed from the new start.
  env.t += 777;
  const Time t1 = env.t;
  i(IISCON, 0x23);  // iis_continue
  env.run(iis, t1 + 800 * kFrame);
  ASSERT_EQ(env.irq_times.size(), 1u);
  // 300 frames before the pause, 696 after: the same 996 as without it.
  EXPECT_EQ(env.irq_times[0], t1 + 696 * kFrame);
  auto got = played();
  for (std::uint32_t h = 0; h < 2000; ++h) ASSERT_EQ(got.at(h), pattern(h)) << h;
}

TEST_F(BdmaTest, ReceiveStoresTheFramesAndInterruptsOnTheLastOne) {
  i(IISPSR, 0x77);
  i(IISMOD, 0x49);
  // Receiving swaps the roles: the FIFO is now the source, and the buffer is the destination with
  // a rising address.
  d(BDISRC0, 0x71D18010);
  d(BDIDES0, kBuf | 0x90000000);
  d(BDICNT0, 400 | kOneShot);
  i(IISFCON, 0x500);
  i(IISCON, 0x13);
  const Time t0 = env.t;
  env.run(iis, t0 + 120 * kFrame);
  ASSERT_EQ(env.irq_times.size(), 1u);
  // No four-frame lead here: the last unit can be stored only once its frame has come in, and 400
  // bytes are 100 frames.
  EXPECT_EQ(env.irq_times[0], t0 + 100 * kFrame);
  const std::uint8_t* m = env.memory(kBuf, 404);
  // The codec feeds 0, 1, 2 and so on, so each half-word must hold its own index. An overrun would
  // have put 200 just after the buffer.
  for (int h = 0; h < 200; ++h) ASSERT_EQ(m[2 * h] | m[2 * h + 1] << 8, h) << h;
  EXPECT_EQ(m[400] | m[401] << 8, 0) << "nothing past the count";
  EXPECT_EQ(iis.rx_count(), 8u) << "the FIFO fills once the channel stops";
}

TEST_F(BdmaTest, InitStopsALoopAtOnce) {
  fill(400);
  const Time t0 = play(kBuf, 400, kLoop);
  env.run(iis, t0 + 50 * kFrame);
  i(IISFCON, 0);
  i(IISCON, 0);
  d(BDICNT0, 0);
  env.run(iis, t0 + 500 * kFrame);
  // The 50 frames before the stop give 100 samples, and the time that passes afterwards adds none.
  EXPECT_EQ(played().size(), 100u);
  EXPECT_FALSE(bdma.active(0));
  EXPECT_EQ(iis.next_event(), kNever);
}

TEST_F(BdmaTest, SourceOutsideMemoryWarnsOnceAndStops) {
  struct Case {
    std::uint32_t addr, bytes;
    std::size_t good_halves;
    const char* where;
  } cases[] = {
      {0x01000000, 400, 0, "0x01000000"},  // no memory at all
      {0x0C7FFFF0, 400, 8, "0x0C800000"},  // runs off the end of RAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TimedEnv env;
    FakeCodec codec;
    Iis iis(env);
    Bdma bdma(env, iis);
    iis.connect(&codec);
    wr(env, iis, IISPSR, 0x77);
    wr(env, iis, IISMOD, 0x89);
    wr(env, bdma, BDISRC0, c.addr | 0x50000000);
    wr(env, bdma, BDIDES0, 0x71D18010);
    wr(env, bdma, BDICNT0, c.bytes | kOneShot);
    wr(env, iis, IISFCON, 0xA00);
    wr(env, iis, IISCON, 0x23);
    // This environment starts at time zero, so the run lasts exactly 200 frames, 400 samples.
    env.run(iis, 200 * kFrame);
    ASSERT_EQ(env.warnings.size(), 1u);
    EXPECT_NE(env.warnings[0].find(c.where), std::string::npos) << env.warnings[0];
    EXPECT_FALSE(bdma.active(0));
    EXPECT_TRUE(env.irqs.empty());
    codec.sync();
    EXPECT_EQ(iis.frames_sent(), 200u);
    // The second case has 16 bytes left before the end of RAM, one FIFO fill of 8 half-words, so
    // 392 samples run dry; the first case gets none and all 400 do.
    EXPECT_EQ(iis.underrun_samples(), 400u - c.good_halves);
  }
}

TEST_F(BdmaTest, SetUpsTheIisRequestCannotServeAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t src, des, cnt;
    bool warns;
  } cases[] = {
      {"peripheral is not IISFIF", kBuf | 0x50000000, 0x71D00020, 400 | kOneShot, true},
      {"reserved unit size", kBuf | 0xD0000000, 0x71D18010, 400 | kOneShot, true},
      {"reserved direction", kBuf | 0x50000000, 0x31D18010, 400 | kOneShot, true},
      {"other request source", kBuf | 0x50000000, 0x71D18010, 400 | 0x84D00000, false},
      {"zero count", kBuf | 0x50000000, 0x71D18010, kOneShot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimedEnv env;
    Iis iis(env);
    Bdma bdma(env, iis);
    wr(env, iis, IISPSR, 0x77);
    wr(env, iis, IISMOD, 0x89);
    wr(env, bdma, BDISRC0, c.src);
    wr(env, bdma, BDIDES0, c.des);
    wr(env, bdma, BDICNT0, c.cnt);
    wr(env, iis, IISFCON, 0xA00);
    wr(env, iis, IISCON, 0x23);
    env.run(iis, 200 * kFrame);
    EXPECT_EQ(env.warnings.size(), c.warns ? 1u : 0u);
    EXPECT_EQ(iis.tx_count(), 0u);
    EXPECT_TRUE(env.irqs.empty());
  }
}

TEST_F(BdmaTest, GatedBridgeClockStandsStill) {
  fill(400);
  // Cleared before the set-up, so even the first fill is held back: the count register is loaded
  // with 400 and stays there while the interface runs.
  env.clkcon &= ~(1u << kClkBdma);
  const Time t0 = play(kBuf, 400, kOneShot);
  env.run(iis, t0 + 50 * kFrame);
  EXPECT_EQ(dr(BDCCNT0) & 0xFFFFF, 400u);
  env.clkcon |= 1u << kClkBdma;
  // The 150 frames that remain are enough for the buffer's 100, so the transfer completes with its
  // one interrupt.
  env.run(iis, t0 + 200 * kFrame);
  EXPECT_EQ(dr(BDCCNT0) & 0xFFFFF, 0u);
  EXPECT_EQ(env.irqs.size(), 1u);
}

TEST_F(BdmaTest, ChannelOneKeepsItsRegistersAndNeverMoves) {
  fill(400);
  // Channel 1's registers start at 0x20. The values are those that make channel 0 play.
  d(0x20 + BDISRC0, kBuf | 0x50000000);
  d(0x20 + BDIDES0, 0x71D18010);
  d(0x20 + BDICNT0, 400 | kOneShot);
  i(IISPSR, 0x77);
  i(IISMOD, 0x89);
  i(IISFCON, 0xA00);
  i(IISCON, 0x23);
  env.run(iis, 100 * kFrame);
  EXPECT_EQ(dr(0x20 + BDISRC0), kBuf | 0x50000000);
  EXPECT_EQ(dr(0x20 + BDCCNT0), 400 | kOneShot);
  EXPECT_EQ(dr(0x20 + BDCON0), 0x10u);
  EXPECT_EQ(iis.tx_count(), 0u);
  std::uint32_t v;
  // Offsets in the gap before channel 1's registers and beyond them must be rejected.
  EXPECT_FALSE(bdma.read(0x1C, 4, v));
  EXPECT_FALSE(bdma.read(0x40, 4, v));
}

// The addresses are 28 bits: counting down past 0 goes on at 0x0FFFFFFE,
// which is reported (and there nothing answers, which stops the channel).
TEST(BdmaAddresses, WrapAroundIsReported) {
  struct LowMemory : TimedEnv {
    std::uint8_t low[16] = {};
    std::uint8_t* memory(std::uint32_t addr, std::uint32_t len) override {
      // Backs the first 16 addresses, which the fake RAM does not cover, so the channel can store
      // there before it wraps.
      if (addr < sizeof low && addr + len <= sizeof low) return low + addr;
      return TimedEnv::memory(addr, len);
    }
  } env;
  FakeCodec codec;
  Iis iis(env);
  Bdma bdma(env, iis);
  iis.connect(&codec);
  // A first sample other than zero tells a stored value from untouched memory.
  codec.next_in = 0x1111;
  wr(env, iis, IISPSR, 0x77);
  wr(env, iis, IISMOD, 0x49);
  wr(env, bdma, BDISRC0, 0x71D18010);
  wr(env, bdma, BDIDES0, 0xA0000002);  // IO2M, decrement, from 2
  wr(env, bdma, BDICNT0, 400 | kOneShot);
  wr(env, iis, IISFCON, 0x500);
  wr(env, iis, IISCON, 0x13);
  env.run(iis, env.t + 20 * kFrame);
  // Samples go to addresses 2 and 0; the next step wraps, which gives the first warning, and the
  // store at 0x0FFFFFFE finds no memory, which gives the second.
  ASSERT_EQ(env.warnings.size(), 2u);
  EXPECT_NE(env.warnings[0].find("from 0x00000000 to 0x0FFFFFFE"), std::string::npos)
      << env.warnings[0];
  EXPECT_NE(env.warnings[1].find("outside memory (0x0FFFFFFE)"), std::string::npos)
      << env.warnings[1];
  EXPECT_EQ(env.low[2] | env.low[3] << 8, 0x1111);
  EXPECT_EQ(env.low[0] | env.low[1] << 8, 0x1112);
  EXPECT_FALSE(bdma.active(0));
}

}  // namespace
}  // namespace vb::test
