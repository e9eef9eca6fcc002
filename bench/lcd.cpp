// Cost of the LCD drawing the application does on every customer call, in
// emulated instructions and emulated time on the board at 64 MHz: one
// full-screen picture, the count label and one count.
//
//   bench_lcd
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/board.h"

namespace {

constexpr std::uint32_t kIdle = 0x108;          // the monitor's idle loop
constexpr std::uint32_t kScratch = 0x0C700000;  // free RAM for the string
constexpr std::uint32_t kColaVacia = 0x0c250000;
constexpr std::uint32_t BLACK = 0xf;

bool fail(const std::string& what) {
  std::fprintf(stderr, "bench_lcd: %s\n", what.c_str());
  return false;
}

// Runs the image to main's entry and parks the core in the idle loop, as the
// test harness does; then brings the clocks and the LCD up as init does.
bool bring_up(vb::Board& b) {
  std::string err;
  if (!b.load_firmware(FIRMWARE_ELF, err)) return fail(err);
  if (!b.load_assets(DEFAULT_MAP, err)) return fail(err);
  b.reset();
  const std::uint32_t main_addr = b.symbol_or_die("main");
  b.add_breakpoint(main_addr);
  const auto stop = b.run_for(10 * vb::kPsPerMs);
  b.remove_breakpoint(main_addr);
  if (stop != vb::Board::Stop::Breakpoint) return fail("the monitor did not enter main");
  b.set_reg(vb::Reg::Pc, kIdle);
  for (const char* fn : {"lcd_init", "lcd_clear", "lcd_on", "sys_init"})
    if (!b.call(fn, {}).returned) return fail(std::string(fn) + " did not return");
  if (b.mclk_hz() != 64000000) return fail("MCLK is not 64 MHz after sys_init");
  return true;
}

bool measure(vb::Board& b, const char* what, const char* fn,
             const std::vector<std::uint32_t>& args) {
  const std::uint64_t insns = b.instructions();
  const vb::Time t = b.now();
  if (!b.call(fn, args).returned) return fail(std::string(fn) + " did not return");
  const std::uint64_t n = b.instructions() - insns;
  const double us = double(b.now() - t) / double(vb::kPsPerUs);
  std::printf("%-36s %10llu instructions %10.1f us\n", what, (unsigned long long)n, us);
  return true;
}

}  // namespace

int main() {
  vb::BoardOptions o;
  o.rtc_start = vb::Calendar{0, 0, 12, 24, 7, 12, 23};
  o.diagnostics = false;
  vb::Board b(o);
  if (!bring_up(b)) return 1;
  const char label[] = "Clientes en cola: ";
  b.write_block(kScratch, label, sizeof label);
  if (b.cycles_per_insn())
    std::printf("emulated, at %u MHz and %u cycles per instruction\n", b.mclk_hz() / 1000000,
                b.cycles_per_insn());
  else
    std::printf("emulated, at %u MHz in the chip's cycles\n", b.mclk_hz() / 1000000);
  const bool ok = measure(b, "lcd_putWallpaper(COLAVACIA)", "lcd_putWallpaper", {kColaVacia}) &&
                  measure(b, "lcd_puts(8, 120, \"Clientes en cola: \")", "lcd_puts",
                          {8, 120, BLACK, kScratch}) &&
                  measure(b, "lcd_putint(146, 120, 12345)", "lcd_putint", {146, 120, BLACK, 12345});
  return ok ? 0 : 1;
}
