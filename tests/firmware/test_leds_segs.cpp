// The LED and seven-segment drivers on the board: their state bytes, the LED
// pins of port B, the latch and what the board shows after each operation.
#include <string>

#include "devices/indicators.h"
#include "firmware/driver_fixture.h"

namespace vb::test {
namespace {

constexpr std::uint32_t kBothLeds = 3;
constexpr std::uint32_t kLedPins = 0x600;  // PB9, PB10

class LedsSegs : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    // Two file-local bytes are called `state`: each driver's is the one its
    // status function loads.
    led_state_ = local_of("state", "led_status");
    segs_state_ = local_of("state", "segs_status");
    ASSERT_NE(led_state_, 0u);
    ASSERT_NE(segs_state_, 0u);
    ASSERT_NE(led_state_, segs_state_);
  }
  std::uint32_t led_state() { return rd8(led_state_); }
  std::uint32_t segs_state() { return rd8(segs_state_); }
  std::uint32_t led_state_ = 0, segs_state_ = 0;
};

TEST_F(LedsSegs, StatesAreZeroAtLoad) {
  EXPECT_EQ(led_state(), 0u);
  EXPECT_EQ(segs_state(), 0u);
}

struct LedStep {
  const char* op;
  std::uint32_t led;
  std::uint32_t state;  // expected afterwards; the pins follow: bit set = lit = low
};

// One run through the operations, each checked against the state byte, both
// pins, led_status and the LEDs on the board; no other bit of PDATB moves.
TEST_F(LedsSegs, LedOperationsKeepStatePinsAndBoardInStep) {
  const std::vector<LedStep> steps = {
      {"leds_init", 0, 0},         {"led_on", kRightLed, 2},     {"led_toggle", kLeftLed, 3},
      {"led_toggle", kLeftLed, 2}, {"led_off", kRightLed, 0},    {"led_on", kBothLeds, 3},
      {"led_off", kLeftLed, 2},    {"led_toggle", kBothLeds, 1}, {"led_toggle", kRightLed, 3},
      {"led_off", kBothLeds, 0},   {"led_toggle", kRightLed, 2}, {"led_on", kLeftLed, 3},
  };
  // Start from both pins low (lit) so that leds_init has work to do.
  wr32(r::PDATB, rd32(r::PDATB) & ~kLedPins);
  for (const LedStep& s : steps) {
    SCOPED_TRACE(std::string(s.op) + "(" + std::to_string(s.led) + ")");
    std::uint32_t before = rd32(r::PDATB);
    if (std::string(s.op) == "leds_init") {
      call(s.op);
      EXPECT_EQ(rd32(r::PCONB) & kLedPins, 0u) << "PB9 and PB10 are plain outputs";
    } else {
      call(s.op, {s.led});
    }
    std::uint32_t after = rd32(r::PDATB);
    EXPECT_EQ(led_state(), s.state);
    EXPECT_EQ((after >> 9) & 3, ~s.state & 3) << "PDATB bits 10..9";
    EXPECT_EQ((after ^ before) & ~kLedPins, 0u) << "other bits of PDATB changed";
    EXPECT_EQ(call("led_status", {kLeftLed}), s.state & 1);
    EXPECT_EQ(call("led_status", {kRightLed}), (s.state >> 1) & 1);
    EXPECT_EQ(call("led_status", {kBothLeds}), s.state);
    EXPECT_EQ(board().leds().left(), bool(s.state & 1));
    EXPECT_EQ(board().leds().right(), bool(s.state & 2));
  }
}

struct DigitCase {
  std::uint32_t digit;
  std::uint8_t latch;
  const char* segments;
};

class SegsDigit : public LedsSegs, public ::testing::WithParamInterface<DigitCase> {};

