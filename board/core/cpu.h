// The ARM7TDMI: an interpreter of the ARMv4T instruction set, ARM and
// Thumb, with the core's registers, modes and exceptions. Instructions are
// decoded once per address and kept per 4 KB page until a store reaches
// them; memory is reached through page tables of host pointers, and
// through the bus (core/bus.h) for everything else.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/timing.h"

namespace vb {

enum class Exception { Undef, Swi, PrefetchAbort, DataAbort, Irq, Fiq };
class LoopSkipper;

// ARM core registers as the harness and the debugger see them: those of
// the current mode. Writing Cpsr switches the banks with the mode.
enum class Reg {
  R0 = 0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  Sp,
  Lr,
  Pc,
  Cpsr,
  Spsr
};

// What the core reaches of memory. `read`, `write` and `exec` hold, per
// page, the host address of the page minus its bus address (0: through the
// bus); `flags` mark pages whose stores others need to know of.
struct PageTables {
  static constexpr unsigned kPageBits = 12;
  static constexpr std::uint32_t kPageSize = 1u << kPageBits;
  static constexpr std::uint32_t kPages = 1u << (32 - kPageBits);
  // kDirty: a tracked page already noted as written (the bus's own).
  enum Flag : std::uint8_t { kCode = 1, kTracked = 2, kDirty = 4 };
  // A store to a page with flags `f` needs nothing of CpuBus::storing: no
  // code on it, and untracked or noted as written already.
  static bool quiet(std::uint8_t f) { return f == 0 || f == (kTracked | kDirty); }
  PageTables();
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  // calloc'd: only the entries written take host memory.
  std::unique_ptr<std::uintptr_t[], Free> read, write, exec;
  std::unique_ptr<std::uint8_t[], Free> flags;
};

// The slow path: device registers, read-only memory's stores, watched
// pages, stores to pages with decoded code or tracked for the LCD.
class CpuBus {
 public:
  virtual ~CpuBus() = default;
  virtual std::uint32_t load(std::uint32_t addr, unsigned size) = 0;
  virtual void store(std::uint32_t addr, unsigned size, std::uint32_t v) = 0;
  // A store the core is about to make itself to a flagged page.
  virtual void storing(std::uint32_t addr, unsigned size) = 0;
};

// What the core reports while it runs.
class CpuEvents {
 public:
  virtual ~CpuEvents() = default;
  // A taken branch (or an exception) ended a run of sequential instructions
  // from `start` (`bytes` long, `insns` of them in `cycles`) and goes to
  // `next`.
  virtual void on_block(std::uint32_t start, std::uint32_t bytes, bool thumb, std::uint64_t insns,
                        std::uint64_t cycles, std::uint32_t next) = 0;
  // With the skipper given to the core (Cpu::skipper), which hears of every
  // block itself, this comes instead of on_block, for a block going to
  // Cpu::listened or to 0.
  virtual void on_branch(std::uint32_t next) { (void)next; }
  // An instruction with a code hook (a breakpoint) is about to run; true
  // stops the core before it.
  virtual bool on_code(std::uint32_t addr) = 0;
  // SWI or an undefined instruction: the board enters the exception (the
  // PC is past the SWI, at the undefined instruction).
  virtual void on_exception(Exception e) = 0;
  // The IRQ or FIQ line is up and unmasked at an instruction boundary.
  virtual void on_interrupt() = 0;
  // The core cannot go on: an illegal mode written to the CPSR, or an
  // instruction fetch from where no memory answers.
  virtual void on_halt(const std::string& why) = 0;
  virtual void on_fetch_fault(std::uint32_t addr) = 0;
};

class Cpu {
 public:
  Cpu(CpuEvents& events, PageTables& pages, CpuBus& bus);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  static constexpr std::uint32_t kT = 0x20, kI = 0x80, kF = 0x40;

  // --- Registers ---
  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t v);
  // The whole programmer's model: every mode's registers and SPSR.
  struct State {
    std::uint32_t r[16];
    std::uint32_t cpsr;
    std::uint32_t bank_r13[6], bank_r14[6], bank_spsr[6];
    std::uint32_t usr_r8_12[5], fiq_r8_12[5];
  };
  State state() const;
  void set_state(const State& s);
  // Enters the exception as the ARM7TDMI does: mode, banked LR and SPSR,
  // I/F bits, ARM state and the vector (`irq_vector` for IRQ). The PC is
  // where the exception arose: the next instruction for SWI and interrupts,
  // the faulting one for the rest.
  void enter_exception(Exception e, std::uint32_t irq_vector = 0x18);
  // The 26-bit mode numbers taken as their 32-bit counterparts.
  bool legacy_modes = false;

