/*
 * Drives the push button model through a port model and checks which pin levels follow, and when.
 * A test queues or applies button edges, then env.run() moves the clock on; a listener on the
 * ports turns changes of pins 6 and 7 of port G into Change records stamped with env.t. The tests
 * compare that log with the live pin levels and with what the buttons report about themselves. A
 * pressed button reads as a low pin, left on 6 and right on 7.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "devices/ports.h"
#include "devices/pushbuttons.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;
using Button = PushButtons::Button;

// The cast drops anything below a whole microsecond before scaling to picoseconds, so ms(0.5) is
// exactly 500 us and results compare with == without rounding noise.
constexpr Time ms(double v) { return static_cast<Time>(v * 1000.0) * kPsPerUs; }

struct Change {
  Time at;
  int pin;
  bool high;
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << "{" << double(c.at) / double(kPsPerMs) << " ms, PG" << c.pin
            << (c.high ? " high}" : " low}");
}

class CountingEnv : public FakeEnv {
 public:
  int reschedules = 0;
  void reschedule() override { ++reschedules; }
};

// Members are constructed in declaration order: the ports need env, and the buttons need both. The
// listener is added after the two resets, so level changes made by those resets do not enter the
// log.
class PushButtonsTest : public ::testing::Test {
 protected:
  PushButtonsTest() {
    ports.reset();
    buttons.reset();
    ports.on_change([this](Ports::Port p, std::uint32_t before, std::uint32_t after) {
      if (p != Ports::G) return;
      // The XOR marks pins that differ. With before 0xC0 and after 0x80 it is 0x40, so only pin 6
      // is logged, as low. If both pins change in one call, 6 is logged before 7.
      for (int pin : {6, 7})
        if ((before ^ after) >> pin & 1) changes.push_back({env.t, pin, bool(after >> pin & 1)});
    });
  }
  bool pin(int n) const { return ports.level(Ports::G, n); }

  CountingEnv env;
  Ports ports{env};
  PushButtons buttons{env, ports};
  std::vector<Change> changes;
};

TEST_F(PushButtonsTest, EachButtonPullsItsOwnPinLow) {
  struct Case {
    Button b;
    bool pg6, pg7;
  };
  for (const Case& c :
       {Case{PushButtons::kLeft, false, true}, Case{PushButtons::kRight, true, false}}) {
    ASSERT_TRUE(buttons.press_now(c.b));
    EXPECT_TRUE(buttons.is_down(c.b));
    EXPECT_EQ(pin(6), c.pg6);
    EXPECT_EQ(pin(7), c.pg7);
    // Releasing before the next case keeps the buttons apart; otherwise the second case would see
    // both pins low.
    ASSERT_TRUE(buttons.release_now(c.b));
    EXPECT_TRUE(pin(6) && pin(7));
  }
  buttons.press_now(PushButtons::kLeft);
  buttons.press_now(PushButtons::kRight);
  EXPECT_FALSE(pin(6) || pin(7));
}

TEST_F(PushButtonsTest, EdgesApplyAtTheirInstantsInTimeOrder) {
  // Given out of order; applied in time order.
  buttons.release(PushButtons::kLeft, ms(40));
  buttons.tap(PushButtons::kRight, ms(20), ms(5));
  buttons.press(PushButtons::kLeft, ms(10));
  EXPECT_EQ(buttons.next_event(), ms(10));
  // 30 ms lies after the tap's release at 20 + 5 = 25 ms and before the left release at 40 ms, so
  // only the left button is still down.
  env.run(buttons, ms(30));
  EXPECT_TRUE(buttons.is_down(PushButtons::kLeft));
  EXPECT_FALSE(buttons.is_down(PushButtons::kRight));
  env.run(buttons, ms(100));
  const std::vector<Change> want = {
      {ms(10), 6, false}, {ms(20), 7, false}, {ms(25), 7, true}, {ms(40), 6, true}};
  EXPECT_EQ(changes, want);
  EXPECT_EQ(buttons.next_event(), kNever);
}

// A bounced edge: the pin alternates, starting and ending with the new level,
// 3 to 5 changes within 5 ms.
void expect_bounce(const std::vector<Change>& burst, Time from, bool settled) {
  // Fatal checks here leave only this helper, but they keep front() and back() off an empty
  // vector. Since levels alternate and both ends must equal the settled level, a burst of 4 fails
  // below: only 3 or 5 changes pass.
  ASSERT_GE(burst.size(), 3u);
  ASSERT_LE(burst.size(), 5u);
  EXPECT_EQ(burst.front().at, from);
  EXPECT_LT(burst.back().at - from, ms(5));
  for (std::size_t i = 0; i < burst.size(); ++i)
    EXPECT_EQ(burst[i].high, i % 2 == 0 ? settled : !settled) << burst[i];
  EXPECT_EQ(burst.back().high, settled);
}

TEST_F(PushButtonsTest, BouncedTapSettlesWellBeforeTheDebounce) {
  buttons.tap(PushButtons::kRight, ms(10), ms(100), true);
  env.run(buttons, ms(10 + 30));  // the firmware's scan after its 30 ms delay
  EXPECT_TRUE(buttons.is_down(PushButtons::kRight));
  env.run(buttons, ms(300));
  EXPECT_FALSE(buttons.is_down(PushButtons::kRight));
  std::vector<Change> press, release;
  // The tap's release is due at 10 + 100 = 110 ms, long after the press burst must have ended
  // (before 15 ms), so one cut separates the bursts.
  for (const Change& c : changes) (c.at < ms(110) ? press : release).push_back(c);
  expect_bounce(press, ms(10), false);
  expect_bounce(release, ms(110), true);
  EXPECT_EQ(buttons.pending(), 0u);

  // Same inputs, same transitions.
  CountingEnv env2;
  Ports ports2{env2};
  PushButtons again{env2, ports2};
  std::vector<Time> times;
  ports2.on_change([&](Ports::Port, std::uint32_t, std::uint32_t) { times.push_back(env2.t); });
  again.tap(PushButtons::kRight, ms(10), ms(100), true);
  env2.run(again, ms(300));
  // Sizes must match before the loop indexes both vectors. This listener counts changes on every
  // port, so a stray change elsewhere would also show up here.
  ASSERT_EQ(times.size(), changes.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], changes[i].at);
}

TEST_F(PushButtonsTest, LaterEdgeCutsShortABounce) {
  struct Case {
    const char* what;
    bool release_bounces;
    Time hold;
  };
  const Case cases[] = {{"plain release inside the press bounce", false, ms(0.5)},
                        {"bounced release inside the press bounce", true, ms(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    changes.clear();
    // Time carries over from the previous case, so edges are placed relative to env.t; fixed
    // instants would already be past in the second case.
    const Time t0 = env.t + ms(10);
    buttons.press(PushButtons::kLeft, t0, true);
    buttons.release(PushButtons::kLeft, t0 + c.hold, c.release_bounces);
    env.run(buttons, t0 + ms(50));
    EXPECT_FALSE(buttons.is_down(PushButtons::kLeft));
    EXPECT_TRUE(pin(6));
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(changes.back().high);
    // Nothing of the press bounce after the release.
    const Time last = c.release_bounces ? t0 + c.hold + ms(5) : t0 + c.hold;
    // A plain release at 0.5 ms allows no change after t0 + 0.5 ms. A bounced one at 1 ms may go
    // on to t0 + 6 ms, its own 5 ms window.
    EXPECT_LE(changes.back().at, last);
    EXPECT_EQ(buttons.pending(), 0u);
  }
}

TEST_F(PushButtonsTest, PastInstantsApplyAtOnce) {
  env.run(buttons, ms(100));
  ASSERT_TRUE(buttons.press(PushButtons::kRight, ms(50)));
  EXPECT_TRUE(buttons.is_down(PushButtons::kRight));
  EXPECT_FALSE(pin(7));
  // A tap asked for in the past starts now and keeps its length.
  ASSERT_TRUE(buttons.tap(PushButtons::kLeft, ms(0), ms(20)));
  EXPECT_FALSE(pin(6));
  // The tap is moved to 100 ms and its 20 ms are counted from there, giving 120 ms rather than 0 +
  // 20.
  EXPECT_EQ(buttons.next_event(), ms(120));
  env.run(buttons, ms(200));
  const std::vector<Change> want = {{ms(100), 7, false}, {ms(100), 6, false}, {ms(120), 6, true}};
  EXPECT_EQ(changes, want);
}

TEST_F(PushButtonsTest, ReschedulesWhenTheNextEdgeMovesEarlier) {
  struct Step {
    Time at;
    int reschedules;  // total after the step
  };
  const Step steps[] = {
      {ms(100), 1},  // first event
      {ms(200), 1},  // later than the next one: nothing to do
      {ms(50), 2},   // earlier
      {ms(0), 3},    // now: applied at once
  };
  // Drops any calls made while the fixture was set up, so the table's totals start from zero.
  env.reschedules = 0;
  for (const Step& s : steps) {
    buttons.press(PushButtons::kLeft, s.at);
    EXPECT_EQ(env.reschedules, s.reschedules) << s.at / kPsPerMs << " ms";
  }
}

TEST_F(PushButtonsTest, UnknownButtonsAreRefused) {
  EXPECT_FALSE(buttons.press(2, ms(1)));
  EXPECT_FALSE(buttons.release(-1, ms(1)));
  EXPECT_FALSE(buttons.tap(7, ms(1), ms(1)));
  EXPECT_FALSE(buttons.press_now(2));
  // A query with an unknown button answers false, and the refused calls above leave nothing
  // queued.
  EXPECT_FALSE(buttons.is_down(2));
  EXPECT_EQ(buttons.pending(), 0u);
  EXPECT_EQ(buttons.next_event(), kNever);
}

TEST_F(PushButtonsTest, ChipResetKeepsAHeldButtonDown) {
  buttons.press_now(PushButtons::kLeft);
  ports.reset();  // the port forgets what is driven on its pins
  // This has to follow the port's reset: the held button is then driven onto pin 6 again, while
  // the untouched right button leaves pin 7 high.
  buttons.reset();
  EXPECT_TRUE(buttons.is_down(PushButtons::kLeft));
  EXPECT_FALSE(pin(6));
  EXPECT_TRUE(pin(7));
}

}  // namespace
}  // namespace vb
