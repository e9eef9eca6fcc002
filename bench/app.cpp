// The application on the board, measured: in emulated time from a key's
// press, when the event's log line is complete on the console and, for a
// customer call, when the checkout's picture is whole in the frame buffer
// (and the count line and the announcement's end); and the host time the
// working-day scenario takes.
//
//   bench_app [--screenshots DIR]   also saves the start-up screen and a call
//                                   screen as PNG files in DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "system/working_day.h"

using namespace vb;
using namespace vb::test;

namespace {

std::unique_ptr<Board> make_board() {
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.diagnostics = false;
  auto b = std::make_unique<Board>(o);
  std::string err;
  if (!b->load_firmware(FIRMWARE_ELF, err) || !b->load_assets(DEFAULT_MAP, err)) {
    std::fprintf(stderr, "bench_app: %s\n", err.c_str());
    std::exit(1);
  }
  return b;
}

struct Figure {
  const char* name;
  std::vector<double> ms;
  void add(Time t) { ms.push_back(double(t) / double(kPsPerMs)); }
  void print() {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::printf("  %-44s %8.3f %8.3f %8.3f  (%zu)\n", name, ms.front(), ms[ms.size() / 2],
                ms.back(), ms.size());
  }
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_app: %s\n", why.c_str());
  std::exit(1);
}

// Console byte i was sent at times[i].
struct ConsoleClock {
  std::vector<Time> times;
  explicit ConsoleClock(Board& b) {
    b.on_console([this](std::uint8_t, Time t) { times.push_back(t); });
  }
  // When the console's text up to and including `text` (searched from
  // `from`) had been sent.
  Time sent(const std::string& console, const std::string& text, std::size_t from) const {
    std::size_t at = console.find(text, from);
    if (at == std::string::npos) die("console lacks \"" + text + "\"");
    return times.at(at + text.size() - 1);
  }
};

double instr_rate(std::uint64_t insns, double host) { return double(insns) / host / 1e6; }

void latencies(const std::string& shots) {
  auto b = make_board();
  AppDriver d(*b);
  ConsoleClock cc(*b);
  std::string why;
  if (!d.start("31\n12\n23\n9\n5\n0\n", &why)) die(why);
  if (!shots.empty()) {
    d.run(sec(1.1));  // the first tick has drawn the clock; a frame shows it
    std::string err;
    if (!b->lcd().save_png(shots + "/startup.png", &err, 2)) die(err);
    std::printf("saved %s/startup.png\n", shots.c_str());
  }

  Figure no_call{"key -> log line (no call)", {}};
  for (int i = 0; i < 20; ++i) {
    d.wait_keypad_ready();
    std::size_t from = d.console().size();
    Time p = d.now();
    b->keypad().tap(7, p, ms(60));
    if (!d.wait_console(msg::no_abierta, sec(1), from)) die("no log line");
    no_call.add(cc.sent(d.console(), msg::no_abierta, from) - p);
    d.run(ms(300));
  }

  // Calls: customers wait, and each checkout opened calls one.
  d.keys("E");
  d.wait_keypad_ready();
  d.run(ms(100));
  Figure log{"key -> log line (call)", {}}, pase{"key -> \"pase a la caja\" line", {}},
      picture{"key -> picture whole in the frame buffer", {}}, text{"key -> count line drawn", {}},
      spoken{"key -> announcement over", {}}, done{"key -> call over (pause ended)", {}};
  Time last_row0 = 0;
  std::uint32_t fb = d.lcd_buffer();
  // lcd_putWallpaper copies bottom-up, so the last byte of the top row is
  // the picture's last.
  b->watch_writes(fb + kRowBytes - 1, fb + kRowBytes,
                  [&](std::uint32_t, unsigned, std::uint64_t) { last_row0 = b->now(); });
  for (int c = 0; c < kCheckouts; ++c) {
    d.keys("A");
    d.wait_keypad_ready();
    std::size_t from = d.console().size();
    Time p = d.now();
    b->keypad().tap(c, p, ms(60));
    d.cursor = from;
    AppDriver::CallTrace tr;
    if (!d.wait_console(msg::abre(c), sec(1), from))
      die("no log line for checkout " + std::to_string(c));
    d.cursor = d.console().find(msg::abre(c), from) + msg::abre(c).size();
    if (!d.follow_call(c, 0, &why, &tr, CallCheck())) die(why);
    log.add(cc.sent(d.console(), msg::abre(c), from) - p);
    pase.add(cc.sent(d.console(), msg::pase(c), from) - p);
    picture.add(last_row0 - p);
    text.add(tr.announcement - p);
    spoken.add(tr.announcement_end - p);
    done.add(tr.pause_end - p);
  }
  std::printf("Emulated time from the key's press, ms (min, median, max, samples):\n");
  no_call.print();
  log.print();
  pase.print();
  picture.print();
  text.print();
  spoken.print();
  done.print();

  if (!shots.empty()) {
    // One more call, caught with its picture, count line and clock on screen.
    d.keys("3");
    if (!d.run_to(d.sym("reproduzcoCaja"), sec(2))) die("no call to 3");
    d.run(sec(1.05));
    std::string err;
    if (!b->lcd().save_png(shots + "/call3.png", &err, 2)) die(err);
    std::printf("saved %s/call3.png\n", shots.c_str());
  }
}

// The runs below are measured with no watch, with a write watch on a RAM
// word the application updates (the customer count) and with one on a
// device register it writes (PDATB, the LEDs): watches must cost little
// where nothing touches them.
enum class Watch { None, Ram, Register };
const char* watch_name(Watch w) {
  return w == Watch::None ? "no watch" : w == Watch::Ram ? "RAM word watched" : "PDATB watched";
}
struct Watching {
  std::uint64_t hits = 0;
  Watching(Board& b, Watch w) {
    if (w == Watch::None) return;
    std::uint32_t at = w == Watch::Ram ? b.symbol_or_die("contadorClientes") : 0x01D2000C;
    b.watch_writes(at, at + 4, [this](std::uint32_t, unsigned, std::uint64_t) { ++hits; });
  }
};

void working_day(Watch w) {
  auto b = make_board();
  Watching watching(*b, w);
  AppDriver d(*b);
  auto t0 = std::chrono::steady_clock::now();
  WorkingDayResult r = run_working_day(d, true);
  double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok) die("working day: " + r.why);
  double emu = double(r.emulated) / double(kPsPerSecond);
  std::printf("Working day, %s: %d events, %d calls, %d customers counted in, %llu watch hits\n",
              watch_name(w), r.events, r.calls, r.counted_in, (unsigned long long)watching.hits);
  std::printf(
      "  emulated %.1f s, host %.2f s (%.1fx real time), %.1f M instructions, %.1f M "
      "instr/s\n",
      emu, host, emu / host, double(b->instructions()) / 1e6, instr_rate(b->instructions(), host));
}

