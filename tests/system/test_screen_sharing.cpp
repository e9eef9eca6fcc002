// The main loop, the clock tick and the push-button handler all draw text
// with the same routines (and their one digit buffer). Each text call of the
// call screen runs with interrupts masked, so a tick or a button press that
// comes during one is served after it and neither tears nor mixes digits:
// here ticks are made to fall inside each of those calls, and buttons are
// pressed inside them, call after call, and the count line and the clock are
// checked after every call.
#include "system/app_driver.h"

namespace vb::test {
namespace {

class ScreenSharing : public AppTest {};

TEST_F(ScreenSharing, TicksAndButtonsDuringTheCountLineLeaveItWhole) {
  start();
  // The three text calls of muestroCaja: blanks, label, count.
  auto puts = d().calls_in("muestroCaja", "lcd_puts");
  auto putint = d().calls_in("muestroCaja", "lcd_putint");
  ASSERT_EQ(puts.size(), 2u);
  ASSERT_EQ(putint.size(), 1u);
  const std::uint32_t site[3] = {puts[0], puts[1], putint[0]};
  const char* name[3] = {"blanks", "label", "count"};

  std::vector<Time> ticks;
  board().on_exception([&](Exception e, int src, Time at) {
    if (e == Exception::Irq && src == kIrqTick) ticks.push_back(at);
  });
  // The tick's own schedule, from one taken while the main loop idles.
  run(ms(1100));
  ASSERT_FALSE(ticks.empty());
  const Time tick0 = ticks.back();
  auto next_tick = [&](Time after) { return tick0 + ((after - tick0) / sec(1) + 1) * sec(1); };

  std::string why;
  bool ok = false;
  auto st = d().keys("E", &ok);
  ASSERT_TRUE(d().expect_log(st.back(), msg::espera, sec(1), &why)) << why;
  st = d().keys("A4", &ok);
  ASSERT_TRUE(d().expect_log(st.back(), msg::abre(4), sec(1), &why)) << why;
  ASSERT_TRUE(d().follow_call(4, 0, &why, nullptr, without_sound())) << why;

  // Each round is one call. A tick round times the key press so that a tick
  // falls at the given fraction of one text call, from the timing of the
  // rounds before; a press round presses the right button inside one.
  enum What { kMeasure, kTick, kPress };
  struct Round {
    What what;
    int section;
    double frac;
  };
  const Round plan[] = {{kMeasure, 0, 0}, {kPress, 2, 0},   {kTick, 2, 0.5},
                        {kPress, 1, 0},   {kTick, 1, 0.5},  {kTick, 2, 0.25},
                        {kPress, 2, 0},   {kTick, 2, 0.75}, {kTick, 0, 0.5}};
  std::uint32_t count = 0;
  Time offset[3][2] = {};  // each text call's start and end, from the key press
  int tick_hits[3] = {}, button_hits[3] = {};
  const int rounds = int(std::size(plan));
  for (int i = 0; i < rounds; ++i) {
    const int s = plan[i].section;
    const bool aim_tick = plan[i].what == kTick;
    const bool press = plan[i].what == kPress;
    ASSERT_TRUE(d().wait_keypad_ready());
    Time p = board().now() + ms(200);
    if (aim_tick) {
      Time into = offset[s][0] + Time(plan[i].frac * double(offset[s][1] - offset[s][0]));
      Time target = next_tick(p + into);
      p = target - into;
    } else if (next_tick(p) - p < ms(120)) {
      p += ms(150);  // keep ticks out of the measuring rounds' text calls
    }
    board().keypad().tap(4, p, ms(40));

    Time at[3][2];
    for (int k = 0; k < 3; ++k) {
      auto t = d().run_to(site[k], sec(2));
      ASSERT_TRUE(t) << "round " << i << ": no " << name[k] << " call";
      at[k][0] = *t;
      EXPECT_TRUE(board().reg(Reg::Cpsr) & 0x80) << name[k] << " is drawn with IRQ enabled";
      if (press && k == s) {
        board().buttons().tap(PushButtons::kRight, board().now(), ms(40));
        ++count;
        ++button_hits[k];
      }
      auto e = d().run_to(site[k] + 4, sec(1));
      ASSERT_TRUE(e);
      at[k][1] = *e;
      if (!press) {
        offset[k][0] = at[k][0] - p;
        offset[k][1] = at[k][1] - p;
      }
    }
    ASSERT_TRUE(d().run_to(sym("reproduzcoCaja"), sec(2)));
    run(ms(200));  // a button handler held back by the masking is done by now
    // A tick asked for inside a text call is served only after it.
    for (int k = 0; k < 3; ++k) {
      Time req = next_tick(at[k][0]);
      if (req < at[k][1]) {
        ++tick_hits[k];
        auto served = std::find_if(ticks.begin(), ticks.end(), [&](Time t) { return t >= req; });
        ASSERT_NE(served, ticks.end());
        EXPECT_GE(*served, at[k][1]) << "round " << i << ": a tick interrupted the " << name[k];
      }
    }
    Frame want = d().call_screen(kPicture[4], count);
    Frame f = d().frame();
    EXPECT_EQ(diff_pixels(f, want, kClockRect), 0)
        << "round " << i << ": count line \"" << d().count_line(f) << "\" for " << count;
    // The next tick draws the clock whole.
    std::size_t n = ticks.size();
    board().run_for(sec(1.2), [&] { return ticks.size() > n; });
    run(ms(2));
    f = d().frame();
    EXPECT_TRUE(d().clock_shows(f, board().rtc().time(), &why)) << "round " << i << ": " << why;
    EXPECT_EQ(diff_pixels(f, want, kClockRect), 0) << "round " << i;
    ASSERT_TRUE(d().run_to(sym("any_event"), sec(5)));
    EXPECT_EQ(var32("contadorClientes"), count);
  }
  std::size_t calls = 0;
  for (std::size_t at = 0;
       (at = console().find(msg::libre(4) + msg::pase(4), at)) != std::string::npos; ++at)
    ++calls;
  EXPECT_EQ(calls, std::size_t(rounds));
  const int want_ticks[3] = {1, 1, 2};
  for (int k = 0; k < 3; ++k)
    EXPECT_GE(tick_hits[k], want_ticks[k]) << "ticks that fell inside the " << name[k];
  EXPECT_EQ(button_hits[2], 2);
  EXPECT_EQ(console().find("ERROR FATAL"), std::string::npos);
}

}  // namespace
}  // namespace vb::test
