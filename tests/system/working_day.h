// A working day at the supermarket, from reset to closing time: checkouts
// opened, dozens of customers counted in with the buttons and called,
// checkouts freed and closed, the waiting mode switched on and off. Every
// console line is predicted by the reference model and checked as it comes;
// every call's screen (and, when asked, its sound) is checked too. Shared by
// the system test and the application benchmark.
#pragma once

#include <string>
#include <vector>

#include "system/app_driver.h"

namespace vb::test {

struct WorkingDayResult {
  bool ok = false;
  std::string why;  // the first thing that went wrong
  int events = 0, calls = 0, counted_in = 0;
  Time emulated = 0;  // from reset to the end of the day
};

// The day's script: "K<keys>" a command, "R<n>" / "L<n>" presses of the
// right or left button, "W<ms>" a pause.
inline const std::vector<std::string>& working_day_script() {
  static const std::vector<std::string> day = {
      "KA1", "KA2", "KA5",          // opening: nobody waits yet
      "KE",                         // customers arrive: 1, 2, 5 call
      "R8",                         // eight counted in
      "K1",  "K2",                  // served: called again at once
      "KE",                         // counting done: calls count down
      "K5",  "K1",  "K2",  "KA7",   // four called, 7 opened for one
      "KC2", "K2",  "KA5", "W700",  // 2 closes; mistakes are reported
      "KE",  "R10", "L2",           // more customers, one miscounted
      "K7",  "KE",                  // 7 calls one; counting done
      "K1",  "K5",  "K7",  "K1",    "K5", "K7", "K1",
      "K5",  "K7",  "K1",  "K5",    "K7", "K1", "K1",  // nobody left: 1 stays free
      "KE",  "R6",  "KE",                              // the sweep calls 1; six more
      "KA0", "KA9", "KC5", "KC7",                      // evening shift
      "K0",  "K9",  "K0",  "K9",    "K0",              // the last one finds nobody
      "KC0", "KC1", "KC9", "KC0",                      // closing time
      "KE",  "L1",  "KE",  "W1500",                    // nobody is called any more
  };
  return day;
}

// Runs the day on a freshly reset board. With `sound` the announcements and
// the tune are checked on every call.
inline WorkingDayResult run_working_day(AppDriver& d, bool sound) {
  WorkingDayResult r;
  auto fail = [&](const std::string& w) {
    r.why = w;
    r.emulated = d.now();
    return r;
  };
  if (!d.start("2\n1\n24\n8\n59\n30\n", &r.why)) return fail(r.why);
  Director dir;
  Recognizer rec;
  std::vector<Director::Call> calls;
  for (const auto& step : working_day_script()) {
    const std::string arg = step.substr(1);
    switch (step[0]) {
      case 'K': {
        for (char ch : arg) {
          int k = (ch >= '0' && ch <= '9') ? ch - '0' : ch - 'A' + 10;
          bool ok = false;
          Stamp st = d.key(k, ms(40), &ok);
          if (!ok) return fail("the keypad did not take " + step);
          auto ev = rec.key(k);
          if (!ev) continue;
          ++r.events;
          auto o = dir.handle(ev->first, ev->second);
          std::string line = o.text.substr(0, o.text.find("pase a la caja"));
          if (!d.expect_log(st, line, sec(2), &r.why)) return fail(step + ": " + r.why);
          for (const auto& c : o.calls) {
            CallCheck how;
            how.audio = sound;
            if (!d.follow_call(c.caja, c.count, &r.why, nullptr, how))
              return fail(step + ": " + r.why);
            ++r.calls;
          }
        }
        break;
      }
      case 'R':
      case 'L': {
        int n = std::stoi(arg);
        for (int i = 0; i < n; ++i) {
          d.wait_keypad_ready();
          bool counts = step[0] == 'R' ? dir.right() : dir.left();
          Frame want = d.frame();
          if (counts) d.draw_count_line(want, dir.contador);
          if (step[0] == 'R')
            d.right();
          else
            d.left();
          if (counts && step[0] == 'R') ++r.counted_in;
          if (counts && step[0] == 'L') --r.counted_in;
          Frame f = d.frame();
          if (diff_pixels(f, want, kClockRect) != 0)
            return fail(step + ": the count line reads \"" + d.count_line(f) + "\" for " +
                        std::to_string(dir.contador));
          if (d.board().read32(d.sym("contadorClientes")) != dir.contador)
            return fail(step + ": the count is not " + std::to_string(dir.contador));
        }
        break;
      }
      case 'W':
        d.run(ms(std::stoi(arg)));
        break;
    }
    if (!d.unaccounted().empty() && step[0] != 'K')
      return fail(step + ": unexpected console output \"" + d.unaccounted() + "\"");
  }
  d.wait_keypad_ready();
  d.run(ms(500));
  if (!d.unaccounted().empty())
    return fail("unexpected console output \"" + d.unaccounted() + "\"");
  if (d.console().find("ERROR FATAL") != std::string::npos) return fail("ERROR FATAL");
  r.ok = true;
  r.emulated = d.now();
  return r;
}

}  // namespace vb::test
