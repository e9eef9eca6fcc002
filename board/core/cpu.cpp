#include "core/cpu.h"

#include "core/store_path.h"

#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

namespace vb {
namespace {

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK)
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

int uc_reg_of(Reg r) {
  static const int map[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                            UC_ARM_REG_R4,   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                            UC_ARM_REG_R8,   UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                            UC_ARM_REG_R12,  UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                            UC_ARM_REG_CPSR, UC_ARM_REG_SPSR};
  return map[int(r)];
}

}  // namespace

// Unicorn's callbacks, forwarded.
struct CpuHooks {
  static void block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* p) {
    auto* c = static_cast<Cpu*>(p);
    if (!c->events_.on_block(std::uint32_t(addr), size)) c->stop_before(std::uint32_t(addr));
  }
  static void code(uc_engine*, std::uint64_t addr, std::uint32_t, void* p) {
    static_cast<Cpu*>(p)->events_.on_code(std::uint32_t(addr));
  }
  static void intr(uc_engine*, std::uint32_t intno, void* p) {
    auto* c = static_cast<Cpu*>(p);
    if (intno == 2)
      c->events_.on_swi();
    else
      c->events_.on_fault(intno);
  }
  static bool invalid(uc_engine*, void* p) {
    static_cast<Cpu*>(p)->events_.on_invalid();
    return true;  // Unicorn stops; the run loop resumes at the vector
  }
};

Cpu::Cpu(CpuEvents& events) : events_(events) {
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
  uc_ = uc;
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "ARMv4T model");
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, (void*)CpuHooks::block, this, 1, 0), "block hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, (void*)CpuHooks::intr, this, 1, 0), "intr hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, (void*)CpuHooks::invalid, this, 1, 0),
        "invalid hook");
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

void Cpu::map_memory(std::uint32_t base, std::uint32_t size, unsigned prot, std::uint8_t* host) {
  std::uint32_t p = ((prot & kRead) ? UC_PROT_READ : 0) | ((prot & kWrite) ? UC_PROT_WRITE : 0) |
                    ((prot & kExec) ? UC_PROT_EXEC : 0);
  check(uc_mem_map_ptr(uc_, base, size, p, host), "map memory");
  mapped_.push_back({base, size});
  if ((prot & kWrite) && !stores_) {
    stores_ = std::make_unique<StorePath>(uc_, base, size, host, fast_stores_);
    stores_->on_code_written([this] {
      if (code_written_) code_written_();
    });
  }
}

void Cpu::map_rom(std::uint32_t base, std::uint32_t size, std::uint8_t* host) {
  // Mapped read-only from the start, Unicorn makes the store and only then
  // reports it; protected after mapping, the store is dropped.
  check(uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "map ROM");
  check(uc_mem_protect(uc_, base, size, UC_PROT_READ | UC_PROT_EXEC), "protect ROM");
}

void Cpu::unmap(std::uint32_t base, std::uint32_t size) {
  check(uc_mem_unmap(uc_, base, size), "unmap");
}

void Cpu::map_io(std::uint32_t base, std::uint64_t size, IoRead r, IoWrite w, void* ctx) {
  check(uc_mmio_map(uc_, base, size, r, ctx, w, ctx), "map registers");
}

void Cpu::invalidate(std::uint32_t begin, std::uint32_t end) {
  uc_ctl_remove_cache(uc_, begin, end);
  if (stores_ && stores_->covers_all(begin, end)) stores_->forget_code();
}

bool Cpu::drop_written_code() {
  return stores_ && stores_->code_written() && stores_->drop_written_code() > 0;
}

std::uint32_t Cpu::reg(Reg r) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg_of(r), &v);
  return v;
}

void Cpu::set_reg(Reg r, std::uint32_t v) { uc_reg_write(uc_, uc_reg_of(r), &v); }

