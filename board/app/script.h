// Scenario scripts: a line-oriented language that drives the board's inputs
// (console, keypad, push-buttons) and checks its outputs (console, LEDs,
// digit, panel) in emulated time. docs/scenarios.md is the reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/board.h"
#include "devices/lcd.h"
#include "media/png.h"

namespace vb::script {

// A key or button press without `hold` stays down this long.
constexpr Time kDefaultHold = 100 * kPsPerMs;
// After a press is released the script waits this long before its next line:
// the firmware's 100 ms release debounce (keypad and push-buttons alike) and a
// margin, so that the next press is seen.
constexpr Time kReleaseTime = 150 * kPsPerMs;
// Longest duration a script may name.
constexpr Time kMaxDuration = 24ull * 3600 * kPsPerSecond;
// The clock's start date when neither the script nor --rtc gives one, so that
// no run depends on the host's clock: 24 December 2023, 12:00:00, a Sunday.
inline Calendar default_start_date() { return Calendar{0, 0, 12, 24, 1, 12, 23}; }

enum class Op {
  ShowConsole,       // show console [timed]
  Forbid,            // forbid console "TEXT"
  Type,              // type "TEXT"
  KeyTap,            // key K [hold D] [bounce] [times N]
  KeyDown,           // key K down [bounce]
  KeyUp,             // key K up [bounce]
  ButtonTap,         // button left|right [hold D] [bounce] [times N]
  ButtonDown,        // button left|right down [bounce]
  ButtonUp,          // button left|right up [bounce]
  Wait,              // wait D
  At,                // at T: wait until instant T of emulated time
  ExpectConsole,     // expect console "TEXT" within D
  ExpectNoConsole,   // expect no console "TEXT" within D
  ExpectLeds,        // expect leds on|off | [left on|off] [right on|off]  [within D]
  ExpectDigit,       // expect digit 0..F|blank [within D]
  ExpectPanelImage,  // expect panel X Y W H matches FILE [within D]
  ExpectPanelGrey,   // expect panel X Y W H grey G [within D]
  Screenshot,        // screenshot FILE [X Y W H] [scale N]
  RecordStart,       // record start FILE
  RecordStop,        // record stop
  Snapshot,          // snapshot FILE: the whole board's state now
  Reset,             // reset: the board's reset button (memory kept)
};

struct Step {
  Op op{};
  int line = 0;        // 1-based line number in the script
  std::string source;  // the line as written, without surrounding blanks
  std::string text;    // typed or expected text; file name
  int id = 0;          // key code, button, digit (-1: blank), grey level, screenshot scale
  Time duration = 0;   // hold, wait, `at` instant or `within`
  int times = 1;       // presses in a row
  bool bounce = false;
  bool timed = false;  // a state check with `within`; show console timed
  std::optional<bool> left, right;
  int x = 0, y = 0, w = 0, h = 0;
  GreyImage image;  // ExpectPanelImage: the region as expected (filled by the check)
};

struct Script {
  std::vector<Step> steps;
  std::optional<Calendar> rtc;  // the `rtc` directive
  std::string resume;           // the `resume FILE` directive: start from a snapshot
  int expectations = 0;
  bool records = false;  // uses `record`
};

struct Problem {
  int line;  // 0: the script as a whole
  std::string message;
};

// Parses a whole script. Every malformed line adds a problem; the script may
// run only when there are none.
Script parse(std::string_view text, std::vector<Problem>& problems);

// Loads the pictures that panel expectations name (relative to `dir`) and
// checks the files the script writes can be created there (relative to the
// current directory). Adds a problem for each that does not hold.
void check(Script& script, const std::string& dir, std::vector<Problem>& problems);

// `s` between double quotes, with the script's escapes for what is not
// printable, so blanks and line breaks show in messages.
std::string quote(std::string_view s);
// "1.5 s", "150 ms", "20 us".
std::string format_duration(Time d);

}  // namespace vb::script
