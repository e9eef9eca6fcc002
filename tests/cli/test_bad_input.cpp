// vboard given what it cannot use: folders, devices, FIFOs and huge files
// where it reads, values out of range or with junk on the command line, and
// special files where it writes. Each must end soon, without a crash, with
// a message naming the culprit and exit status 2, nothing written.
#include "cli_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace cli_test;

// Starts vboard as a child process on input it has to refuse, then judges the run by its exit
// status, its error text and what is left on disk. A Case supplies the fixtures, the arguments and
// the expected message fragments. The one parameterized body calls the case's setup first, then
// run(), then compares. Three suites feed that body: things read, command-line values and things
// written; a last plain test checks that good values are accepted. The folder is named after the
// test body and the case, not the suite, so a case name used in two of these suites would make
// both work in one folder.
class BadInput : public InFolder {
 protected:
  BadInput() : InFolder("bad_input") {}

  // vboard in the test's folder with `args` after the build's image and
  // assets (a later --firmware or --assets wins). A run that is not refused
  // ends after a short emulated time; `timeout` bounds a hang.
  Result run(const std::string& args) {
    // The cd comes first, so relative names in `args` and err.txt resolve inside the test's
    // folder. Standard input is /dev/null, so a run cannot sit waiting for a terminal. Standard
    // output is thrown away, which leaves Result::out empty here. `args` is pasted in unquoted, so
    // the shell splits it into words.
    std::string cmd = "cd " + sh_quote(dir_.string()) + " && timeout -s KILL 60 " +
                      sh_quote(VBOARD) + " --firmware " + sh_quote(FIRMWARE_ELF) + " --assets " +
                      sh_quote(DEFAULT_MAP) + " --headless --fast --seconds 10ms " + args +
                      " </dev/null >/dev/null 2>err.txt";
    int w = std::system(cmd.c_str());
    Result r;
    // A shell reports a command killed by signal n as 128 + n, and timeout is told to send KILL,
    // which is 9. Status 137 therefore means the time limit struck, and it becomes -1 like a
    // signal that ended the shell itself.
    r.status = WIFEXITED(w) && WEXITSTATUS(w) != 137 ? WEXITSTATUS(w) : -1;
    r.err = slurp(dir_ / "err.txt");
    return r;
  }

  // Files left in the test's folder other than the ones it made.
  std::vector<std::string> leftovers() const {
    // The match is on ".tmp." anywhere in the name, so fixtures, err.txt and finished outputs are
    // not counted. Fixture names must stay clear of that text.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.find(".tmp.") != std::string::npos) out.push_back(n);
    }
    return out;
  }
};

// A WAV of 16-bit stereo 31250 Hz PCM with `data_bytes` of samples.
std::string wav(std::uint32_t data_bytes) {
  // Least significant byte first, as RIFF wants it: 31250 is 0x7a12 and becomes the bytes 12 7a 00
  // 00. Each char() keeps the low eight bits of the shifted value.
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  // The explicit length 4 matters because the literals hold zero bytes; without it the string
  // would stop at the first one and the header would come out short. The fields are format 1
  // (PCM), 2 channels, the rate, 31250 x 4 = 125000 bytes per second, 4 bytes per frame and 16
  // bits per sample.
  std::string fmt = std::string("\x01\x00\x02\x00", 4) + le32(31250) + le32(125000) +
                    std::string("\x04\x00\x10\x00", 4);
  // The RIFF size counts what follows it: 4 for "WAVE", 8 + 16 for the fmt chunk and 8 for the
  // data header make 36, plus the samples. With data_bytes 0 the result is a well-formed file of
  // 44 bytes that holds no sound.
  return "RIFF" + le32(36 + data_bytes) + "WAVEfmt " + le32(16) + fmt + "data" + le32(data_bytes) +
         std::string(data_bytes, '\0');
}

