/*
 * Listens to the board's exceptions and restarts and warns about those that point to a failing
 * program: undefined instructions, exceptions led to an empty vector or handler, interrupts that
 * keep the interrupted code from running, and repeated restarts. Findings are counted in seen_
 * under a key for their kind and place, so a repeated one does not flood the output.
 * on_exception() also leaves a description in cause_, which on_restart() uses to explain how the
 * core got back to the reset vector.
 */
#include "machine/fault_watch.h"
#include "core/hex.h"

#include <cstdio>
#include <cstring>

#include "devices/intc.h"

namespace vb {
namespace {

const char* exception_name(Exception e) {
  switch (e) {
    case Exception::Undef:
      return "an undefined instruction";
    case Exception::Swi:
      return "a software interrupt";
    case Exception::PrefetchAbort:
      return "a prefetch abort";
    case Exception::DataAbort:
      return "a data abort";
    case Exception::Irq:
      return "an IRQ";
    case Exception::Fiq:
      return "an FIQ";
  }
  return "an exception";
}

// The vector of each exception; IRQ's is the controller's choice.
std::uint32_t vector_of(Exception e) {
  switch (e) {
    case Exception::Undef:
      return 0x04;
    case Exception::Swi:
      return 0x08;
    case Exception::PrefetchAbort:
      return 0x0C;
    case Exception::DataAbort:
      return 0x10;
    case Exception::Irq:
      return 0x18;
    case Exception::Fiq:
      return 0x1C;
  }
  return 0;
}

}  // namespace

FaultWatch::FaultWatch(Board& board, Intc& intc, const unsigned char* monitor,
                       std::uint32_t monitor_size)
    : board_(board), intc_(intc), monitor_(monitor), monitor_size_(monitor_size) {
  board_.on_exception([this](Exception e, int source, Time t) { on_exception(e, source, t); });
  board_.on_restart([this] { on_restart(); });
}

// Totals are given for repeated findings only. A restart that happened once has no message yet,
// and its count of 1 keeps it out. The board must still exist here.
FaultWatch::~FaultWatch() {
  for (const auto& [key, s] : seen_)
    if (s.count > 1) board_.warn(s.message + " (" + std::to_string(s.count) + " times in all)");
}

// seen_ is kept, so a finding already reported is counted on, not announced again, after a power
// cycle.
void FaultWatch::power_on() {
  cause_.clear();
  storm_ = Storm{};
}

void FaultWatch::seen(const std::string& key, const std::string& message) {
  Seen& s = seen_[key];
  if (s.count++ == 0) {
    s.message = message;
    board_.warn(message);
  }
}

// An address that cannot be peeked yields 0, so a vector there counts as empty.
std::uint32_t FaultWatch::word(std::uint32_t addr) const {
  std::uint32_t v = 0;
  if (const std::uint8_t* p = board_.peek(addr, 4)) std::memcpy(&v, p, 4);
  return v;
}

// The handler table matters only while memory holds the monitor's own instruction at the vector; a
// program that put its own there need not use the slots.
bool FaultWatch::monitor_vector(std::uint32_t vector) const {
  const std::uint8_t* p = board_.peek(vector, 4);
  return p && vector + 4 <= monitor_size_ && std::memcmp(p, monitor_ + vector, 4) == 0;
}

void FaultWatch::on_exception(Exception e, int source, Time t) {
  // Taken before the core enters it: the PC is where the exception arose
  // (past the instruction for SWI, the next to run for IRQ and FIQ).
  std::uint32_t pc = board_.reg(Reg::Pc);
  if (e == Exception::Irq || e == Exception::Fiq) interrupt(e, source, pc, t);

  std::uint32_t vector = vector_of(e);
  std::uint32_t slot = kHandlerTable + vector;
  // In vectored mode each source has its own vector and slot: source 3 uses the slot at
  // kHandlerTable + 0x2C.
  if (e == Exception::Irq && intc_.vectored() && source >= 0) {
    vector = Intc::vector_of(source);
    slot = kHandlerTable + 0x20 + 4 * std::uint32_t(source);
  }
  bool empty_vector = word(vector) == 0;
  bool empty_slot = !empty_vector && monitor_vector(vector) && word(slot) == 0;
  // An undefined instruction is reported even when a handler is installed for it.
  if (e != Exception::Undef && !empty_vector && !empty_slot) return;

  auto what = [&] {
    std::string w = exception_name(e);
    if (e == Exception::Irq && source >= 0)
      w += std::string(" of ") + Intc::source_name(source) + " (source " + std::to_string(source) +
           ")";
    return w + " at " + board_.where(pc);
  };
  if (e == Exception::Undef) {
    char insn[48];
    // CPSR bit 5 is the Thumb state, in which the instruction is a halfword.
    if (board_.reg(Reg::Cpsr) & 0x20)
      std::snprintf(insn, sizeof insn, "Thumb instruction 0x%04x", word(pc) & 0xFFFF);
    else
      std::snprintf(insn, sizeof insn, "instruction 0x%08x", word(pc));
    seen("undef " + hex(pc), std::string("undefined ") + insn + " at " + board_.where(pc));
  }
  if (empty_vector) {
    // cause_ is renewed on each occurrence, even when seen() stays silent, so that a restart that
    // follows names the latest one. The key holds just the vector, so the same empty vector
    // reached from another place adds to the count.
    cause_ = what() + " taken to the empty vector at " + hex(vector);
    seen("vector " + hex(vector), cause_ + " (it holds 0)");
  } else if (empty_slot) {
    cause_ = what() + " taken to an empty handler: the monitor's slot " + hex(slot) + " holds 0";
    seen("slot " + hex(slot), cause_);
  }
}

void FaultWatch::interrupt(Exception e, int source, std::uint32_t pc, Time t) {
  // The same interrupt again, and the code it interrupted has not run since.
  bool again = storm_.kind == e && storm_.source == source && storm_.pc == pc && !board_.resumed();
  if (!again) storm_ = Storm{e, source, pc, t, 0, false, {}};
  ++storm_.count;
  board_.watch_resume(pc);
  if (storm_.reported) {
    ++seen_[storm_.key].count;
  } else if (t - storm_.since >= kStormStretch && storm_.count >= 100) {
    storm_.reported = true;
    std::string name = e == Exception::Fiq ? std::string("FIQ")
                                           : std::string(Intc::source_name(source)) + " (source " +
                                                 std::to_string(source) + ")";
    storm_.key = "storm " + name + " " + hex(pc);
    char span[32];
    std::snprintf(span, sizeof span, "%.0f ms", double(t - storm_.since) / double(kPsPerMs));
    seen(storm_.key, "interrupt storm: " + name + " was taken " + std::to_string(storm_.count) +
                         " times in " + span + " without the code it interrupted at " +
                         board_.where(pc) + " running once (is its request cleared?)");
    // seen() counted one, so the rest of the storm is added: reported at its 100th interrupt, it
    // gains 99 more. Later ones are added singly above.
    seen_[storm_.key].count += storm_.count - 1;
  }
}

void FaultWatch::on_restart() {
  std::uint32_t lr = board_.reg(Reg::Lr);
  std::string cause =
      cause_.empty() ? "a jump to address 0 (LR " + board_.where(lr) + ")" : "after " + cause_;
  cause_.clear();
  storm_ = Storm{};
  Seen& s = seen_["restart " + cause];
  // A single restart may be intended, so the warning waits for the second with the same cause. The
  // text of the cause is part of the key, so restarts from different places are counted apart, and
  // those after the second show up in the destructor's total.
  if (++s.count == 2) {
    s.message = "reset loop: the core came back to the reset vector again, each time " + cause;
    board_.warn(s.message);
  }
}

}  // namespace vb
