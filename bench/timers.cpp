// Host time to run ten emulated seconds of the timer paths: the calibrated
// busy loop (sw_delay_s), the core parked in the monitor's idle loop with
// timer 0 interrupting 1000 times a second into a small RAM handler, and the
// idle loop alone for reference.
//
//   bench_timers [firmware.elf [assets.map]]
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/board.h"

namespace {

constexpr std::uint32_t kIdle = 0x108;  // the monitor's idle loop
constexpr std::uint32_t kHandler = 0x0C700000, kCounter = 0x0C700100;
constexpr std::uint32_t kIspc = 0x01E00024, kBitTimer0 = 1u << 13;
constexpr vb::Time kTen = 10 * vb::kPsPerSecond;

// Counts its runs at kCounter, acknowledges timer 0 and returns.
const std::uint32_t kHandlerCode[] = {
    0xE92D0003,  // stmfd sp!, {r0, r1}
    0xE59F001C,  // ldr   r0, =kCounter
    0xE5901000,  // ldr   r1, [r0]
    0xE2811001,  // add   r1, r1, #1
    0xE5801000,  // str   r1, [r0]
    0xE59F0010,  // ldr   r0, =I_ISPC
    0xE59F1010,  // ldr   r1, =BIT_TIMER0
    0xE5801000,  // str   r1, [r0]
    0xE8BD0003,  // ldmfd sp!, {r0, r1}
    0xE25EF004,  // subs  pc, lr, #4
    kCounter,   kIspc, kBitTimer0,
};

struct Figure {
  double host_s;
  std::uint64_t insns;
  vb::Time emulated;
};

Figure measure(vb::Board& b, const std::function<void()>& body) {
  std::uint64_t i0 = b.instructions();
  vb::Time t0 = b.now();
  auto h0 = std::chrono::steady_clock::now();
  body();
  auto h1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(h1 - h0).count(), b.instructions() - i0, b.now() - t0};
}

void report(const char* what, const Figure& f) {
  double emu_s = double(f.emulated) / double(vb::kPsPerSecond);
  std::printf("%-34s %7.3f s host  %6.2f emulated s  x%6.1f real time  %7.1f M insn/s\n", what,
              f.host_s, emu_s, emu_s / f.host_s, double(f.insns) / f.host_s / 1e6);
}

bool fail(const std::string& msg) {
  std::fprintf(stderr, "bench_timers: %s\n", msg.c_str());
  return false;
}

bool call(vb::Board& b, const char* fn, const std::vector<std::uint32_t>& args, vb::Time limit) {
  if (!b.symbol(fn)) return fail(std::string("the image has no function ") + fn);
  if (!b.call(fn, args, limit).returned) return fail(std::string(fn) + " did not return");
  return true;
}

bool run(const std::string& elf, const std::string& map) {
  vb::BoardOptions opts;
  opts.rtc_start = vb::Calendar{0, 0, 12, 24, 7, 12, 23};
  vb::Board b(opts);
  std::string err;
  if (!b.load_firmware(elf, err))
    return fail(err +
                "\n  give the firmware image as the first argument (build target `firmware`)");
  if (!b.load_assets(map, err))
    return fail(err + "\n  give the asset map as the second argument (build target `assets`)");
  b.reset();
  std::uint32_t main_addr = b.symbol_or_die("main");
  b.add_breakpoint(main_addr);
  if (b.run_for(10 * vb::kPsPerMs) != vb::Board::Stop::Breakpoint)
    return fail("the monitor did not enter main");
  b.remove_breakpoint(main_addr);
  b.set_reg(vb::Reg::Pc, kIdle);
  if (!call(b, "sys_init", {}, vb::kPsPerSecond) || !call(b, "timers_init", {}, vb::kPsPerSecond))
    return false;
  std::printf("calibration: loop_s = %u iterations per second\n",
              b.read32(b.symbol_or_die("loop_s")));

  report("sw_delay_s(10)", measure(b, [&] { call(b, "sw_delay_s", {10}, 2 * kTen); }));

  b.write_block(kHandler, kHandlerCode, sizeof kHandlerCode);
  b.write32(kCounter, 0);
  if (!call(b, "timer0_open_tick", {kHandler, 1000}, vb::kPsPerSecond)) return false;
  // Parked in the idle loop with IRQ taken (sys_init left the I bit clear).
  b.set_reg(vb::Reg::Pc, kIdle);
  b.set_reg(vb::Reg::Cpsr, b.reg(vb::Reg::Cpsr) & ~0x80u);
  Figure f = measure(b, [&] { b.run_for(kTen); });
  report("idle + timer 0 at 1000 tps", f);
  std::printf("%-34s %u interrupts handled\n", "", b.read32(kCounter));
  if (!call(b, "timer0_close", {}, vb::kPsPerSecond)) return false;

  b.set_reg(vb::Reg::Pc, kIdle);
  report("idle, no interrupts", measure(b, [&] { b.run_for(kTen); }));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string elf = argc > 1 ? argv[1] : FIRMWARE_ELF;
  std::string map = argc > 2 ? argv[2] : DEFAULT_MAP;
  return run(elf, map) ? 0 : 1;
}
