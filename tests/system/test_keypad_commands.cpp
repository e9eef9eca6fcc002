// Keypad commands as staff type them: each command's log line character for
// character, the prefix rules, the letters that only show, key E and the
// LEDs, and the debounce cycle's treatment of short and held presses.
#include "system/app_driver.h"

namespace vb::test {
namespace {

class KeypadCommands : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    start();
  }
  // Types `seq` and expects exactly the one log line `text` from its last key.
  void command(const std::string& seq, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(cmd(seq, text));
    d().wait_keypad_ready();
    EXPECT_EQ(d().unaccounted(), "") << seq;
  }
};

// The texts as the dispatch table writes them, after the stamp's ")".
TEST_F(KeypadCommands, EveryCommandWritesItsLogLine) {
  command("A3", " Abre la caja numero 3\n");  // Closed -> Free, nobody to call
  command("A3", " Abre la caja numero 3\n Esa caja ya esta abierta ");
  command("C0", " Cierra la caja numero 0");           // closing a Closed one only writes it
  command("7", "Esa caja no esta abierta");            // freeing a Closed one
  command("3", " La caja numero 3 ya esta libre \n");  // a Free one: nobody to call
  command("C3", " Cierra la caja numero 3");
  command("3", "Esa caja no esta abierta");
  command("E", " Al menos hay un cliente esperando\n");  // nothing open: no call
  // Opening while customers wait calls one at once; 7 ends Busy.
  bool ok = false;
  auto st = d().keys("A7", &ok);
  ASSERT_TRUE(ok);
  std::string why;
  ASSERT_TRUE(d().expect_log(st.back(), " Abre la caja numero 7\n", sec(2), &why)) << why;
  ASSERT_TRUE(d().follow_call(7, 0, &why)) << why;  // "pase a la caja  numero 7\n"
  command("E", " No hay clientes esperando");
  command("7", " Esta libre la caja numero 7\n");  // Busy -> Free; nobody waits, count 0
  command("7", " La caja numero 7 ya esta libre \n");
  EXPECT_EQ(var32("contadorClientes"), 0u);
  EXPECT_EQ(console().find("ERROR FATAL"), std::string::npos);
}

TEST_F(KeypadCommands, PrefixTakesTheFirstLetterAndTheNextDigit) {
  struct Case {
    const char* keys;
    std::string text;
  };
  const Case cases[] = {
      {"AC3", msg::abre(3)},    // a second prefix does not replace the first
      {"CA3", msg::cierra(3)},  // nor the other way round
      {"AB2", msg::abre(2)},   {"AD5", msg::abre(5)},   {"AF6", msg::abre(6)},
      {"CB2", msg::cierra(2)}, {"CD5", msg::cierra(5)}, {"CF6", msg::cierra(6)},
  };
  for (const auto& c : cases) {
    bool ok = false;
    std::string seq = c.keys;
    std::vector<Stamp> st;
    for (char ch : seq) {
      int k = ch <= '9' ? ch - '0' : ch - 'A' + 10;
      st.push_back(d().key(k, ms(40), &ok));
      ASSERT_TRUE(ok);
      EXPECT_EQ(board().segs().digit(), k) << seq << ": every key shows on the digit";
    }
    std::string why;
    ASSERT_TRUE(d().expect_log(st.back(), c.text, sec(2), &why)) << seq << ": " << why;
    d().wait_keypad_ready();
    EXPECT_EQ(d().unaccounted(), "") << seq;
  }
  EXPECT_FALSE(board().leds().left());
  EXPECT_FALSE(board().leds().right());
}

TEST_F(KeypadCommands, KeyEAfterAPrefixNeitherTogglesNorMakesAnEvent) {
  bool ok = false;
  d().key(kKeyA, ms(40), &ok);
  d().key(kKeyE, ms(40), &ok);
  EXPECT_EQ(board().segs().digit(), kKeyE);
  d().wait_keypad_ready();
  EXPECT_FALSE(board().leds().left());
  EXPECT_FALSE(board().leds().right());
  EXPECT_EQ(d().unaccounted(), "");
  auto three = d().key(3, ms(40), &ok);
  std::string why;
  ASSERT_TRUE(d().expect_log(three, msg::abre(3), sec(2), &why)) << why;
  d().wait_keypad_ready();
  EXPECT_EQ(d().unaccounted(), "");
  // The E was not counted either: the next E reports waiting customers.
  auto e2 = d().key(kKeyE, ms(40), &ok);
  ASSERT_TRUE(d().expect_log(e2, msg::espera, sec(2), &why)) << why;
  // Checkout 3 is Free, so the sweep calls a customer to it.
  ASSERT_TRUE(d().follow_call(3, 0, &why, nullptr, without_sound())) << why;
}

