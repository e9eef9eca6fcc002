// The push-buttons count the queue while customers wait: what each press
// does to the count and to the count line, and what a long press holds up.
#include "system/app_driver.h"

namespace vb::test {
namespace {

class Counter : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    start();
  }
  void TearDown() override {
    for (int id : watches_) board().unwatch(id);
  }
  // AppTest::cmd, then until the keypad is ready again.
  void cmd(const std::string& seq, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(AppTest::cmd(seq, text));
    d().wait_keypad_ready();
  }
  // Counts the writes into frame-buffer rows y0..y1 from now on.
  int* watch_rows(int y0, int y1) {
    auto n = std::make_unique<int>(0);
    int* p = n.get();
    counters_.push_back(std::move(n));
    std::uint32_t fb = d().lcd_buffer();
    watches_.push_back(board().watch_writes(fb + std::uint32_t(y0 * kRowBytes),
                                            fb + std::uint32_t((y1 + 1) * kRowBytes),
                                            [p](std::uint32_t, unsigned, std::uint64_t) { ++*p; }));
    return p;
  }
  int* watch_count_line() { return watch_rows(kCountY, kCountY + 15); }
  int* watch_clock() { return watch_rows(kClockY, kClockY + 15); }
  std::uint32_t count() { return var32("contadorClientes"); }
  // The screen is `want` with the count line showing `n`, outside the clock.
  void expect_count_shown(Frame& want, std::uint32_t n, const char* what) {
    d().draw_count_line(want, n);
    Frame f = d().frame();
    EXPECT_EQ(diff_pixels(f, want, kClockRect), 0) << what << ": \"" << d().count_line(f) << "\"";
    EXPECT_EQ(count(), n) << what;
  }

 private:
  std::vector<std::unique_ptr<int>> counters_;
  std::vector<int> watches_;
};

TEST_F(Counter, RightAddsAndLeftRemovesWhileCustomersWait) {
  cmd("E", msg::espera);
  Frame want = d().frame();
  for (std::uint32_t n : {1u, 2u, 3u}) {
    d().right();
    expect_count_shown(want, n, "right");
  }
  d().left();
  expect_count_shown(want, 2, "left");
  d().left();
  d().left();
  expect_count_shown(want, 0, "left to 0");
  int* writes = watch_count_line();
  d().left();
  EXPECT_EQ(count(), 0u) << "the count does not go below 0";
  EXPECT_EQ(*writes, 0) << "nor is the count line redrawn";
  expect_count_shown(want, 0, "left at 0");
}

TEST_F(Counter, PressesChangeNothingOutsideTheWaitingMode) {
  int* writes = watch_count_line();
  d().right();
  d().left();
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(*writes, 0);
  cmd("E", msg::espera);
  d().right();
  d().right();
  cmd("E", msg::sin);
  Frame want = d().frame();
  *writes = 0;
  d().right();
  d().left();
  d().left();
  EXPECT_EQ(*writes, 0);
  expect_count_shown(want, 2, "outside the waiting mode");
}

TEST_F(Counter, CountGoesOnFromWhereACallLeftIt) {
  cmd("E", msg::espera);
  for (int i = 0; i < 3; ++i) d().right();
  cmd("E", msg::sin);
  bool ok = false;
  auto st = d().keys("A3", &ok);
  std::string why;
  ASSERT_TRUE(d().expect_log(st.back(), msg::abre(3), sec(2), &why)) << why;
  ASSERT_TRUE(d().follow_call(3, 2, &why, nullptr, without_sound())) << why;
  cmd("E", msg::espera);  // 3 is Busy: the sweep calls nobody
  Frame want = d().call_screen(kPicture[3], 2);
  d().right();
  expect_count_shown(want, 3, "right after the call");
  d().left();
  expect_count_shown(want, 2, "left after the call");
}

