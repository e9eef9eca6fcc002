// The VCD trace of --trace: read back with a small reader of its own, on a
// board running the real image (in process), and as vboard writes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/history.h"
#include "app/trace.h"
#include "devices/keypad.h"
#include "devices/uda1341.h"
#include "harness/harness.h"
#include "harness/temp_files.h"

namespace vb::test {
namespace {

// What a VCD reader needs: the declared variables by "scope.name", and the
// value changes in file order. Fails on anything out of shape, including a
// timestamp that goes back.
struct Vcd {
  struct Var {
    std::string id;
    unsigned width = 0;
  };
  struct Change {
    std::uint64_t t;  // in timescale units
    std::uint32_t v;
  };
  std::map<std::string, std::string> sections;  // $date, $version, $timescale...
  std::map<std::string, Var> vars;
  std::map<std::string, std::vector<Change>> changes;  // by id; the first is the $dumpvars value
  std::uint64_t end = 0;                               // last timestamp

  const std::vector<Change>& of(const std::string& var) const {
    static const std::vector<Change> none;
    auto v = vars.find(var);
    if (v == vars.end()) return none;
    auto c = changes.find(v->second.id);
    return c == changes.end() ? none : c->second;
  }
  // Instants the 1-bit `var` went to `level` (after the initial value).
  std::vector<std::uint64_t> edges(const std::string& var, std::uint32_t level) const {
    std::vector<std::uint64_t> out;
    const auto& c = of(var);
    for (std::size_t i = 1; i < c.size(); ++i)
      if (c[i].v == level) out.push_back(c[i].t);
    return out;
  }
};

::testing::AssertionResult parse_vcd(const std::string& text, Vcd& vcd) {
  std::istringstream in(text);
  std::vector<std::string> scope;
  std::string tok;
  bool defs = true, dumpvars = false, have_time = false;
  std::uint64_t t = 0;
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure() << why << " (at token '" << tok << "')";
  };
  auto value = [&](const std::string& id, std::uint32_t v) -> bool {
    bool known = false;
    for (auto& [n, var] : vcd.vars) known |= var.id == id;
    if (!known) return false;
    vcd.changes[id].push_back({t, v});
    return true;
  };
  while (in >> tok) {
    if (defs) {
      if (tok == "$scope") {
        std::string kind, name, end;
        in >> kind >> name >> end;
        if (end != "$end") return fail("bad $scope");
        scope.push_back(name);
      } else if (tok == "$upscope") {
        in >> tok;
        if (scope.empty() || tok != "$end") return fail("bad $upscope");
        scope.pop_back();
      } else if (tok == "$var") {
        std::string type, id, name, w;
        unsigned width;
        in >> type >> width >> id >> name;
        std::string end;
        in >> end;
        if (end[0] == '[') in >> end;
        if (end != "$end" || type != "wire" || width == 0 || width > 32) return fail("bad $var");
        std::string full;
        for (std::size_t i = 1; i < scope.size(); ++i) full += scope[i] + ".";
        vcd.vars[full + name] = {id, width};
      } else if (tok == "$enddefinitions") {
        in >> tok;
        if (!scope.empty() || tok != "$end") return fail("scopes left open");
        defs = false;
      } else if (tok[0] == '$') {
        std::string body, w;
        while (in >> w && w != "$end") body += (body.empty() ? "" : " ") + w;
        vcd.sections[tok] = body;
      } else {
        return fail("stray token in the header");
      }
      continue;
    }
    if (tok == "$dumpvars") {
      dumpvars = true;
    } else if (tok == "$end") {
      if (!dumpvars) return fail("$end without $dumpvars");
      dumpvars = false;
    } else if (tok[0] == '#') {
      std::uint64_t nt = std::stoull(tok.substr(1));
      if (have_time && nt <= t) return fail("time does not increase");
      t = nt;
      have_time = true;
      vcd.end = t;
    } else if (!have_time) {
      return fail("a value before the first timestamp");
    } else if (tok[0] == 'b') {
      std::string id;
      in >> id;
      if (tok.size() < 2 || tok.find_first_not_of("01", 1) != std::string::npos ||
          !value(id, std::uint32_t(std::stoul(tok.substr(1), nullptr, 2))))
        return fail("bad vector change");
    } else if ((tok[0] == '0' || tok[0] == '1') && tok.size() > 1) {
      if (!value(tok.substr(1), std::uint32_t(tok[0] - '0'))) return fail("unknown identifier");
    } else {
      return fail("bad value change");
    }
  }
  if (defs) return fail("no $enddefinitions");
  return ::testing::AssertionSuccess();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/vboard_" + std::to_string(getpid()) + "_" +
         name;
}

// The bytes the codec took, in order: 'A' or 'D' and the byte.
std::vector<std::pair<char, int>> l3_bytes(const Vcd& vcd) {
  std::vector<std::pair<char, int>> out;
  auto at = [&](const std::string& var, std::uint64_t t) {
    std::uint32_t v = 0;
    for (const auto& c : vcd.of(var))
      if (c.t <= t) v = c.v;
    return v;
  };
  for (std::uint64_t t : vcd.edges("l3.strobe", 1))
    out.push_back({at("l3.address", t) ? 'A' : 'D', int(at("l3.byte", t))});
  return out;
}

// uda1341ts_init: status 0 (reset, then run), extended register 2, full
// volume, DAC on, ADC on.
const std::vector<std::pair<char, int>> kCodecStartup = {
    {'A', 0x16}, {'D', 0x60}, {'D', 0x20}, {'A', 0x14}, {'D', 0xC2}, {'D', 0xE1},
    {'A', 0x14}, {'D', 0x00}, {'A', 0x16}, {'D', 0xA1}, {'A', 0x16}, {'D', 0xA3}};

constexpr std::uint64_t ns(Time t) { return t / 1000; }

class Trace : public SystemTest {};

TEST_F(Trace, KeyPressPinsInterruptsAndCodecBytes) {
  std::string path = temp_path("key.vcd");
  std::string err;
  auto trace = VcdTrace::open(board(), path, err);
  ASSERT_TRUE(trace) << err;
  start_and_set_date();
  Time press = board().now();
  board().keypad().tap(5, press, ms(80));
  run(ms(400));
  Time end = board().now();
  ASSERT_TRUE(trace->finish(err)) << err;
  std::string text = slurp(path);
  std::remove(path.c_str());
  EXPECT_FALSE(temp_file_left(path)) << "the temporary file was left behind";

  Vcd vcd;
  ASSERT_TRUE(parse_vcd(text, vcd)) << text.substr(0, 4000);
  EXPECT_EQ(vcd.sections["$timescale"], "1ns");
  EXPECT_FALSE(vcd.sections["$date"].empty());
  EXPECT_NE(vcd.sections["$version"].find("vboard"), std::string::npos);
  EXPECT_GE(vcd.end, ns(end));
  for (const char* v :
       {"pins.keypad_any_PG1", "pins.button_left_PG6", "pins.led_left_PB9", "pins.l3_clock_PB5",
        "ports.PG", "interrupts.EINT1", "interrupts.TIMER0", "exceptions.irq", "l3.byte"})
    EXPECT_TRUE(vcd.vars.count(v)) << v << " is not declared";
  EXPECT_EQ(vcd.vars["ports.PC"].width, 16u);

  // The any-key line follows the key, within the block the edge fell in.
  auto falls = vcd.edges("pins.keypad_any_PG1", 0), rises = vcd.edges("pins.keypad_any_PG1", 1);
  ASSERT_EQ(falls.size(), 1u);
  ASSERT_EQ(rises.size(), 1u);
  EXPECT_NEAR(double(falls[0]), double(ns(press)), 10e3);
  EXPECT_NEAR(double(rises[0]), double(ns(press + ms(80))), 10e3);
  std::uint32_t pg = 0;  // the port vector agrees
  for (const auto& c : vcd.of("ports.PG"))
    if (c.t <= falls[0]) pg = c.v;
  EXPECT_EQ(pg & 2, 0u);

  // The press is taken on EINT1 at once, the debounce timer 30 ms later.
  auto eint1 = vcd.edges("interrupts.EINT1", 1), timer0 = vcd.edges("interrupts.TIMER0", 1);
  ASSERT_GE(eint1.size(), 1u);
  ASSERT_GE(timer0.size(), 1u);
  EXPECT_NEAR(double(eint1[0]), double(ns(press)), 10e3);
  EXPECT_NEAR(double(timer0[0]), double(ns(press + ms(30))), 100e3);
  EXPECT_EQ(vcd.edges("exceptions.irq", 1).size() >= eint1.size() + timer0.size(), true);
  auto strobe = vcd.of("interrupts.EINT1");
  ASSERT_GE(strobe.size(), 3u);
  EXPECT_EQ(strobe[2].v, 0u);
  EXPECT_EQ(strobe[2].t - strobe[1].t, 1000u);  // a 1 us strobe

  auto bytes = l3_bytes(vcd);
  ASSERT_GE(bytes.size(), kCodecStartup.size());
  EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + long(kCodecStartup.size())), kCodecStartup);
  // Every byte is stamped with the codec's own instant of it.
  const auto& tr = board().codec().transactions();
  ASSERT_EQ(tr.size(), bytes.size());
  auto stamps = vcd.edges("l3.strobe", 1);
  for (std::size_t i = 0; i < tr.size(); ++i) EXPECT_EQ(stamps[i], ns(tr[i].time)) << i;
}

