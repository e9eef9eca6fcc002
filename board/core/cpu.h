// The ARM7TDMI on Unicorn: registers, modes and exceptions, running and
// stopping, breakpoints and the hooks the rest of the core listens on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <vector>

struct uc_struct;

namespace vb {

class StorePath;

enum class Exception { Undef, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

// ARM core registers as the harness and the debugger see them.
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

// What the CPU reports while it runs.
class CpuEvents {
 public:
  virtual ~CpuEvents() = default;
  // A translated block is about to run. Returns false to stop before it.
  virtual bool on_block(std::uint32_t addr, std::uint32_t size) = 0;
  // An instruction with a code hook (a breakpoint) is about to run.
  virtual void on_code(std::uint32_t addr) = 0;
  // SWI (the PC already points past it), or any other core exception.
  virtual void on_swi() = 0;
  virtual void on_fault(std::uint32_t intno) = 0;
  // An undefined instruction.
  virtual void on_invalid() = 0;
};

class Cpu {
 public:
  explicit Cpu(CpuEvents& events);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // --- Memory map (the bus calls these) ---
  enum Prot : unsigned { kRead = 1, kWrite = 2, kExec = 4 };
  void map_memory(std::uint32_t base, std::uint32_t size, unsigned prot, std::uint8_t* host);
  using IoRead = std::uint64_t (*)(uc_struct*, std::uint64_t offset, unsigned size, void* ctx);
  using IoWrite = void (*)(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t v,
                           void* ctx);
  void map_io(std::uint32_t base, std::uint64_t size, IoRead r, IoWrite w, void* ctx);
  // Read-only memory whose stores the core drops (to the write-fault hook)
  // instead of making: mapped writable, then protected.
  void map_rom(std::uint32_t base, std::uint32_t size, std::uint8_t* host);
  void unmap(std::uint32_t base, std::uint32_t size);
  // Drops what was translated from [begin, end).
  void invalidate(std::uint32_t begin, std::uint32_t end);

  // --- Store path (core/store_path.h), for the first writable memory mapped ---
  // Before mapping: whether stores to pages without code may run inline.
  void set_fast_stores(bool on) { fast_stores_ = on; }
  StorePath* store_path() { return stores_.get(); }
  // Called from inside a run when a store hit translated code; the run
  // should stop at the next block, and drop_written_code() follow it.
  void on_code_written(std::function<void()> f) { code_written_ = std::move(f); }
  // After a run: drops the translations such stores made stale. True when
  // any was dropped.
  bool drop_written_code();

  // --- Registers ---
  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t v);
  // r0..r14 in one go (inside a memory callback these are exact; the PC is not).
  void regs(std::uint32_t out[15]) const;
  // Enters the exception as the ARM7TDMI does: mode, banked LR and SPSR,
  // I/F bits and the vector (`irq_vector` for IRQ).
  void enter_exception(Exception e, std::uint32_t irq_vector = 0x18);

  // --- Running ---
  // Runs from `pc` until a hook stops it (count 0) or for `count`
  // instructions. Returns Unicorn's error code (0: fine).
  int run(std::uint32_t pc, std::uint64_t count = 0);
  static const char* error_text(int err);
  // From a hook: stop before the block at `addr` (the PC register may
  // still hold an earlier block's address when blocks are chained).
  void stop_before(std::uint32_t addr);
  // From a code hook: stop at the hooked instruction, unexecuted.
  void stop_at(std::uint32_t addr);
  void stop();
  // A code hook at `addr` for one step (none if a breakpoint or a hook is
  // already there); drop_step_hook() takes it away again.
  void step_hook(std::uint32_t addr);
  void drop_step_hook();
  // Where the last run stopped, when a hook stopped it.
  std::optional<std::uint32_t> resume_pc() const { return resume_pc_; }
  std::optional<std::uint32_t> stopped_at() const { return stopped_at_; }
  // Puts the PC where the run stopped.
  void settle_pc();

  // --- Code hooks and breakpoints ---
  // A code hook that stays (the harness's return address).
  void hook_code_always(std::uint32_t addr);
  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  bool is_breakpoint(std::uint32_t addr) const { return breakpoints_.count(addr) != 0; }
  bool breakpoint_in(std::uint32_t addr, std::uint32_t size) const;
  // Resuming over the breakpoint at this PC.
  std::optional<std::uint32_t>& skip_breakpoint() { return skip_bp_; }

  // --- Memory hooks (watches) ---
  enum class Access { Read, Write };
  using MemHook = void (*)(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t v,
                           void* ctx);
  std::uint64_t hook_memory(Access a, std::uint32_t begin, std::uint32_t end, MemHook cb,
                            void* ctx);
  void unhook(std::uint64_t handle);
  // Writes to read-only memory in [begin, end) go to `cb` instead of
  // stopping the core (true: the write was taken).
  using WriteFault = bool (*)(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t v,
                              void* ctx);
  void hook_write_faults(std::uint32_t begin, std::uint32_t end, WriteFault cb, void* ctx);

 private:
  friend struct CpuHooks;
  CpuEvents& events_;
  uc_struct* uc_ = nullptr;
  bool fast_stores_ = true;
  std::unique_ptr<StorePath> stores_;
  std::function<void()> code_written_;
  struct Mapped {
    std::uint32_t base, size;
  };
  std::vector<Mapped> mapped_;
  std::optional<std::uint32_t> resume_pc_, stopped_at_, skip_bp_;
  void hook_code(std::uint32_t addr);
  void unhook_code(std::uint32_t addr);
  std::set<std::uint32_t> breakpoints_, always_;
  std::optional<std::uint32_t> step_hook_;
  std::map<std::uint32_t, std::uint64_t> code_hooks_;
};

}  // namespace vb