TEST_F(Counter, TenThenNineLeavesNoStaleDigit) {
  cmd("E", msg::espera);
  for (int i = 0; i < 10; ++i) d().right();
  EXPECT_EQ(d().read_text(d().frame(), kCountX, kCountY, 5), "10   ");
  Frame want = d().frame();
  d().left();
  expect_count_shown(want, 9, "10 then 9");
  EXPECT_EQ(d().read_text(d().frame(), kCountX, kCountY, 5), "9    ");
}

// The button read 30 ms after the first one went down decides; with both
// down then, the left one wins.
TEST_F(Counter, BothButtonsDownAtTheReadCountAsLeft) {
  cmd("E", msg::espera);
  for (int i = 0; i < 4; ++i) d().right();
  struct Case {
    int left_after_ms;  // the left button joins the right one this much later
    int change;
  };
  const Case cases[] = {{0, -1}, {10, -1}, {50, +1}};
  std::uint32_t n = count();
  for (const auto& c : cases) {
    Time t = board().now();
    board().buttons().tap(PushButtons::kRight, t, ms(120));
    board().buttons().tap(PushButtons::kLeft, t + ms(c.left_after_ms), ms(100));
    board().run_until(t + ms(c.left_after_ms) + ms(100) + ms(120));
    n = std::uint32_t(int(n) + c.change);
    EXPECT_EQ(count(), n) << "left " << c.left_after_ms << " ms after right";
  }
}

// The handler holds the processor for the whole press: no tick redraws the
// clock and the keypad is not served until the button is up; then both catch
// up with the present.
TEST_F(Counter, LongPressHoldsTheClockAndTheKeypadUntilReleased) {
  cmd("E", msg::espera);
  std::vector<std::pair<int, Time>> irqs;
  board().on_exception([&](Exception e, int src, Time at) {
    if (e == Exception::Irq) irqs.push_back({src, at});
  });
  run(ms(200));
  int* clock = watch_clock();
  Time t = board().now();
  board().buttons().tap(PushButtons::kRight, t, sec(3));
  board().keypad().tap(7, t + sec(1), ms(2600));  // still down after the release
  // The handler returns 100 ms after the release (and the count line).
  board().run_until(t + sec(3) + ms(99));
  EXPECT_EQ(*clock, 0) << "no tick was served during the press";
  auto after = [&](Time from) {
    return std::find_if(irqs.begin(), irqs.end(), [&](auto& i) { return i.second > from; });
  };
  EXPECT_EQ(after(t + ms(1)), irqs.end()) << "an interrupt was taken during the press";
  EXPECT_EQ(d().unaccounted(), "");

  board().run_for(ms(50), [&] { return after(t + ms(1)) != irqs.end(); });
  ASSERT_NE(after(t + ms(1)), irqs.end());
  Time served = after(t + ms(1))->second;
  EXPECT_EQ(count(), 1u);
  run(ms(2));
  RtcTime now = board().rtc().time();
  std::string why;
  EXPECT_TRUE(d().clock_shows(d().frame(), now, &why)) << "after the release: " << why;
  auto first = [&](int src) {
    auto it = std::find_if(after(t + ms(1)), irqs.end(), [&](auto& i) { return i.first == src; });
    return it == irqs.end() ? kNever : it->second;
  };
  EXPECT_LT(first(kIrqTick) - served, ms(1)) << "the waiting tick is served at once";
  EXPECT_LT(first(kIrqEint1) - served, ms(1)) << "the keypad press is taken up now";
  // Its 30 ms debounce starts only now, so the stamp is of that instant.
  board().run_until(served + ms(29));
  Stamp s{board().rtc().time(), {}};
  std::uint64_t scans = d().scans();
  board().run_for(ms(10), [&] { return d().scans() != scans; });
  s.hi = board().rtc().time();
  ASSERT_TRUE(d().expect_log(s, msg::no_abierta, sec(1), &why)) << why;
  EXPECT_EQ(board().segs().digit(), 7);
}

}  // namespace
}  // namespace vb::test