TEST_F(Trace, NothingIsRecordedAfterFinish) {
  std::string path = temp_path("finish.vcd");
  std::string err;
  auto trace = VcdTrace::open(board(), path, err);
  ASSERT_TRUE(trace) << err;
  run(ms(10));
  ASSERT_TRUE(trace->finish(err)) << err;
  std::string before = slurp(path);
  run(ms(200));  // the codec start-up happens now
  trace.reset();
  EXPECT_EQ(slurp(path), before);
  std::remove(path.c_str());
  Vcd vcd;
  EXPECT_TRUE(parse_vcd(before, vcd));
  EXPECT_TRUE(l3_bytes(vcd).empty());
}

// The dump without its $date (the host's clock).
std::string undated(std::string vcd) {
  std::size_t a = vcd.find("$date"), b = vcd.find("$end", a);
  return a == std::string::npos ? vcd : vcd.erase(a, b + 4 - a);
}

// Put back to an earlier instant and run on from there, the board's trace
// and recording are those of the run as it stands: byte for byte what a
// straight run records.
TEST_F(Trace, RestoreCutsTheRecordingsBack) {
  const BoardState start = board().capture();
  Time mid = 0, end = 0;  // after the date is answered
  auto record = [&](const std::string& name, auto&& between) {
    std::string path = temp_path(name + ".vcd"), wav = temp_path(name + ".wav"), err;
    auto trace = VcdTrace::open(board(), path, err);
    EXPECT_TRUE(trace && board().audio().start_wav(wav, err)) << err;
    start_and_set_date();
    board().keypad().tap(5, board().now(), ms(80));
    Time target = board().now() + ms(600);
    end = target + ms(900);
    board().keypad().tap(7, target + ms(100), ms(80), true);  // a press to record again
    board().run_until(target);
    mid = board().now();  // the boundary at or after it
    between();
    board().run_until(end);
    EXPECT_TRUE(board().audio().stop_wav(err) && trace->finish(err)) << err;
    std::pair<std::string, std::string> got{undated(slurp(path)), slurp(wav)};
    std::remove(path.c_str());
    std::remove(wav.c_str());
    std::string ignored;
    EXPECT_TRUE(board().restore(start, ignored));
    return got;
  };
  auto straight = record("straight", [] {});
  std::string err;
  struct Case {
    const char* name;
    std::function<void()> back;  // from `end`, back to `mid`
  };
  BoardState at_mid;
  History history(board());
  const Case cases[] = {
      {"restored", [&] { ASSERT_TRUE(board().restore(at_mid, err)) << err; }},
      {"stepped back", [&] { ASSERT_TRUE(history.go_to_time(mid, err)) << err; }},
  };
  for (const Case& c : cases) {
    auto again = record(c.name, [&] {
      at_mid = board().capture();
      history.before_run();  // a snapshot here, none between it and `end`
      board().run_until(end);
      c.back();
      EXPECT_EQ(board().now(), mid);
    });
    EXPECT_EQ(again.first, straight.first) << c.name;
    EXPECT_EQ(again.second, straight.second) << c.name;
  }
  Vcd vcd;
  ASSERT_TRUE(parse_vcd(straight.first, vcd));
  EXPECT_FALSE(vcd.edges("exceptions.irq", 1).empty());
  EXPECT_FALSE(l3_bytes(vcd).empty());
}

