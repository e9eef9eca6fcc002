// The keypad driver on the board: the matrix scan and single-key status, the
// interrupt line opened and closed, and the blocking routines with keys
// pressed, held and released (with and without contact bounce) at emulated
// instants.
#include <optional>

#include "devices/keypad.h"
#include "firmware/driver_fixture.h"

namespace vb::test {
namespace {

constexpr std::uint32_t kKeyUp = 0, kKeyDown = 1;
constexpr int kSrcKeypad = 24;
constexpr std::uint32_t kStatusOffset[4] = {0xfd, 0xfb, 0xf7, 0xef};

class KeypadDrv : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    call("keypad_init", {}, sec(2));
  }
  Keypad& keys() { return board().keypad(); }
  void hold_keys(const std::vector<int>& codes) {
    for (int k : codes) keys().press_now(k);
    run(ms(1));
  }
  void release_all() {
    for (int k = 0; k < Keypad::kKeys; ++k) keys().release_now(k);
    run(ms(1));
  }
  // Offsets of the keypad bytes read during `f`.
  template <class F>
  std::vector<std::uint32_t> matrix_reads(F f) {
    std::vector<std::uint32_t> v;
    int w = board().watch_reads(
        r::KEYPAD, r::KEYPAD + Keypad::kSize,
        [&](std::uint32_t a, unsigned, std::uint64_t) { v.push_back(a - r::KEYPAD); });
    f();
    board().unwatch(w);
    return v;
  }
};

TEST_F(KeypadDrv, InitSetsItsPinsAndTheFallingEdge) {
  EXPECT_EQ(rd32(r::PCONB) & 0x100, 0x100u);
  EXPECT_EQ(rd32(r::PCONG) & 0xc, 0xcu);
  EXPECT_EQ(rd32(r::PUPG) & 0x2, 0u);
  EXPECT_EQ((rd32(r::EXTINT) >> 4) & 0xF, 0x2u);
  EXPECT_EQ(rd32(r::PDATG) & 0x2, 0x2u) << "the any-key line is high with every key up";
  hold_keys({9});
  EXPECT_EQ(rd32(r::PDATG) & 0x2, 0u);
}

struct ScanCase {
  std::vector<int> down;
  std::uint32_t expect;
};

class KeypadScan : public KeypadDrv, public ::testing::WithParamInterface<ScanCase> {};

// The lowest code wins: first scan line with a key down, then its highest
// return bit.
TEST_P(KeypadScan, ReturnsTheLowestCodeDown) {
  hold_keys(GetParam().down);
  EXPECT_EQ(call("keypad_scan"), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(KeypadDrv, KeypadScan,
                         ::testing::Values(ScanCase{{}, kFailure}, ScanCase{{3, 5}, 3},
                                           ScanCase{{4, 6}, 4}, ScanCase{{0xc, 0xf}, 0xc},
                                           ScanCase{{0xf, 0xe}, 0xe}, ScanCase{{0xb, 0x8}, 0x8},
                                           ScanCase{{0xd, 0x7}, 0x7}),
                         [](const auto& info) {
                           std::string n = "keys";
                           for (int k : info.param.down) n += "_" + std::to_string(k);
                           return info.param.down.empty() ? std::string("none") : n;
                         });

TEST_F(KeypadDrv, EveryKeyAloneScansAndReadsDownAtItsStatusOffset) {
  for (int code = 0; code < 16; ++code) {
    SCOPED_TRACE("key " + std::to_string(code));
    hold_keys({code});
    EXPECT_EQ(call("keypad_scan"), std::uint32_t(code));
    std::uint32_t status = 0;
    auto reads = matrix_reads([&] { status = call("keypad_status", {std::uint32_t(code)}); });
    EXPECT_EQ(status, kKeyDown);
    EXPECT_EQ(reads, (std::vector<std::uint32_t>{kStatusOffset[code / 4]}));
    int neighbour = code ^ 1;  // same scan line, another return bit
    EXPECT_EQ(call("keypad_status", {std::uint32_t(neighbour)}), kKeyUp);
    EXPECT_EQ(call("keypad_status", {std::uint32_t(code ^ 4)}), kKeyUp);  // another line
    release_all();
    EXPECT_EQ(call("keypad_status", {std::uint32_t(code)}), kKeyUp);
  }
}

TEST_F(KeypadDrv, StatusOfACodeAbove15IsUpWithoutReading) {
  hold_keys({0, 5, 10, 15});
  for (std::uint32_t code : {16u, 0x20u, 0xFFu}) {
    std::uint32_t status = 1;
    auto reads = matrix_reads([&] { status = call("keypad_status", {code}); });
    EXPECT_EQ(status, kKeyUp) << code;
    EXPECT_TRUE(reads.empty()) << code;
  }
}

// A press while the source is masked leaves a request pending; keypad_open
// clears it, so its handler runs for the next press only.
TEST_F(KeypadDrv, OpenClearsTheStaleRequestAndUnmasksCloseMasksAndRestoresTheDummy) {
  Isr h = counting_isr({{r::I_ISPC, BIT_KEYPAD}});
  hold_keys({1});
  release_all();
  ASSERT_NE(rd32(r::INTPND) & BIT_KEYPAD, 0u) << "the press left no request";
  call("keypad_open", {h.addr});
  EXPECT_EQ(rd32(r::slot(kSrcKeypad)), h.addr);
  EXPECT_EQ(rd32(r::INTMSK) & (BIT_GLOBAL | BIT_KEYPAD), 0u);
  EXPECT_EQ(rd32(r::INTPND) & BIT_KEYPAD, 0u);
  run(ms(10));
  EXPECT_EQ(runs(h), 0u);
  keys().tap(2, now(), ms(50));
  run(ms(100));
  EXPECT_EQ(runs(h), 1u);

  call("keypad_close");
  EXPECT_EQ(rd32(r::INTMSK) & BIT_KEYPAD, BIT_KEYPAD);
  EXPECT_EQ(rd32(r::INTMSK) & BIT_GLOBAL, 0u) << "keypad_close changed the global mask";
  EXPECT_EQ(rd32(r::slot(kSrcKeypad)), sym("isr_KEYPAD_dummy"));
  keys().tap(2, now(), ms(50));
  run(ms(100));
  EXPECT_EQ(runs(h), 1u);
}

class KeypadWait : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    if (HasFatalFailure()) return;
    call("keypad_init", {}, sec(2));
  }
};