// Each pattern lights the segments of its digit, and the board reads it back
// as that digit; only the low four bits of the argument count.
TEST_P(SegsDigit, PutcharLatchesThePatternTheBoardShowsAsTheDigit) {
  const DigitCase& c = GetParam();
  call("segs_init");
  for (std::uint32_t n : {c.digit, c.digit | 0x10, c.digit | 0xF0}) {
    SCOPED_TRACE("segs_putchar(" + std::to_string(n) + ")");
    std::vector<std::uint32_t> writes;
    int w = board().watch_writes(
        r::SEGS, r::SEGS + 4,
        [&](std::uint32_t, unsigned, std::uint64_t v) { writes.push_back(v & 0xFF); });
    call("segs_putchar", {n});
    board().unwatch(w);
    EXPECT_EQ(writes, (std::vector<std::uint32_t>{c.latch}));
    EXPECT_EQ(board().segs().latch(), c.latch);
    EXPECT_EQ(SevenSegment::segment_letters(board().segs().latch()), c.segments);
    EXPECT_EQ(board().segs().digit(), std::optional<int>(int(c.digit)));
    EXPECT_EQ(segs_state(), c.digit);
    EXPECT_EQ(call("segs_status"), c.digit);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LedsSegs, SegsDigit,
    ::testing::Values(DigitCase{0x0, 0x12, "abcdef"}, DigitCase{0x1, 0x9f, "bc"},
                      DigitCase{0x2, 0x31, "abdeg"}, DigitCase{0x3, 0x15, "abcdg"},
                      DigitCase{0x4, 0x9c, "bcfg"}, DigitCase{0x5, 0x54, "acdfg"},
                      DigitCase{0x6, 0x50, "acdefg"}, DigitCase{0x7, 0x1f, "abc"},
                      DigitCase{0x8, 0x10, "abcdefg"}, DigitCase{0x9, 0x14, "abcdfg"},
                      DigitCase{0xa, 0x18, "abcefg"}, DigitCase{0xb, 0xd0, "cdefg"},
                      DigitCase{0xc, 0x72, "adef"}, DigitCase{0xd, 0x91, "bcdeg"},
                      DigitCase{0xe, 0x70, "adefg"}, DigitCase{0xf, 0x78, "aefg"}),
    [](const auto& info) { return "digit" + std::to_string(info.param.digit); });

TEST_F(LedsSegs, InitAndOffDarkenTheDigit) {
  std::uint32_t pconb = rd32(r::PCONB);
  call("segs_putchar", {0x1a});  // before segs_init the latch is already writable
  EXPECT_EQ(board().segs().latch(), 0x18u);
  EXPECT_EQ(board().segs().digit(), std::optional<int>(0xA));
  EXPECT_EQ(call("segs_status"), 0xAu);

  call("segs_init");
  EXPECT_EQ(rd32(r::PCONB), pconb | 0x40) << "PB6 to nGCS1, nothing else";
  EXPECT_EQ(segs_state(), 0xFFu);
  EXPECT_EQ(call("segs_status"), 0xFFu);
  EXPECT_EQ(board().segs().latch(), 0xFFu);
  EXPECT_TRUE(board().segs().dark());

  call("segs_putchar", {7});
  call("segs_off");
  EXPECT_EQ(segs_state(), 0xFFu);
  EXPECT_EQ(call("segs_status"), 0xFFu);
  EXPECT_EQ(board().segs().latch(), 0xFFu);
  EXPECT_TRUE(board().segs().dark());
}

// Each driver keeps to its own state byte.
TEST_F(LedsSegs, LedAndDigitStatesAreSeparate) {
  call("leds_init");
  call("segs_init");
  call("led_on", {kBothLeds});
  call("segs_putchar", {5});
  EXPECT_EQ(led_state(), 3u);
  EXPECT_EQ(segs_state(), 5u);
  call("segs_off");
  EXPECT_EQ(call("led_status", {kBothLeds}), 3u);
  call("led_off", {kBothLeds});
  EXPECT_EQ(call("segs_status"), 0xFFu);
}

}  // namespace
}  // namespace vb::test