  // --- Interrupt lines, as the controller drives them ---
  void set_lines(bool irq, bool fiq) {
    lines_ = (irq ? kI : 0) | (fiq ? kF : 0);
    if (lines_ & ~cpsr_) budget_ = 0;
  }

  // --- Running ---
  // A slice of `budget` cycles from now; counted from 0.
  void begin_slice(std::uint64_t budget) {
    cycles_ = insns_ = 0;
    real_budget_ = budget_ = budget;
    if (lines_ & ~cpsr_) budget_ = 0;  // taken before the first instruction
    block_start_ = r_[15];
    block_insns_ = block_cycles_ = 0;
    stopped_ = false;
  }
  void set_budget(std::uint64_t budget) { real_budget_ = budget_ = budget; }
  std::uint64_t budget() const { return real_budget_; }
  // The core stops at the next instruction boundary.
  void end_slice() { real_budget_ = budget_ = 0; }
  // Runs until the budget is spent or something stops it. False when it
  // stopped before an instruction (a hook or an aborted access).
  bool run();
  // Executes exactly one instruction (hooks at it ignored); false when an
  // aborted access left it unexecuted.
  bool step();
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t insns() const { return insns_; }
  // Loop skipping: passes counted without running them.
  void add(std::uint64_t insns, std::uint64_t cycles) {
    insns_ += insns;
    cycles_ += cycles;
  }
  // Taken branches go straight to the loop skipper; events' on_branch
  // hears only of those to `listened` (or 0). Null: all to on_block.
  LoopSkipper* skipper = nullptr;
  std::uint32_t listened = 1;
  // Cycles per instruction (the flat model), or 0 with `timing`: each
  // instruction's S, N and I cycles, its memory cycles as `timing` charges
  // them.
  unsigned cpi = 4;
  MemoryTiming* timing = nullptr;
  // The instruction's internal cycles, and its data accesses (the first
  // non-sequential, the rest of a block transfer sequential).
  void idle(unsigned n) {
    if (timing) cycles_ += n;
  }
  __attribute__((always_inline)) void charge_read(std::uint32_t a, unsigned size) {
    if (timing) {
      fetch_line_ = ~0u;
      cycles_ += timing->read(a, size, data_seq_);
      data_seq_ = true;
    }
  }
  __attribute__((always_inline)) void charge_write(std::uint32_t a, unsigned size) {
    if (timing) {
      fetch_line_ = ~0u;
      cycles_ += timing->write(a, size, data_seq_);
      data_seq_ = true;
    }
  }
  // A block transfer's `words` accesses from `a` within one page, the
  // first non-sequential unless a data access came just before.
  __attribute__((always_inline)) void charge_read_run(std::uint32_t a, unsigned words) {
    if (timing) {
      fetch_line_ = ~0u;
      cycles_ += timing->read_run(a, words, data_seq_);
      data_seq_ = true;
    }
  }
  __attribute__((always_inline)) void charge_write_run(std::uint32_t a, unsigned words) {
    if (timing) {
      fetch_line_ = ~0u;
      cycles_ += timing->write_run(a, words, data_seq_);
      data_seq_ = true;
    }
  }
  // A multiply's internal cycles by its multiplier's significant bytes.
  static unsigned multiply_cycles(std::uint32_t rs) {
    std::uint32_t top = rs & 0xFFFFFF00u;
    if (top == 0 || top == 0xFFFFFF00u) return 1;
    top = rs & 0xFFFF0000u;
    if (top == 0 || top == 0xFFFF0000u) return 2;
    top = rs & 0xFF000000u;
    if (top == 0 || top == 0xFF000000u) return 3;
    return 4;
  }
  // From a slow access (a watch): the current instruction is abandoned,
  // the PC left at it, and the core stops.
  void abort_instruction() {
    aborting_ = true;
    budget_ = 0;
  }
  bool aborting() const { return aborting_; }
  // Whether the last run stopped before an instruction (not spent).
  bool stopped() const { return stopped_; }
  // The address of the instruction executing (during an access).
  std::uint32_t current_pc() const { return pc_; }

