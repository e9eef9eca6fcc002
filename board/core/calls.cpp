// Calling firmware functions from the host (the test harness): an ordinary
// AAPCS call that returns to the monitor's stub, where a code hook stops it.
#include <stdexcept>

#include "core/board.h"

namespace vb {

Board::CallResult Board::call(std::uint32_t addr, const std::vector<std::uint32_t>& args,
                              Time limit) {
  if (args.size() > 8) throw std::invalid_argument("call: at most eight arguments");
  std::uint32_t saved[16];
  for (int r = 0; r < 16; ++r) saved[r] = reg(Reg(r));
  std::uint32_t saved_cpsr = reg(Reg::Cpsr);
  std::uint32_t sp = (saved[13] - 64) & ~7u;
  if (args.size() > 4) {
    sp -= 4 * std::uint32_t(args.size() - 4);
    sp &= ~7u;
    for (std::size_t i = 4; i < args.size(); ++i) write32(sp + 4 * std::uint32_t(i - 4), args[i]);
  }
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) set_reg(Reg(i), args[i]);
  set_reg(Reg::Sp, sp);
  set_reg(Reg::Lr, kCallReturn);
  // A Thumb function's address has bit 0 set: entered in Thumb state, it
  // returns with BX to the stub's ARM code.
  set_reg(Reg::Cpsr, (addr & 1) ? saved_cpsr | 0x20 : saved_cpsr & ~0x20u);
  set_reg(Reg::Pc, addr & ~1u);
  ++call_depth_;
  bool outer = call_returned_;
  call_returned_ = false;
  run_until(time_.slice_start() + limit, [&] { return call_returned_; });
  CallResult res{call_returned_, reg(Reg::R0)};
  call_returned_ = outer;
  --call_depth_;
  // The mode and flags come back; the interrupt masks stay as the callee set them.
  std::uint32_t cpsr = reg(Reg::Cpsr);
  set_reg(Reg::Cpsr, (saved_cpsr & ~0xC0u) | (cpsr & 0xC0u));
  for (int r = 0; r < 16; ++r) set_reg(Reg(r), saved[r]);
  return res;
}

}  // namespace vb
