// vboard --script as a user runs it: the program is started on small scripts
// and its exit status, messages and files are checked. 0: every expectation
// held; 1: one failed (line, expectation and what was seen); 2: malformed,
// reported line by line before anything runs.
#include "cli_test.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/temp_files.h"

namespace {

using namespace cli_test;
using vb::test::temp_file_left;

// Width and height from a PNG's IHDR.
std::pair<int, int> png_size(const fs::path& p) {
  std::string b = slurp(p);
  // The size sits behind the 8-byte signature and the 8 bytes of IHDR's length and type, so width
  // starts at 16, height at 20, and 24 bytes are needed. The compare starts at byte 1 because byte
  // 0 of the signature is not a letter. A missing file reads as an empty string and gives {0, 0},
  // which matches no expected size.
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t o) {
    // Most significant byte first: 00 00 01 40 is 256 + 64 = 320. The casts keep a byte of 0x80 or
    // more from turning negative where char is signed.
    return int((std::uint8_t(b[o]) << 24) | (std::uint8_t(b[o + 1]) << 16) |
               (std::uint8_t(b[o + 2]) << 8) | std::uint8_t(b[o + 3]));
  };
  return {be32(16), be32(20)};
}

// Fixture for the tests that run scripts, and the base of the two parameterized ones. A test
// passes script text to run(), then looks at the status, the captured output and the files in its
// folder. The group is empty, so the folders lie directly under CLI_WORK_DIR. The folder is
// emptied once per test, not per run, so a second run can use pictures made by the first.
class ScriptRunner : public InFolder {
 protected:
  ScriptRunner() : InFolder("") {}

  // Runs vboard in the test's folder on `script` (written as script.vbs).
  Result run(const std::string& script, const std::string& extra = "") {
    // The fixed name is what the expected messages begin with, as in "script.vbs:2:". A later run
    // in the same test replaces the script and both output files.
    write("script.vbs", script);
    return run_file("script.vbs", extra);
  }

  // Runs a script that is already there, or is missing on purpose. `file` is relative to the
  // test's folder and may lie in a subfolder. `extra` is not quoted, so it can hold several
  // options.
  Result run_file(const std::string& file, const std::string& extra = "") {
    std::string cmd = "cd " + sh_quote(dir_.string()) + " && " + sh_quote(VBOARD) + " --firmware " +
                      sh_quote(FIRMWARE_ELF) + " --assets " + sh_quote(DEFAULT_MAP) + " " + extra +
                      " --script " + sh_quote(file) + " >out.txt 2>err.txt";
    int w = std::system(cmd.c_str());
    Result r;
    // -1 stands for a shell that did not exit normally, and no test expects it.
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }

  // Mostly used to show that a line did not run: the file it would have written must be absent.
  bool exists(const std::string& file) const { return fs::exists(dir_ / file); }
};

// The line of `text` that starts with `prefix` (empty if none).
std::string line_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}

// --- Scripts that pass ---