TEST_F(KeypadCommands, LettersBDFOnlyShowOnTheDigit) {
  for (int k : {kKeyB, kKeyD, kKeyF}) {
    bool ok = false;
    d().key(k, ms(40), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(board().segs().digit(), k);
  }
  d().wait_keypad_ready();
  run(ms(200));
  EXPECT_EQ(d().unaccounted(), "") << "no event";
  EXPECT_FALSE(board().leds().left());
}

TEST_F(KeypadCommands, KeyETwiceLightsThenDarkensBothLeds) {
  command("E", msg::espera);
  EXPECT_TRUE(board().leds().left());
  EXPECT_TRUE(board().leds().right());
  EXPECT_EQ(board().segs().digit(), kKeyE);
  command("E", msg::sin);
  EXPECT_FALSE(board().leds().left());
  EXPECT_FALSE(board().leds().right());
}

// A press over before the 30 ms read is no key: the digit goes blank and the
// cycle then waits for a release it has already missed, so the next press
// only completes the cycle. The one after that is read again.
TEST_F(KeypadCommands, PressShorterThanTheDebounceIsNoKeyAndSwallowsTheNext) {
  bool ok = false;
  d().key(kKeyB, ms(40), &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(d().wait_keypad_ready());
  EXPECT_EQ(board().segs().digit(), kKeyB);

  std::uint64_t scans = d().scans();
  Time t = board().now();
  board().keypad().tap(5, t, ms(10));
  board().run_until(t + ms(40));
  EXPECT_EQ(d().scans(), scans + 1);
  EXPECT_TRUE(board().segs().dark());
  run(ms(200));
  EXPECT_FALSE(d().keypad_ready()) << "the cycle waits for a release";

  t = board().now();
  board().keypad().tap(6, t, ms(60));
  board().run_until(t + ms(60) + ms(105));
  EXPECT_EQ(d().scans(), scans + 1) << "the swallowed press is not read";
  EXPECT_TRUE(board().segs().dark());
  EXPECT_TRUE(d().keypad_ready()) << "its release completed the cycle";

  auto st = d().key(8, ms(40), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(board().segs().digit(), 8);
  std::string why;
  ASSERT_TRUE(d().expect_log(st, msg::no_abierta, sec(1), &why)) << why;
  d().wait_keypad_ready();
  EXPECT_EQ(d().unaccounted(), "");
}

// A held key is read once, 30 ms after the press; a press during the 100 ms
// after its release is not seen at all.
TEST_F(KeypadCommands, HeldKeyMakesOneEventAndTheReleaseDebounceHidesTheNextPress) {
  ASSERT_TRUE(d().wait_keypad_ready());
  Time t = board().now();
  board().keypad().press(4, t);
  board().run_until(t + ms(29));
  Stamp s{board().rtc().time(), {}};
  board().run_until(t + ms(32));
  s.hi = board().rtc().time();
  std::string why;
  ASSERT_TRUE(d().expect_log(s, msg::no_abierta, sec(1), &why)) << why;
  board().run_until(t + sec(2));
  EXPECT_EQ(d().unaccounted(), "");
  EXPECT_EQ(board().segs().digit(), 4);

  Time up = board().now();
  board().keypad().release(4, up);
  board().keypad().tap(5, up + ms(50), ms(80));  // inside the release debounce
  board().run_until(up + ms(400));
  EXPECT_EQ(board().segs().digit(), 4) << "the press of 5 was not read";
  EXPECT_EQ(d().unaccounted(), "");
  ASSERT_TRUE(d().keypad_ready());

  bool ok = false;
  auto st = d().key(6, ms(40), &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(d().expect_log(st, msg::no_abierta, sec(1), &why)) << why;
  d().wait_keypad_ready();
  EXPECT_EQ(d().unaccounted(), "");
}

// Bouncing contacts still make one read per press.
TEST_F(KeypadCommands, BouncingKeyIsReadOnce) {
  ASSERT_TRUE(d().wait_keypad_ready());
  std::uint64_t scans = d().scans();
  Time t = board().now();
  board().keypad().tap(9, t, ms(80), true);
  board().run_until(t + ms(29));
  Stamp s{board().rtc().time(), {}};
  board().run_until(t + ms(300));
  s.hi = board().rtc().time();
  EXPECT_EQ(d().scans(), scans + 1);
  std::string why;
  ASSERT_TRUE(d().expect_log(s, msg::no_abierta, sec(1), &why)) << why;
  EXPECT_EQ(d().unaccounted(), "");
  EXPECT_TRUE(d().keypad_ready());
}

}  // namespace
}  // namespace vb::test