// One refused run. It is declared ahead of Refused, which takes it as its parameter type, so setup
// can only name the base class BadInput.
struct Case {
  const char* name;
  // May be left empty ({}) when the case needs no fixture; the test body checks before calling it.
  std::function<void(BadInput&, const fs::path&)> setup;  // fixtures in the folder
  // Shell text, not a list of words: a value with a blank in it needs its own quotes, as in
  // --seconds ' 1'.
  std::string args;
  // Every fragment has to appear somewhere in standard error; their order is not checked.
  std::vector<std::string> says;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// BadInput is already a GoogleTest fixture, so only the parameter interface is added; deriving
// from TestWithParam as well would bring in a second Test base.
class Refused : public BadInput, public ::testing::WithParamInterface<Case> {
 public:
  // write() is protected, and the setup lambdas are not members, so they reach it through this
  // public door.
  void write_file(const std::string& f, const std::string& t) { write(f, t); }
};

// A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
// carries on.
void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }
// A file of `size` bytes that takes no room (a hole).
void make_sparse(const fs::path& p, std::uintmax_t size) {
  // Creates the file and closes it at once, because resize_file needs one that exists. The braces
  // are needed: with parentheses the statement would declare a variable named p.
  std::ofstream{p};
  fs::resize_file(p, size);
}
// An asset map of one line "0x0c210000 KIND FILE".
std::string one_asset(const std::string& kind, const std::string& file) {
  // The map has a single line, which is why the expected messages point at m.map:1.
  return "0x0c300000 " + kind + " " + file + "\n";
}

TEST_P(Refused, EndsWithStatusTwoAndTheReason) {
  const Case& c = GetParam();
  // The fixtures have to be in place before vboard starts. The lambdas receive this very object,
  // which is what makes their cast to Refused valid.
  if (c.setup) c.setup(*this, dir_);
  Result r = run(c.args);
  // Standard error is added to the failure text, since a status of -1 or 1 alone does not tell
  // what happened.
  EXPECT_EQ(r.status, 2) << r.err;
  for (const std::string& s : c.says) EXPECT_HAS(r.err, s);
  // The C++ runtime prints this when an exception escapes; a refusal has to be a handled error.
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // A special file named as an output is still what it was.
  struct stat st;
  // Checked after each case, not only those that name /dev/full. A program that writes a temporary
  // file and renames it over its target could, with enough rights, put a regular file where the
  // device was.
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full was replaced";
}

// The fixtures that several cases share. Both ignore the test object, as they only need the
// folder's path.
auto folder = [](BadInput&, const fs::path& d) { fs::create_directories(d / "sub"); };
// Nothing opens the other end. A plain blocking open for reading would wait for a writer until the
// time limit, so the kind of file has to be found out before it is opened that way.
auto fifo = [](BadInput&, const fs::path& d) { make_fifo(d / "fifo"); };