TEST_F(ScriptRunner, PassingScriptExitsZeroWithASummary) {
  // Most constructs at once, on the real firmware: the date dialogue, a
  // command on the keypad, the LEDs, the digit, the panel, comments, blank
  // lines, CRLF line ends and escapes.
  Result r =
      run("# a comment line\r\n"
          "\r\n"
          "rtc 23-12-24-12:00:00\r\n"
          "forbid console \"ERROR FATAL\"\r\n"
          "expect console \"Velkor Firmware\" within 1s   # trailing comment\r\n"
          "expect console \"\\x2d Dia: \" within 1s\r\n"
          "expect leds off\r\n"
          "expect digit blank\r\n"
          "type \"31\\n12\\n23\\n9\\n5\\n0\\n\"\r\n"
          "expect console \"  - Segundo: \" within 100ms\r\n"
          "at 1.6s\r\n"
          "key a\r\n"
          "key 3 hold 60ms bounce\r\n"
          "expect console \"\\n(31/12/23 9:5:1) Abre la caja numero 3\\n\" within 10ms\r\n"
          "expect digit 3\r\n"
          "key E\r\n"
          "expect leds left on right on\r\n"
          "expect console \"pase a la caja  numero 3\\n\" within 10ms\r\n"
          "expect no console \"\\n(\" within 2s\r\n"
          "button right hold 50ms\r\n"
          "key 7 down\r\n"
          "wait 60ms\r\n"
          "key 7 up\r\n"
          "button left down bounce\r\n"
          "wait 40ms\r\n"
          "button left up bounce\r\n"
          "expect leds right on within 1ms\r\n"
          "expect panel 72 120 8 16 grey 0 within 2s\r\n"
          "wait 20us\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Twelve expect lines, the one with "no" included. The forbid line is in force throughout but is
  // not counted.
  EXPECT_HAS(r.out, "script.vbs: passed, 12 expectations held");
  // Problems are reported with this prefix, so a passing run must not print it even though its
  // status is 0.
  EXPECT_EQ(r.err.find("vboard:"), std::string::npos) << r.err;
}

TEST_F(ScriptRunner, ScreenshotsMatchTheirRegionAgain) {
  // Three pictures of the same instant: the whole panel, one region, and that region enlarged.
  Result shot =
      run("wait 600ms\n"
          "screenshot full.png\n"
          "screenshot label.png 8 120 146 16\n"
          "screenshot big.png 8 120 146 16 scale 3\n");
  // ASSERT, because the second half of the test compares against these files.
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(png_size(dir_ / "full.png"), std::make_pair(320, 240));
  EXPECT_EQ(png_size(dir_ / "label.png"), std::make_pair(146, 16));
  // Scale 3 multiplies both sides: 146 x 3 = 438 and 16 x 3 = 48.
  EXPECT_EQ(png_size(dir_ / "big.png"), std::make_pair(438, 48));

  // A region picture and the same region of a whole-screen picture; pictures
  // are found from the script's folder, wherever vboard is run from.
  fs::create_directories(dir_ / "sub");
  // The temporary stream closes the file at the end of this statement, before vboard reads it. The
  // ../ only leads to the pictures when it is taken from sub; vboard itself is started one folder
  // higher.
  std::ofstream(dir_ / "sub" / "check.vbs") << "wait 600ms\n"
                                               "expect panel 8 120 146 16 matches ../label.png\n"
                                               "expect panel 8 120 146 16 matches ../full.png\n"
                                               "expect panel 0 0 320 240 matches ../full.png\n";
  // A new process that waits the same 600 ms has to draw the same pixels, so this also relies on
  // the emulation repeating itself exactly.
  Result check = run_file("sub/check.vbs");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_HAS(check.out, "3 expectations held");
}

TEST_F(ScriptRunner, RecordingsAreCompleteWavFiles) {
  Result r =
      run("wait 500ms\n"
          "record start a.wav\n"
          "wait 100ms\n"
          "record stop\n"
          "record start b.wav\n"
          "wait 32ms\n");  // still running at the end: completed then
  ASSERT_EQ(r.status, 0) << r.err;
  std::string a = slurp(dir_ / "a.wav"), b = slurp(dir_ / "b.wav");
  // The 44 bytes are the WAV header; a shorter file has nothing worth comparing.
  ASSERT_GE(a.size(), 44u);
  EXPECT_EQ(a.substr(0, 4), "RIFF");
  // 0.1 s x 31250 is 3125 frames of 4 bytes each. The exact size shows that recording starts and
  // stops on the script's instants.
  EXPECT_EQ(a.size(), 44u + 3125u * 4u);  // 100 ms at 31250 stereo 16-bit frames
  // 0.032 s x 31250 gives 1000 frames, counted up to the end of the script.
  EXPECT_EQ(b.size(), 44u + 1000u * 4u);
  EXPECT_FALSE(temp_file_left((dir_ / "b.wav").string()));
}

TEST_F(ScriptRunner, HonoursTraceAndWavOptions) {
  Result r = run("wait 300ms\n", "--trace t.vcd --wav all.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  // slurp gives an empty string for a missing file, so this checks that the trace exists as well
  // as that it has content.
  EXPECT_GT(slurp(dir_ / "t.vcd").size(), 0u);
  EXPECT_EQ(slurp(dir_ / "all.wav").substr(0, 4), "RIFF");
}

// --- Expectations that fail: status 1, the line, what was expected and seen ---

struct Failing {
  const char* name;
  const char* script;
  // Counted from 1. It is the line the message must name, which for forbid is the line that
  // declared it and not the one running when the text arrived.
  int line;
  // Each must appear in standard error. They are fragments because the full message also holds
  // instants and counts that are not pinned down here.
  std::vector<const char*> says;  // fragments of the message
};
// Shows the case's name in GoogleTest's output instead of the bytes of the struct.
void PrintTo(const Failing& c, std::ostream* os) { *os << c.name; }

class FailingScript : public ScriptRunner, public ::testing::WithParamInterface<Failing> {};

// Runs one script that is well formed but whose expectation does not hold. The message must carry
// the line number, the line's own text and what was seen.
TEST_P(FailingScript, ExitsOneNamingTheLineAndWhatWasSeen) {
  const Failing& c = GetParam();
  Result r = run(c.script);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_HAS(r.err, "script.vbs:" + std::to_string(c.line) + ": failed at ");
  // The line itself follows its number.
  std::istringstream lines(c.script);
  std::string l;
  for (int i = 0; i < c.line; ++i) std::getline(lines, l);
  EXPECT_HAS(r.err, std::to_string(c.line) + " | " + l);
  for (const char* s : c.says) EXPECT_HAS(r.err, std::string(s));
  // Nothing after the failing line ran.
  EXPECT_FALSE(exists("after.png"));
  EXPECT_EQ(r.out.find("passed"), std::string::npos);
}

// Each entry fails in its own way. A console expectation looks only at text after the previous
// match, so "Velkor", printed before the date prompt, no longer counts. An expectation without
// "within" is judged at once, hence "now" in the LED message. For `at`, the script stands at 2 s
// when 1.5 s is asked for, and time cannot go back.
const Failing kFailing[] = {
    {"ConsoleTextMissingShowsWhatArrived",
     "expect console \"Introduzca fecha\" within 1s\n"
     "expect console \"  - Mes: \" within 200ms\n"
     "screenshot after.png\n",
     2,
     {"expected: \"  - Mes: \" on the console within 200 ms", "seen:     \"\\n  - Dia: \""}},
    {"ConsoleTextBeforeThePreviousMatchDoesNotCount",
     "expect console \"  - Dia: \" within 1s\n"
     "expect console \"Velkor\" within 100ms\n"
     "screenshot after.png\n",
     2,
     {"seen:     nothing new on the console"}},
    {"ForbiddenTextAppearing",
     "wait 10ms\n"
     "expect no console \"Introduzca\" within 1s\n"
     "screenshot after.png\n",
     2,
     {"expected: no \"Introduzca\" on the console within 1 s", "it arrived: "}},
    {"ForbidNamesItsLineAndTheRunningOne",
     "forbid console \"Dia\"\n"
     "wait 2s\n"
     "screenshot after.png\n",
     1,
     {"never \"Dia\" on the console (line 2 was running: wait 2s)", "  - Dia"}},
    {"Leds",
     "expect console \"Dia\" within 1s\n"
     "expect leds left on\n"
     "screenshot after.png\n",
     2,
     {"expected: LEDs left on now", "seen:     left off, right off"}},
    {"DigitWithin",
     "key 3\n"
     "expect digit 3 within 300ms\n"
     "screenshot after.png\n",
     2,
     {"expected: digit 3 within 300 ms", "seen:     blank"}},
    {"PanelGrey",
     "wait 600ms\n"
     "expect panel 0 0 320 240 grey 0\n"
     "screenshot after.png\n",
     2,
     {"pixels differ; the first at (", "levels seen: 0 ("}},
    {"AtAnInstantAlreadyPast",
     "wait 2s\n"
     "at 1500ms\n"
     "screenshot after.png\n",
     2,
     {"expected: the script at or before 1.500 s", "it is already at 2.000000 s"}},
};

// The name becomes part of the test's name and its folder, so it has to be unique in the table and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, FailingScript, ::testing::ValuesIn(kFailing),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ScriptRunner, PanelMismatchSavesTheRegionAsSeen) {
  // White at power-on, before the first frame; the count line later.
  ASSERT_EQ(run("screenshot white.png 8 120 146 16\n").status, 0);
  Result r =
      run("wait 600ms\n"
          "expect panel 8 120 146 16 matches white.png within 50ms\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_HAS(r.err, "script.vbs:2: failed");
  EXPECT_HAS(r.err, "panel region 146x16 at (8, 120) as in white.png within 50 ms");
  // Level 0 is the white of the reference picture, and 15 is what the firmware has drawn by then.
  EXPECT_HAS(r.err, "is level 15, expected 0");
  // The name is built from the script's name without its extension and the number of the failing
  // line.
  EXPECT_HAS(r.err, "saved in script-line2.seen.png");
  // Only the compared region is saved, not the whole panel.
  EXPECT_EQ(png_size(dir_ / "script-line2.seen.png"), std::make_pair(146, 16));
}

// --- Malformed scripts: status 2, every bad line named, nothing run ---

struct Malformed {
  // Becomes the test's name, so letters and digits only, and no repeats.
  const char* name;
  const char* line;  // the bad line, put on line 3 of the script
  const char* says;
};
// Prints the bad line itself, which tells more than the name when a case fails.
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.line; }

class MalformedScript : public ScriptRunner, public ::testing::WithParamInterface<Malformed> {};

// Puts one bad line behind two good ones and checks that it is reported, quoted and counted, and
// that the good ones had no effect.
TEST_P(MalformedScript, ExitsTwoNamingTheLineBeforeRunning) {
  const Malformed& c = GetParam();
  Result r = run(std::string("# a bad line below\nscreenshot before.png\n") + c.line + "\n");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // Picking out the line first keeps a match elsewhere in the output from passing the test. If
  // there is no such line the result is empty and the check fails.
  EXPECT_HAS(line_starting(r.err, "vboard: script.vbs:3: "), std::string(c.says)) << r.err;
  EXPECT_HAS(r.err, std::string("  3 | ") + c.line);
  // Exactly one problem: a bad line must not set off further complaints about itself.
  EXPECT_HAS(r.err, "is malformed (1 problem); nothing was run");
  EXPECT_FALSE(exists("before.png"));
}

// Backslashes are doubled for C++, so "\\q" reaches the script as \q. Several entries sit just
// past a limit: 321 is one more than the panel's width, 300 + 30 passes 320, and 100000 s is more
// than the 86400 s in 24 hours. Where a word is left out, the next one is judged in its place, as
// in "bad height 'grey'". "wait 5 s" fails on the bare 5, because a unit must touch its number.
const Malformed kMalformed[] = {
    {"UnknownCommand", "presss 5", "unknown command 'presss'"},
    {"TextFirst", "\"hello\"", "a line starts with a command"},
    // texts and escapes
    {"TypeUnquoted", "type hello", "the text to type goes between double quotes"},
    {"TypeNothing", "type", "missing the text to type"},
    {"Unterminated", "type \"abc", "no closing double quote"},
    {"UnknownEscape", "type \"a\\qb\"", "unknown escape \\q"},
    {"ShortHexEscape", "type \"\\x4\"", "\\x needs two hexadecimal digits"},
    {"NoBlankAfterText", "type \"a\"b", "put a blank after the closing double quote"},
    {"QuoteInWord", "type a\"b\"", "a double quote inside a word"},
    {"TypeTwoTexts", "type \"a\" \"b\"", "unexpected 'b' at the end of the line"},
    // keys and buttons
    {"UnknownKey", "key G", "unknown key 'G'"},
    {"TwoCharacterKey", "key 1A", "unknown key '1A'"},
    {"KeyPastF", "key 16", "unknown key '16'"},
    {"HoldWithoutTime", "key 3 hold", "missing hold time"},
    {"HoldWithoutUnit", "key 3 hold 5", "bad hold time '5'"},
    {"HoldZero", "key 3 hold 0ms", "a hold time must be longer than 0"},
    {"HoldTwice", "key 3 hold 1s hold 2s", "hold given twice"},
    {"BounceTwice", "key 3 bounce bounce", "bounce given twice"},
    {"HoldOnDown", "key 3 down hold 1s", "takes only bounce"},
    {"KeyExtraWord", "key 3 sideways", "unexpected 'sideways'"},
    {"TimesZero", "button right times 0", "bad number of presses '0'"},
    {"TimesTwice", "key 3 times 2 times 3", "times given twice"},
    {"TimesOnDown", "key 3 down times 2", "takes only bounce"},
    {"UnknownButton", "button middle", "unknown button 'middle'"},
    {"ButtonNothing", "button", "missing left or right"},
    // time
    {"WaitNothing", "wait", "missing wait time"},
    {"WaitNoUnit", "wait 5", "bad wait time '5'"},
    {"WaitSplitUnit", "wait 5 s", "bad wait time '5'"},
    {"WaitUnknownUnit", "wait 5h", "bad wait time '5h'"},
    {"WaitTooLong", "wait 100000s", "at most 24 hours"},
    {"WaitBadNumber", "wait 1.s", "bad wait time '1.s'"},
    {"AtNoUnit", "at 3", "bad instant"},
    // console expectations
    {"ConsoleNoWithin", "expect console \"x\"", "add within DURATION"},
    {"ConsoleUnquoted", "expect console x within 1s", "goes between double quotes"},
    {"ConsoleEmpty", "expect console \"\" within 1s", "the console text is empty"},
    {"ConsoleBadWithin", "expect console \"x\" within soon", "bad time after within 'soon'"},
    {"NoWithoutConsole", "expect no leds", "expect no takes console"},
    {"ExpectNothing", "expect", "missing what to expect"},
    {"ExpectUnknown", "expect smoke", "cannot expect 'smoke'"},
    {"ForbidWithoutConsole", "forbid \"x\"", "forbid takes console"},
    {"ForbidEmpty", "forbid console \"\"", "the forbidden text is empty"},
    // leds and digit
    {"LedsNothing", "expect leds", "expect leds takes on, off"},
    {"LedsLeftNothing", "expect leds left", "missing on or off after left"},
    {"LedsLeftMaybe", "expect leds left maybe", "expected on or off after left, found 'maybe'"},
    {"LedsBothAndMore", "expect leds on right off", "unexpected 'right'"},
    {"DigitUnknown", "expect digit G", "bad digit 'G'"},
    {"DigitWithinNoTime", "expect digit 3 within", "missing time after within"},
    // panel
    {"PanelTooWide", "expect panel 0 0 321 1 grey 0", "bad width '321'"},
    {"PanelBeyond", "expect panel 300 0 30 10 grey 0", "goes beyond the 320x240 panel"},
    {"PanelNegative", "expect panel -1 0 10 10 grey 0", "bad x '-1'"},
    {"PanelEmpty", "expect panel 0 0 0 10 grey 0", "bad width '0'"},
    {"PanelGreyRange", "expect panel 0 0 10 10 grey 16", "bad grey level '16'"},
    {"PanelWhat", "expect panel 0 0 10 10", "takes matches FILE.png or grey LEVEL"},
    {"PanelMissingCoordinate", "expect panel 0 0 10 grey 0", "bad height 'grey'"},
    {"PanelPictureMissing", "expect panel 0 0 10 10 matches nothere.png",
     "cannot read PNG file 'nothere.png'"},
    // screenshot and record
    {"ScreenshotNoFile", "screenshot", "missing PNG file to write"},
    {"ScreenshotNoFolder", "screenshot nofolder/x.png",
     "the folder of nofolder/x.png does not exist"},
    {"ScreenshotScale", "screenshot x.png scale 9", "bad scale '9'"},
    {"ScreenshotRegionBeyond", "screenshot x.png 0 0 400 10", "bad width '400'"},
    {"RecordNothing", "record", "record takes start FILE.wav or stop"},
    {"RecordStopFirst", "record stop", "record stop without a record start"},
    {"RecordNoFolder", "record start nofolder/a.wav", "the folder of nofolder/a.wav"},
    // directives
    {"RtcAfterCommand", "rtc 23-12-24-12:00:00", "put it before the first command"},
    {"ShowWhat", "show leds", "show takes console"},
    {"ShowExtra", "show console now", "unexpected 'now'"},
};

// Instantiated separately from the failing scripts; the test bodies have different names, so equal
// case names in the two tables would not share a folder.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedScript, ::testing::ValuesIn(kMalformed),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ScriptRunner, RtcDirectiveIsCheckedWherever) {
  // These need a table of their own: the malformed cases put their line after a command, where an
  // rtc line is refused for its position. Here it comes first, or after a comment or another rtc,
  // so that its date, its repetition and its extra words are what gets reported.
  struct {
    const char* script;
    const char* says;
  } cases[] = {
      {"rtc 23-13-01-00:00:00\n", "script.vbs:1: bad date '23-13-01-00:00:00'"},
      {"rtc 23-12-24-24:00:00\n", "script.vbs:1: bad date"},
      {"rtc 23-12-24\n", "script.vbs:1: bad date '23-12-24'"},
      {"rtc 23-12-24-12:00:00\nrtc 23-12-24-12:00:00\n", "script.vbs:2: rtc given twice"},
      {"# comments first are fine\nrtc 23-12-24-12:00:00 extra\n",
       "script.vbs:2: unexpected 'extra'"},
  };
  for (const auto& c : cases) {
    Result r = run(c.script);
    // The script is added to the message because all the cases run in one test and have no names.
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_HAS(r.err, std::string(c.says));
  }
}

