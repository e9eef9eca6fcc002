// The event queue under load: events made while the main loop is busy with
// calls wait, up to 255 of them, and come out in order; one more is dropped,
// and a dropped digit still ends its prefix.
#include "system/app_driver.h"

namespace vb::test {
namespace {

class Queue : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    start();
  }
  std::uint32_t queued() { return rd16(sym("efifo") + 256 * 9); }  // efifo.size
};

TEST_F(Queue, FullQueueHoldsTwoHundredFiftyFiveInOrderAndDropsTheNext) {
  Director dir;
  Recognizer rec;
  std::string why;
  for (int c = 0; c < kCheckouts; ++c)
    ASSERT_TRUE(d().command(dir, rec, "A" + std::to_string(c), &why)) << why;

  // Customers wait: the sweep calls all ten checkouts, one after another,
  // and the main loop takes no event for over half a minute.
  bool ok = false;
  Stamp e = d().key(kKeyE, ms(40), &ok);
  auto ev = rec.key(kKeyE);
  ASSERT_TRUE(ev);
  auto sweep = dir.handle(ev->first, ev->second);
  ASSERT_EQ(sweep.calls.size(), 10u);
  ASSERT_TRUE(d().expect_log(e, msg::espera, sec(1), &why)) << why;

  // Events as fast as the keypad takes them: first a Busy checkout freed,
  // which with customers waiting is one more call; then E, which ends the
  // waiting mode, so that the digits after it call nobody.
  struct Made {
    Stamp stamp;
    std::pair<int, int> event;
  };
  std::vector<Made> made;
  auto make = [&](int k) {
    Stamp s = d().key(k, ms(33), &ok);
    EXPECT_TRUE(ok);
    auto ev = rec.key(k);
    EXPECT_TRUE(ev);
    if (ev) made.push_back({s, *ev});
  };
  make(0);
  make(kKeyE);
  for (int i = 0; queued() < 255 && made.size() < 320; ++i) make((i * 3 + 1) % 10);
  ASSERT_EQ(queued(), 255u) << "the calls ended before the queue filled";
  // The first event has been taken and its call runs; the 255 others wait.
  ASSERT_EQ(made.size(), 256u);
  auto handled = [&] {
    std::string c = d().unaccounted();
    return std::count(c.begin(), c.end(), '(');
  };
  EXPECT_EQ(handled(), 1) << "only the first event has been handled: " << d().unaccounted();

  // With 255 waiting: A is taken as a prefix, the 5 that completes it is
  // dropped and still ends the prefix; 6 is dropped too.
  d().key(kKeyA, ms(33), &ok);
  rec.key(kKeyA);
  EXPECT_EQ(var8("arg_needed"), 1u);
  d().key(5, ms(33), &ok);
  rec.key(5);
  EXPECT_EQ(queued(), 255u);
  EXPECT_EQ(var8("arg_needed"), 0u) << "a dropped digit still ends the prefix";
  d().key(6, ms(33), &ok);
  rec.key(6);
  EXPECT_EQ(queued(), 255u);
  // A dropped E still toggles the LEDs and the keypad side's own flag.
  EXPECT_FALSE(board().leds().left());
  d().key(kKeyE, ms(33), &ok);
  rec.key(kKeyE);
  EXPECT_EQ(queued(), 255u);
  EXPECT_TRUE(board().leds().left());
  EXPECT_TRUE(board().leds().right());
  EXPECT_EQ(handled(), 1) << "all of it happened while the first event's call ran";

  // Everything comes out in order: the sweep's calls, the first event and
  // its call, then the 255 that waited, which call nobody; the dropped ones
  // never show.
  for (const auto& c : sweep.calls) ASSERT_TRUE(d().expect(msg::pase(c.caja), sec(1), &why)) << why;
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto o = dir.handle(made[i].event.first, made[i].event.second);
    EXPECT_EQ(o.calls.size(), i == 0 ? 1u : 0u);
    ASSERT_TRUE(d().expect_log(made[i].stamp, o.text, sec(10), &why))
        << "event " << i << ": " << why;
  }
  EXPECT_EQ(queued(), 0u);
  d().wait_keypad_ready();
  run(ms(200));
  EXPECT_EQ(d().unaccounted(), "");

  // The prefix is gone: 7 alone frees checkout 7.
  Stamp s = d().key(7, ms(40), &ok);
  auto o = dir.handle(Director::kLibre, 7);
  ASSERT_TRUE(d().expect_log(s, o.text, sec(1), &why)) << why;
  // The keypad side believes customers wait, the application does not: the
  // next E reports that nobody waits, and the LEDs go dark with it.
  s = d().key(kKeyE, ms(40), &ok);
  ASSERT_TRUE(d().expect_log(s, msg::sin, sec(1), &why)) << why;
  EXPECT_FALSE(board().leds().left());
  EXPECT_FALSE(board().leds().right());
  EXPECT_EQ(console().find("ERROR FATAL"), std::string::npos);
}

}  // namespace
}  // namespace vb::test
