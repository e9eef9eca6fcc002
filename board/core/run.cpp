// The run loop: slices of the core's cycles up to the next device event,
// interrupts entered at instruction boundaries, single steps for the
// debugger, and what the core reports while it runs.
#include <algorithm>

#include "core/board.h"
#include "core/hex.h"

namespace vb {

namespace {

constexpr Time kMaxSlice = kPsPerMs;  // the run loop looks around at least this often

// Whole cycles of `hz` that reach `d` (at least one).
std::uint64_t cycles_for(Time d, std::uint32_t hz) {
  unsigned __int128 scaled = (unsigned __int128)d * hz;
  std::uint64_t c = std::uint64_t(scaled / kPsPerSecond);
  if (scaled % kPsPerSecond) ++c;
  return c ? c : 1;
}

}  // namespace

void Board::on_block(std::uint32_t start, std::uint32_t bytes, bool thumb, std::uint64_t insns,
                     std::uint64_t cycles, std::uint32_t next) {
  skip_.on_block(start, bytes, thumb, insns, cycles);
  on_branch(next);
}

// The core gives its blocks to the skipper itself and comes here for the
// targets listened for (Cpu::listened, 0).
void Board::on_branch(std::uint32_t next) {
  if (next == resume_watch_ && !resume_seen_) {
    resume_seen_ = true;
    cpu_.listened = 1;
    resume_at_ = instructions() + 1;  // with the branch itself
  }
  if (next == 0 && restart_listener_ && !replaying_) restart_listener_();
}

void Board::on_exception(Exception e) { enter_exception(e); }

void Board::on_interrupt() { take_interrupts(); }

void Board::on_halt(const std::string& why) {
  warn("the core stopped: " + why + " at " + where(cpu_.current_pc()) +
       "; the board keeps running without it (reset to restart)");
  halted_ = true;
  time_.end_slice();
}

void Board::on_fetch_fault(std::uint32_t at) {
  std::string why = "an instruction fetch from where no memory is";
  // Memory a device has taken over (the flash in its ID or CFI mode, or
  // programming or erasing) holds no code for the core.
  for (const auto& m : bus_.memories())
    if (m.switchable && !m.direct && at - m.base < m.size)
      why = m.name == "flash"
                ? "an instruction fetch from the flash while it answers its ID, CFI or "
                  "status instead of its array (code that commands the flash must run from "
                  "RAM)"
                : "an instruction fetch from the " + m.name +
                      " while the cache holds it (SYSCFG's cache mode)";
  warn("the core stopped: " + why + " at " + where(at) +
       "; the board keeps running without it (reset to restart)");
  halted_ = true;
  time_.end_slice();
}

void Board::take_interrupts() {
  std::uint32_t cpsr = reg(Reg::Cpsr);
  if (irq_->fiq_line() && !(cpsr & 0x40)) {
    enter_exception(Exception::Fiq);
  } else if (irq_->irq_line() && !(cpsr & 0x80)) {
    enter_exception(Exception::Irq);
  }
  refresh_lines();
}

void Board::run_cpu(std::uint64_t budget) {
  time_.begin_slice(clk_->mclk_hz(), budget);
  skip_.begin_slice();
  refresh_lines();
  cpu_.run();
  time_.end_slice_at();
}

Board::Stop Board::run_until(Time t, const std::function<bool()>& done) {
  bp_hit_.reset();
  break_request_ = false;  // a break asked for in an earlier run has been seen or is moot
  for (;;) {
    time_.sync(time_.slice_start(), nullptr);
    if (reset_request_) chip_reset();
    if (done && done()) return Stop::Done;
    if (stop_request_.exchange(false)) return Stop::Requested;
    if (break_request_) {
      break_request_ = false;
      return Stop::Breakpoint;
    }
    Time now = time_.slice_start();
    if (now >= t) return Stop::Time;
    Time limit = std::min({t, time_.next_event(), now + kMaxSlice});
    bool sleeping = clk_->core_sleeping();
    if (sleeping && irq_->wake_request()) {
      clk_->wake();
      sleeping = false;
    }
    if (halted_ || sleeping) {
      time_.set_time(limit);
      continue;
    }
    take_interrupts();
    std::uint64_t budget = cycles_for(limit - now, clk_->mclk_hz());
    run_cpu(budget);
    if (bp_hit_) {
      skip_bp_ = bp_hit_;
      return Stop::Breakpoint;
    }
  }
}

// One instruction. An interrupt due before it is entered instead (its
// entry is the step); one it lets through is entered after it, as the core
// does before its next instruction.
Board::Stop Board::step() {
  time_.sync(time_.slice_start(), nullptr);
  if (halted_) return Stop::Halted;
  if (irq_unmasked()) {
    take_interrupts();
    return Stop::Done;
  }
  time_.begin_slice(clk_->mclk_hz(), ~0ull >> 8);
  skip_.begin_slice();
  bool was = skip_.enabled;
  skip_.enabled = false;  // one instruction is one instruction
  cpu_.step();
  skip_.enabled = was;
  time_.end_slice_at();
  // The step has gone past the PC whether or not a breakpoint sat there; a
  // skip left standing would swallow that breakpoint's next hit (gdb steps
  // off a breakpoint with it removed, then puts it back).
  skip_bp_.reset();
  if (halted_) return Stop::Halted;
  time_.sync(time_.slice_start(), nullptr);
  if (irq_unmasked()) take_interrupts();
  return Stop::Done;
}

// Exactly to instructions() == n: slices whose cycle budget is what is
// left to run (no instruction takes less than a cycle, a skipped pass as
// many as it counts), the last instructions one at a time.
Board::Stop Board::run_to_instruction(std::uint64_t n, bool breakpoints) {
  bp_hit_.reset();
  break_request_ = false;
  for (;;) {
    time_.sync(time_.slice_start(), nullptr);
    if (reset_request_) chip_reset();
    if (stop_request_.exchange(false)) return Stop::Requested;
    if (break_request_) {
      break_request_ = false;
      return Stop::Breakpoint;
    }
    Time now = time_.slice_start();
    bool sleeping = clk_->core_sleeping();
    if (sleeping && irq_->wake_request()) {
      clk_->wake();
      sleeping = false;
    }
    if (!halted_ && !sleeping) take_interrupts();
    if (instructions() >= n) return Stop::Done;
    if (halted_) return Stop::Halted;
    Time limit = std::min(time_.next_event(), now + kMaxSlice);
    if (sleeping) {
      time_.set_time(limit);
      continue;
    }
    std::uint64_t budget = cycles_for(limit - now, clk_->mclk_hz());
    std::uint64_t left = n - instructions();
    std::uint64_t per = opts_.cycles_per_insn ? opts_.cycles_per_insn : 1;
    if (budget > left * per) budget = left * per;
    run_cpu(budget);
    if (bp_hit_) {
      skip_bp_ = bp_hit_;
      if (breakpoints) return Stop::Breakpoint;
      bp_hit_.reset();
    }
  }
}

// From a watch: the core stops at the accessing instruction, unexecuted,
// as a debugger expects of an ARM watchpoint (it steps the instruction
// itself).
void Board::break_now() {
  break_request_ = true;
  // A DMA cycle is no instruction's: the run ends at the next boundary.
  if (time_.in_slice() && !master_access_)
    cpu_.abort_instruction();
  else
    time_.end_slice();
}

}  // namespace vb
