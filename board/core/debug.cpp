// Breakpoints and watches: code hooks on the core, watched ranges on the
// bus, and the stop before a watched access.
#include "core/board.h"

namespace vb {

bool Board::on_code(std::uint32_t a) {
  if (a == kCallReturn && call_depth_ > 0) {
    call_returned_ = true;
    return true;
  }
  if (!breakpoints_.count(a)) return false;
  if (skip_bp_ && *skip_bp_ == a) {
    skip_bp_.reset();
    return false;
  }
  bp_hit_ = a;
  return true;
}

int Board::watch_range(Bus::Access a, std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return bus_.watch(a, begin, end, std::move(cb));
}

int Board::watch_writes(std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return watch_range(Bus::Access::Write, begin, end, std::move(cb));
}
int Board::watch_reads(std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return watch_range(Bus::Access::Read, begin, end, std::move(cb));
}

void Board::unwatch(int id) { bus_.unwatch(id); }

void Board::add_breakpoint(std::uint32_t addr) {
  breakpoints_.insert(addr);
  cpu_.hook_code(addr);
}

void Board::remove_breakpoint(std::uint32_t addr) {
  breakpoints_.erase(addr);
  if (skip_bp_ == addr) skip_bp_.reset();  // else a breakpoint set there again misses a hit
  if (addr != kCallReturn) cpu_.unhook_code(addr);
}

}  // namespace vb