// Covers the image, the asset map, the assets, the script and a picture named by a script. The
// huge files are sparse, and their sizes are written with ull because 3 << 30 does not fit an int:
// 3 x 1024 MB gives the 3072.0 MB in the message.
INSTANTIATE_TEST_SUITE_P(
    ReadFiles, Refused,
    ::testing::Values(
        Case{"ImageIsAFolder",
             folder,
             "--firmware sub",
             {"cannot open firmware image 'sub': it is a folder"}},
        Case{"ImageIsADevice",
             {},
             "--firmware /dev/zero",
             {"'/dev/zero': it is a device, not a regular file"}},
        Case{"ImageIsAFifo", fifo, "--firmware fifo", {"'fifo': it is a FIFO"}},
        Case{"ImageIsHuge",
             [](BadInput&, const fs::path& d) { make_sparse(d / "big.elf", 3ull << 30); },
             "--firmware big.elf",
             {"'big.elf': it is 3072.0 MB, more than the 64.0 MB"}},
        Case{"AssetMapIsAFolder",
             folder,
             "--assets sub",
             {"cannot open asset map 'sub': it is a folder"}},
        Case{"AssetMapIsAFifo", fifo, "--assets fifo", {"asset map 'fifo': it is a FIFO"}},
        Case{"AssetIsAFolder",
             [](BadInput& t, const fs::path& d) {
               fs::create_directories(d / "sub");
               // The object is a Refused, since the test body passes *this, so the downcast holds.
               // The other setups that write files rely on the same fact.
               static_cast<Refused&>(t).write_file("m.map", one_asset("bmp", "sub"));
             },
             "--assets m.map",
             {"m.map:1: cannot open 'sub': it is a folder"}},
        Case{"AssetIsADevice",
             [](BadInput& t, const fs::path&) {
               // /dev/zero has no end, so reading it whole would not finish.
               static_cast<Refused&>(t).write_file("m.map", one_asset("pcm", "/dev/zero"));
             },
             "--assets m.map",
             {"m.map:1: cannot open '/dev/zero': it is a device"}},
        Case{"AssetIsAFifo",
             [](BadInput& t, const fs::path& d) {
               make_fifo(d / "fifo");
               static_cast<Refused&>(t).write_file("m.map", one_asset("wav", "fifo"));
             },
             "--assets m.map",
             {"m.map:1: cannot open 'fifo': it is a FIFO"}},
        Case{"AssetIsHuge",
             [](BadInput& t, const fs::path& d) {
               // 2 to the power 33 is 8192 MB, beyond what 32 bits can count, so a size cut to 32
               // bits would show up as 0 and slip under the limit.
               make_sparse(d / "big.pcm", 1ull << 33);
               static_cast<Refused&>(t).write_file("m.map", one_asset("pcm", "big.pcm"));
             },
             "--assets m.map",
             {"'big.pcm': it is 8192.0 MB, more than the 64.0 MB"}},
        Case{"EmptyPcmSound",
             [](BadInput& t, const fs::path&) {
               static_cast<Refused&>(t).write_file("e.pcm", "");
               static_cast<Refused&>(t).write_file("m.map", one_asset("pcm", "e.pcm"));
             },
             "--assets m.map",
             {"m.map:1: 'e.pcm': the sound is empty"}},
        Case{"WavWithEmptyData",
             [](BadInput& t, const fs::path&) {
               // Unlike the empty PCM file, this one has a complete header; only the data chunk's
               // length is 0.
               static_cast<Refused&>(t).write_file("e.wav", wav(0));
               static_cast<Refused&>(t).write_file("m.map", one_asset("wav", "e.wav"));
             },
             "--assets m.map",
             {"'e.wav': the sound has no samples (its data chunk is empty)"}},
        Case{"ScriptIsAFolder",
             folder,
             "--script sub",
             {"cannot read the script sub: it is a folder"}},
        Case{"ScriptIsAFifo", fifo, "--script fifo", {"cannot read the script fifo: it is a FIFO"}},
        Case{"ScriptPictureIsAFifo",
             [](BadInput& t, const fs::path& d) {
               make_fifo(d / "p.png");
               // The picture is named in the script's first line. The expected text comes in two
               // fragments, so whatever path is printed before p.png does not matter.
               static_cast<Refused&>(t).write_file("s.vbs",
                                                   "expect panel 0 0 320 240 matches p.png\n");
             },
             "--script s.vbs",
             {"s.vbs:1: cannot read PNG file", "p.png': it is a FIFO"}}),
    [](const auto& info) { return std::string(info.param.name); });

