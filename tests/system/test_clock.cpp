// The on-screen clock across its wraps: each field blanks both of its cells
// when it wraps to 0, so no digit of the old value is left.
#include "system/app_driver.h"

namespace vb::test {
namespace {

struct Wrap {
  const char* name;
  const char* answers;  // the date dialogue
  const char* before;   // the clock's cells at the last tick before the wrap
  const char* after;    // and at the tick of the wrap
  RtcTime at_wrap;      // the time then
};

void PrintTo(const Wrap& w, std::ostream* os) { *os << w.name; }

class ClockWrap : public AppTest, public ::testing::WithParamInterface<Wrap> {};

TEST_P(ClockWrap, NoStaleDigits) {
  const Wrap& w = GetParam();
  start(w.answers);
  std::vector<Time> ticks;
  board().on_exception([&](Exception e, int src, Time at) {
    if (e == Exception::Irq && src == kIrqTick) ticks.push_back(at);
  });
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    std::size_t n = ticks.size();
    board().run_for(sec(1.1), [&] { return ticks.size() > n; });
    ASSERT_GT(ticks.size(), n) << "no tick";
    run(ms(2));
    Frame f = d().frame();
    RtcTime now = board().rtc().time();
    std::string why;
    EXPECT_TRUE(d().clock_shows(f, now, &why)) << why;
    std::string cells = d().clock_cells(f);
    if (now == w.at_wrap) {
      EXPECT_EQ(seen, w.before);
      EXPECT_EQ(cells, w.after);
      EXPECT_EQ(diff_pixels(f, d().call_screen(kColaVacia, 0), kClockRect), 0);
      bool ok = false;
      Stamp st = d().key(7, ms(40), &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(st.lo.mday, w.at_wrap.mday);
      EXPECT_TRUE(d().expect_log(st, msg::no_abierta, sec(1), &why)) << why;
      return;
    }
    seen = cells;
  }
  ADD_FAILURE() << "the clock never reached the wrap; last seen \"" << seen << "\"";
}

// The date wraps too; only the log shows it.
const Wrap kWraps[] = {
    {"Midnight", "31\n12\n23\n23\n59\n58\n", "23:59:59", "0 :0 :0 ", {0, 0, 0, 1, 2, 1, 24}},
    {"TenOClock", "31\n12\n23\n9\n59\n58\n", "9 :59:59", "10:0 :0 ", {0, 0, 10, 31, 1, 12, 23}},
};
INSTANTIATE_TEST_SUITE_P(System, ClockWrap, ::testing::ValuesIn(kWraps),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vb::test
