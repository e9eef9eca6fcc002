#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "devices/indicators.h"
#include "devices/ports.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

constexpr std::uint32_t kPconb = 0x08, kPdatb = 0x0C;

class LedsTest : public ::testing::Test {
 protected:
  LedsTest() {
    ports.reset();
    leds.on_change([this](bool l, bool r) { seen.push_back({l, r}); });
  }
  void set(std::uint32_t pconb, std::uint32_t pdatb) {
    ports.write(kPdatb, 4, pdatb);
    ports.write(kPconb, 4, pconb);
  }

  FakeEnv env;
  Ports ports{env};
  Leds leds{ports};
  std::vector<std::pair<bool, bool>> seen;  // listener calls: left, right
};

TEST_F(LedsTest, LitWhileTheirPinsAreOutputsDrivingLow) {
  struct Case {
    std::uint32_t pconb, pdatb;
    bool left, right;
  };
  const Case cases[] = {
      {0x7FF, 0x000, false, false},  // reset: bus functions, nothing driven
      {0x1FF, 0x600, false, false},  // outputs, high
      {0x1FF, 0x400, true, false},  {0x1FF, 0x200, false, true},
      {0x1FF, 0x000, true, true},   {0x3FF, 0x000, false, true},  // PB9 back to its function: dark
      {0x5FF, 0x000, true, false},                                // PB10 likewise
      {0x000, 0x1FF, true, true},  // every pin an output, the others high
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "PCONB " << c.pconb << " PDATB " << c.pdatb);
    set(c.pconb, c.pdatb);
    EXPECT_EQ(leds.left(), c.left);
    EXPECT_EQ(leds.right(), c.right);
  }
  // A pin that is not an output drives no current, whatever its level.
  set(0x7FF, 0x000);
  ports.drive(Ports::B, Leds::kLeftPin, false);
  EXPECT_FALSE(leds.left());
}

TEST_F(LedsTest, ListenerHearsEachChangeOnly) {
  // As the firmware's LED driver would: pins high, then outputs, then toggles.
  const std::uint32_t steps[][2] = {
      {0x7FF, 0x600},  // latch first: still dark, no call
      {0x1FF, 0x600},  // outputs driving high: still dark
      {0x1FF, 0x400},  // left on
      {0x1FF, 0x000},  // right on
      {0x1EF, 0x000},  // PB4 becomes an output driving low: no call
      {0x1EF, 0x010},  // PB4 high: no call
      {0x1EF, 0x610},  // both off at once: one call
  };
  for (const auto& s : steps) set(s[0], s[1]);
  const std::vector<std::pair<bool, bool>> want = {{true, false}, {true, true}, {false, false}};
  EXPECT_EQ(seen, want);
}

// The firmware's digit patterns with the segments each lights.
struct Pattern {
  std::uint8_t latch;
  int digit;
  const char* segments;
};
constexpr Pattern kPatterns[] = {
    {0x12, 0x0, "abcdef"},  {0x9f, 0x1, "bc"},     {0x31, 0x2, "abdeg"},  {0x15, 0x3, "abcdg"},
    {0x9c, 0x4, "bcfg"},    {0x54, 0x5, "acdfg"},  {0x50, 0x6, "acdefg"}, {0x1f, 0x7, "abc"},
    {0x10, 0x8, "abcdefg"}, {0x14, 0x9, "abcdfg"}, {0x18, 0xA, "abcefg"}, {0xd0, 0xB, "cdefg"},
    {0x72, 0xC, "adef"},    {0x91, 0xD, "bcdeg"},  {0x70, 0xE, "adefg"},  {0x78, 0xF, "aefg"},
};

TEST(SevenSegmentTest, EveryFirmwarePatternShowsItsDigit) {
  FakeEnv env;
  SevenSegment segs{env};
  segs.reset();
  for (const Pattern& p : kPatterns) {
    SCOPED_TRACE(::testing::Message() << "latch 0x" << std::hex << int(p.latch));
    ASSERT_TRUE(segs.write(0, 1, p.latch));
    EXPECT_EQ(segs.latch(), p.latch);
    EXPECT_EQ(segs.digit(), std::optional<int>(p.digit));
    EXPECT_EQ(SevenSegment::segment_letters(p.latch), p.segments);
    EXPECT_FALSE(segs.dark());
  }
}

TEST(SevenSegmentTest, OtherPatternsShowNoDigit) {
  struct Case {
    std::uint8_t latch;
    std::optional<int> digit;
    const char* segments;
  };
  const Case cases[] = {
      {0xFF, std::nullopt, ""},  // dark
      {0xEF, std::nullopt, ""},  // bit 4 drives no segment
      {0x7F, std::nullopt, "a"},     {0xFE, std::nullopt, "f"}, {0xFD, std::nullopt, "g"},
      {0x13, std::nullopt, "abcde"}, {0x02, 0x0, "abcdef"},  // a 0 with bit 4 low still shows 0
      {0x00, 0x8, "abcdefg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "latch 0x" << std::hex << int(c.latch));
    EXPECT_EQ(SevenSegment::decode_digit(c.latch), c.digit);
    EXPECT_EQ(SevenSegment::segment_letters(c.latch), c.segments);
  }
  FakeEnv env;
  SevenSegment segs{env};
  segs.reset();
  EXPECT_EQ(segs.latch(), 0xFF);
  EXPECT_TRUE(segs.dark());
  EXPECT_EQ(segs.digit(), std::nullopt);
}

TEST(SevenSegmentTest, ListenerGetsTheInstantOfEveryWrite) {
  FakeEnv env;
  SevenSegment segs{env};
  segs.reset();
  std::vector<std::tuple<Time, int, int>> writes;
  segs.on_change([&](Time at, std::uint8_t before, std::uint8_t after) {
    writes.push_back({at, before, after});
  });
  // The fatal-error blink: E, dark, E, ... (a repeated value is still a write).
  const std::uint8_t blink[] = {0x70, 0xFF, 0x70, 0x70};
  for (std::uint8_t v : blink) {
    ASSERT_TRUE(segs.write(0, 1, v));
    env.t += 500 * kPsPerMs;
  }
  const std::vector<std::tuple<Time, int, int>> want = {{0, 0xFF, 0x70},
                                                        {500 * kPsPerMs, 0x70, 0xFF},
                                                        {1000 * kPsPerMs, 0xFF, 0x70},
                                                        {1500 * kPsPerMs, 0x70, 0x70}};
  EXPECT_EQ(writes, want);
}

TEST(SevenSegmentTest, OnlyByteWritesOfTheLatchAnswer) {
  FakeEnv env;
  SevenSegment segs{env};
  segs.reset();
  int calls = 0;
  segs.on_change([&](Time, std::uint8_t, std::uint8_t) { ++calls; });
  std::uint32_t v = 0;
  EXPECT_FALSE(segs.read(0, 1, v));  // write-only
  EXPECT_FALSE(segs.write(1, 1, 0x12));
  EXPECT_FALSE(segs.write(0, 4, 0x12));
  EXPECT_EQ(segs.latch(), 0xFF);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vb
