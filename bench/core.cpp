// Core benchmark: how fast the board emulates the ARM core, and how long the
// image takes to boot to the end of its start-up report, in host time.
//
//   bench_core [--seconds S] [--boots N] [--firmware ELF] [--assets MAP]
//
// Busy loops run for S emulated seconds each (default 3); the boot is timed
// N times (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "devices/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
using vb::Board;
using vb::Time;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Options {
  double seconds = 3;
  int boots = 5;
  std::string firmware = FIRMWARE_ELF, assets = DEFAULT_MAP;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "bench_core: %s\n"
               "usage: bench_core [--seconds S] [--boots N] [--firmware ELF] [--assets MAP]\n"
               "  S: emulated seconds per busy loop, 0.1 to 60 (default 3)\n"
               "  N: boots to time, 1 to 100 (default 5)\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    char* end = nullptr;
    if (a == "--seconds") {
      o.seconds = std::strtod(v, &end);
      if (*end || !(o.seconds >= 0.1 && o.seconds <= 60)) usage("--seconds wants 0.1 to 60");
    } else if (a == "--boots") {
      o.boots = int(std::strtol(v, &end, 10));
      if (*end || o.boots < 1 || o.boots > 100) usage("--boots wants 1 to 100");
    } else if (a == "--firmware") {
      o.firmware = v;
    } else if (a == "--assets") {
      o.assets = v;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  return o;
}

std::unique_ptr<Board> make_board(const Options& o) {
  vb::BoardOptions bo;
  bo.rtc_start = vb::Calendar{0, 0, 12, 24, 7, 12, 23};
  auto b = std::make_unique<Board>(bo);
  std::string err;
  if (!b->load_firmware(o.firmware, err) || !b->load_assets(o.assets, err)) {
    std::fprintf(stderr,
                 "bench_core: %s\n(build the firmware and assets first, or pass "
                 "--firmware and --assets)\n",
                 err.c_str());
    std::exit(1);
  }
  return b;
}

// From reset to main, then the core parked in the monitor's idle loop.
void park_at_main(Board& b) {
  const std::uint32_t main_addr = b.symbol_or_die("main");
  b.reset();
  b.add_breakpoint(main_addr);
  auto stop = b.run_for(10 * vb::kPsPerMs);
  b.remove_breakpoint(main_addr);
  if (stop != Board::Stop::Breakpoint) {
    std::fprintf(stderr, "bench_core: the monitor did not enter main\n");
    std::exit(1);
  }
  b.set_reg(vb::Reg::Pc, 0x108);
}

void must_call(Board& b, const std::string& fn, const std::vector<std::uint32_t>& args,
               Time limit) {
  if (!b.call(fn, args, limit).returned) {
    std::fprintf(stderr, "bench_core: %s did not return\n", fn.c_str());
    std::exit(1);
  }
}

struct LoopFigures {
  double host_s;
  std::uint64_t insns;
  Time emulated;
};

void print_loop(const char* label, const LoopFigures& f) {
  const double emu_s = double(f.emulated) / double(vb::kPsPerSecond);
  std::printf("%s\n", label);
  std::printf("  emulated time ............ %.3f s\n", emu_s);
  std::printf("  instructions ............. %llu\n", (unsigned long long)f.insns);
  std::printf("  host time ................ %.3f s\n", f.host_s);
  std::printf("  emulated instructions/s .. %.1f M\n", double(f.insns) / f.host_s / 1e6);
  std::printf("  real-time factor ......... %.2f x\n", emu_s / f.host_s);
}

LoopFigures timed_call(Board& b, const std::string& fn, std::uint32_t addr,
                       const std::vector<std::uint32_t>& args, Time limit) {
  const std::uint64_t i0 = b.instructions();
  const Time e0 = b.now();
  const auto t0 = Clock::now();
  const bool ok =
      fn.empty() ? b.call(addr, args, limit).returned : b.call(fn, args, limit).returned;
  const double host = seconds_since(t0);
  if (!ok) {
    std::fprintf(stderr, "bench_core: the busy loop did not return\n");
    std::exit(1);
  }
  return {host, b.instructions() - i0, b.now() - e0};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto t_load = Clock::now();
  auto board = make_board(o);
  Board& b = *board;
  if (b.cycles_per_insn())
    std::printf("board core benchmark (%u cycles per instruction)\n", b.cycles_per_insn());
  else
    std::printf("board core benchmark (the chip's cycles)\n");
  std::printf("board built and image and assets loaded in %.1f ms\n\n",
              seconds_since(t_load) * 1e3);

  // Boot: from reset to the last line of the start-up report on the console.
  const std::string closing = "\n" + std::string(43, '*') + "\n";
  std::vector<double> boots;
  Time boot_emulated = 0;
  for (int i = 0; i < o.boots; ++i) {
    b.clear_console();
    const auto t0 = Clock::now();
    b.reset();
    b.run_for(10 * vb::kPsPerSecond,
              [&] { return b.console().find(closing, 10) != std::string::npos; });
    boots.push_back(seconds_since(t0));
    if (b.console().find(closing, 10) == std::string::npos) {
      std::fprintf(stderr, "bench_core: no start-up report within 10 emulated seconds\n");
      return 1;
    }
    boot_emulated = b.now();
  }
  std::sort(boots.begin(), boots.end());
  std::printf("boot to the end of the start-up report (%d boots)\n", o.boots);
  std::printf("  emulated time ............ %.3f ms\n", double(boot_emulated) / vb::kPsPerMs);
  std::printf("  host time, median ........ %.2f ms\n", boots[boots.size() / 2] * 1e3);
  std::printf("  host time, best .......... %.2f ms\n\n", boots.front() * 1e3);

  // The busy loops with no watch, with a write watch on a RAM word they do
  // not touch and with one on a device register (TCON): a watch elsewhere
  // must not slow them.
  park_at_main(b);
  must_call(b, "sys_init", {}, vb::kPsPerSecond);
  must_call(b, "timers_init", {}, vb::kPsPerSecond);
  const std::uint32_t delay_ms = std::uint32_t(o.seconds * 1000);
  const Time limit = Time((o.seconds + 5) * double(vb::kPsPerSecond));
  // Two instructions in RAM, subs and bne, then bx lr.
  const std::uint32_t code[] = {0xE2500001, 0x1AFFFFFD, 0xE12FFF1E};
  const std::uint32_t at = 0x0C700000;
  b.write_block(at, code, sizeof code);
  // Passes for the seconds asked, from the time 1000 passes take.
  const Time t1000 = timed_call(b, "", at, {1000}, limit).emulated;
  const std::uint32_t iterations =
      std::uint32_t(o.seconds * double(vb::kPsPerSecond) / (double(t1000) / 1000.0));
  struct Variant {
    const char* name;
    std::uint32_t watched;  // 0: none
  };
  for (Variant v : {Variant{"", 0}, Variant{", a RAM word watched", 0x0C700100},
                    Variant{", TCON watched", 0x01D50008}}) {
    std::uint64_t hits = 0;
    int id = v.watched ? b.watch_writes(v.watched, v.watched + 4,
                                        [&](std::uint32_t, unsigned, std::uint64_t) { ++hits; })
                       : 0;
    // The firmware's own calibrated delay.
    print_loop((std::string("busy loop: sw_delay_ms after timers_init") + v.name).c_str(),
               timed_call(b, "sw_delay_ms", 0, {delay_ms}, limit));
    std::printf("\n");
    print_loop((std::string("busy loop: subs/bne in RAM") + v.name).c_str(),
               timed_call(b, "", at, {iterations}, limit));
    std::printf("\n");
    if (v.watched) b.unwatch(id);
  }
  return 0;
}
