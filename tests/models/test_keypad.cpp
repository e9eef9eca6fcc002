#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "devices/keypad.h"
#include "devices/ports.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

class KeypadTest : public ::testing::Test {
 protected:
  KeypadTest() {
    ports.reset();
    keypad.reset();
    ports.on_change([this](Ports::Port p, std::uint32_t before, std::uint32_t after) {
      if (p == Ports::G && ((before ^ after) & 2)) any_key.push_back({env.t, (after >> 1) & 1});
    });
  }
  std::uint8_t byte_at(std::uint32_t offset) {
    std::uint32_t v = 0;
    EXPECT_TRUE(keypad.read(offset, 1, v)) << std::hex << offset;
    return static_cast<std::uint8_t>(v);
  }
  bool pg1() const { return ports.level(Ports::G, 1); }

  FakeEnv env;
  Ports ports{env};
  Keypad keypad{env, ports};
  std::vector<std::pair<Time, bool>> any_key;  // PG1 changes: instant, new level
};

// Line offsets the firmware's scan and status reads use.
constexpr std::uint32_t kScanOffset[4] = {0x1c, 0x1a, 0x16, 0x0e};
constexpr std::uint32_t kStatusOffset[4] = {0xfd, 0xfb, 0xf7, 0xef};

TEST_F(KeypadTest, EachKeyReadsOnItsOwnScanLineOnly) {
  struct Case {
    int key, line;
    std::uint8_t byte;  // the byte its line reads while only this key is down
  };
  const Case cases[] = {
      {0x0, 0, 0xF7}, {0x1, 0, 0xFB}, {0x2, 0, 0xFD}, {0x3, 0, 0xFE},
      {0x4, 1, 0xF7}, {0x5, 1, 0xFB}, {0x6, 1, 0xFD}, {0x7, 1, 0xFE},
      {0x8, 2, 0xF7}, {0x9, 2, 0xFB}, {0xA, 2, 0xFD}, {0xB, 2, 0xFE},
      {0xC, 3, 0xF7}, {0xD, 3, 0xFB}, {0xE, 3, 0xFD}, {0xF, 3, 0xFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(keypad.press_now(c.key));
    EXPECT_TRUE(keypad.is_down(c.key));
    for (int line = 0; line < 4; ++line) {
      const std::uint8_t want = line == c.line ? c.byte : 0xFF;
      EXPECT_EQ(byte_at(kScanOffset[line]), want) << "line " << line;
      EXPECT_EQ(byte_at(kStatusOffset[line]), want) << "line " << line;
    }
    // Offsets with address bits 1..4 all high select no line.
    for (std::uint32_t none : {0x1e, 0x1f, 0xfe, 0xff}) EXPECT_EQ(byte_at(none), 0xFF);
    ASSERT_TRUE(keypad.release_now(c.key));
    for (std::uint32_t off : kScanOffset) EXPECT_EQ(byte_at(off), 0xFF);
  }
}

TEST_F(KeypadTest, SeveralKeysDownAndSeveralLinesSelected) {
  struct Case {
    std::set<int> keys;
    std::uint32_t offset;
    std::uint8_t byte;
  };
  const Case cases[] = {
      {{0x3, 0x5}, 0x1c, 0xFE},  // line 0 sees only key 3
      {{0x3, 0x5}, 0x1a, 0xFB},  // line 1 sees only key 5
      {{0x3, 0x5}, 0x16, 0xFF},
      {{0x4, 0x6}, 0x1a, 0xF5},
      {{0xC, 0xF}, 0x0e, 0xF6},
      {{0x3, 0x5}, 0x18, 0xFA},  // lines 0 and 1 at once: the AND of both
      {{0x0, 0x4}, 0x18, 0xF7},  // same return line on both selected lines
      {{0x0, 0x7, 0x9, 0xE}, 0x00, 0xF0},
      {{0x0, 0x7, 0x9, 0xE}, 0x06, 0xF9},  // lines 2 and 3: keys 9 and E
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset);
    for (int k : c.keys) keypad.press_now(k);
    EXPECT_EQ(byte_at(c.offset), c.byte);
    for (int k : c.keys) keypad.release_now(k);
  }
}

TEST_F(KeypadTest, BusAccesses) {
  keypad.press_now(0x3);
  std::uint32_t v = 0;
  // An 8-bit device: each byte of a wider read decodes its own address
  // (0x1c and 0x1d select line 0, 0x1e and 0x1f nothing).
  ASSERT_TRUE(keypad.read(0x1c, 4, v));
  EXPECT_EQ(v, 0xFFFFFEFEu);
  ASSERT_TRUE(keypad.read(0x1c, 2, v));
  EXPECT_EQ(v, 0xFEFEu);
  EXPECT_FALSE(keypad.read(0x100, 1, v));
  EXPECT_FALSE(keypad.read(0xfe, 4, v));
  EXPECT_FALSE(keypad.write(0x1c, 1, 0));
}

TEST_F(KeypadTest, AnyKeyLineLowWhileAnyKeyDown) {
  EXPECT_TRUE(pg1());
  struct Step {
    bool press;
    int key;
    bool pg1;
  };
  const Step steps[] = {{true, 5, false}, {true, 9, false}, {false, 5, false}, {false, 9, true}};
  Time at = 0;
  for (const Step& s : steps) {
    at += 10 * kPsPerMs;
    s.press ? keypad.press(s.key, at) : keypad.release(s.key, at);
    env.run(keypad, at);
    EXPECT_EQ(pg1(), s.pg1) << "at " << at / kPsPerMs << " ms";
  }
  // Only the first press and the last release move the line.
  const std::vector<std::pair<Time, bool>> want = {{10 * kPsPerMs, false}, {40 * kPsPerMs, true}};
  EXPECT_EQ(any_key, want);
}

TEST_F(KeypadTest, TappedKeyIsReadWhileHeld) {
  keypad.tap(0x7, 10 * kPsPerMs, 50 * kPsPerMs);
  EXPECT_EQ(keypad.next_event(), 10 * kPsPerMs);
  env.run(keypad, 10 * kPsPerMs - 1);
  EXPECT_TRUE(pg1());
  env.run(keypad, 40 * kPsPerMs);  // where the firmware's debounce scan reads it
  EXPECT_EQ(byte_at(0x1a), 0xFE);
  env.run(keypad, 100 * kPsPerMs);
  EXPECT_EQ(byte_at(0x1a), 0xFF);
  const std::vector<std::pair<Time, bool>> want = {{10 * kPsPerMs, false}, {60 * kPsPerMs, true}};
  EXPECT_EQ(any_key, want);
  EXPECT_EQ(keypad.next_event(), kNever);
}

TEST_F(KeypadTest, PressRaisesEint1OnFallingEdge) {
  // PG1 to EINT1, falling edge, as the firmware sets it up.
  std::uint32_t pcong = 0, extint = 0;
  ports.read(0x40, 4, pcong);
  ports.write(0x40, 4, pcong | 0xC);
  ports.read(0x50, 4, extint);
  ports.write(0x50, 4, (extint & ~0xF0u) | 0x20);
  env.irqs.clear();
  keypad.tap(0x2, 5 * kPsPerMs, 20 * kPsPerMs);
  env.run(keypad, 50 * kPsPerMs);
  EXPECT_EQ(env.count_irq(kIrqEint1), 1);
}

}  // namespace
}  // namespace vb
