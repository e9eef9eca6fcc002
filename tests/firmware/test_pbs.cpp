// The push-button driver on the board: scan priority and status masks, the
// shared EINT4567 source opened and closed, and the blocking routines with the
// buttons pressed and released (with and without bounce) at emulated instants.
#include <optional>

#include "devices/pushbuttons.h"
#include "firmware/driver_fixture.h"

namespace vb::test {
namespace {

// These are masks over port G bits 6 and 7 and are what the driver takes and returns; L and R
// below are the board model's own button identifiers, so the two sets must not be mixed.
constexpr std::uint32_t kLeft = 0x40, kRight = 0x80, kBoth = 0xC0;
constexpr std::uint32_t kUp = 0, kDown = 1;
constexpr int kSrcPb = 21;
constexpr int L = PushButtons::kLeft, R = PushButtons::kRight;

class PbsDrv : public DriverTest {
 protected:
  // The three port G and EXTINT registers are saved before pbs_init runs, because the init test
  // can only tell which bits the driver changed by comparing with those values. A fatal failure in
  // the base SetUp returns only from that function, hence the explicit check.
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    extint_before_ = rd32(r::EXTINT);
    pcong_before_ = rd32(r::PCONG);
    pupg_before_ = rd32(r::PUPG);
    call("pbs_init", {}, sec(2));
  }
  PushButtons& buttons() { return board().buttons(); }
  // A false argument leaves that button as it is rather than releasing it. The emulated
  // millisecond lets the board run with the new levels before the caller looks.
  void hold(bool left, bool right) {
    if (left) buttons().press_now(L);
    if (right) buttons().press_now(R);
    run(ms(1));
  }
  void release_both() {
    buttons().release_now(L);
    buttons().release_now(R);
    run(ms(1));
  }
  std::uint32_t extint_before_ = 0, pcong_before_ = 0, pupg_before_ = 0;
};

TEST_F(PbsDrv, InitSetsOnlyTheButtonPinsAndTheirFallingEdges) {
  // PCONG has two bits per pin, so 0xF000 sets pins 6 and 7 to 3 each. In EXTINT the top byte is
  // replaced, one nibble of 2 per button, and the low 24 bits stay: 0x77777777 would become
  // 0x22777777.
  EXPECT_EQ(rd32(r::PCONG), pcong_before_ | 0xF000);
  EXPECT_EQ(rd32(r::PUPG), pupg_before_ & ~0xC0u);
  EXPECT_EQ(rd32(r::EXTINT), (extint_before_ & 0x00FFFFFF) | 0x22000000);
  // A released button reads 1, which is why a press is the falling edge.
  EXPECT_EQ(rd32(r::PDATG) & kBoth, kBoth) << "both buttons read up";
}

// The scan field is the mask pb_scan should return, or kFailure with nothing down; the status
// fields are the answers for the left, right and combined masks.
struct ButtonsCase {
  const char* name;
  bool left, right;
  std::uint32_t scan;
  std::uint32_t status_left, status_right, status_both;
};

class PbsState : public PbsDrv, public ::testing::WithParamInterface<ButtonsCase> {};

// pb_scan prefers the left button; pb_status is down only when every button
// of the mask is down.
TEST_P(PbsState, ScanAndStatusAnswerFromTheLines) {
  const ButtonsCase& c = GetParam();
  hold(c.left, c.right);
  EXPECT_EQ(call("pb_scan"), c.scan);
  EXPECT_EQ(call("pb_status", {kLeft}), c.status_left);
  EXPECT_EQ(call("pb_status", {kRight}), c.status_right);
  EXPECT_EQ(call("pb_status", {kBoth}), c.status_both);
}

INSTANTIATE_TEST_SUITE_P(
    PbsDrv, PbsState,
    ::testing::Values(ButtonsCase{"none", false, false, kFailure, kUp, kUp, kUp},
                      ButtonsCase{"left", true, false, kLeft, kDown, kUp, kUp},
                      ButtonsCase{"right", false, true, kRight, kUp, kDown, kUp},
                      ButtonsCase{"both", true, true, kLeft, kDown, kDown, kDown}),
    [](const auto& info) { return std::string(info.param.name); });

// Presses while the source is masked leave EINT6/EINT7 and the source pending;
// pbs_open clears them all, so its handler runs for the next press only.
TEST_F(PbsDrv, OpenClearsStalePendingBitsAndUnmasksCloseMasksAndRestoresTheDummy) {
  // The handler acknowledges at both levels: 0xC is EINT6 and EINT7 in EXTINTPND, BIT_PB the
  // source they share.
  Isr h = counting_isr({{r::EXTINTPND, 0xC}, {r::I_ISPC, BIT_PB}});
  hold(true, true);
  release_both();
  // These preconditions matter: without stale bits actually pending, the checks after pbs_open
  // would pass without proving anything.
  ASSERT_EQ(rd32(r::EXTINTPND) & 0xC, 0xCu);
  ASSERT_NE(rd32(r::INTPND) & BIT_PB, 0u);
  call("pbs_open", {h.addr});
  EXPECT_EQ(rd32(r::slot(kSrcPb)), h.addr);
  EXPECT_EQ(rd32(r::EXTINTPND) & 0xC, 0u);
  EXPECT_EQ(rd32(r::INTPND) & BIT_PB, 0u);
  EXPECT_EQ(rd32(r::INTMSK) & (BIT_GLOBAL | BIT_PB), 0u);
  // A stale request that survived pbs_open would be delivered in this interval, since the source
  // is now unmasked.
  run(ms(10));
  EXPECT_EQ(runs(h), 0u);
  // The 100 ms cover the release at 50 ms too, so a count of one also shows that the rising edge
  // raises nothing.
  buttons().tap(R, now(), ms(50));
  run(ms(100));
  EXPECT_EQ(runs(h), 1u);

  call("pbs_close");
  EXPECT_EQ(rd32(r::INTMSK) & BIT_PB, BIT_PB);
  EXPECT_EQ(rd32(r::INTMSK) & BIT_GLOBAL, 0u) << "pbs_close changed the global mask";
  EXPECT_EQ(rd32(r::slot(kSrcPb)), sym("isr_PB_dummy"));
  // The count is cumulative, so staying at one means this press never reached the old handler.
  buttons().tap(L, now(), ms(50));
  run(ms(100));
  EXPECT_EQ(runs(h), 1u);
}

// Either button held alone for 500 ms must leave the routine waiting. The release in between keeps
// the right button from still being down when the left is pressed, which would satisfy the wait.
TEST_F(PbsDrv, WaitAnyKeydownNeedsBothButtons) {
  buttons().press_now(R);
  EXPECT_FALSE(returns_within("pb_wait_any_keydown", {}, ms(500)));
  release_both();
  buttons().press_now(L);
  EXPECT_FALSE(returns_within("pb_wait_any_keydown", {}, ms(500)));
}

// This fixture derives from WaitTest instead of PbsDrv, so it has to run pbs_init itself.
class PbsWait : public WaitTest {
 protected:
  void SetUp() override {
    WaitTest::SetUp();
    if (HasFatalFailure()) return;
    call("pbs_init", {}, sec(2));
  }
};

TEST_P(PbsWait, ReturnsWhenTheButtonsSayAndWithTheirCode) { check(board().buttons()); }

// Each press is button, start and length in ms, with true adding bounce; then come the expected
// code and return time, and for pb_getchartime the measured hold. Downs are confirmed 30 ms after
// the edge and ups 100 ms after. In getchar_left_joins_in_time the left button arrives at 35,
// before the sample at 50, so it wins; both are up at 250, giving 350. A 10 ms press is gone by
// 50, giving kFailure at 150. In wait_any_keyup the left release at 300 suffices, giving 400
// although the right is held until 520.
INSTANTIATE_TEST_SUITE_P(
    PbsDrv, PbsWait,
    ::testing::Values(
        // Only the right button is down 30 ms after the first press; the
        // routine returns 100 ms after both are up.
        WaitCase{
            "getchar_left_joins_late", "pb_getchar", {}, {{R, 20, 130}, {L, 70, 180}}, kRight, 350},
        WaitCase{"getchar_left_joins_in_time",
                 "pb_getchar",
                 {},
                 {{R, 20, 130}, {L, 35, 215}},
                 kLeft,
                 350},
        WaitCase{"getchar_bouncing", "pb_getchar", {}, {{R, 20, 200, true}}, kRight, 320},
        WaitCase{"getchar_short_press", "pb_getchar", {}, {{L, 20, 10}}, kFailure, 150},
        WaitCase{
            "wait_any_keydown", "pb_wait_any_keydown", {}, {{R, 20, 500}, {L, 200, 300}}, {}, 230},
        WaitCase{"wait_any_keyup", "pb_wait_any_keyup", {}, {{R, 20, 500}, {L, 200, 100}}, {}, 400},
        WaitCase{"wait_keydown_right",
                 "pb_wait_keydown",
                 kRight,
                 {{L, 20, 100}, {R, 200, 300}},
                 {},
                 230},
        WaitCase{
            "wait_keydown_both", "pb_wait_keydown", kBoth, {{R, 20, 500}, {L, 100, 300}}, {}, 130},
        WaitCase{"wait_keyup_left", "pb_wait_keyup", kLeft, {{L, 20, 200, true}}, {}, 320},
        WaitCase{"getchartime", "pb_getchartime", {}, {{R, 20, 250}}, kRight, 370, 250},
        WaitCase{
            "getchartime_bouncing", "pb_getchartime", {}, {{L, 20, 250, true}}, kLeft, 370, 250},
        WaitCase{"timeout_no_press", "pb_timeout_getchar", 300, {}, kTimeout, 300},
        WaitCase{"timeout_press_in_time", "pb_timeout_getchar", 500, {{R, 50, 100}}, kRight, 250},
        WaitCase{"timeout_still_held", "pb_timeout_getchar", 500, {{L, 100, 600}}, kTimeout, 500},
        WaitCase{"timeout_short_press", "pb_timeout_getchar", 500, {{L, 20, 10}}, kFailure, 150}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vb::test
