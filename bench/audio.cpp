// Host time to play the background tune's loop once (0xDC6C0 bytes, 225,712
// frames: 7.22 s of emulated time), in two settings:
//  - the application: from reset, the firmware's init starts the looping tune
//    and then waits on the console for the date, the CPU busy all the while;
//  - the driver alone: the core parked idle after iis_play is called by name.
// Prints the figures; never run as a test.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/board.h"
#include "devices/iis.h"

namespace {

using namespace vb;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTune = 0x0C58C000, kTuneSize = 3000000, kTuneLoop = 0xDC6C0;
constexpr std::uint32_t kBdicnt0 = 0x01F8000C, kLoopBits = 0x00300000;
constexpr std::uint32_t kIdle = 0x108;  // the monitor's idle loop
constexpr Time kLoopTime = Time(kTuneLoop / 4) * (kPsPerSecond / 31250);

bool make_board(Board& b) {
  std::string err;
  if (!b.load_firmware(FIRMWARE_ELF, err) || !b.load_assets(DEFAULT_MAP, err)) {
    std::fprintf(stderr, "bench_audio: %s\n", err.c_str());
    return false;
  }
  return true;
}

BoardOptions options() {
  BoardOptions o;
  o.rtc_start = Calendar{0, 0, 12, 24, 7, 12, 23};
  return o;
}

void report(const char* what, Time emulated, std::uint64_t insns, std::uint64_t frames,
            double host_s) {
  double emu_s = double(emulated) / double(kPsPerSecond);
  std::printf(
      "%-44s host %7.3f s for %.3f s emulated (%.1fx real time), %.1f M insns, %llu frames\n", what,
      host_s, emu_s, emu_s / host_s, double(insns) / 1e6, static_cast<unsigned long long>(frames));
}

// Plays one loop from the present and reports it.
bool play_loop(const char* what, Board& b) {
  b.iis().sync();
  const Time t0 = b.now();
  const std::uint64_t i0 = b.instructions(), f0 = b.iis().frames_sent();
  const auto h0 = Clock::now();
  b.run_until(t0 + kLoopTime);
  const double host = std::chrono::duration<double>(Clock::now() - h0).count();
  b.iis().sync();
  report(what, b.now() - t0, b.instructions() - i0, b.iis().frames_sent() - f0, host);
  // The play starts a few instructions after t0.
  return b.iis().frames_sent() - f0 + 2 >= kTuneLoop / 4;
}

bool application() {
  Board b(options());
  if (!make_board(b)) return false;
  bool started = false;
  int id = b.watch_writes(kBdicnt0, kBdicnt0 + 4, [&](std::uint32_t, unsigned, std::uint64_t v) {
    if ((v & kLoopBits) == kLoopBits) {
      started = true;
      b.break_now();
    }
  });
  b.run_for(2 * kPsPerSecond);  // break_now() ends it at the write
  b.unwatch(id);
  if (!started) {
    std::fprintf(stderr, "bench_audio: the firmware's init did not start the tune\n");
    return false;
  }
  return play_loop("application (init starts the tune, CPU busy)", b);
}

bool driver_alone() {
  Board b(options());
  if (!make_board(b)) return false;
  const std::uint32_t main_addr = b.symbol_or_die("main");
  b.add_breakpoint(main_addr);
  if (b.run_for(10 * kPsPerMs) != Board::Stop::Breakpoint) {
    std::fprintf(stderr, "bench_audio: the monitor did not enter main\n");
    return false;
  }
  b.remove_breakpoint(main_addr);
  b.set_reg(Reg::Pc, kIdle);
  for (auto [fn, args] : {std::pair<const char*, std::vector<std::uint32_t>>{"sys_init", {}},
                          {"uda1341ts_init", {}},
                          {"iis_init", {1}},
                          {"iis_play", {kTune, kTuneSize, 1}}})
    if (!b.call(fn, args).returned) {
      std::fprintf(stderr, "bench_audio: %s did not return\n", fn);
      return false;
    }
  return play_loop("driver alone (iis_play by name, core idle)", b);
}

}  // namespace

int main() {
  bool ok = application();
  ok = driver_alone() && ok;
  return ok ? 0 : 1;
}
