// The scenario runner: parses and checks the whole script, then runs the board
// headless, as fast as the host allows, one line after the other in emulated
// time. Exit status 0: every expectation held; 1: one failed (or the run could
// not go on); 2: the script is malformed or the board could not be started.
#include "app/script.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/frontends.h"
#include "app/gdb.h"
#include "app/junit.h"
#include "app/util.h"
#include "app/values.h"
#include "core/files.h"
#include "devices/audio_out.h"
#include "devices/indicators.h"
#include "devices/keypad.h"
#include "devices/pushbuttons.h"
#include "devices/uart.h"

namespace vb {
namespace script {
namespace {

namespace fs = std::filesystem;

// --- Lexing ---

struct Token {
  // May be empty for a quoted text: `""` is a token of its own, which callers that need content
  // refuse themselves.
  std::string text;
  // Keeps `down` and `"down"` apart: keywords match bare words, and console texts must come from
  // quotes.
  bool quoted = false;
};

// Thrown while one line is read and caught in parse(), which adds the line number; it must not be
// thrown from code that runs outside that try block.
struct ParseError {
  std::string message;
};

// Words are separated by blanks; a double-quoted text is one token with its
// escapes resolved; `#` at the start of a word begins a comment.
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  // The carriage return counts as a blank, so a script with CRLF line ends reads the same as one
  // with plain newlines.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < n) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    Token t;
    if (line[i] == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          t.text += c;
          continue;
        }
        // A backslash as the last character leaves `closed` false, so the line is reported below
        // as a text without its closing quote, and nothing is read past the end.
        if (i >= n) break;
        if (!decode_escape(line, i, t.text)) {
          if (line[i] == 'x') throw ParseError{"\\x needs two hexadecimal digits, as in \\x1b"};
          throw ParseError{std::string("unknown escape \\") + line[i] +
                           " in a text (use \\n \\r \\t \\\\ \\\" or \\xHH)"};
        }
      }
      if (!closed) throw ParseError{"the text has no closing double quote"};
      // A comment may follow the quote directly, but another word may not: `"ab"cd` is refused
      // instead of being split into two tokens.
      if (i < n && !blank(line[i]) && line[i] != '#')
        throw ParseError{"put a blank after the closing double quote"};
    } else {
      while (i < n && !blank(line[i])) {
        if (line[i] == '"')
          throw ParseError{"a double quote inside a word; put the text between double quotes"};
        t.text += line[i++];
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// --- Values ---

// --- Parsing one line ---

class LineParser {
 public:
  // Keeps a reference to the tokens, so the vector must outlive the parser. Tokens are taken from
  // left to right and none is put back; a caller that needs to look first uses peek().
  LineParser(const std::vector<Token>& t) : t_(t) {}

  bool done() const { return i_ >= t_.size(); }
  // The next token, if it is the bare word `w`.
  bool accept(std::string_view w) {
    // On a mismatch the position stays where it is, so alternatives can be tried one after the
    // other and the error message can still name the word that fitted none of them.
    if (done() || t_[i_].quoted || t_[i_].text != w) return false;
    ++i_;
    return true;
  }
  const Token& next(const std::string& what) {
    if (done()) throw ParseError{"missing " + what};
    return t_[i_++];
  }
  // The counterpart of text(): a quoted token is an error here and a bare one is an error there,
  // so a forgotten or misplaced quote is reported instead of being taken for something else.
  std::string word(const std::string& what) {
    const Token& t = next(what);
    if (t.quoted) throw ParseError{"expected " + what + ", found the text " + quote(t.text)};
    return t.text;
  }
  std::string text(const std::string& what) {
    const Token& t = next(what);
    if (!t.quoted) throw ParseError{what + " goes between double quotes, as in \"" + t.text + "\""};
    return t.text;
  }
  // A file name, bare or quoted.
  std::string file(const std::string& what) {
    const Token& t = next(what);
    if (t.text.empty()) throw ParseError{"empty " + what};
    return t.text;
  }
  Time duration(const std::string& what) {
    std::string w = word(what + " (a number with us, ms, s or min, as in 150ms)");
    auto d = parse_duration(w, kMaxDuration);
    if (!d)
      throw ParseError{"bad " + what + " '" + w +
                       "': write a number with us, ms, s or min, as in 20us, 150ms, 2s, 1.5min "
                       "(at most 24 hours)"};
    return *d;
  }
  long integer(const std::string& what, long lo, long hi) {
    std::string w = word(what);
    auto v = parse_integer(w, lo, hi);
    if (!v)
      throw ParseError{"bad " + what + " '" + w + "': a whole number from " + std::to_string(lo) +
                       " to " + std::to_string(hi)};
    return *v;
  }
  bool on_off(const std::string& what) {
    // Both tries leave an unknown word in place, which lets the last message quote it; the done()
    // test must come before that message, as there would be no token to quote.
    if (accept("on")) return true;
    if (accept("off")) return false;
    if (done()) throw ParseError{"missing on or off after " + what};
    throw ParseError{"expected on or off after " + what + ", found '" + t_[i_].text + "'"};
  }
  void end() {
    if (!done()) throw ParseError{"unexpected '" + t_[i_].text + "' at the end of the line"};
  }
  // Does no bounds check: call it only while done() is false.
  const Token& peek() const { return t_[i_]; }

 private:
  const std::vector<Token>& t_;
  // Starts at 1 because token 0 is the command word, which parse_line has already looked at.
  std::size_t i_ = 1;
};

// The options of a press: `hold D` and `bounce`, each at most once.
void press_options(LineParser& p, Step& s, bool tap) {
  // A separate flag is needed because press() has already put the default hold time in
  // `s.duration`, so the field alone cannot tell whether `hold` was given.
  bool held = false;
  // The options may come in either order: `bounce hold 80ms` and `hold 80ms bounce` give the same
  // step. Whatever is left on the line must be an option, so no end() is needed afterwards.
  while (!p.done()) {
    if (p.accept("bounce")) {
      if (s.bounce) throw ParseError{"bounce given twice"};
      s.bounce = true;
    } else if (tap && p.accept("hold")) {
      if (held) throw ParseError{"hold given twice"};
      held = true;
      s.duration = p.duration("hold time");
      if (s.duration == 0) throw ParseError{"a hold time must be longer than 0"};
    } else if (tap && p.accept("times")) {
      if (s.times != 1) throw ParseError{"times given twice"};
      s.times = int(p.integer("number of presses", 1, 1000));
    } else {
      // For `down` and `up`, `hold` and `times` also land here, since the tests above let them
      // through for a tap only.
      throw ParseError{
          std::string("unexpected '") + p.peek().text +
          "': " + (tap ? "a press takes hold DURATION, bounce and times N" : "takes only bounce")};
    }
  }
}

// `down`, `up` or (neither) a tap of a contact, with the press's options.
void press(LineParser& p, Step& s, Op down, Op up, Op tap) {
  // Set before the options are read so that `hold` can replace it. A plain `down` or `up` carries
  // the value too, but the runner uses it for taps alone.
  s.duration = kDefaultHold;
  if (p.accept("down"))
    s.op = down;
  else if (p.accept("up"))
    s.op = up;
  else
    s.op = tap;
  press_options(p, s, s.op == tap);
}

// Without `within`, `timed` stays false and the runner checks the state once, at the present
// instant. It also closes the line, so the callers leave nothing to read after it.
void optional_within(LineParser& p, Step& s) {
  if (p.accept("within")) {
    s.timed = true;
    s.duration = p.duration("time after within");
  }
  p.end();
}

// X Y W H of a panel region, inside the panel.
void region(LineParser& p, Step& s) {
  s.x = int(p.integer("x", 0, kPanelWidth - 1));
  s.y = int(p.integer("y", 0, kPanelHeight - 1));
  s.w = int(p.integer("width", 1, kPanelWidth));
  s.h = int(p.integer("height", 1, kPanelHeight));
  // Each number has passed its own range by now; this checks the sums. With x 300 a width of 20
  // ends exactly at the edge and passes, while 21 gives 321 and fails. The runner indexes the
  // panel with these values without testing them again.
  if (s.x + s.w > kPanelWidth || s.y + s.h > kPanelHeight)
    throw ParseError{"the region " + std::to_string(s.w) + "x" + std::to_string(s.h) + " at " +
                     std::to_string(s.x) + "," + std::to_string(s.y) +
                     " goes beyond the 320x240 panel"};
}

void parse_expect(LineParser& p, Step& s) {
  std::string what = p.word("what to expect (console, no console, leds, digit or panel)");
  if (what == "console" || what == "no") {
    if (what == "no" && !p.accept("console"))
      throw ParseError{"expect no takes console: expect no console \"TEXT\" within DURATION"};
    s.op = what == "no" ? Op::ExpectNoConsole : Op::ExpectConsole;
    s.text = p.text("the console text");
    // An empty text would be found at once wherever the search starts, so the expectation would
    // say nothing about the console.
    if (s.text.empty()) throw ParseError{"the console text is empty"};
    if (!p.accept("within"))
      throw ParseError{"say how long to watch the console: add within DURATION, as in within 1s"};
    s.duration = p.duration("time after within");
    p.end();
  } else if (what == "leds") {
    s.op = Op::ExpectLeds;
    if (p.accept("on")) {
      // `left` and `right` are optionals: one that is set is compared and one that is not is
      // ignored. `expect leds left on` therefore passes whatever the right LED does.
      s.left = s.right = true;
    } else if (p.accept("off")) {
      s.left = s.right = false;
    } else {
      // The sides are read in this order, so in `right on left off` the word `left` is still there
      // when the line is closed and is reported as unexpected.
      if (p.accept("left")) s.left = p.on_off("left");
      if (p.accept("right")) s.right = p.on_off("right");
      if (!s.left && !s.right)
        throw ParseError{"expect leds takes on, off, or left on|off and/or right on|off"};
    }
    optional_within(p, s);
  } else if (what == "digit") {
    s.op = Op::ExpectDigit;
    std::string d = p.word("a digit 0-9, A-F or blank");
    if (d == "blank") {
      // Blank travels as -1, below every digit's value; digit_name() and the runner's check use
      // the same convention.
      s.id = -1;
    } else if (d.size() == 1 && hex_digit(d[0]) >= 0) {
      s.id = hex_digit(d[0]);
    } else {
      throw ParseError{"bad digit '" + d + "': 0 to 9, A to F, or blank"};
    }
    optional_within(p, s);
  } else if (what == "panel") {
    region(p, s);
    if (p.accept("matches")) {
      s.op = Op::ExpectPanelImage;
      s.text = p.file("PNG file after matches");
    } else if (p.accept("grey") || p.accept("gray")) {
      s.op = Op::ExpectPanelGrey;
      s.id = int(p.integer("grey level", 0, 15));
    } else {
      throw ParseError{"expect panel X Y W H takes matches FILE.png or grey LEVEL"};
    }
    optional_within(p, s);
  } else {
    throw ParseError{"cannot expect '" + what + "': console, no console, leds, digit or panel"};
  }
}

// One non-empty line into `s`; returns false for a directive that produces no
// step (rtc).
bool parse_line(const std::vector<Token>& t, Step& s, Script& script, bool started) {
  // Fills the step's shared fields by command: `id` holds a key, a button, a digit, a grey level
  // or a screenshot's scale, and `duration` a hold, a wait, a limit or the instant of `at`. Which
  // meaning applies depends on `op`, so the two must be set together.
  if (t[0].quoted) throw ParseError{"a line starts with a command, not a text"};
  const std::string& cmd = t[0].text;
  LineParser p(t);
  if (cmd == "rtc") {
    if (script.rtc) throw ParseError{"rtc given twice"};
    // Directives describe the board before it exists, and run_script applies them when it builds
    // it; after a step they would come too late. `started` turns true with the first line that
    // yields a step, so comments, directives and malformed lines may come before them.
    if (started) throw ParseError{"rtc sets the start date: put it before the first command"};
    std::string d = p.word("the date, as in 23-12-24-12:00:00");
    auto c = parse_date(d);
    if (!c)
      throw ParseError{"bad date '" + d + "': write YY-MM-DD-hh:mm:ss, as in 23-12-24-12:00:00"};
    p.end();
    script.rtc = c;
    return false;
  }
  if (cmd == "cpi") {
    if (script.cpi) throw ParseError{"cpi given twice"};
    if (started) throw ParseError{"cpi sets the core's timing: put it before the first command"};
    script.cpi = unsigned(p.integer("cycles an instruction", 1, 64));
    p.end();
    return false;
  }
  if (cmd == "resume") {
    if (!script.resume.empty()) throw ParseError{"resume given twice"};
    if (started)
      throw ParseError{"resume starts the run from a snapshot: put it before the first command"};
    script.resume = p.file("snapshot file to start from");
    p.end();
    return false;
  }
  if (cmd == "show") {
    if (!p.accept("console")) throw ParseError{"show takes console: show console [timed]"};
    s.op = Op::ShowConsole;
    s.timed = p.accept("timed");
    p.end();
  } else if (cmd == "forbid") {
    if (!p.accept("console")) throw ParseError{"forbid takes console: forbid console \"TEXT\""};
    s.op = Op::Forbid;
    s.text = p.text("the forbidden console text");
    if (s.text.empty()) throw ParseError{"the forbidden text is empty"};
    p.end();
  } else if (cmd == "type") {
    s.op = Op::Type;
    s.text = p.text("the text to type");
    p.end();
  } else if (cmd == "key") {
    std::string k = p.word(kKeyNames);
    auto code = parse_key(k);
    if (!code) throw ParseError{"unknown key '" + k + "': give " + kKeyNames};
    s.id = *code;
    press(p, s, Op::KeyDown, Op::KeyUp, Op::KeyTap);
  } else if (cmd == "button") {
    std::string b = p.word(kButtonNames);
    auto button = parse_button(b);
    if (!button) throw ParseError{"unknown button '" + b + "': " + kButtonNames};
    s.id = *button;
    press(p, s, Op::ButtonDown, Op::ButtonUp, Op::ButtonTap);
  } else if (cmd == "wait") {
    s.op = Op::Wait;
    s.duration = p.duration("wait time");
    p.end();
  } else if (cmd == "at") {
    s.op = Op::At;
    s.duration = p.duration("instant (time from power-on)");
    p.end();
  } else if (cmd == "expect") {
    parse_expect(p, s);
    // Counted after the line has parsed in full. The total is what the closing message and the
    // JUnit report give as the number of expectations.
    ++script.expectations;
  } else if (cmd == "screenshot") {
    s.op = Op::Screenshot;
    s.text = p.file("PNG file to write");
    // Defaults for a bare `screenshot FILE`: scale 1 and the whole panel, with x and y left as the
    // step starts out.
    s.id = 1;
    s.w = kPanelWidth;
    s.h = kPanelHeight;
    // Looks ahead without taking the token: a number means that a region follows, anything else is
    // left for `scale` or end(). The wide limit is deliberate in its effect: `400` still goes to
    // region(), whose message names the allowed range, instead of being called unexpected.
    if (!p.done() && !p.peek().quoted && parse_integer(p.peek().text, 0, 1 << 20)) region(p, s);
    if (p.accept("scale")) s.id = int(p.integer("scale", 1, 8));
    p.end();
  } else if (cmd == "snapshot") {
    s.op = Op::Snapshot;
    s.text = p.file("snapshot file to write");
    p.end();
  } else if (cmd == "reset") {
    s.op = Op::Reset;
    p.end();
  } else if (cmd == "record") {
    // Lets run_script refuse the script together with --wav, before anything is run.
    script.records = true;
    if (p.accept("start")) {
      s.op = Op::RecordStart;
      s.text = p.file("WAV file to write");
    } else if (p.accept("stop")) {
      s.op = Op::RecordStop;
    } else {
      throw ParseError{"record takes start FILE.wav or stop"};
    }
    p.end();
  } else {
    throw ParseError{"unknown command '" + cmd +
                     "' (commands: rtc, cpi, resume, type, key, button, wait, at, expect, forbid, "
                     "show, screenshot, record, snapshot, reset)"};
  }
  return true;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The recorder writes its `expect console` lines with this too, so the result has to be a text
// that tokenize() reads back to the same bytes.
std::string quote(std::string_view s) { return quoted(s, "\\x", 2); }

// Takes the largest unit that divides evenly: 2000 ms gives "2 s", 1500 ms stays "1500 ms", and 20
// us, which is no whole number of milliseconds, gives "0.020 ms".
std::string format_duration(Time d) {
  char b[48];
  if (d % kPsPerSecond == 0)
    std::snprintf(b, sizeof b, "%llu s", (unsigned long long)(d / kPsPerSecond));
  else if (d % kPsPerMs == 0)
    std::snprintf(b, sizeof b, "%llu ms", (unsigned long long)(d / kPsPerMs));
  else
    std::snprintf(b, sizeof b, "%.3f ms", double(d) / double(kPsPerMs));
  return b;
}

// Goes on after a bad line so that one run lists the problems of the whole script. A line that
// fails adds a problem and no step, so the steps returned are complete only if `problems` gained
// nothing.
Script parse(std::string_view text, std::vector<Problem>& problems) {
  Script script;
  int number = 0;
  bool started = false;
  bool recording = false;
  std::size_t pos = 0;
  // The test admits `pos == size`, the position after a final newline. For "a\n" the second round
  // finds an empty rest at the end of the text and stops, so the final newline adds no line; a
  // last line without a newline is still read.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++number;
    if (eol == text.size() && line.empty()) break;
    try {
      std::vector<Token> tokens = tokenize(line);
      if (tokens.empty()) continue;
      Step s;
      s.line = number;
      s.source = trim(line);
      if (!parse_line(tokens, s, script, started)) continue;
      started = true;
      // Start and stop must alternate, which no single line can show, so it is checked here across
      // lines. A recording still open at the end of the script is allowed: the runner closes it.
      if (s.op == Op::RecordStart) {
        if (recording) throw ParseError{"a recording is already running; record stop first"};
        recording = true;
      } else if (s.op == Op::RecordStop) {
        if (!recording) throw ParseError{"record stop without a record start before it"};
        recording = false;
      }
      script.steps.push_back(std::move(s));
    } catch (const ParseError& e) {
      problems.push_back({number, e.message});
    }
  }
  return script;
}

void check(Script& script, const std::string& dir, std::vector<Problem>& problems) {
  // Several steps may compare with the same picture, so each file is decoded once. A file that
  // fails to load is not entered, and so every step that names it gets its own problem.
  std::map<std::string, GreyImage> loaded;
  for (Step& s : script.steps) {
    if (s.op == Op::ExpectPanelImage) {
      fs::path p(s.text);
      // Pictures to compare with belong to the script and are looked up from its folder, while
      // files that a script writes, checked further down, are taken from the current directory.
      if (p.is_relative() && !dir.empty()) p = fs::path(dir) / p;
      auto it = loaded.find(p.string());
      if (it == loaded.end()) {
        GreyImage img;
        std::string err;
        if (!load_grey_png(p.string(), &img, &err)) {
          problems.push_back({s.line, err + " (pictures are found from the script's folder)"});
          continue;
        }
        it = loaded.emplace(p.string(), std::move(img)).first;
      }
      const GreyImage& img = it->second;
      if (img.width == s.w && img.height == s.h) {
        s.image = img;
      } else if (img.width == kPanelWidth && img.height == kPanelHeight) {
        // A whole-panel picture: compare the same region of it.
        s.image.width = s.w;
        s.image.height = s.h;
        // Cuts the region out once, so the runner can index the step's image from 0 whichever size
        // the file had. For a region at x 10, y 2, the first level comes from index 2 * 320 + 10 =
        // 650.
        s.image.levels.resize(std::size_t(s.w) * std::size_t(s.h));
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x)
            s.image.levels[std::size_t(y * s.w + x)] =
                img.levels[std::size_t((s.y + y) * kPanelWidth + s.x + x)];
      } else {
        problems.push_back({s.line, "the picture " + p.string() + " is " +
                                        std::to_string(img.width) + "x" +
                                        std::to_string(img.height) + "; it must be the region's " +
                                        std::to_string(s.w) + "x" + std::to_string(s.h) +
                                        " or the whole panel's 320x240"});
      }
    } else if (s.op == Op::Screenshot || s.op == Op::RecordStart || s.op == Op::Snapshot) {
      std::string problem = output_problem(s.text);
      // Depends on the wording of output_problem(): a message that begins with "its folder" is
      // replaced by one that tells where relative paths start. If that wording changes, the
      // original text is shown through the branch below.
      if (problem.rfind("its folder", 0) == 0)
        problems.push_back({s.line, "the folder of " + s.text +
                                        " does not exist (paths are relative to the current "
                                        "directory); create it first"});
      else if (!problem.empty())
        problems.push_back({s.line, "cannot write " + s.text + ": " + problem});
    }
  }
}

namespace {

// --- Running ---

// An instant of emulated time in seconds.
std::string at_time(Time t) {
  char b[40];
  std::snprintf(b, sizeof b, "%.3f s", double(t) / double(kPsPerSecond));
  return b;
}

std::string on_off(bool v) { return v ? "on" : "off"; }

std::string digit_name(int d) {
  // Must come before the lookup, since -1 & 15 is 15 and would be named "F".
  if (d < 0) return "blank";
  const char* names = "0123456789ABCDEF";
  return std::string(1, names[d & 15]);
}

// Emulated time between looks at the debugger's socket.
constexpr Time kGdbChunk = 2 * kPsPerMs;

// Carries out the steps against the board. It keeps its own instant, `now_`, and its own place in
// the console, `cursor_`; steps that take time move the first through run_to(), and matched
// expectations move the second. A step that returns false has already reported why and ends the
// scenario.
class Runner {
 public:
  // With `gdb` the scenario runs only while the debugger lets the board
  // run, and a failure stops the board for it.
  Runner(Board& board, Script& script, std::string name, GdbServer* gdb = nullptr)
      : b_(board), script_(script), name_(std::move(name)), gdb_(gdb) {
    now_ = b_.now();  // power-on, or the instant a snapshot was saved at
    // The callback holds `this`, so the Runner must stay at its address and outlive the last byte
    // the board sends.
    b_.on_console([this](std::uint8_t c, Time t) {
      if (!show_) return;
      if (show_timed_ && line_start_) std::printf("[%s] ", at_time(t).c_str());
      std::fputc(c, stdout);
      line_start_ = c == '\n';
    });
  }

  // Where a failure is also written down (for --junit).
  void report_to(JunitCase* c) { report_ = c; }
  Time now() const { return now_; }

  int run() {
    // The panel is decoded only for a script that looks at it.
    bool looks = false;
    for (const Step& s : script_.steps)
      looks = looks || s.op == Op::ExpectPanelImage || s.op == Op::ExpectPanelGrey ||
              s.op == Op::Screenshot;
    // Has to be set before the first step, as a check may look at frames drawn during any earlier
    // line.
    b_.lcd().set_watched(looks);
    for (const Step& s : script_.steps) {
      if (!step(s)) {
        // The file is closed on this path too. If that fails as well, both messages are printed,
        // but the JUnit report keeps the first failure.
        finish_recording();
        std::fflush(stdout);
        debug_on();
        return 1;
      }
    }
    if (!finish_recording()) {
      debug_on();
      return 1;
    }
    end_shown_line();
    std::printf("vboard: %s: passed, %d expectation%s held in %s of emulated time\n", name_.c_str(),
                script_.expectations, script_.expectations == 1 ? "" : "s", at_time(now_).c_str());
    std::fflush(stdout);
    // Reached only by a scenario that passed; after a failure, debug_on() leaves the board to the
    // debugger instead.
    if (gdb_) gdb_->exit_run("the scenario passed; gdb is told the program exited");
    return 0;
  }

 private:
  struct Forbidden {
    std::string text;
    // Each text has a position of its own, so the forbidden texts do not disturb each other or the
    // cursor of the expectations.
    std::size_t scan;  // the console is searched from here
    const Step* step;
  };

  // Ends a console line left open on standard output by `show console`.
  void end_shown_line() {
    if (show_ && !line_start_) std::fputc('\n', stdout);
    line_start_ = true;
    std::fflush(stdout);
  }

  // Returns false in every case, so that a step can write `return fail(...)`. The failure goes to
  // standard error, to the JUnit case if there is one, and to gdb, which gets the board stopped
  // where the check failed.
  bool fail(const Step& s, const std::string& expected, const std::string& seen) {
    // Shown console text may have stopped in the middle of a line; this ends it and flushes it, so
    // the message does not run into it on a terminal.
    end_shown_line();
    std::string head =
        name_ + ":" + std::to_string(s.line) + ": failed at " + at_time(now_) + " of emulated time";
    std::string body = "  " + std::to_string(s.line) + " | " + s.source + "\n";
    if (!expected.empty()) body += "  expected: " + expected + "\n";
    if (!seen.empty()) body += "  seen:     " + seen + "\n";
    std::string why = "vboard: " + head + "\n" + body;
    std::fputs(why.c_str(), stderr);
    // The first failure wins: a later one, such as a recording that cannot be saved, is printed
    // but does not replace the cause.
    if (report_ && report_->outcome == JunitCase::Outcome::Passed) {
      report_->outcome = JunitCase::Outcome::Failed;
      report_->line = s.line;
      report_->message = "line " + std::to_string(s.line) + ": " + s.source;
      report_->detail = head + "\n" + body;
    }
    if (gdb_) gdb_->stop_for(why, 200);
    return false;
  }

  // After a failure under gdb: the board is the debugger's until it
  // detaches, kills the run or goes away.
  void debug_on() {
    if (!gdb_) return;
    while (gdb_->attached() && !gdb_->ended()) gdb_->advance(b_.now() + kGdbChunk, 200);
  }

  // The board run to `t` or until `done`: with a debugger, in chunks while
  // it lets the board run (held before it attaches and while it has the
  // board stopped).
  Board::Stop run_board(Time t, const std::function<bool()>& done) {
    if (!gdb_) return b_.run_until(t, done);
    for (;;) {
      // Requested stands for an ended debugging session here; run_to() asks ended() itself and
      // turns it into a failure.
      if (gdb_->ended()) return Board::Stop::Requested;
      // The time is looked at before `done`, so a condition met right at `t` still gives Time.
      // run_to() therefore relies on the flags its callback set and not on this result alone.
      if (b_.now() >= t) return Board::Stop::Time;
      if (done()) return Board::Stop::Done;
      gdb_->advance(std::min(t, b_.now() + kGdbChunk), 200, done);
    }
  }

  // What arrived on the console from `from` on, the last part if it is long.
  std::string console_since(std::size_t from) const {
    const std::string& c = b_.console();
    if (from >= c.size()) return "nothing new on the console";
    constexpr std::size_t kTail = 400;
    std::size_t n = c.size() - from;
    if (n <= kTail) return quote(std::string_view(c).substr(from));
    return "... " + quote(std::string_view(c).substr(c.size() - kTail)) + " (the last " +
           std::to_string(kTail) + " of " + std::to_string(n) + " characters since)";
  }

  // Searches the console for `text` from `scan` on, moving `scan` past what
  // cannot start a match any more.
  std::size_t find(const std::string& text, std::size_t& scan) const {
    const std::string& c = b_.console();
    std::size_t at = c.find(text, scan);
    // The last characters may be the start of a match still arriving, so they stay in the search.
    // With 100 characters and a text of 5, `scan` goes to 96: a match can still begin in the last
    // four. On a hit `scan` is left alone, so asking again gives the same place.
    if (at == std::string::npos && c.size() >= text.size())
      scan = std::max(scan, c.size() - text.size() + 1);
    return at;
  }

  // Tries the texts in script order and returns the first that has appeared, which need not be the
  // earliest on the console. The pointer is into `forbids_` and holds until another text is added.
  const Forbidden* forbidden_seen() {
    for (Forbidden& f : forbids_) {
      std::size_t at = find(f.text, f.scan);
      if (at != std::string::npos) {
        hit_at_ = at;
        return &f;
      }
    }
    return nullptr;
  }

  // Runs the board up to `t` or until `until` holds. False (with the failure
  // reported) when forbidden text appeared or the core stopped.
  bool run_to(const Step& s, Time t, const std::function<bool()>& until = {}) {
    const Forbidden* hit = nullptr;
    bool done = false;
    Board::Stop stop;
    do {
      stop = run_board(t, [&] {
        hit = forbidden_seen();
        // The order matters: forbidden text and a stopped core end the run before the step's own
        // condition is asked, so an expectation cannot pass over either of them.
        done = hit || b_.halted() || (until && until());
        return done;
      });
      // Tested before the loop condition, since with the session over the board would not move on
      // and the loop would not end.
      if (gdb_ && gdb_->ended())
        return fail(s, "the scenario run to its end",
                    "gdb ended the run (kill, or the connection closed)");
      // Nothing else here asks the board to stop early; go on if it did.
    } while (stop != Board::Stop::Time && !done);
    // The board stops at an instruction boundary, a little after `t` when
    // the time ran out; the script goes on from `t` itself.
    now_ = stop == Board::Stop::Time ? std::max(now_, t) : std::max(now_, b_.now());
    if (hit) {
      const std::string& c = b_.console();
      // Shows up to 80 characters on both sides. For a text of 5 found at 200 the cut starts at
      // 120 and is 165 long; near the console's end substr shortens it by itself.
      std::size_t from = hit_at_ > 80 ? hit_at_ - 80 : 0;
      std::string around =
          quote(std::string_view(c).substr(from, hit_at_ + hit->text.size() + 80 - from));
      // Charged to the line that forbade the text, while the message also names the line that was
      // running when it arrived.
      return fail(*hit->step,
                  "never " + quote(hit->text) + " on the console (line " + std::to_string(s.line) +
                      " was running: " + s.source + ")",
                  around);
    }
    if (b_.halted())
      return fail(s, "the board running", "the core stopped (see the diagnostic above)");
    return true;
  }

  bool step(const Step& s) {
    switch (s.op) {
      case Op::ShowConsole:
        // The earlier output is written once, at the first `show console`. A later one changes
        // just whether lines carry their time.
        if (!show_) {
          // What came before, untimed.
          const std::string& c = b_.console();
          std::fwrite(c.data(), 1, c.size(), stdout);
          line_start_ = c.empty() || c.back() == '\n';
          show_ = true;
        }
        show_timed_ = s.timed;
        return true;
      case Op::Forbid: {
        // Checked against everything sent from now on, also at once.
        forbids_.push_back({s.text, b_.console().size(), &s});
        return true;
      }
      case Op::Type:
        // Leaves `now_` where it is: the board runs on with the next line that takes time, such as
        // `wait` or `expect console`.
        b_.uart0().feed(s.text);
        return true;
      case Op::KeyTap:
      case Op::ButtonTap:
      case Op::KeyDown:
      case Op::KeyUp:
      case Op::ButtonDown:
      case Op::ButtonUp: {
        bool key = s.op == Op::KeyTap || s.op == Op::KeyDown || s.op == Op::KeyUp;
        // Keys and buttons share the Contacts interface, so one path serves both; `s.id` is a key
        // code or a button number to match.
        Contacts& c =
            key ? static_cast<Contacts&>(b_.keypad()) : static_cast<Contacts&>(b_.buttons());
        // A bare press or release is entered at `now_` and takes no time, so several in a row fall
        // on the same instant: two `down` lines press two keys together.
        if (s.op == Op::KeyDown || s.op == Op::ButtonDown)
          return c.press(s.id, now_, s.bounce), true;
        if (s.op == Op::KeyUp || s.op == Op::ButtonUp) return c.release(s.id, now_, s.bounce), true;
        for (int i = 0; i < s.times; ++i) {
          c.tap(s.id, now_, s.duration, s.bounce);
          // Waits out the hold and the release before the next press begins, so the presses do not
          // overlap. Three presses held 50 ms move the script on by three times 50 ms plus
          // kReleaseTime.
          if (!run_to(s, now_ + s.duration + kReleaseTime)) return false;
        }
        return true;
      }
      case Op::Wait:
        return run_to(s, now_ + s.duration);
      case Op::At:
        // Being exactly on the instant is fine. Instants count from power-on also after `resume`,
        // so a script started from a snapshot taken at 3 s cannot ask for `at 2s`.
        if (now_ > s.duration) {
          char b[64];
          // Six decimals, because the difference may be small: with three, 1.0004 s would be
          // printed as 1.000 s, the same as the instant asked for.
          std::snprintf(b, sizeof b, "%.6f s", double(now_) / double(kPsPerSecond));
          return fail(s, "the script at or before " + at_time(s.duration),
                      std::string("it is already at ") + b + ": the lines before took longer");
        }
        return run_to(s, s.duration);
      case Op::ExpectConsole: {
        Time from = now_;
        // Searches from the last match and not from this line's start, so text that came in during
        // an earlier `wait` or key press still counts. `scan` is a copy: `cursor_` stays put on a
        // failure, and the message can show everything since the last match.
        std::size_t scan = cursor_, at = std::string::npos;
        if (!run_to(s, from + s.duration, [&] {
              at = find(s.text, scan);
              return at != std::string::npos;
            }))
          return false;
        if (at == std::string::npos)
          return fail(s,
                      quote(s.text) + " on the console within " + format_duration(s.duration) +
                          " (from " + at_time(from) + ")",
                      console_since(cursor_));
        // Moves past the match, which makes expectations ordered and uses each piece of text once.
        // With "ok ok" on the console, the first `ok` leaves the cursor at 2 and the second is
        // found at 3.
        cursor_ = at + s.text.size();
        return true;
      }
      case Op::ExpectNoConsole: {
        Time from = now_;
        // Text that was already there and not yet matched counts as well, as for `expect console`.
        // When the check passes the cursor is not moved, so a later expectation may still match
        // what came in during the watch.
        std::size_t scan = cursor_, at = std::string::npos;
        if (!run_to(s, from + s.duration, [&] {
              at = find(s.text, scan);
              return at != std::string::npos;
            }))
          return false;
        if (at != std::string::npos) {
          // Up to 200 characters lead up to the text, but none from before the cursor, which
          // earlier expectations have dealt with.
          std::size_t ctx = std::max(cursor_, at > 200 ? at - 200 : 0);
          return fail(
              s,
              "no " + quote(s.text) + " on the console within " + format_duration(s.duration) +
                  " (from " + at_time(from) + ")",
              "it arrived: " +
                  quote(std::string_view(b_.console()).substr(ctx, at + s.text.size() - ctx)));
        }
        return true;
      }
      case Op::ExpectLeds: {
        auto holds = [&] {
          return (!s.left || *s.left == b_.leds().left()) &&
                 (!s.right || *s.right == b_.leds().right());
        };
        if (!settle(s, holds)) return false;
        // Asked again because settle() also returns true when the time ran out, or at once for a
        // check without `within`.
        if (holds()) return true;
        std::string want;
        if (s.left) want += "left " + on_off(*s.left);
        if (s.right) want += std::string(want.empty() ? "" : ", ") + "right " + on_off(*s.right);
        return fail(s, "LEDs " + want + within(s),
                    "left " + on_off(b_.leds().left()) + ", right " + on_off(b_.leds().right()));
      }
      case Op::ExpectDigit: {
        // Three outcomes: -1 for a dark display, a digit, or no value when the lit segments form
        // no digit. The empty optional equals no `s.id`, so such a pattern fails every check, that
        // for blank included.
        auto shown = [&]() -> std::optional<int> {
          if (b_.segs().dark()) return -1;
          return b_.segs().digit();
        };
        auto holds = [&] { return shown() == s.id; };
        if (!settle(s, holds)) return false;
        if (holds()) return true;
        auto now = shown();
        std::string seen = now ? (*now < 0 ? "blank" : "digit " + digit_name(*now))
                               : "segments " + SevenSegment::segment_letters(b_.segs().latch()) +
                                     " lit, which is no digit";
        return fail(s, (s.id < 0 ? "blank" : "digit " + digit_name(s.id)) + within(s), seen);
      }
      case Op::ExpectPanelGrey:
      case Op::ExpectPanelImage: {
        // Counts the pixels that differ and notes the first in reading order. Both pointers may be
        // null when just the count is wanted; only `fx` is tested, so pass both or neither.
        auto differing = [&](int* fx, int* fy) {
          const PanelImage& p = b_.lcd().panel();
          int n = 0;
          for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
              int want =
                  s.op == Op::ExpectPanelGrey ? s.id : s.image.levels[std::size_t(y * s.w + x)];
              if (p[std::size_t((s.y + y) * kPanelWidth + s.x + x)] != want && n++ == 0 && fx) {
                *fx = s.x + x;
                *fy = s.y + y;
              }
            }
          return n;
        };
        // Starts at a value the frame counter will not have, so the first call compares the
        // picture; later calls reuse `same` until a new frame arrives. This matters because the
        // condition is asked over and over during a run.
        std::uint64_t frames = ~0ull;
        bool same = false;
        auto holds = [&] {
          // The panel changes only with a frame.
          if (b_.lcd().frames() != frames) {
            frames = b_.lcd().frames();
            same = differing(nullptr, nullptr) == 0;
          }
          return same;
        };
        if (!settle(s, holds)) return false;
        int fx = 0, fy = 0;
        // Compares afresh instead of using `same`, since the failure message needs the count and
        // the first pixel anyway.
        int n = differing(&fx, &fy);
        if (n == 0) return true;
        return fail(s, panel_expected(s), panel_seen(s, n, fx, fy));
      }
      case Op::Screenshot: {
        std::string err;
        std::vector<std::uint8_t> cut = cut_out(s);
        if (!save_grey_png(s.text, cut.data(), s.w, s.h, s.id, &err))
          return fail(s, "the screenshot saved", err);
        return true;
      }
      case Op::RecordStart: {
        std::string err;
        if (!b_.audio().start_wav(s.text, err)) return fail(s, "the recording started", err);
        // Remembers the line that started the recording, so that a file which cannot be finished
        // at the end of the run is reported there.
        recording_ = &s;
        return true;
      }
      case Op::Snapshot: {
        std::string err;
        if (!b_.save_snapshot(s.text, err)) return fail(s, "the snapshot saved", err);
        return true;
      }
      case Op::Reset:
        // The script's instant, its console cursor and its forbidden texts carry over: text sent
        // before the reset that no expectation has matched can still be matched after it.
        b_.chip_reset();
        return true;
      case Op::RecordStop: {
        std::string err;
        // Cleared before the file is closed: if that fails, run() calls finish_recording(), which
        // must not stop the same recording again.
        recording_ = nullptr;
        if (!b_.audio().stop_wav(err)) return fail(s, "the recording saved", err);
        return true;
      }
    }
    return true;
  }

  // For a state check with `within`: runs until it holds or the time is up.
  bool settle(const Step& s, const std::function<bool()>& holds) {
    // True means that the run went on without trouble, not that the state was reached; callers
    // must test `holds` themselves.
    if (!s.timed) return true;
    return run_to(s, now_ + s.duration, holds);
  }

  static std::string within(const Step& s) {
    return s.timed ? " within " + format_duration(s.duration) : " now";
  }

  std::string region(const Step& s) const {
    return "region " + std::to_string(s.w) + "x" + std::to_string(s.h) + " at (" +
           std::to_string(s.x) + ", " + std::to_string(s.y) + ")";
  }

  std::string panel_expected(const Step& s) const {
    if (s.op == Op::ExpectPanelGrey)
      return "panel " + region(s) + " all grey level " + std::to_string(s.id) + within(s);
    return "panel " + region(s) + " as in " + s.text + within(s);
  }

  std::string panel_seen(const Step& s, int n, int fx, int fy) const {
    const PanelImage& p = b_.lcd().panel();
    std::string seen = std::to_string(n) + " of " + std::to_string(s.w * s.h) +
                       " pixels differ; the first at (" + std::to_string(fx) + ", " +
                       std::to_string(fy) + ") is level " +
                       std::to_string(p[std::size_t(fy * kPanelWidth + fx)]);
    if (s.op == Op::ExpectPanelImage) {
      seen +=
          ", expected " + std::to_string(s.image.levels[std::size_t((fy - s.y) * s.w + fx - s.x)]);
      // The region as it is, for comparing by eye.
      std::vector<std::uint8_t> cut = cut_out(s);
      std::string out =
          fs::path(name_).stem().string() + "-line" + std::to_string(s.line) + ".seen.png";
      std::string err;
      // If the picture cannot be saved the message just leaves it out, as the failed comparison is
      // what has to be reported.
      if (save_grey_png(out, cut.data(), s.w, s.h, 1, &err))
        seen += "; the region as seen is saved in " + out;
    } else {
      // One count for each grey level; the mask keeps the index inside the array. Levels that do
      // not occur are left out of the message.
      int count[16] = {};
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
          ++count[p[std::size_t((s.y + y) * kPanelWidth + s.x + x)] & 15];
      seen += "; levels seen:";
      for (int l = 0; l < 16; ++l)
        if (count[l]) seen += " " + std::to_string(l) + " (" + std::to_string(count[l]) + " px)";
    }
    return seen;
  }

  // The step's region of the panel as it is now.
  std::vector<std::uint8_t> cut_out(const Step& s) const {
    const PanelImage& p = b_.lcd().panel();
    std::vector<std::uint8_t> cut(std::size_t(s.w) * std::size_t(s.h));
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        cut[std::size_t(y * s.w + x)] = p[std::size_t((s.y + y) * kPanelWidth + s.x + x)];
    return cut;
  }

  bool finish_recording() {
    // Nothing open counts as success, so run() can call this on both of its ways out.
    if (!recording_) return true;
    const Step& s = *recording_;
    recording_ = nullptr;
    std::string err;
    if (!b_.audio().stop_wav(err)) return fail(s, "the recording saved at the end", err);
    return true;
  }

  Board& b_;
  // `forbids_` and `recording_` point into its steps, so it must outlive the Runner and its list
  // of steps must not change.
  Script& script_;
  std::string name_;
  Time now_ = 0;            // the script's instant: where the last line left it
  std::size_t cursor_ = 0;  // console expectations search from here
  std::vector<Forbidden> forbids_;
  // Meaningful only right after forbidden_seen() has returned a text.
  std::size_t hit_at_ = 0;
  bool show_ = false;  // console output copied to standard output
  bool show_timed_ = false;
  bool line_start_ = true;
  const Step* recording_ = nullptr;
  JunitCase* report_ = nullptr;
  // Null without a debugger, and not owned: run_script keeps it alive.
  GdbServer* gdb_;
};

void report(const std::string& name, const std::vector<std::string>& lines,
            const std::vector<Problem>& problems) {
  for (const Problem& p : problems) {
    if (p.line == 0) {
      std::fprintf(stderr, "vboard: %s: %s\n", name.c_str(), p.message.c_str());
      continue;
    }
    std::fprintf(stderr, "vboard: %s:%d: %s\n", name.c_str(), p.line, p.message.c_str());
    if (p.line >= 1 && std::size_t(p.line) <= lines.size())
      std::fprintf(stderr, "  %d | %s\n", p.line, trim(lines[std::size_t(p.line - 1)]).c_str());
  }
  std::fprintf(stderr, "vboard: %s is malformed (%zu problem%s); nothing was run\n", name.c_str(),
               problems.size(), problems.size() == 1 ? "" : "s");
}

}  // namespace
}  // namespace script

