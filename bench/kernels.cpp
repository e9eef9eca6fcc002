// Four firmware-like kernels on the board (bench/kernels/kernels.c, ARMv4T,
// -O2): millions of emulated instructions per host second and the real-time
// factor (the board's own speed, 16 M instructions per second at 64 MHz and
// 4 cycles per instruction, is 1.0x). Each kernel also runs with a write
// watch on an unrelated RAM word and with one on a device register. When
// qemu-system-arm is installed, the same code runs on QEMU's versatilepb for
// comparison.
//
//   bench_kernels [--seconds S] [--kernel K]
//     S: emulated seconds per kernel (default 1); K: only the kernel of that
//     symbol (k_alu, t_k_copy, ...), for profiling one
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kIdle = 0x108;            // the monitor's idle loop
constexpr std::uint32_t kRamWord = 0x0C700000;    // RAM no kernel touches
constexpr std::uint32_t kDeviceReg = 0x01D00020;  // UART0's transmit holding register

struct Kernel {
  const char* name;
  const char* symbol;
};
const Kernel kKernels[] = {
    {"register ALU loop", "k_alu"},           {"branchy C with calls", "k_branchy"},
    {"4 KB memset, word stores", "k_memset"}, {"4 KB copy, ldm/stm", "k_copy"},
    {"Thumb register ALU loop", "t_k_alu"},   {"Thumb branchy C", "t_k_branchy"},
    {"Thumb 4 KB memset", "t_k_memset"},      {"Thumb 4 KB copy, ldmia/stmia", "t_k_copy"},
};
constexpr int kArmKernels = 4;  // the first four, which QEMU runs too

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_kernels: %s\n", why.c_str());
  std::exit(1);
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::unique_ptr<vb::Board> make_board() {
  vb::BoardOptions o;
  o.rtc_start = vb::Calendar{0, 0, 12, 24, 7, 12, 23};
  o.diagnostics = false;
  auto b = std::make_unique<vb::Board>(o);
  std::string err;
  if (!b->load_firmware(KERNELS_ELF, err)) die(err + " (build target bench_kernels)");
  const std::uint32_t main_addr = b->symbol_or_die("main");
  b->add_breakpoint(main_addr);
  if (b->run_for(10 * vb::kPsPerMs) != vb::Board::Stop::Breakpoint)
    die("the monitor did not enter main");
  b->remove_breakpoint(main_addr);
  b->set_reg(vb::Reg::Pc, kIdle);
  b->write32(0x01D30000, 0);  // WTCON: no watchdog reset in a long kernel
  return b;
}

struct Run {
  std::uint64_t insns = 0;
  vb::Time emulated = 0;
  double host = 0;
};

Run run(vb::Board& b, const char* fn, std::uint32_t passes) {
  const std::uint64_t i0 = b.instructions();
  const vb::Time e0 = b.now();
  const auto t0 = Clock::now();
  if (!b.call(fn, {passes}, 600 * vb::kPsPerSecond).returned)
    die(std::string(fn) + " did not return");
  return {b.instructions() - i0, b.now() - e0, since(t0)};
}

// Instructions and emulated time per pass, from two short runs (the
// difference drops the call's own cost).
struct Pass {
  double insns, ps;
};
Pass measure_pass(vb::Board& b, const char* fn) {
  const Run a = run(b, fn, 8), c = run(b, fn, 24);
  return {double(c.insns - a.insns) / 16.0, double(c.emulated - a.emulated) / 16.0};
}

// Host seconds for `passes` passes of kernel `index` on QEMU, or a negative
// value when QEMU is missing or fails.
double qemu_seconds(int index, std::uint32_t passes) {
  std::vector<std::string> args = {
      "qemu-system-arm",
      "-M",
      "versatilepb",
      "-cpu",
      "arm926",
      "-nographic",
      "-monitor",
      "none",
      "-serial",
      "none",
      "-semihosting",
      "-kernel",
      KERNELS_QEMU_ELF,
      "-device",
      "loader,addr=0x100,data=" + std::to_string(index) + ",data-len=4",
      "-device",
      "loader,addr=0x104,data=" + std::to_string(passes) + ",data-len=4"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return since(t0);
}

bool have_qemu() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

double mips(const Run& r) { return double(r.insns) / r.host / 1e6; }
double factor(const Run& r) { return double(r.emulated) / double(vb::kPsPerSecond) / r.host; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    char* end = nullptr;
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], &end);
      if (*end || !(seconds >= 0.05 && seconds <= 60)) die("--seconds wants 0.05 to 60");
    } else if (a == "--kernel" && i + 1 < argc) {
      only = argv[++i];
      bool known = false;
      for (const Kernel& k : kKernels) known |= only == k.symbol;
      if (!known) die("--kernel wants a kernel's symbol (k_alu, k_branchy, ..., t_k_copy)");
    } else {
      std::fprintf(stderr, "usage: bench_kernels [--seconds S] [--kernel K]\n");
      return 2;
    }
  }
  const bool qemu = have_qemu();
  std::printf("kernels on the board, %.2f emulated s each (M instr/s, real-time factor)\n",
              seconds);
  std::printf("  %-26s %16s %16s %16s", "", "no watch", "RAM-word watch", "register watch");
  std::printf(qemu ? " %16s\n" : "\n", "QEMU TCG");
  for (int k = 0; k < int(std::size(kKernels)); ++k) {
    const Kernel& kn = kKernels[k];
    if (!only.empty() && only != kn.symbol) continue;
    Run r[3];
    double per_pass = 0;
    std::uint32_t passes = 0;
    // 0: as the board runs; 1, 2: with a watch.
    for (int w = 0; w < 3; ++w) {
      auto b = make_board();
      const Pass p = measure_pass(*b, kn.symbol);
      per_pass = p.insns;
      passes = std::uint32_t(seconds * double(vb::kPsPerSecond) / p.ps) + 1;
      int id = 0;
      auto ignore = [](std::uint32_t, unsigned, std::uint64_t) {};
      if (w == 1) id = b->watch_writes(kRamWord, kRamWord + 4, ignore);
      if (w == 2) id = b->watch_writes(kDeviceReg, kDeviceReg + 4, ignore);
      r[w] = run(*b, kn.symbol, passes);
      if (w == 1 || w == 2) b->unwatch(id);
    }
    std::printf("  %-26s", kn.name);
    for (const Run& x : r) std::printf(" %8.1f %6.2fx", mips(x), factor(x));
    if (qemu && k < kArmKernels) {
      // Start-up cancels out of the difference of a short and a long run.
      const std::uint32_t many = passes * 4, few = passes / 4 + 1;
      const double t_many = qemu_seconds(k, many), t_few = qemu_seconds(k, few);
      if (t_many > 0 && t_few > 0 && t_many > t_few) {
        const double q = per_pass * double(many - few) / (t_many - t_few) / 1e6;
        std::printf(" %8.1f (%4.1fx board)", q, q / mips(r[0]));
      } else {
        std::printf(" %16s", "failed");
      }
    }
    std::printf("\n");
  }
  if (!qemu) std::printf("  (qemu-system-arm not installed: no QEMU figures)\n");
  return 0;
}
