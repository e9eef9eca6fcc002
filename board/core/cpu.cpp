#include "core/cpu.h"

#include <cstring>

#include "core/hex.h"
#include "core/spin.h"

namespace vb {

PageTables::PageTables()
    : read(static_cast<std::uintptr_t*>(std::calloc(kPages, sizeof(std::uintptr_t)))),
      write(static_cast<std::uintptr_t*>(std::calloc(kPages, sizeof(std::uintptr_t)))),
      exec(static_cast<std::uintptr_t*>(std::calloc(kPages, sizeof(std::uintptr_t)))),
      flags(static_cast<std::uint8_t*>(std::calloc(kPages, 1))) {
  if (!read || !write || !exec || !flags) throw std::bad_alloc();
}

// Condition codes by NZCV: bit n set when the condition passes with flags n.
const std::uint16_t Cpu::kCond[16] = {
    0xF0F0,  // EQ: Z
    0x0F0F,  // NE
    0xCCCC,  // CS: C
    0x3333,  // CC
    0xFF00,  // MI: N
    0x00FF,  // PL
    0xAAAA,  // VS: V
    0x5555,  // VC
    0x0C0C,  // HI: C and not Z
    0xF3F3,  // LS
    0xAA55,  // GE: N == V
    0x55AA,  // LT
    0x0A05,  // GT: not Z and N == V
    0xF5FA,  // LE
    0xFFFF,  // AL
    0xFFFF,  // reserved: decoded as undefined, which must run
};

struct Cpu::CodePage {
  Decoded e[PageTables::kPageSize / 2];  // ARM pages use the first half
};

void run_decode_arm(Cpu& c, std::uint32_t);
void run_decode_thumb(Cpu& c, std::uint32_t);
void run_hooked(Cpu& c, std::uint32_t);

namespace {
constexpr unsigned kModeUsr = 0x10, kModeFiq = 0x11, kModeIrq = 0x12, kModeSvc = 0x13,
                   kModeAbt = 0x17, kModeUnd = 0x1B, kModeSys = 0x1F;
}

Cpu::Cpu(CpuEvents& events, PageTables& pages, CpuBus& bus)
    : events_(events),
      pages_(pages),
      bus_(bus),
      arm_(static_cast<CodePage**>(std::calloc(PageTables::kPages, sizeof(CodePage*)))),
      thumb_(static_cast<CodePage**>(std::calloc(PageTables::kPages, sizeof(CodePage*)))) {
  if (!arm_ || !thumb_) throw std::bad_alloc();
}

Cpu::~Cpu() {
  for (std::uint32_t p : code_pages_) {
    delete arm_[p];
    delete thumb_[p];
  }
}

// --- Modes and registers ---

int Cpu::bank_of(std::uint32_t mode) {
  switch (mode & 0x1F) {
    case kModeFiq:
      return 1;
    case kModeIrq:
      return 2;
    case kModeSvc:
      return 3;
    case kModeAbt:
      return 4;
    case kModeUnd:
      return 5;
    default:
      return 0;
  }
}

bool Cpu::valid_mode(std::uint32_t& mode) const {
  switch (mode) {
    case kModeUsr:
    case kModeFiq:
    case kModeIrq:
    case kModeSvc:
    case kModeAbt:
    case kModeUnd:
    case kModeSys:
      return true;
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
      if (!legacy_modes) return false;
      mode |= 0x10;
      return true;
    default:
      return false;
  }
}

void Cpu::switch_bank(std::uint32_t from, std::uint32_t to) {
  int a = bank_of(from), b = bank_of(to);
  if (a == b) return;
  bank_r13_[a] = r_[13];
  bank_r14_[a] = r_[14];
  bank_spsr_[a] = spsr_;
  if (a == 1 || b == 1) {
    std::uint32_t* save = a == 1 ? fiq_r8_12_ : usr_r8_12_;
    std::uint32_t* load = b == 1 ? fiq_r8_12_ : usr_r8_12_;
    std::memcpy(save, r_ + 8, 5 * 4);
    std::memcpy(r_ + 8, load, 5 * 4);
  }
  r_[13] = bank_r13_[b];
  r_[14] = bank_r14_[b];
  spsr_ = bank_spsr_[b];
}

void Cpu::set_cpsr(std::uint32_t v) {
  switch_bank(cpsr_, v);
  std::uint32_t changed = cpsr_ ^ v;
  cpsr_ = v;
  // A new state runs in its own loop; an unmasked request is taken next.
  if ((changed & kT) || (lines_ & ~cpsr_)) budget_ = 0;
}

void Cpu::write_cpsr(std::uint32_t v) {
  std::uint32_t mode = v & 0x1F;
  if (!valid_mode(mode)) {
    char bits[8];
    for (int i = 0; i < 5; ++i) bits[i] = char('0' + (v >> (4 - i) & 1));
    bits[5] = 0;
    events_.on_halt("mode bits 0b" + std::string(bits) + " written to the CPSR at " + hex(pc_) +
                    ": no mode of the ARM7TDMI, which cannot go on (--legacy-modes takes the "
                    "26-bit modes as their 32-bit counterparts)");
    abort_instruction();
    return;
  }
  set_cpsr((v & ~0x1Fu) | mode);
}

void Cpu::restore_cpsr() {
  if (bank_of(cpsr_) == 0) return;  // no SPSR in User and System mode
  write_cpsr(spsr_);
}

std::uint32_t Cpu::user_reg(unsigned n) const {
  if (n < 8 || n == 15) return r_[n];
  int b = bank_of(cpsr_);
  if (n < 13) return b == 1 ? usr_r8_12_[n - 8] : r_[n];
  if (b == 0) return r_[n];
  return n == 13 ? bank_r13_[0] : bank_r14_[0];
}

void Cpu::set_user_reg(unsigned n, std::uint32_t v) {
  if (n < 8 || n == 15) {
    r_[n] = v;
    return;
  }
  int b = bank_of(cpsr_);
  if (n < 13) {
    (b == 1 ? usr_r8_12_[n - 8] : r_[n]) = v;
    return;
  }
  if (b == 0)
    r_[n] = v;
  else
    (n == 13 ? bank_r13_[0] : bank_r14_[0]) = v;
}

std::uint32_t Cpu::reg(Reg r) const {
  if (r == Reg::Cpsr) return cpsr_;
  if (r == Reg::Spsr) return spsr_;
  return r_[int(r)];
}

void Cpu::set_reg(Reg r, std::uint32_t v) {
  if (r == Reg::Cpsr) {
    set_cpsr(v);
  } else if (r == Reg::Spsr) {
    if (bank_of(cpsr_) != 0) spsr_ = v;
  } else if (r == Reg::Pc) {
    r_[15] = v & ((cpsr_ & kT) ? ~1u : ~3u);
    next_ = r_[15];
    block_start_ = r_[15];
    block_insns_ = insns_;
    block_cycles_ = cycles_;
  } else {
    r_[int(r)] = v;
  }
}

Cpu::State Cpu::state() const {
  State s;
  std::memcpy(s.r, r_, sizeof r_);
  s.cpsr = cpsr_;
  std::memcpy(s.bank_r13, bank_r13_, sizeof bank_r13_);
  std::memcpy(s.bank_r14, bank_r14_, sizeof bank_r14_);
  std::memcpy(s.bank_spsr, bank_spsr_, sizeof bank_spsr_);
  std::memcpy(s.usr_r8_12, usr_r8_12_, sizeof usr_r8_12_);
  std::memcpy(s.fiq_r8_12, fiq_r8_12_, sizeof fiq_r8_12_);
  // The current mode's banked registers live in r_ and spsr_.
  int b = bank_of(cpsr_);
  s.bank_r13[b] = r_[13];
  s.bank_r14[b] = r_[14];
  s.bank_spsr[b] = spsr_;
  std::memcpy(b == 1 ? s.fiq_r8_12 : s.usr_r8_12, r_ + 8, 5 * 4);
  return s;
}

void Cpu::set_state(const State& s) {
  std::memcpy(r_, s.r, sizeof r_);
  cpsr_ = s.cpsr;
  std::memcpy(bank_r13_, s.bank_r13, sizeof bank_r13_);
  std::memcpy(bank_r14_, s.bank_r14, sizeof bank_r14_);
  std::memcpy(bank_spsr_, s.bank_spsr, sizeof bank_spsr_);
  std::memcpy(usr_r8_12_, s.usr_r8_12, sizeof usr_r8_12_);
  std::memcpy(fiq_r8_12_, s.fiq_r8_12, sizeof fiq_r8_12_);
  spsr_ = bank_spsr_[bank_of(cpsr_)];
  next_ = block_start_ = r_[15];
  budget_ = 0;
}

// --- Exceptions ---

void Cpu::enter_exception(Exception e, std::uint32_t irq_vector) {
  std::uint32_t cpsr = cpsr_, pc = r_[15];
  bool thumb = cpsr & kT;
  std::uint32_t mode = 0, vector = 0, lr = 0, mask = kI;
  switch (e) {
    case Exception::Undef:
      mode = kModeUnd, vector = 0x04, lr = pc + (thumb ? 2 : 4);
      break;
    case Exception::Swi:
      mode = kModeSvc, vector = 0x08, lr = pc;
      break;
    case Exception::PrefetchAbort:
      mode = kModeAbt, vector = 0x0C, lr = pc + 4;
      break;
    case Exception::DataAbort:
      mode = kModeAbt, vector = 0x10, lr = pc + 8;
      break;
    case Exception::Irq:
      mode = kModeIrq, vector = irq_vector, lr = pc + 4;
      break;
    case Exception::Fiq:
      mode = kModeFiq, vector = 0x1C, lr = pc + 4, mask = kI | kF;
      break;
  }
  set_cpsr((cpsr & ~(0x1Fu | kT)) | mode | mask);
  spsr_ = cpsr;
  if (timing) {
    cycles_ += timing->fetch(vector, 4, false) + timing->fetch(vector + 4, 4, true);
    fetch_line_ = ~0u;
  }
  r_[14] = lr;
  r_[15] = next_ = vector;
  block_start_ = vector;
  block_insns_ = insns_;
  block_cycles_ = cycles_;
}

// The run of sequential instructions ends with the one executing.
__attribute__((always_inline)) inline void Cpu::end_block(std::uint32_t target) {
  // Addresses held are even; 1 is none.
  if (__builtin_expect(!(prefetched_[0].addr & prefetched_[1].addr & 1), 0))
    drop_prefetched(~0u);  // refilled
  const bool thumb = cpsr_ & kT;
  const std::uint32_t bytes = pc_ + (thumb ? 2 : 4) - block_start_;
  // Listeners see the time after this instruction (its flat cycles are
  // counted once it returns).
  const std::uint64_t n = insns_ + 1, c = cycles_ + cpi;
  if (bytes - 1 < PageTables::kPageSize) {  // a run within a page, not wrapped
    cycles_ = c;
    if (skipper) {
      skipper->on_block(block_start_, bytes, thumb, n - block_insns_, c - block_cycles_);
      if (__builtin_expect(target == listened || target == 0, 0)) events_.on_branch(target);
    } else {
      events_.on_block(block_start_, bytes, thumb, n - block_insns_, c - block_cycles_, target);
    }
    cycles_ -= cpi;
  }
  // After the listeners: a skipped loop's passes are counted by now.
  block_start_ = target;
  block_insns_ = insns_ + 1;
  block_cycles_ = cycles_ + cpi;
}

// Out of line, once, with the refill and the block's end inline in it.
void Cpu::branch(std::uint32_t target) {
  next_ = target;
  // The pipeline refills: the target non-sequential, the next sequential.
  if (timing) {
    unsigned isz = (cpsr_ & kT) ? 2 : 4;
    cycles_ += timing->refill(target, isz, fetch_next_);
    // The target's own fetch comes next, in that line.
    fetch_line_ = target >> 4;
  }
  end_block(target);
}

void Cpu::undefined() {
  r_[15] = pc_;
  events_.on_exception(Exception::Undef);
  end_block(r_[15]);
}

void Cpu::swi() {
  r_[15] = pc_ + ((cpsr_ & kT) ? 2 : 4);
  events_.on_exception(Exception::Swi);
  end_block(r_[15]);
}

// --- Decoded code ---

Cpu::CodePage* Cpu::page_of(std::uint32_t pc, bool thumb) {
  std::uint32_t p = pc >> PageTables::kPageBits;
  CodePage*& page = (thumb ? thumb_ : arm_)[p];
  if (!page) {
    if (!pages_.exec[p]) return nullptr;
    if (!arm_[p] && !thumb_[p]) code_pages_.push_back(p);
    page = new CodePage;
    Handler stub = thumb ? &run_decode_thumb : &run_decode_arm;
    for (Decoded& d : page->e) d = {stub, 0xE0000000u};
    pages_.flags[p] |= PageTables::kCode;
  }
  return page;
}

Cpu::Decoded* Cpu::entry(std::uint32_t pc, bool thumb) {
  CodePage* page = page_of(pc, thumb);
  if (!page || !pages_.exec[pc >> PageTables::kPageBits]) {
    r_[15] = pc;
    events_.on_fetch_fault(pc);
    stopped_ = true;
    return nullptr;
  }
  int s = thumb ? 1 : 0;
  page_base_[s] = pc & ~(PageTables::kPageSize - 1);
  page_entries_[s] = page->e;
  return page->e + ((pc & (PageTables::kPageSize - 1)) >> (thumb ? 1 : 2));
}

void Cpu::invalidate(std::uint32_t begin, std::uint32_t end) {
  if (end <= begin) return;
  for (std::uint64_t a = begin & ~(PageTables::kPageSize - 1); a < end;
       a += PageTables::kPageSize) {
    std::uint32_t p = std::uint32_t(a >> PageTables::kPageBits);
    std::uint32_t lo = std::max<std::uint64_t>(a, begin) - a,
                  hi = std::min<std::uint64_t>(a + PageTables::kPageSize, end) - a;
    if (CodePage* page = arm_[p])
      for (std::uint32_t o = lo & ~3u; o < hi; o += 4)
        page->e[o >> 2] = {&run_decode_arm, 0xE0000000u};
    if (CodePage* page = thumb_[p])
      for (std::uint32_t o = lo & ~1u; o < hi; o += 2) page->e[o >> 1] = {&run_decode_thumb, 0};
  }
}

void Cpu::invalidate_all() {
  for (std::uint32_t p : code_pages_) {
    delete arm_[p];
    delete thumb_[p];
    arm_[p] = thumb_[p] = nullptr;
    pages_.flags[p] &= std::uint8_t(~PageTables::kCode);
  }
  code_pages_.clear();
  page_base_[0] = page_base_[1] = 1ull << 40;
  prefetched_[0] = prefetched_[1] = Prefetched{};
}

void Cpu::storing_to_code(std::uint32_t addr, unsigned size) {
  // The two instructions after the one storing are in the pipeline already:
  // they run as fetched.
  bool thumb = cpsr_ & kT;
  std::uint32_t isz = thumb ? 2 : 4;
  std::uint32_t first = addr & ~(isz - 1);
  for (std::uint32_t a = first; a < addr + size; a += isz) {
    std::uint32_t ahead = a - pc_;
    if (ahead == isz || ahead == 2 * isz) {
      for (Prefetched& p : prefetched_)
        if (p.addr == 1 || p.addr == a) {
          p = {a, pc_ + 2 * isz};
          break;
        }
      budget_ = 0;
      // What the pipeline holds is what memory holds before the store.
      if (CodePage* mine = page_of(a, thumb)) {
        Decoded& d = mine->e[(a & (PageTables::kPageSize - 1)) >> (thumb ? 1 : 2)];
        std::uintptr_t h = pages_.exec[a >> PageTables::kPageBits];
        if ((d.fn == &run_decode_arm || d.fn == &run_decode_thumb) && h && !hooks_.count(a)) {
          std::uint32_t w = 0;
          std::memcpy(&w, reinterpret_cast<const void*>(h + a), isz);
          d = thumb ? decoded_thumb(w) : decoded_arm(w);
        }
      }
      // The other state's decoding of the word goes now.
      std::uint32_t page = a >> PageTables::kPageBits;
      if (CodePage* other = (thumb ? arm_ : thumb_)[page])
        other->e[(a & (PageTables::kPageSize - 1)) >> (thumb ? 2 : 1)] = {
            thumb ? &run_decode_arm : &run_decode_thumb, thumb ? 0xE0000000u : 0u};
      continue;
    }
    invalidate(a, a + isz);
  }
}

void Cpu::hold(std::uint32_t a, std::uint32_t word, bool thumb) {
  for (Prefetched& p : prefetched_)
    if (p.addr == 1 || p.addr == a) {
      p = {a, pc_ + 2 * (thumb ? 2u : 4u)};
      break;
    }
  budget_ = 0;
  if (CodePage* mine = page_of(a, thumb))
    mine->e[(a & (PageTables::kPageSize - 1)) >> (thumb ? 1 : 2)] =
        thumb ? decoded_thumb(word) : decoded_arm(word);
}

void Cpu::fetched_ahead(std::uint32_t begin, std::uint32_t end) {
  ahead_[0] = ahead_[1] = Ahead{};
  bool thumb = cpsr_ & kT;
  std::uint32_t isz = thumb ? 2 : 4;
  for (int i = 0; i < 2; ++i) {
    std::uint32_t a = pc_ + isz * std::uint32_t(i + 1);
    std::uintptr_t h = pages_.exec[a >> PageTables::kPageBits];
    if (a < begin || a >= end || !h || hooks_.count(a)) continue;
    std::uint32_t w = 0;
    std::memcpy(&w, reinterpret_cast<const void*>(h + a), isz);
    ahead_[i] = {a, w};
  }
}

void Cpu::keep_fetched() {
  bool thumb = cpsr_ & kT;
  for (Ahead& a : ahead_) {
    if (a.addr == 1) continue;
    hold(a.addr, a.word, thumb);
    a = Ahead{};
  }
}

void Cpu::drop_prefetched(std::uint32_t next) {
  bool in_line = next == pc_ + ((cpsr_ & kT) ? 2 : 4);
  for (Prefetched& p : prefetched_) {
    if (p.addr == 1) continue;
    // Kept while the core runs on in line towards it.
    if (in_line && next <= p.addr && p.addr <= p.until) continue;
    std::uint32_t a = p.addr;
    p = Prefetched{};
    invalidate(a, a + 2);
    invalidate(a & ~3u, (a & ~3u) + 4);
  }
}

void Cpu::hook_code(std::uint32_t addr) {
  hooks_.insert(addr);
  invalidate(addr & ~3u, (addr & ~3u) + 4);
}

void Cpu::unhook_code(std::uint32_t addr) {
  if (!hooks_.erase(addr)) return;
  invalidate(addr & ~3u, (addr & ~3u) + 4);
}

void run_hooked(Cpu& c, std::uint32_t) {
  bool thumb = c.cpsr_ & Cpu::kT;
  if (c.pc_ != c.ignore_hook_ && c.events_.on_code(c.pc_)) {
    c.next_ = c.pc_;
    c.abort_instruction();
    return;
  }
  if (c.fetch_fault()) return;
  std::uintptr_t h = c.pages_.exec[c.pc_ >> PageTables::kPageBits];
  if (thumb) {
    std::uint16_t insn;
    std::memcpy(&insn, reinterpret_cast<const void*>(h + c.pc_), 2);
    Cpu::decode_thumb(insn)(c, insn);
  } else {
    std::uint32_t insn;
    std::memcpy(&insn, reinterpret_cast<const void*>(h + c.pc_), 4);
    if (c.cond_ok(insn >> 28)) Cpu::decode_arm(insn)(c, insn);
  }
}

// Memory taken over by its device since the page was decoded.
bool Cpu::fetch_fault() {
  if (pages_.exec[pc_ >> PageTables::kPageBits]) return false;
  events_.on_fetch_fault(pc_);
  next_ = pc_;
  abort_instruction();
  return true;
}

void run_decode_arm(Cpu& c, std::uint32_t) {
  if (c.fetch_fault()) return;
  Cpu::Decoded* d = c.page_entries_[0] + ((c.pc_ & (PageTables::kPageSize - 1)) >> 2);
  if (c.hooks_.count(c.pc_)) {
    *d = {&run_hooked, 0xE0000000u};
    run_hooked(c, 0);
    return;
  }
  std::uint32_t insn;
  std::memcpy(&insn,
              reinterpret_cast<const void*>(c.pages_.exec[c.pc_ >> PageTables::kPageBits] + c.pc_),
              4);
  *d = Cpu::decoded_arm(insn);
  if (c.cond_ok(insn >> 28)) d->fn(c, insn);
}

void run_decode_thumb(Cpu& c, std::uint32_t) {
  if (c.fetch_fault()) return;
  Cpu::Decoded* d = c.page_entries_[1] + ((c.pc_ & (PageTables::kPageSize - 1)) >> 1);
  if (c.hooks_.count(c.pc_)) {
    *d = {&run_hooked, 0};
    run_hooked(c, 0);
    return;
  }
  std::uint16_t insn;
  std::memcpy(&insn,
              reinterpret_cast<const void*>(c.pages_.exec[c.pc_ >> PageTables::kPageBits] + c.pc_),
              2);
  *d = Cpu::decoded_thumb(insn);
  d->fn(c, insn);
}

// --- Running ---

bool Cpu::attention() {
  if (aborting_) {
    aborting_ = false;
    cycles_ = c0_;
    --insns_;
    r_[15] = pc_;
    stopped_ = true;
    budget_ = real_budget_;
    return false;
  }
  bool held = prefetched_[0].addr != 1 || prefetched_[1].addr != 1;
  if (held) drop_prefetched(r_[15]);
  if (cycles_ >= real_budget_) return false;
  if (lines_ & ~cpsr_) events_.on_interrupt();
  held = prefetched_[0].addr != 1 || prefetched_[1].addr != 1;
  budget_ = held ? cycles_ : real_budget_;
  return !stopped_;
}

// The loops keep the cycle and instruction counts and the budget in
// registers while pure handlers run (they touch none of them), and hand
// them over to memory around every other handler, which may read or
// change them.
// The loop keeps the PC, the cycle and instruction counts and the budget
// in registers while pure handlers run (they touch none of them), and
// hands them over to memory around every other handler and between
// slices, where they may be read or changed.
template <bool Timed, bool Thumb>
bool Cpu::run_state() {
  constexpr std::uint32_t isz = Thumb ? 2 : 4;
  constexpr int s = Thumb ? 1 : 0;
  // With timing the flat model is off (cpi 0): one value fewer to keep
  // across the handlers' calls.
  const unsigned flat = Timed ? 0 : cpi;
  std::uint64_t cyc = cycles_, ins = insns_, bud = budget_;
  std::uint32_t pc = r_[15];
  Decoded* d = nullptr;
  for (;;) {
    if (cyc >= bud) {
      cycles_ = cyc;
      insns_ = ins;
      r_[15] = pc;
      if (!attention()) return false;
      if (bool(cpsr_ & kT) != Thumb) return true;
      cyc = cycles_;
      ins = insns_;
      bud = budget_;
      pc = r_[15];
      d = nullptr;
    }
    if (!d) {
      if (std::uint64_t(pc) - page_base_[s] < PageTables::kPageSize) {
        d = page_entries_[s] + ((pc & (PageTables::kPageSize - 1)) >> (Thumb ? 1 : 2));
      } else if (!(d = entry(pc, Thumb))) {
        cycles_ = cyc;
        insns_ = ins;
        return false;
      }
    }
    pc_ = pc;
    const std::uint32_t insn = d->insn;
    if (d->pure) {
      r_[15] = pc + 2 * isz;
      if (Timed) {
        if ((pc >> 4) == fetch_line_) {
          cyc += fetch_next_;
        } else {
          cyc += timing->fetch_line(pc, isz, fetch_next_);
          fetch_line_ = pc >> 4;
        }
      }
      if (Thumb || (insn >> 28) == 0xE || cond_ok(insn >> 28)) d->fn(*this, insn);
      pc += isz;
      cyc += flat;
      ++ins;
      // The next entry, unless the page ends here.
      d = (pc & (PageTables::kPageSize - 1)) ? d + 1 : nullptr;
      continue;
    }
    c0_ = cyc;
    next_ = pc + isz;
    r_[15] = pc + 2 * isz;
    cycles_ = cyc;
    if (Timed) charge_fetch(pc, isz);
    insns_ = ins;
    if (Thumb || (insn >> 28) == 0xE || cond_ok(insn >> 28)) d->fn(*this, insn);
    pc = r_[15] = next_;
    cyc = cycles_ + flat;
    ins = insns_ + 1;
    bud = budget_;
    d = nullptr;
  }
}

bool Cpu::run() {
  stopped_ = false;
  for (;;) {
    bool more = timing ? ((cpsr_ & kT) ? run_state<true, true>() : run_state<true, false>())
                       : ((cpsr_ & kT) ? run_state<false, true>() : run_state<false, false>());
    if (!more) return !stopped_;
  }
}

bool Cpu::step() {
  std::uint64_t saved = real_budget_;
  ignore_hook_ = r_[15];
  real_budget_ = cycles_ + 1;
  budget_ = 0;
  // The first boundary is this one: no interrupt check before it (the
  // board took what was due).
  std::uint32_t lines = lines_;
  lines_ = 0;
  stopped_ = false;
  std::uint64_t before = insns_;
  bool state_switch = true;
  while (state_switch && insns_ == before && !stopped_) {
    budget_ = real_budget_;
    state_switch = timing ? ((cpsr_ & kT) ? run_state<true, true>() : run_state<true, false>())
                          : ((cpsr_ & kT) ? run_state<false, true>() : run_state<false, false>());
  }
  lines_ = lines;
  ignore_hook_ = ~0ull;
  real_budget_ = saved;
  budget_ = 0;
  return insns_ != before;
}

}  // namespace vb