namespace {

// The --junit report of a script that could not run (status 2).
int junit_error(const Options& o, const std::string& message, const std::string& detail) {
  // Returns 2 whether or not a report is wanted or can be written, so callers can return its
  // result directly; a report that fails is only mentioned on standard error.
  if (o.junit.empty()) return 2;
  JunitCase c;
  c.script = o.script;
  c.outcome = JunitCase::Outcome::Error;
  c.message = message;
  c.detail = detail;
  std::string err;
  if (!write_junit(o.junit, c, err)) std::fprintf(stderr, "vboard: %s\n", err.c_str());
  return 2;
}

}  // namespace

int run_script(const Options& o) {
  using namespace script;
  auto wall_start = std::chrono::steady_clock::now();
  if (!o.junit.empty()) {
    // Tried first, so that an unusable path ends the run before any work is done.
    std::string problem = output_problem(o.junit);
    if (!problem.empty()) {
      std::fprintf(stderr, "vboard: cannot write the JUnit report %s: %s\n", o.junit.c_str(),
                   problem.c_str());
      return 2;
    }
  }
  std::string text, why;
  if (!read_file(o.script, kMaxTextFile, text, why)) {
    std::fprintf(stderr, "vboard: cannot read the script %s: %s\n", o.script.c_str(), why.c_str());
    return junit_error(o, "cannot read the script: " + why, "");
  }
  std::vector<std::string> lines;
  {
    // Needed just to show the source under a problem. It splits at newlines as parse() does, so
    // line n is element n - 1.
    std::istringstream ls(text);
    for (std::string l; std::getline(ls, l);) lines.push_back(l);
  }

  std::vector<Problem> problems;
  Script s = parse(text, problems);
  if (s.records && !o.wav.empty())
    problems.push_back({0,
                        "record cannot be used together with --wav, which records the whole "
                        "run; drop one of them"});
  // Runs even when parsing found problems, so bad lines and unusable files are listed together.
  check(s, std::filesystem::path(o.script).parent_path().string(), problems);
  if (!problems.empty()) {
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    report(o.script, lines, problems);
    std::string detail;
    for (const Problem& p : problems)
      detail += o.script + ":" + std::to_string(p.line) + ": " + p.message + "\n";
    return junit_error(o,
                       "the script is malformed (" + std::to_string(problems.size()) + " problem" +
                           (problems.size() == 1 ? "" : "s") + "); nothing was run",
                       detail);
  }

  // A copy, because the script's own settings replace some of the command line's; from here the
  // board is built from `run`.
  Options run = o;
  if (!s.resume.empty()) {
    if (!o.snapshot.empty()) {
      std::fprintf(stderr, "vboard: %s: resume and --snapshot both name a start; drop one\n",
                   o.script.c_str());
      return 2;
    }
    run.snapshot = s.resume;  // relative to the current directory, as the files it writes
  }
  // A script that names its timing runs with it, whatever --cpi says: a
  // recording replays at the pace it was made at.
  if (s.cpi) run.board.cycles_per_insn = *s.cpi;
  // The script's date comes first, then one given in the options, and the default fills in only
  // when both are absent.
  if (s.rtc)
    run.board.rtc_start = s.rtc;
  else if (!run.board.rtc_start)
    run.board.rtc_start = default_start_date();
  auto board = make_board(run);
  if (!board) return junit_error(o, "the board could not be started", "");
  auto extras = attach(*board, run);
  if (!extras) return junit_error(o, "the board could not be started", "");
  // Declared after the board and before the Runner: locals are destroyed in reverse, so the Runner
  // goes first, then the debugger's server, then the board they both refer to.
  std::unique_ptr<GdbServer> gdb;
  if (o.gdb_port >= 0) {
    gdb = GdbServer::open(*board, o.gdb_port, kNever);
    if (!gdb) {
      junit_error(o, "the debugger's port could not be opened", "");
      return 1;
    }
    std::fprintf(stderr,
                 "vboard: %s waits for gdb on 127.0.0.1:%d (gdb-multiarch %s, then: target "
                 "remote :%d, continue)\n",
                 o.script.c_str(), o.gdb_port, o.firmware.c_str(), o.gdb_port);
  }
  JunitCase report;
  report.script = o.script;
  Runner runner(*board, s, o.script, gdb.get());
  runner.report_to(&report);
  int status = runner.run();
  // Called after a failed scenario too, so that the other outputs are still completed. Its failure
  // turns a pass into 1 and leaves an existing failure as it is.
  if (!extras->finish() && status == 0) status = 1;
  if (!o.junit.empty()) {
    // A failed step has marked the report already, so a bad status with the report still at Passed
    // can come only from finish() above.
    if (status != 0 && report.outcome == JunitCase::Outcome::Passed) {
      report.outcome = JunitCase::Outcome::Failed;
      report.message = "a file the run writes could not be saved";
    }
    report.expectations = s.expectations;
    // The script's instant and not the time spent in this run: after `resume` it includes the time
    // up to the snapshot.
    report.emulated = double(runner.now()) / double(kPsPerSecond);
    report.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::string err;
    if (!write_junit(o.junit, report, err)) {
      std::fprintf(stderr, "vboard: %s\n", err.c_str());
      // A scenario that passed still ends with 1 if its report could not be written, so a caller
      // that relies on the report is not told all went well.
      if (status == 0) status = 1;
    }
  }
  return status;
}

}  // namespace vb