// These need no fixtures. Among the boundaries, 19000000 s is about 220 days against a limit of
// 100, 2023 has no 29 February, and 0x0c100002 is even but not a multiple of four.
INSTANTIATE_TEST_SUITE_P(
    CommandLineValues, Refused,
    ::testing::Values(
        Case{"SecondsNan", {}, "--seconds nan", {"bad --seconds 'nan'", "at most 100 days"}},
        Case{"SecondsInf", {}, "--seconds inf", {"bad --seconds 'inf'"}},
        Case{"SecondsExponent", {}, "--seconds 1e30", {"bad --seconds '1e30'"}},
        Case{"SecondsBeyondTimeRange", {}, "--seconds 19000000", {"bad --seconds '19000000'"}},
        Case{"SecondsNegative", {}, "--seconds -1", {"bad --seconds '-1'"}},
        Case{"SecondsBlank", {}, "--seconds ' 1'", {"bad --seconds ' 1'"}},
        Case{"SecondsUnknownUnit", {}, "--seconds 5h", {"bad --seconds '5h'"}},
        Case{"RtcTrailingJunk", {}, "--rtc 23-12-24-12:00:00x", {"bad --rtc '23-12-24-12:00:00x'"}},
        Case{"RtcNegativeField", {}, "--rtc 23-12-24--1:00:00", {"bad --rtc"}},
        Case{"RtcNoSuchDay", {}, "--rtc 23-02-29-12:00:00", {"write a real date"}},
        Case{"RtcHourOutOfRange", {}, "--rtc 23-12-24-24:00:00", {"bad --rtc"}},
        Case{"CpiSigned", {}, "--cpi +4", {"--cpi needs a number from 1 to 64"}},
        Case{"PortJunk", {}, "--port 80x", {"--port needs a port number"}},
        Case{"EntryOutsideSdram", {}, "--entry 0x100", {"bad --entry '0x100'", "in SDRAM"}},
        Case{"EntryUnaligned", {}, "--entry 0x0c100002", {"bad --entry '0x0c100002'"}},
        Case{"EntryWithoutMonitor",
             {},
             "--boot flash --entry 0x0c100000",
             {"--entry goes with --boot monitor"}}),
    [](const auto& info) { return std::string(info.param.name); });

auto shot_script = [](const std::string& target) {
  // The target is captured by value because setup runs long after the argument is gone.
  return [target](BadInput& t, const fs::path& d) {
    fs::create_directories(d / "sub");
    static_cast<Refused&>(t).write_file("s.vbs", "wait 10ms\nscreenshot " + target + "\n");
  };
};

// Outputs given as options and outputs named by script lines. In each case the target is a folder
// or a device.
INSTANTIATE_TEST_SUITE_P(
    OutputFiles, Refused,
    ::testing::Values(Case{"TraceIsAFolder",
                           folder,
                           "--trace sub",
                           {"--trace: cannot write the trace 'sub': it is a folder"}},
                      Case{"WavIsADevice",
                           {},
                           "--wav /dev/full",
                           {"--wav: cannot write '/dev/full': it is a device, not a regular file"}},
                      Case{"ScreenshotIsAFolder",
                           shot_script("sub"),
                           "--script s.vbs",
                           {"s.vbs:2: cannot write sub: it is a folder"}},
                      Case{"ScreenshotIsADevice",
                           shot_script("/dev/full"),
                           "--script s.vbs",
                           {"s.vbs:2: cannot write /dev/full: it is a device"}},
                      Case{"RecordingIsAFolder",
                           [](BadInput& t, const fs::path& d) {
                             fs::create_directories(d / "sub");
                             // The trailing slash is deliberate: the name must still be recognized
                             // as an existing folder and be repeated in the message as written.
                             static_cast<Refused&>(t).write_file("s.vbs",
                                                                 "record start sub/\nwait 1ms\n");
                           },
                           "--script s.vbs",
                           {"s.vbs:1: cannot write sub/: it is a folder"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same parser takes what is good: seconds bare or with a unit, and the
// script language's dates.
TEST_F(BadInput, GoodValuesRun) {
  // Each argument comes after run()'s own --seconds 10ms, so a repeated option has to be accepted
  // too. 24-02-29 is a real date as 2024 is a leap year, and 1-1-1-0:0:0 shows that leading zeros
  // are optional.
  for (const char* args : {"--seconds 0.02", "--seconds 20ms", "--seconds 0",
                           "--rtc 24-02-29-23:59:59", "--rtc 1-1-1-0:0:0"}) {
    Result r = run(args);
    // EXPECT rather than ASSERT, so one refused value does not hide the ones after it. The runs
    // share a folder, and each overwrites err.txt.
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  }
}

}  // namespace