void Cpu::regs(std::uint32_t out[15]) const {
  static const int ids[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                              UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                              UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                              UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  void* ptrs[15];
  for (int i = 0; i < 15; ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, 15);
}

void Cpu::enter_exception(Exception e, std::uint32_t irq_vector) {
  std::uint32_t cpsr = reg(Reg::Cpsr), pc = reg(Reg::Pc);
  std::uint32_t mode = 0, vector = 0, lr = 0, mask = 0x80;
  switch (e) {
    case Exception::Undef:
      mode = 0x1B, vector = 0x04, lr = pc + 4;
      break;
    case Exception::Swi:
      mode = 0x13, vector = 0x08, lr = pc;
      break;
    case Exception::PrefetchAbort:
      mode = 0x17, vector = 0x0C, lr = pc + 4;
      break;
    case Exception::DataAbort:
      mode = 0x17, vector = 0x10, lr = pc + 8;
      break;
    case Exception::Irq:
      mode = 0x12, vector = irq_vector, lr = pc + 4;
      break;
    case Exception::Fiq:
      mode = 0x11, vector = 0x1C, lr = pc + 4, mask = 0xC0;
      break;
  }
  std::uint32_t ncpsr = (cpsr & ~0x3Fu) | mode | mask;
  set_reg(Reg::Cpsr, ncpsr);
  set_reg(Reg::Spsr, cpsr);
  set_reg(Reg::Lr, lr);
  set_reg(Reg::Pc, vector);
}

int Cpu::run(std::uint32_t pc, std::uint64_t count) {
  stopped_at_.reset();
  resume_pc_.reset();
  if (!stores_) return uc_emu_start(uc_, pc, 0xFFFFFFFFull, 0, count);
  StorePath::Running running(*stores_);
  return uc_emu_start(uc_, pc, 0xFFFFFFFFull, 0, count);
}

const char* Cpu::error_text(int err) { return uc_strerror(uc_err(err)); }

void Cpu::stop_before(std::uint32_t addr) {
  resume_pc_ = addr;
  uc_emu_stop(uc_);
}

void Cpu::stop_at(std::uint32_t addr) {
  stopped_at_ = addr;
  uc_emu_stop(uc_);
}

void Cpu::stop() { uc_emu_stop(uc_); }

void Cpu::settle_pc() {
  if (resume_pc_)
    set_reg(Reg::Pc, *resume_pc_);
  else if (stopped_at_)
    set_reg(Reg::Pc, *stopped_at_);
}

void Cpu::hook_code(std::uint32_t addr) {
  if (code_hooks_.count(addr)) return;
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void*)CpuHooks::code, this, addr, addr), "code hook");
  code_hooks_[addr] = h;
  uc_ctl_remove_cache(uc_, addr, addr + 4);
}

void Cpu::unhook_code(std::uint32_t addr) {
  auto it = code_hooks_.find(addr);
  if (it == code_hooks_.end()) return;
  uc_hook_del(uc_, it->second);
  code_hooks_.erase(it);
  uc_ctl_remove_cache(uc_, addr, addr + 4);
}

void Cpu::add_breakpoint(std::uint32_t addr) {
  breakpoints_.insert(addr);
  hook_code(addr);
}

void Cpu::step_hook(std::uint32_t addr) {
  // Whatever was translated around the instruction runs it without a hook
  // at its successor: translate that again.
  uc_ctl_remove_cache(uc_, addr - 4, addr + 4);
  if (code_hooks_.count(addr)) return;
  hook_code(addr);
  step_hook_ = addr;
}

void Cpu::drop_step_hook() {
  if (!step_hook_) return;
  std::uint32_t a = *step_hook_;
  step_hook_.reset();
  if (!breakpoints_.count(a) && !always_.count(a)) unhook_code(a);
}

void Cpu::hook_code_always(std::uint32_t addr) {
  always_.insert(addr);
  hook_code(addr);
}

void Cpu::remove_breakpoint(std::uint32_t addr) {
  breakpoints_.erase(addr);
  if (skip_bp_ == addr) skip_bp_.reset();  // else a breakpoint set there again misses a hit
  if (!always_.count(addr)) unhook_code(addr);
}

bool Cpu::breakpoint_in(std::uint32_t addr, std::uint32_t size) const {
  auto it = breakpoints_.lower_bound(addr);
  return it != breakpoints_.end() && *it < addr + size;
}

std::uint64_t Cpu::hook_memory(Access a, std::uint32_t begin, std::uint32_t end, MemHook cb,
                               void* ctx) {
  uc_hook h;
  int type = a == Access::Write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ;
  check(uc_hook_add(uc_, &h, type, (void*)cb, ctx, begin, end - 1), "watch hook");
  // Blocks translated while no memory hook existed access memory inline,
  // past the hook, on pages with a clean TLB entry: translate them again.
  if (stores_ && stores_->fast())
    for (const Mapped& m : mapped_) uc_ctl_remove_cache(uc_, m.base, m.base + m.size);
  return h;
}

void Cpu::unhook(std::uint64_t handle) { uc_hook_del(uc_, handle); }

void Cpu::hook_write_faults(std::uint32_t begin, std::uint32_t end, WriteFault cb, void* ctx) {
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, (void*)cb, ctx, begin, end - 1), "write hook");
}

}  // namespace vb