TEST_F(ScriptRunner, EveryBadLineIsReported) {
  Result r =
      run("wait 1s\n"
          "key Z\n"
          "wait 1s\n"
          "expect leds sideways\n"
          "record start a.wav\n"
          "record start b.wav\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_HAS(r.err, "script.vbs:2: unknown key 'Z'");
  EXPECT_HAS(r.err, "script.vbs:4: expect leds takes on, off");
  EXPECT_HAS(r.err, "script.vbs:6: a recording is already running");
  // The count must agree with the three messages above, which rules out a fourth complaint about a
  // good line.
  EXPECT_HAS(r.err, "is malformed (3 problems)");
}

TEST_F(ScriptRunner, PictureOfTheWrongSizeIsMalformed) {
  // The first run makes the 10x10 picture that the second one names; without it the script would
  // be refused for a missing file instead.
  ASSERT_EQ(run("screenshot small.png 0 0 10 10\n").status, 0);
  Result r = run("expect panel 0 0 20 10 matches small.png\n");
  // Status 2 and not 1: the sizes can be compared while the script is being read, so this is no
  // failed expectation.
  EXPECT_EQ(r.status, 2);
  EXPECT_HAS(r.err,
             "script.vbs:1: the picture small.png is 10x10; it must be the region's 20x10 "
             "or the whole panel's 320x240");
}

TEST_F(ScriptRunner, RecordTogetherWithWavOptionIsRefused) {
  Result r = run("record start a.wav\nwait 10ms\n", "--wav all.wav");
  EXPECT_EQ(r.status, 2);
  EXPECT_HAS(r.err, "record cannot be used together with --wav");
  // The refusal has to come before the option's output file is created.
  EXPECT_FALSE(exists("all.wav"));
}

TEST_F(ScriptRunner, MissingScriptFile) {
  // Calls run_file directly, so no script is written first and the name leads nowhere.
  Result r = run_file("nothere.vbs");
  EXPECT_EQ(r.status, 2);
  EXPECT_HAS(r.err, "cannot read the script nothere.vbs");
}

TEST_F(ScriptRunner, PressesTakeHoldPlusReleaseTime) {
  // 4 x (100 + 150) ms, then 1 s + 150 ms; down and up take no time.
  Result r = run("key 7 times 4\nbutton left hold 1s\nkey 3 down\nkey 3 up\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The four key presses make 1.000 s and the button 1.150 s, which add up to 2.150 s. An explicit
  // hold replaces the usual 100 ms but keeps the 150 ms release, and the last two lines would show
  // in the sum if they took any time.
  EXPECT_HAS(r.out, "held in 2.150 s of emulated time");
}

// The reset button mid-run: the monitor enters main again and the firmware
// starts over, the time since power-on going on.
TEST_F(ScriptRunner, ResetStartsTheFirmwareAgain) {
  // Console matching goes on from the last match, so the final prompt cannot be satisfied by the
  // one seen before the reset: the firmware has to print it a second time.
  Result r =
      run("expect console \"Introduzca fecha\" within 2s\n"
          "reset\n"
          "expect console \"Velkor Firmware 0.01\" within 2s\n"
          "expect console \"Introduzca fecha\" within 2s\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 expectations held"), std::string::npos) << r.out;
}

TEST_F(ScriptRunner, EmptyScriptPasses) {
  Result r = run("# nothing to do\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // With nothing to wait for, no emulated time passes, and a script without expectations counts as
  // passed.
  EXPECT_HAS(r.out, "passed, 0 expectations held in 0.000 s");
}

}  // namespace
