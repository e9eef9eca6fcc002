// From reset to the first event: the report, the empty-queue screen with the
// count line, the tune at full volume, the date dialogue, the clock, and the
// time stamp of a key pressed after it.
#include "system/app_driver.h"

#include "devices/uda1341.h"

namespace vb::test {
namespace {

class Startup : public AppTest {};

TEST_F(Startup, ScreenTuneDialogueClockAndFirstStamp) {
  board().audio().capture_mark();
  ASSERT_TRUE(d().wait_console("  - Dia: ", sec(10))) << console();

  // The report comes first, then the first question, and nothing else.
  const std::string stars(43, '*');
  std::string c = console();
  EXPECT_EQ(c.rfind(stars + "\n", 0), 0u) << c;
  EXPECT_NE(c.find("\nVelkor Firmware 0.01\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\n- Reloj .............. 64 MHz\n"), std::string::npos) << c;
  const std::string first = stars + "\n\nIntroduzca fecha\n  - Dia: ";
  ASSERT_GE(c.size(), first.size());
  EXPECT_EQ(c.substr(c.size() - first.size()), first);

  // Before the clock exists the screen is exactly the empty-queue picture
  // with the count line, and the panel shows it from the next frame on.
  run(ms(40));
  Frame f = d().frame();
  Frame want = d().call_screen(kColaVacia, 0);
  EXPECT_EQ(diff_pixels(f, want), 0) << "count line: \"" << d().count_line(f) << "\"";
  EXPECT_EQ(d().count_line(f).substr(0, 19), "Clientes en cola:|0");
  ASSERT_TRUE(board().lcd().showing());
  int panel_diff = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      panel_diff += board().lcd().panel()[std::size_t(y * 320 + x)] != pixel(f, x, y);
  EXPECT_EQ(panel_diff, 0);

  // The tune plays from its first sample, unchanged: full volume.
  EXPECT_EQ(board().codec().volume(), 0u);
  EXPECT_FALSE(board().codec().muted());
  EXPECT_TRUE(board().codec().dac_on());
  {
    const auto& cap = board().audio().captured();
    ASSERT_GT(cap.size(), 1000u);  // the tune started just before the first question
    EXPECT_EQ(d().tune_run(cap, 0, 0), cap.size());
  }

  // Each question waits for its answer.
  struct Qa {
    const char* answer;
    const char* next;
  };
  const Qa dialogue[] = {{"31\n", "  - Mes: "},
                         {"12\n", "  - Anno (2 digitos): "},
                         {"23\n", "Introduzca hora\n  - Hora: "},
                         {"9\n", "  - Minuto: "},
                         {"5\n", "  - Segundo: "}};
  d().cursor = console().size();
  for (const auto& qa : dialogue) {
    run(ms(50));
    EXPECT_EQ(d().unaccounted(), "") << "before answering " << qa.answer;
    type(qa.answer);
    std::string why;
    ASSERT_TRUE(d().expect(qa.next, sec(1), &why)) << why;
  }
  run(ms(50));
  type("0\n");
  auto opened = d().run_to(sym("rtc_open"), sec(2));
  ASSERT_TRUE(opened);
  Time set = *opened;
  RtcTime t = board().rtc().time();
  EXPECT_EQ(stamp_text(t), "31/12/23 9:5:0");
  EXPECT_EQ(d().unaccounted(), "");

  // The keypad side starts dark.
  ASSERT_TRUE(d().run_to(sym("any_event"), sec(1)));
  EXPECT_FALSE(board().leds().left());
  EXPECT_FALSE(board().leds().right());
  EXPECT_TRUE(board().segs().dark());

  // The first tick, a second after the clock was opened, draws the clock;
  // nothing is drawn there before it.
  std::vector<Time> ticks;
  board().on_exception([&](Exception e, int src, Time at) {
    if (e == Exception::Irq && src == kIrqTick) ticks.push_back(at);
  });
  board().run_until(set + ms(990));
  EXPECT_EQ(d().clock_cells(d().frame()).find_first_of("0123456789:"), std::string::npos);
  board().run_until(set + ms(1010));
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_NEAR(double(ticks[0] - set) / kPsPerMs, 1000.0, 1.0);
  f = d().frame();
  std::string why;
  EXPECT_TRUE(d().clock_shows(f, board().rtc().time(), &why)) << why;
  std::string cells = d().clock_cells(f);
  EXPECT_EQ(cells.substr(0, 1), "9");
  EXPECT_EQ(cells.substr(2, 2), ":5");
  EXPECT_EQ(cells.substr(5, 1), ":");
  EXPECT_EQ(cells.substr(6, 1), std::to_string(board().rtc().time().sec));
  EXPECT_EQ(diff_pixels(f, want, kClockRect), 0);

  // A key pressed 20 s after the date was set is stamped 9:05:20.
  board().keypad().tap(7, set + sec(20), ms(60));
  ASSERT_TRUE(d().expect("\n(31/12/23 9:5:20)Esa caja no esta abierta", sec(21), &why)) << why;
  EXPECT_EQ(board().segs().digit(), 7);
  run(ms(500));
  EXPECT_EQ(d().unaccounted(), "");

  // The tune went on through all of it, looping over its first 902848 bytes.
  const auto& cap = board().audio().captured();
  EXPECT_GT(cap.size(), d().tune().size() * 2);
  EXPECT_EQ(d().tune_run(cap, 0, 0), cap.size());
  EXPECT_EQ(console().find("ERROR FATAL"), std::string::npos);
}

// Answers are taken as their low 8 bits, untested for range: 300 goes to the
// clock as day 44. The clock's day register holds six bits (two for the
// tens), so what it keeps and stamps is day 4.
TEST_F(Startup, AnswerKeepsItsLow8Bits) {
  ASSERT_TRUE(d().wait_console("  - Dia: ", sec(10)));
  type("300\n12\n23\n9\n5\n0\n");
  ASSERT_TRUE(d().run_to(sym("rtc_puttime"), sec(5)));
  std::uint8_t t[7];
  ASSERT_TRUE(board().read_block(board().reg(Reg::R0), t, 7));
  EXPECT_EQ(t[3], 44);  // mday
  EXPECT_EQ(t[5], 12);  // mon
  EXPECT_EQ(t[6], 23);  // year
  EXPECT_EQ(t[2], 9);   // hour
  ASSERT_TRUE(d().run_to(sym("any_event"), sec(2)));
  d().cursor = console().size();
  bool ok = false;
  Stamp s = d().key(7, ms(40), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.lo.mday, 4);
  std::string why;
  EXPECT_TRUE(d().expect_log(s, msg::no_abierta, sec(1), &why)) << why;
}

}  // namespace
}  // namespace vb::test