TEST_P(KeypadWait, ReturnsWhenTheKeysSayAndWithTheirCode) { check(board().keypad()); }

INSTANTIATE_TEST_SUITE_P(
    KeypadDrv, KeypadWait,
    ::testing::Values(
        // Down: the press, then 30 ms; Up: the release, then 100 ms.
        WaitCase{"getchar", "keypad_getchar", {}, {{7, 20, 200}}, 7, 320},
        WaitCase{"getchar_bouncing", "keypad_getchar", {}, {{0xa, 20, 200, true}}, 0xa, 320},
        // Let go inside the 30 ms: nothing to scan, still the release steps.
        WaitCase{"getchar_short_press", "keypad_getchar", {}, {{1, 20, 10}}, kFailure, 150},
        WaitCase{"wait_any_keydown", "keypad_wait_any_keydown", {}, {{3, 20, 500}}, {}, 50},
        WaitCase{"wait_any_keyup", "keypad_wait_any_keyup", {}, {{3, 20, 200}}, {}, 320},
        // Key 2 is waited out (release + 100 ms); key 5 returns 30 ms after it
        // is seen, still held.
        WaitCase{"wait_keydown_after_another",
                 "keypad_wait_keydown",
                 5,
                 {{2, 20, 100}, {5, 320, 300}},
                 {},
                 350},
        WaitCase{"wait_keydown_during_release_delay",
                 "keypad_wait_keydown",
                 5,
                 {{2, 20, 100}, {5, 170, 300}},
                 {},
                 250},
        WaitCase{"wait_keydown_bouncing",
                 "keypad_wait_keydown",
                 5,
                 {{2, 20, 100, true}, {5, 320, 300, true}},
                 {},
                 350},
        WaitCase{"wait_keyup", "keypad_wait_keyup", 5, {{2, 20, 100}, {5, 320, 200}}, {}, 620},
        // The held time runs from the first sight of the key to its release.
        WaitCase{"getchartime", "keypad_getchartime", {}, {{9, 20, 250}}, 9, 370, 250},
        WaitCase{
            "getchartime_bouncing", "keypad_getchartime", {}, {{9, 20, 250, true}}, 9, 370, 250},
        WaitCase{"timeout_no_key", "keypad_timeout_getchar", 500, {}, kTimeout, 500},
        WaitCase{"timeout_key_in_time", "keypad_timeout_getchar", 500, {{6, 50, 200}}, 6, 350},
        WaitCase{"timeout_key_still_held",
                 "keypad_timeout_getchar",
                 500,
                 {{6, 100, 600}},
                 kTimeout,
                 500},
        WaitCase{
            "timeout_short_press", "keypad_timeout_getchar", 500, {{6, 20, 10}}, kFailure, 150}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vb::test