// vboard itself: the trace is complete when it exits.
int run_vboard(const std::string& args, const std::string& input, std::string& err_text) {
  std::string in = temp_path("stdin.txt"), errf = temp_path("stderr.txt");
  std::ofstream(in) << input;
  std::string cmd = std::string(VBOARD) + " --firmware " + FIRMWARE_ELF + " --assets " +
                    DEFAULT_MAP + " " + args + " <" + in + " >/dev/null 2>" + errf;
  int st = std::system(cmd.c_str());
  err_text = slurp(errf);
  std::remove(in.c_str());
  std::remove(errf.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(TraceProgram, HeadlessRunLeavesACompleteTraceAndRecording) {
  std::string path = temp_path("headless.vcd"), wav = temp_path("headless.wav"), err;
  int rc = run_vboard("--headless --fast --quiet --seconds 1 --rtc 23-12-24-12:00:00 --trace " +
                          path + " --wav " + wav,
                      "31\n12\n23\n9\n5\n0\n", err);
  ASSERT_EQ(rc, 0) << err;
  std::string text = slurp(path), sound = slurp(wav);
  std::remove(path.c_str());
  std::remove(wav.c_str());
  // The recording covers the whole second: 31250 stereo frames after the header.
  ASSERT_EQ(sound.size(), 44u + 31250u * 4) << err;
  EXPECT_EQ(sound.substr(0, 4), "RIFF");
  EXPECT_EQ(sound.substr(8, 4), "WAVE");
  Vcd vcd;
  ASSERT_TRUE(parse_vcd(text, vcd)) << text.substr(0, 4000);
  EXPECT_GE(vcd.end, 1000000000u);  // up to the end of the run (its last block)
  EXPECT_LT(vcd.end, 1000100000u);
  auto bytes = l3_bytes(vcd);
  ASSERT_GE(bytes.size(), kCodecStartup.size());
  EXPECT_EQ(std::vector(bytes.begin(), bytes.begin() + long(kCodecStartup.size())), kCodecStartup);
}

// A run without --seconds ends by a signal, as a CI job's time-out ends it:
// the trace and the recording are still whole.
TEST(TraceProgram, TerminatedRunLeavesACompleteTraceAndRecording) {
  std::string path = temp_path("terminated.vcd"), wav = temp_path("terminated.wav");
  std::string errf = temp_path("terminated.err");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string cmd = std::string("exec ") + VBOARD + " --firmware " + FIRMWARE_ELF + " --assets " +
                      DEFAULT_MAP + " --headless --fast --trace " + path + " --wav " + wav +
                      " </dev/null 2>" + errf;
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char c;
  ASSERT_EQ(read(out[0], &c, 1), 1);  // the console's first byte: the board runs
  kill(pid, SIGTERM);
  while (read(out[0], &c, 1) > 0) {
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  std::string err = slurp(errf), text = slurp(path), sound = slurp(wav);
  for (const auto& f : {path, wav, errf}) std::remove(f.c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << err;
  EXPECT_NE(err.find("interrupted; the board stops"), std::string::npos) << err;
  EXPECT_FALSE(temp_file_left(path) || temp_file_left(wav));
  Vcd vcd;
  EXPECT_TRUE(parse_vcd(text, vcd)) << text.substr(0, 4000);
  ASSERT_GE(sound.size(), 44u);
  EXPECT_EQ(sound.substr(0, 4), "RIFF");
  std::uint32_t riff = 0;
  std::memcpy(&riff, sound.data() + 4, 4);
  EXPECT_EQ(riff, sound.size() - 8);  // the header counts what was written
}

TEST(TraceProgram, UnwritableTraceIsRefused) {
  std::string err;
  int rc = run_vboard("--headless --fast --seconds 0.1 --trace /nonexistent-dir/t.vcd", "", err);
  EXPECT_EQ(rc, 2);  // the board could not start
  EXPECT_NE(err.find("cannot create the trace '/nonexistent-dir/t.vcd'"), std::string::npos) << err;
  EXPECT_NE(err.find("check that the folder exists"), std::string::npos) << err;
}

}  // namespace
}  // namespace vb::test
