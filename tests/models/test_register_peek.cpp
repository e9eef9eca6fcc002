// Peeks, the register view's reads: each is taken at an instant the model
// was not advanced to (as between the board's run chunks), and must give
// what the CPU's read at that instant gives, twice alike, with the model's
// state left byte for byte as it was.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/snapshot.h"
#include "devices/lcd.h"
#include "devices/rtc.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "devices/watchdog.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

struct Models {
  FakeEnv env;
  Timers timers{env};
  Watchdog wdt{env};
  Rtc rtc{env, RtcTime{58, 59, 23, 28, 3, 2, 23}};
  LcdController lcd{env};
  Uart uart{env, 0};

  void wr(Device& d, std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(d.write(off, 4, v)); }
  // Timer 0 at MCLK/2 from 50000, auto-reload.
  void timer0() {
    using namespace timers_reg;
    wr(timers, TCNTB0, 50000);
    wr(timers, TCON, 0x2);
    wr(timers, TCON, 0x9);
  }
  // The firmware's panel: 4-bit single scan, 320x240, 16 greys.
  void panel() {
    using namespace lcd_reg;
    wr(lcd, LCDCON2, 0x13cef);
    wr(lcd, LCDSADDR1, 2u << 27 | (0x0C1F0000 >> 1 & 0x7FFFFFF));
    wr(lcd, LCDSADDR2, ((0x0C1F0000 + 38400) & 0x3FFFFF) >> 1);
    wr(lcd, LCDSADDR3, 80);
    wr(lcd, LCDCON1, 0x1c021);
  }
};

std::vector<std::uint8_t> saved(Device& d) {
  std::vector<std::uint8_t> out;
  StateIo io(out);
  d.state(io);
  return out;
}

struct PeekCase {
  const char* what;
  void (*setup)(Models&);  // ends with env.t past the model's last advance
  Device& (*device)(Models&);
  std::uint32_t offset;
};

Device& timers(Models& m) { return m.timers; }
Device& wdt(Models& m) { return m.wdt; }
Device& rtc(Models& m) { return m.rtc; }
Device& lcd(Models& m) { return m.lcd; }
Device& uart(Models& m) { return m.uart; }

const PeekCase kCases[] = {
    {"TCNTO0 counting",
     [](Models& m) {
       m.timer0();
       m.env.run(m.timers, 1 * kMs);
       m.env.t = 1300 * kUs;
     },
     timers, timers_reg::TCNTO0},
    {"TCNTO0 past its reload",
     [](Models& m) {
       m.timer0();
       m.env.run(m.timers, 1 * kMs);
       m.env.t = 2 * kMs;
     },
     timers, timers_reg::TCNTO0},
    {"TCNTO0 after its clock was gated off",
     [](Models& m) {
       m.timer0();
       m.env.run(m.timers, 1 * kMs);
       m.env.clkcon &= ~(1u << kClkTimer);
       m.env.t = 1300 * kUs;
     },
     timers, timers_reg::TCNTO0},
    {"TCNTO0 on a new MCLK",
     [](Models& m) {
       m.timer0();
       m.env.run(m.timers, 1 * kMs);
       m.env.mclk = 32'000'000;
       m.env.t = 1300 * kUs;
     },
     timers, timers_reg::TCNTO0},
    {"WTCNT from reset",
     [](Models& m) {
       m.env.run(m.wdt, 100 * kMs);
       m.env.t = 150 * kMs;
     },
     wdt, watchdog_reg::WTCNT},
    {"WTCNT on a new MCLK",
     [](Models& m) {
       m.env.run(m.wdt, 100 * kMs);
       m.env.mclk = 16'000'000;
       m.env.t = 150 * kMs;
     },
     wdt, watchdog_reg::WTCNT},
    {"BCDSEC two seconds on",
     [](Models& m) {
       m.env.run(m.rtc, 500 * kMs);
       m.env.t = 2700 * kMs;
     },
     rtc, rtc_reg::BCDSEC},
    {"BCDDAY across the end of February",
     [](Models& m) {
       m.env.run(m.rtc, 500 * kMs);
       m.env.t = 2700 * kMs;
     },
     rtc, rtc_reg::BCDDAY},
    {"LCDCON1's LINECNT mid-frame",
     [](Models& m) {
       m.panel();
       m.env.run(m.lcd, 30 * kMs);
       m.env.t = 35 * kMs;
     },
     lcd, lcd_reg::LCDCON1},
    {"LCDCON1's LINECNT frames later",
     [](Models& m) {
       m.panel();
       m.env.run(m.lcd, 30 * kMs);
       m.env.t = 80 * kMs;
     },
     lcd, lcd_reg::LCDCON1},
    {"LCDCON1's LINECNT on a new MCLK",
     [](Models& m) {
       m.panel();
       m.env.run(m.lcd, 30 * kMs);
       m.env.mclk = 60'000'000;
       m.env.t = 35 * kMs;
     },
     lcd, lcd_reg::LCDCON1},
    {"URXH holding a byte (a read takes it)",
     [](Models& m) {
       m.wr(m.uart, uart_reg::UCON, 0x05);
       m.wr(m.uart, uart_reg::UBRDIV, 33);
       m.uart.feed("k");
       m.env.run(m.uart, 1 * kMs);
       m.env.t = 1200 * kUs;
     },
     uart, uart_reg::URXH},
};

TEST(RegisterPeek, GivesTheCpuReadAtTheSameInstantWithoutSideEffects) {
  for (const PeekCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_unique<Models>();
    c.setup(*m);
    Device& d = c.device(*m);
    auto* peek = dynamic_cast<const RegisterPeek*>(&d);
    ASSERT_NE(peek, nullptr);
    const auto before = saved(d);
    std::uint32_t first = 0, second = 0;
    ASSERT_TRUE(peek->peek(c.offset, first));
    ASSERT_TRUE(peek->peek(c.offset, second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(saved(d), before) << "the peek changed the model";
    // The CPU's read, as the board makes it: the model brought up to now.
    d.advance(m->env.t);
    std::uint32_t read = 0;
    ASSERT_TRUE(d.read(c.offset, 4, read));
    EXPECT_EQ(first, read);
  }
}

// A stale value (the one at the last advanced instant) would pass the
// comparison above only if nothing had moved: these move.
TEST(RegisterPeek, ShowsThePresentNotTheLastAdvance) {
  Models m;
  m.timer0();
  m.env.run(m.timers, 1 * kMs);
  m.env.run(m.rtc, 1 * kMs);
  m.env.t = 1300 * kUs;
  std::uint32_t v = 0;
  ASSERT_TRUE(m.timers.peek(timers_reg::TCNTO0, v));
  EXPECT_EQ(v, 50000u - 41600u);  // 1.3 ms of 32 MHz ticks
  m.env.t = 2500 * kMs;
  ASSERT_TRUE(m.rtc.peek(rtc_reg::BCDSEC, v));
  EXPECT_EQ(v, 0x00u);  // 58, 59, 00
  ASSERT_TRUE(m.rtc.peek(rtc_reg::BCDHOUR, v));
  EXPECT_EQ(v, 0x00u);  // 23:59 carried into the next day
  ASSERT_TRUE(m.rtc.peek(rtc_reg::BCDMON, v));
  EXPECT_EQ(v, 0x03u);  // 28 February 23: not a leap year
}

}  // namespace
}  // namespace vb