  // --- Decoded code ---
  // Forget what was decoded from [begin, end).
  void invalidate(std::uint32_t begin, std::uint32_t end);
  void invalidate_all();
  void forget_fetch() { fetch_line_ = ~0u; }
  // Memory in [begin, end) stops answering fetches: the two instructions
  // the pipeline has fetched ahead still run (keep_fetched() after the
  // tables changed).
  void fetched_ahead(std::uint32_t begin, std::uint32_t end);
  void keep_fetched();
  // A store is about to reach a page with decoded code.
  void storing_to_code(std::uint32_t addr, unsigned size);

  // --- Code hooks and breakpoints ---
  void hook_code(std::uint32_t addr);
  void unhook_code(std::uint32_t addr);
  bool hooked(std::uint32_t addr) const { return hooks_.count(addr) != 0; }
  bool hook_in(std::uint32_t addr, std::uint32_t size) const {
    auto it = hooks_.lower_bound(addr);
    return it != hooks_.end() && *it < addr + size;
  }

  // Executing handlers reach these.
  struct Decoded;
  using Handler = void (*)(Cpu&, std::uint32_t);
  struct Decoded {
    Handler fn;
    std::uint32_t insn;
    // The handler only computes on registers and flags: it reads no
    // memory, takes no cycles of its own, writes neither the PC nor the
    // mode, and reads nothing of the run's bookkeeping (the run loop keeps
    // that in registers around it).
    std::uint32_t pure = 0;
  };

  std::uint32_t r_[16] = {};
  std::uint32_t cpsr_ = 0xD3;
  std::uint32_t spsr_ = 0;  // the current mode's (0 in User and System)
  std::uint32_t next_ = 0;  // where the instruction executing goes on
  std::uint32_t pc_ = 0;

  // Writes the CPSR from an instruction (mode checked).
  void write_cpsr(std::uint32_t v);
  // CPSR = SPSR (exception return).
  void restore_cpsr();
  // A write to the PC: the run of sequential instructions ends.
  void branch(std::uint32_t target);
  // The run of sequential instructions ends with the one executing.
  void end_block(std::uint32_t target);
  void undefined();
  void swi();
  // User-mode registers seen from a privileged mode (LDM/STM with ^).
  std::uint32_t user_reg(unsigned n) const;
  void set_user_reg(unsigned n, std::uint32_t v);
  // Costs of the instruction executing beyond the flat model.
  std::uint32_t cond_ok(std::uint32_t cond) const { return kCond[cond] >> (cpsr_ >> 28) & 1; }

  // Memory, through the page tables. Inlined so that each access's size
  // is a constant where it is made.
#define VB_INLINE __attribute__((always_inline)) inline
  VB_INLINE std::uint32_t load32(std::uint32_t a) {
    charge_read(a, 4);
    if (std::uintptr_t h = pages_.read[a >> PageTables::kPageBits]) {
      std::uint32_t v;
      __builtin_memcpy(&v, reinterpret_cast<const void*>(h + a), 4);
      return v;
    }
    return bus_.load(a, 4);
  }
  VB_INLINE std::uint32_t load16(std::uint32_t a) {
    charge_read(a, 2);
    if (std::uintptr_t h = pages_.read[a >> PageTables::kPageBits]) {
      std::uint16_t v;
      __builtin_memcpy(&v, reinterpret_cast<const void*>(h + a), 2);
      return v;
    }
    return bus_.load(a, 2);
  }
  VB_INLINE std::uint32_t load8(std::uint32_t a) {
    charge_read(a, 1);
    if (std::uintptr_t h = pages_.read[a >> PageTables::kPageBits])
      return *reinterpret_cast<const std::uint8_t*>(h + a);
    return bus_.load(a, 1);
  }
  // Host memory for `bytes` from `a` within one page, for a block
  // transfer that needs nothing of the slow path (nullptr otherwise).
  std::uint8_t* direct_read(std::uint32_t a, std::uint32_t bytes) {
    std::uint32_t page = a >> PageTables::kPageBits;
    if (((a + bytes - 1) >> PageTables::kPageBits) != page) return nullptr;
    std::uintptr_t h = pages_.read[page];
    return h ? reinterpret_cast<std::uint8_t*>(h + a) : nullptr;
  }
  std::uint8_t* direct_write(std::uint32_t a, std::uint32_t bytes) {
    std::uint32_t page = a >> PageTables::kPageBits;
    if (((a + bytes - 1) >> PageTables::kPageBits) != page ||
        !PageTables::quiet(pages_.flags[page]))
      return nullptr;
    std::uintptr_t h = pages_.write[page];
    return h ? reinterpret_cast<std::uint8_t*>(h + a) : nullptr;
  }
  VB_INLINE void store(std::uint32_t a, unsigned size, std::uint32_t v) {
    charge_write(a, size);
    std::uint32_t page = a >> PageTables::kPageBits;
    if (std::uintptr_t h = pages_.write[page]) {
      if (!PageTables::quiet(pages_.flags[page])) bus_.storing(a, size);
      __builtin_memcpy(reinterpret_cast<void*>(h + a), &v, size);
      return;
    }
    bus_.store(a, size, v);
  }
#undef VB_INLINE