// Ten emulated minutes of back-to-back calls: checkout 1 open, customers
// counted in, and the checkout freed as soon as each call is over; with the
// panel looked at (as by a page or a script's panel checks) and without.
void call_scenario(bool watched, Watch w = Watch::None) {
  auto b = make_board();
  Watching watching(*b, w);
  AppDriver d(*b);
  std::string why;
  if (!d.start("31\n12\n23\n9\n5\n0\n", &why)) die(why);
  b->lcd().set_watched(watched);
  for (int k : {10, 1, 14}) d.key(k);  // A 1: checkout 1 opens; E: customers wait
  for (int i = 0; i < 200; ++i) d.right();
  const std::size_t from = d.console().size();
  const std::uint64_t i0 = b->instructions(), f0 = b->lcd().frames(), k0 = b->lcd().decoded();
  const Time t0 = d.now();
  const auto h0 = std::chrono::steady_clock::now();
  while (d.now() - t0 < sec(600)) {
    d.key(1);         // served: the next customer is called
    d.run(sec(3.4));  // picture, announcement, pause
  }
  const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();
  const double emu = double(d.now() - t0) / double(kPsPerSecond);
  int calls = 0;
  for (std::size_t at = d.console().find(msg::pase(1), from); at != std::string::npos;
       at = d.console().find(msg::pase(1), at + 1))
    ++calls;
  if (calls < 100) die("the call scenario made only " + std::to_string(calls) + " calls");
  const std::uint64_t insns = b->instructions() - i0;
  std::printf("Ten minutes of calls, panel %s, %s: %d calls, %llu of %llu frames decoded\n",
              watched ? "looked at" : "unwatched", watch_name(w), calls,
              (unsigned long long)(b->lcd().decoded() - k0),
              (unsigned long long)(b->lcd().frames() - f0));
  std::printf("  emulated %.1f s, host %.2f s (%.1fx real time), %.1f M instr/s\n", emu, host,
              emu / host, instr_rate(insns, host));
}

}  // namespace

int main(int argc, char** argv) {
  std::string shots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--screenshots" && i + 1 < argc) {
      shots = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--screenshots DIR]\n", argv[0]);
      return 2;
    }
  }
  if (!shots.empty() && !std::filesystem::is_directory(shots)) {
    std::fprintf(stderr, "bench_app: --screenshots: '%s' is not a directory; create it first\n",
                 shots.c_str());
    return 2;
  }
  latencies(shots);
  for (Watch w : {Watch::None, Watch::Ram, Watch::Register}) working_day(w);
  call_scenario(true);
  for (Watch w : {Watch::None, Watch::Ram, Watch::Register}) call_scenario(false, w);
  return 0;
}
