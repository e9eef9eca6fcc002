// The call rule and the sweep, driven from the keypad and the buttons: who
// is called when, with which count on the screen, what is heard, and what
// happens to events that arrive while a call runs.
#include "system/app_driver.h"

namespace vb::test {
namespace {

class Calls : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    start();
  }
  void call(int c, std::uint32_t count, const CallCheck& how = CallCheck()) {
    std::string why;
    ASSERT_TRUE(d().follow_call(c, count, &why, nullptr, how)) << why;
  }
  // Nothing more happens: no line, no call.
  void quiet(Time t = ms(500)) {
    d().wait_keypad_ready();
    run(t);
    EXPECT_EQ(d().unaccounted(), "");
  }
  // Counts `n` customers in with the right button (customers must be waiting).
  void count_in(int n) {
    for (int i = 0; i < n; ++i) d().right();
  }
  std::uint32_t count() { return var32("contadorClientes"); }
};

TEST_F(Calls, OpeningWithNobodyWaitingCallsNobody) {
  Frame before = d().frame();
  cmd("A3", msg::abre(3));
  quiet(sec(1));
  EXPECT_EQ(diff_pixels(d().frame(), before, kClockRect), 0) << "the screen is untouched";
  cmd("3", msg::ya_libre(3));  // 3 is Free
  quiet();
}

TEST_F(Calls, FreeingABusyCheckoutCallsOneAndCountsDown) {
  cmd("E", msg::espera);
  count_in(3);
  cmd("E", msg::sin);
  cmd("A3", msg::abre(3));
  call(3, 2);  // the count after the call rule took one
  cmd("3", msg::libre(3));
  call(3, 1);
  EXPECT_EQ(count(), 1u);
  quiet();
  EXPECT_EQ(d().count_line(d().frame()).substr(0, 19), "Clientes en cola:|1");
}

TEST_F(Calls, WaitingModeCallsWithoutCounting) {
  cmd("E", msg::espera);
  count_in(5);
  cmd("A3", msg::abre(3));
  call(3, 5);
  cmd("3", msg::libre(3));
  call(3, 5);
  EXPECT_EQ(count(), 5u);
  quiet();
}

// The sweep calls every Free checkout in ascending order, each with picture,
// announcement and pause; keys pressed meanwhile are handled afterwards, in
// the order they were pressed.
TEST_F(Calls, SweepCallsFreeCheckoutsInOrderAndEventsWaitForIt) {
  cmd("A7", msg::abre(7));
  cmd("A2", msg::abre(2));
  cmd("E", msg::espera);
  std::vector<Stamp> during;
  auto press = [&](int k) {
    bool ok = false;
    Stamp s = d().key(k, ms(40), &ok);
    EXPECT_TRUE(ok);
    return s;
  };
  CallCheck first;
  first.during_announcement = [&] { during.push_back(press(9)); };
  first.during_pause = [&] {
    press(kKeyC);
    during.push_back(press(4));
    during.push_back(press(2));  // 2 is being called: still Busy afterwards
  };
  call(2, 0, first);
  EXPECT_EQ(d().unaccounted(), "") << "nothing is handled during the sweep";
  CallCheck second;
  second.during_pause = [&] { during.push_back(press(kKeyE)); };
  call(7, 0, second);
  std::string why;
  // 9 is closed; C4 closes a closed one; 2 was Busy and is Free again, and
  // with customers waiting it calls at once; E then ends the waiting mode.
  ASSERT_TRUE(d().expect_log(during[0], msg::no_abierta, sec(1), &why)) << why;
  ASSERT_TRUE(d().expect_log(during[1], msg::cierra(4), sec(1), &why)) << why;
  ASSERT_TRUE(d().expect_log(during[2], msg::libre(2), sec(1), &why)) << why;
  call(2, 0, without_sound());
  ASSERT_TRUE(d().expect_log(during[3], msg::sin, sec(1), &why)) << why;
  EXPECT_EQ(count(), 0u);
  // Both called checkouts ended Busy.
  cmd("7", msg::libre(7));
  quiet();
}

// A Free checkout exists only while nobody waits and the count is 0, so the
// rule after " ya esta libre " finds nobody and leaves the count at 0.
TEST_F(Calls, FreeingAFreeCheckoutWritesItAndRunsTheRule) {
  cmd("A5", msg::abre(5));
  cmd("5", msg::ya_libre(5));
  quiet();
  EXPECT_EQ(count(), 0u);
  cmd("5", msg::ya_libre(5));
  quiet();
  EXPECT_EQ(count(), 0u);
}

TEST_F(Calls, FreeingAClosedCheckoutCallsNobodyEvenWithCustomersWaiting) {
  cmd("E", msg::espera);
  count_in(2);
  cmd("5", msg::no_abierta);
  quiet(sec(1));
  cmd("E", msg::sin);
  cmd("5", msg::no_abierta);  // nor with the count alone
  quiet(sec(1));
  EXPECT_EQ(count(), 2u);
}

TEST_F(Calls, ClosingWritesItsLineAndLeavesTheCheckoutClosed) {
  cmd("C4", msg::cierra(4));  // Closed stays Closed
  cmd("4", msg::no_abierta);
  cmd("A4", msg::abre(4));
  cmd("C4", msg::cierra(4));  // Free to Closed
  cmd("4", msg::no_abierta);
  cmd("E", msg::espera);  // the sweep finds nothing open
  quiet();
}

// After a call the picture covers the clock until the next tick redraws it,
// within a second.
TEST_F(Calls, ClockComesBackWithinASecondOfTheCallPicture) {
  int ticks = 0;
  board().on_exception([&](Exception e, int src, Time) {
    if (e == Exception::Irq && src == kIrqTick) ++ticks;
  });
  cmd("E", msg::espera);
  cmd("A5", msg::abre(5));
  CallCheck how;
  how.during_announcement = [&] {
    Frame f = d().frame();
    EXPECT_EQ(d().clock_cells(f).find_first_of("0123456789:"), std::string::npos)
        << "the picture covers the clock";
    Time picture = board().now();
    int before = ticks;
    run(ms(1));  // a tick held back by the count line's masking is taken now
    before = std::min(before + 1, ticks);
    board().run_for(sec(1), [&] { return ticks > before; });
    EXPECT_LT(board().now() - picture, sec(1));
    run(ms(2));
    f = d().frame();
    std::string why;
    EXPECT_TRUE(d().clock_shows(f, board().rtc().time(), &why)) << why;
    EXPECT_EQ(diff_pixels(f, d().call_screen(kPicture[5], 0), kClockRect), 0);
  };
  call(5, 0, how);
}

}  // namespace
}  // namespace vb::test