 private:
  friend struct Run;
  static const std::uint16_t kCond[16];
  CpuEvents& events_;
  PageTables& pages_;
  CpuBus& bus_;
  std::uint32_t lines_ = 0;
  // cycles_ and insns_ not side by side: a load of both as one vector after
  // a store to one cannot be forwarded (a stall a taken branch showed).
  std::uint64_t cycles_ = 0, budget_ = 0, real_budget_ = 0;
  std::uint32_t block_start_ = 0;
  std::uint64_t block_insns_ = 0, block_cycles_ = 0;
  bool aborting_ = false, stopped_ = false;
  std::uint64_t c0_ = 0;  // cycles_ before the instruction executing
  std::uint64_t insns_ = 0;
  bool data_seq_ = false;
  // The line of the last fetch with nothing else on the bus since, and
  // what the next fetch in it costs.
  std::uint32_t fetch_line_ = ~0u;
  unsigned fetch_next_ = 0;
  void charge_fetch(std::uint32_t pc, unsigned isz) {
    if ((pc >> 4) == fetch_line_) {
      cycles_ += fetch_next_;
    } else {
      cycles_ += timing->fetch_line(pc, isz, fetch_next_);
      fetch_line_ = pc >> 4;
    }
    data_seq_ = false;
  }
  std::uint64_t ignore_hook_ = ~0ull;
  std::vector<std::uint32_t> code_pages_;  // pages with decoded code
  std::uint32_t bank_r13_[6] = {}, bank_r14_[6] = {}, bank_spsr_[6] = {};
  std::uint32_t usr_r8_12_[5] = {}, fiq_r8_12_[5] = {};
  std::set<std::uint32_t> hooks_;
  // Instructions just fetched when a store changed them: they run as they
  // were (the pipeline holds them), then are decoded again.
  struct Prefetched {
    std::uint32_t addr = 1, until = 0;
  } prefetched_[2];
  struct Ahead {
    std::uint32_t addr = 1, word = 0;
  } ahead_[2];
  void hold(std::uint32_t a, std::uint32_t word, bool thumb);

  struct CodePage;
  std::unique_ptr<CodePage*[], PageTables::Free> arm_, thumb_;
  Decoded* entry(std::uint32_t pc, bool thumb);
  CodePage* page_of(std::uint32_t pc, bool thumb);
  std::uint64_t page_base_[2] = {1ull << 40, 1ull << 40};
  Decoded* page_entries_[2] = {nullptr, nullptr};

  static int bank_of(std::uint32_t mode);
  bool valid_mode(std::uint32_t& mode) const;
  void switch_bank(std::uint32_t from, std::uint32_t to);
  void set_cpsr(std::uint32_t v);
  // Between instructions: interrupts, aborted accesses, stale prefetches.
  // False: stop.
  bool attention();
  template <bool Timed, bool Thumb>
  bool run_state();
  void drop_prefetched(std::uint32_t next);
  bool fetch_fault();
  friend void run_decode_arm(Cpu&, std::uint32_t);
  friend void run_decode_thumb(Cpu&, std::uint32_t);
  friend void run_hooked(Cpu&, std::uint32_t);

 public:
  static Handler decode_arm(std::uint32_t insn);
  static Handler decode_thumb(std::uint32_t insn);
  static bool pure_arm(std::uint32_t insn);
  static bool pure_thumb(std::uint32_t insn);
  static Decoded decoded_arm(std::uint32_t insn) {
    return {decode_arm(insn), insn, pure_arm(insn)};
  }
  static Decoded decoded_thumb(std::uint32_t insn) {
    return {decode_thumb(insn), insn, pure_thumb(insn)};
  }
};

}  // namespace vb
