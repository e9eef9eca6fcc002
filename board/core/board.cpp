#include "core/board.h"
#include "core/hex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/files.h"
#include "core/snapshot.h"
#include "core/store_path.h"

namespace vb {

namespace {

constexpr Time kMaxSlice = kPsPerMs;  // the run loop looks around at least this often

}  // namespace

Board::Board(BoardOptions options)
    : opts_(std::move(options)), cpu_(*this), bus_(cpu_, *this), skip_(cpu_, bus_, time_) {
  skip_.enabled = opts_.skip_polling;
  cpu_.set_fast_stores(opts_.fast_stores);
  // A store hit translated code: the core stops at the next block, where
  // the stale translations are dropped.
  cpu_.on_code_written([this] { time_.end_slice(); });
  bus_.set_reporter([this](const std::string& m) { warn(m); },
                    [this](std::uint32_t a) { return where(a); });
  cpu_.hook_code_always(kCallReturn);
  machine_ = make_s3cev40(*this);
  bus_.commit();
  compose_flash();  // the default content until something else is loaded
  reset();
}

Board::~Board() = default;

// --- Env ---

Time Board::now() const { return time_.now(); }
std::uint32_t Board::mclk_hz() const { return clk_->mclk_hz(); }
bool Board::clock_on(int gate) const { return clk_->gate(gate); }

void Board::request_irq(int source) {
  irq_->request(source);
  irq_check_ = true;
}

void Board::set_irq_level(int source, bool asserted) {
  irq_->set_level(source, asserted);
  irq_check_ = true;
}

std::uint8_t* Board::memory(std::uint32_t addr, std::uint32_t len) {
  std::uint8_t* p = bus_.host(addr, len);
  if (p) cpu_.store_path()->host_wrote(addr, addr + len);  // the caller may write
  return p;
}

const std::uint8_t* Board::peek(std::uint32_t addr, std::uint32_t len) {
  return bus_.host(addr, len);
}

void Board::track_writes(std::uint32_t begin, std::uint32_t end) {
  cpu_.store_path()->track(begin, end);
}

bool Board::written_since(std::uint32_t begin, std::uint32_t end) {
  return cpu_.store_path()->collect(begin, end);
}

void Board::reschedule() {
  time_.recompute();
  time_.shrink_slice();
}

// A message that comes again (a program in a reset loop says "watchdog
// reset" thousands of times an emulated second) is counted, not printed:
// the first time is shown, then a line with the count every
// kRepeatInterval while it goes on, and one at the end of the run.
void Board::warn(const std::string& what) {
  if (!opts_.diagnostics || replaying_) return;
  auto it = repeats_.find(what);
  if (it == repeats_.end()) {
    print_warning(what);
    if (repeats_.size() < kMaxRepeated) repeats_.emplace(what, Repeat{1, 1, now()});
    return;
  }
  Repeat& r = it->second;
  ++r.count;
  if (now() - r.shown_at < kRepeatInterval) return;
  print_warning(what + " (" + std::to_string(r.count) + " times so far)");
  r.shown = r.count;
  r.shown_at = now();
}

void Board::print_warning(const std::string& line) const {
  if (before_warning_) before_warning_();
  double ms = double(now()) / double(kPsPerMs);
  std::fprintf(stderr, "vboard [%.3f ms] %s\n", ms, line.c_str());
}

void Board::report_suppressed() {
  for (auto& [what, r] : repeats_)
    if (r.count > r.shown) {
      print_warning(what + " (" + std::to_string(r.count) + " times in all)");
      r.shown = r.count;
    }
  std::string s = bus_.suppressed_summary();
  if (!s.empty()) warn(s);
}

// --- DMA cycles ---

const Bus::Memory* Board::memory_at(std::uint32_t addr, unsigned size) const {
  for (const auto& m : bus_.memories())
    if (addr >= m.base && std::uint64_t(addr) + size <= std::uint64_t(m.base) + m.size) return &m;
  return nullptr;
}

Env::Cycle Board::dma_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
  const Bus::Memory* m = memory_at(addr, size);
  if (!m) return Cycle::kNothing;
  master_watch(Cpu::Access::Read, addr, size, 0);
  if (!m->direct) return master_device_cycle(addr, size, false, value);
  value = 0;
  std::memcpy(&value, m->host + (addr - m->base), size);
  return Cycle::kDone;
}

Env::Cycle Board::dma_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  const Bus::Memory* m = memory_at(addr, size);
  if (!m) return Cycle::kNothing;
  master_watch(Cpu::Access::Write, addr, size, value);
  if (!m->writable || !m->direct) return master_device_cycle(addr, size, true, value);
  std::memcpy(m->host + (addr - m->base), &value, size);
  master_wrote_code(addr, size);
  cpu_.store_path()->host_wrote(addr, addr + size);
  return Cycle::kDone;
}

Env::Cycle Board::master_device_cycle(std::uint32_t addr, unsigned size, bool write,
                                      std::uint32_t& value) {
  Bus::Mapping d = bus_.decode(addr);
  if (!d.dev) {
    const Bus::Memory* m = memory_at(addr, size);
    bool ok = write && m && m->on_write && m->on_write(addr - m->base, size, value);
    return ok ? Cycle::kDone : Cycle::kRefused;
  }
  Time t = now();
  d.dev->advance(t);
  bool ok =
      write ? d.dev->write(addr - d.base, size, value) : d.dev->read(addr - d.base, size, value);
  if (write && d.options->after_write) d.options->after_write(t);
  time_.refresh(d.dev);
  time_.shrink_slice();
  if (!ok && !write) value = 0;
  return ok ? Cycle::kDone : Cycle::kRefused;
}

void Board::master_watch(Cpu::Access a, std::uint32_t addr, unsigned size, std::uint32_t value) {
  master_access_ = true;
  bus_.master_access(a, addr, size, value);
  master_access_ = false;
}

void Board::master_wrote_code(std::uint32_t addr, unsigned size) {
  dma_code_lo_ = std::min(dma_code_lo_, addr);
  dma_code_hi_ = std::max(dma_code_hi_, addr + size);
  time_.end_slice();
}

void Board::drop_master_written() {
  if (dma_code_lo_ >= dma_code_hi_) return;
  code_changed(dma_code_lo_, dma_code_hi_ - dma_code_lo_);
  dma_code_lo_ = ~0u;
  dma_code_hi_ = 0;
}

std::string Board::where(std::uint32_t addr) const {
  std::string s = hex(addr);
  std::string sym = image_.describe(addr);
  if (!sym.empty()) s += " (" + sym + ")";
  return s;
}

std::uint32_t Board::symbol_or_die(const std::string& name) const {
  auto v = image_.symbol(name);
  if (!v) throw std::runtime_error("no symbol '" + name + "' in " + image_.path());
  return *v;
}

void Board::request_reset() {
  reset_request_ = true;
  time_.end_slice();
}

void Board::console_byte(std::uint8_t c, Time t) {
  console_.push_back(char(c));
  if (replaying_) return;
  for (auto& l : console_listeners_) l(c, t);
}

// --- Loading ---

bool Board::load_firmware(const std::string& path, std::string& error) {
  ElfImage img;
  if (!img.load(path, error)) return false;
  BootPath boot = opts_.boot;
  if (boot == BootPath::kMonitor && !img.symbol("main")) {
    error = "'" + path + "' has no main for the monitor to enter (--boot entry enters an image " +
            "at its ELF entry)";
    return false;
  }
  // The monitor keeps the top of SDRAM for its stacks and handler table.
  std::uint32_t ram_end = boot == BootPath::kMonitor ? kStackRegion : kRamBase + kRamSize;
  for (const auto& s : img.sections()) {
    std::uint64_t at = s.zero ? s.addr : s.load_addr, end = at + s.size;
    bool in_ram = at >= kRamBase && end <= ram_end;
    bool in_flash = boot == BootPath::kFlash && end <= kRomSize;
    bool runs_in_ram = s.addr >= kRamBase && std::uint64_t(s.addr) + s.size <= ram_end;
    if (!(in_ram || (in_flash && !s.zero)) || (s.zero && !runs_in_ram)) {
      const char* where = boot == BootPath::kMonitor
                              ? "the SDRAM free for the image (0x0c000000..0x0c7effff)"
                          : boot == BootPath::kEntry ? "SDRAM (0x0c000000..0x0c7fffff)"
                                                     : "the flash or SDRAM";
      error = "'" + path + "': section " + s.name + " at " + hex(std::uint32_t(at)) +
              " lies outside " + where;
      return false;
    }
  }
  image_ = std::move(img);
  have_image_ = true;
  compose_flash();
  reset();
  return true;
}

bool Board::load_assets(const std::string& map_path, std::string& error) {
  std::vector<Region> reserved;
  for (const auto& s : image_.sections())
    reserved.push_back({s.addr, s.addr + s.size, "the firmware's " + s.name});
  std::vector<LoadedAsset> list;
  if (!read_asset_map(map_path, kRamBase, kStackRegion, reserved, list, error)) return false;
  for (const auto& a : list)
    if (a.truncated)
      warn("'" + a.path + "' is cut to " + std::to_string(a.bytes.size()) +
           " bytes: it would run into the monitor's stacks");
  assets_ = std::move(list);
  reset();
  return true;
}

bool Board::load_flash_image(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!read_file(path, kRomSize, bytes, why)) {
    error = "cannot read the flash image '" + path + "': " + why + " (the flash holds 2 MB)";
    return false;
  }
  flash_image_ = std::move(bytes);
  compose_flash();
  reset();
  return true;
}

bool Board::use_flash_file(const std::string& path, std::string& error) {
  // One board per file: two would each save their own flash over the other's.
  const bool ours = flash_lock_ && path == flash_file_;  // this board holds it already
  std::unique_ptr<FileLock> lock;
  std::string why;
  if (!ours && (lock = std::make_unique<FileLock>(), !lock->acquire(path, why))) {
    error = "cannot use the flash file '" + path + "': " + why +
            "; give each board a flash file of its own";
    return false;
  }
  std::vector<std::uint8_t> bytes;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    if (!read_file(path, kRomSize, bytes, why)) {
      error = "cannot read the flash file '" + path + "': " + why + " (the flash holds 2 MB)";
      return false;
    }
    if (bytes.size() < kRomSize) {
      char b[240];
      std::snprintf(b, sizeof b,
                    "the flash file '%s' holds %zu bytes, not the flash's %u: the %zu bytes from "
                    "0x%08zX read as erased (0xFF), and the file is written back whole",
                    path.c_str(), bytes.size(), kRomSize, kRomSize - bytes.size(), bytes.size());
      warn(b);
    }
    bytes.resize(kRomSize, 0xFF);
    flash_saved_ = bytes;
  } else {
    std::string problem = output_problem(path);
    if (!problem.empty()) {
      error = "cannot keep the flash in '" + path + "': " + problem;
      return false;
    }
    flash_saved_.clear();  // written at the end whatever the run does
  }
  if (!ours) flash_lock_ = std::move(lock);
  flash_file_ = path;
  flash_base_ = std::move(bytes);
  compose_flash();
  reset();
  return true;
}

bool Board::save_flash(std::string& error) {
  if (flash_file_.empty()) return true;
  const std::uint8_t* now = bus_.host(0, kRomSize);
  if (flash_saved_.size() == kRomSize && std::memcmp(now, flash_saved_.data(), kRomSize) == 0)
    return true;
  std::string_view all(reinterpret_cast<const char*>(now), kRomSize);
  if (!write_file(flash_file_, all, error, "the flash file")) return false;
  flash_saved_.assign(now, now + kRomSize);
  return true;
}

std::vector<Region> Board::placed() const {
  std::vector<Region> r;
  for (const auto& s : image_.sections()) {
    std::uint32_t at = s.zero ? s.addr : s.load_addr;
    r.push_back({at, at + s.size, "the image's " + s.name});
  }
  for (const auto& a : assets_)
    r.push_back({a.addr, a.addr + std::uint32_t(a.bytes.size()), "the asset '" + a.path + "'"});
  if (!flash_image_.empty())
    r.push_back({0, std::uint32_t(flash_image_.size()), "the flash image"});
  if (opts_.boot == BootPath::kMonitor) {
    r.push_back({kStackRegion, kRamBase + kRamSize, "the monitor's stacks and handler table"});
    if (flash_base_.empty()) r.push_back({0, 0x400, "the monitor"});
  } else if (opts_.boot == BootPath::kEntry && flash_base_.empty()) {
    r.push_back({0, 0x200, "the forwarding vectors"});
  }
  return r;
}

bool Board::load_raw(const std::vector<std::pair<std::string, std::uint32_t>>& files,
                     std::string& error) {
  std::vector<RawLoad> out;
  const std::vector<Region> memories{{0, kRomSize, "the flash"},
                                     {kRamBase, kRamBase + kRamSize, "SDRAM"}};
  if (!read_raw_loads(files, memories, placed(), out, error)) return false;
  raw_ = std::move(out);
  compose_flash();
  reset();
  return true;
}

void Board::compose_flash() {
  std::uint8_t* f = bus_.host(0, kRomSize);
  if (flash_base_.size() == kRomSize) {
    std::memcpy(f, flash_base_.data(), kRomSize);
  } else {
    std::memset(f, 0xFF, kRomSize);
    machine_->default_flash(opts_.boot, f, kRomSize);
  }
  // (memcpy from an empty vector's null data is undefined even for 0 bytes)
  if (!flash_image_.empty()) std::memcpy(f, flash_image_.data(), flash_image_.size());
  for (const auto& s : image_.sections())
    if (!s.zero && s.load_addr < kRomSize && !s.bytes.empty())
      std::memcpy(f + s.load_addr, s.bytes.data(), s.bytes.size());
  for (const auto& l : raw_)
    if (l.addr < kRomSize && !l.bytes.empty())
      std::memcpy(f + l.addr, l.bytes.data(), l.bytes.size());
  code_changed(0, kRomSize);
}

void Board::load_memory() {
  for (const auto& m : bus_.memories())
    if (m.writable) std::memset(m.host, 0, m.size);
  auto main = image_.symbol("main");
  machine_->load_boot(opts_.entry ? *opts_.entry : have_image_ && main ? *main : 0);
  for (const auto& s : image_.sections())
    if (!s.zero && s.load_addr >= kRamBase)
      std::memcpy(bus_.host(s.load_addr, std::uint32_t(s.bytes.size())), s.bytes.data(),
                  s.bytes.size());
  for (const auto& a : assets_)
    std::memcpy(bus_.host(a.addr, std::uint32_t(a.bytes.size())), a.bytes.data(), a.bytes.size());
  for (const auto& l : raw_)
    if (l.addr >= kRamBase)
      std::memcpy(bus_.host(l.addr, std::uint32_t(l.bytes.size())), l.bytes.data(), l.bytes.size());
  // Drop what was translated from the old contents. (A whole flush would
  // touch all of Unicorn's 1 GB code buffer and keep it resident.)
  for (const auto& m : bus_.memories()) {
    if (!m.writable) continue;  // the flash keeps its content
    cpu_.invalidate(m.base, m.base + m.size);
    cpu_.store_path()->host_wrote(m.base, m.base + m.size);
  }
  skip_.forget();
}

void Board::reset(bool power_on) {
  machine_->reset();
  load_memory();
  cpu_.set_reg(Reg::Cpsr, 0xD3);
  for (int r = 0; r <= 12; ++r) cpu_.set_reg(Reg(r), 0);
  cpu_.set_reg(Reg::Sp, 0);
  cpu_.set_reg(Reg::Lr, 0);
  // The chip starts at 0; a loader enters the image itself at power-on only
  // (after a watchdog reset the flash's forwarding vectors lead to it).
  bool enter = power_on && opts_.boot == BootPath::kEntry && have_image_;
  cpu_.set_reg(Reg::Pc, enter ? image_.entry() : 0);
  halted_ = false;
  reset_request_ = false;
  at_power_on_ = true;
  // The core restarts at the reset vector: a breakpoint it had stopped on
  // before must not be passed over the next time it is reached.
  cpu_.skip_breakpoint().reset();
  time_.recompute();
}

void Board::power_on() {
  machine_->power_cycle();
  reset();
  power_on_at_ = now();
}

// --- CPU events ---

bool Board::on_block(std::uint32_t addr, std::uint32_t size) {
  bus_.new_block();
  // A request that waited for the core to unmask it is taken at the first
  // block after the unmasking (the core ends a block at every CPSR write).
  if (irq_waiting_ && irq_unmasked()) return false;
  skip_.on_block(addr, size);
  // A stop requested here leaves this block unexecuted, with the PC at its
  // start; stopping anywhere else in a block would leave the PC stale.
  if (time_.budget_spent()) return false;
  if (time_.exact() && time_.over_budget(size)) {
    exact_refused_ = true;
    return false;
  }
  if (stepping_ && ++step_blocks_ > 1) return false;  // one instruction: the next block waits
  time_.enter_block(addr, size);
  match_from_ = 0;
  access_.reset();
  if (addr == resume_watch_) resumed_ = true;
  if (addr == 0 && !at_power_on_ && restart_listener_ && !replaying_) restart_listener_();
  at_power_on_ = false;
  return true;
}

void Board::on_code(std::uint32_t a) {
  if (stepping_ && a != step_from_) {
    cpu_.stop_at(a);
    return;
  }
  if (a == kCallReturn && call_depth_ > 0) {
    call_returned_ = true;
    cpu_.stop_at(a);
    return;
  }
  if (cpu_.is_breakpoint(a)) {
    auto& skip = cpu_.skip_breakpoint();
    if (skip && *skip == a) {
      skip.reset();
      return;
    }
    bp_hit_ = a;
    cpu_.stop_at(a);
  }
}

void Board::on_swi() { enter_exception(Exception::Swi); }

void Board::on_fault(std::uint32_t intno) {
  warn("core exception " + std::to_string(intno) + " at " + where(reg(Reg::Pc)));
  enter_exception(Exception::Undef);
}

void Board::on_invalid() { enter_exception(Exception::Undef); }

// --- Bus ---

bool Board::access_pc(std::uint32_t& pc) const {
  if (!time_.in_slice()) return false;
  if (access_ && access_->site)
    pc = access_->site->pc;
  else
    pc = time_.block_addr();
  return true;
}

// Inside a block Unicorn keeps r0..r14 and the flags exact at every memory
// access but not the PC. The access is matched against the block's load and
// store instructions, in order from the last one matched: the first whose
// condition holds and whose addresses, computed from the registers as they
// are now, cover the access is the one making it.
bool Board::locate(std::uint32_t addr, unsigned size, bool write, Site& s) {
  std::uint32_t base = time_.block_addr(), bytes = time_.block_size();
  std::uint32_t cpsr = reg(Reg::Cpsr);
  if (cpsr & 0x20) return false;  // Thumb code: dated at its block
  const std::uint8_t* code = bus_.host(base, bytes);
  if (!code || bytes < 4) return false;
  unsigned n = bytes / 4;
  std::uint32_t r[15];
  bool have_regs = false;
  for (unsigned i = match_from_; i < n; ++i) {
    std::uint32_t insn;
    std::memcpy(&insn, code + 4 * i, 4);
    arm::Transfer t;
    std::uint32_t pc = base + 4 * i;
    if (!arm::decode(insn, pc, nullptr, cpsr, t)) continue;
    bool dir = t.kind == arm::Kind::Swap || t.load == !write;
    if (!dir || (t.kind != arm::Kind::Multiple && t.size != size)) continue;
    if (!arm::condition_passes(insn, cpsr)) continue;
    if (!have_regs) {
      cpu_.regs(r);
      have_regs = true;
    }
    arm::decode(insn, pc, r, cpsr, t);
    std::uint64_t end = std::uint64_t(t.start) + std::uint64_t(t.size) * t.count;
    if (addr < t.start || addr >= end) continue;
    s.pc = pc;
    s.insn = insn;
    s.index = i;
    s.k = t.kind == arm::Kind::Multiple ? (addr - t.start) / 4 : 0;
    if (t.kind == arm::Kind::Swap) s.k = write ? 1 : 0;
    s.t = t;
    // An LDM/STM makes several accesses, a swap two: the next one may be
    // the same instruction's.
    bool more = (t.kind == arm::Kind::Multiple && s.k + 1 < t.count) ||
                (t.kind == arm::Kind::Swap && !write);
    match_from_ = more ? i : i + 1;
    return true;
  }
  return false;
}

// Watches see an access before it is made, a device after; one access may
// pass several watches. A watch seeing the same kind of access again means
// a new one.
void Board::begin_access(std::uint32_t addr, unsigned size, bool write, int watch_id) {
  if (access_ && access_->addr == addr && access_->size == size && access_->write == write &&
      !access_->watches.empty()) {
    bool again = watch_id >= 0 && std::find(access_->watches.begin(), access_->watches.end(),
                                            watch_id) != access_->watches.end();
    if (!again) {
      if (watch_id >= 0) access_->watches.push_back(watch_id);
      return;
    }
  }
  access_ = AccessNow{addr, size, write, std::nullopt, false, {}};
  if (watch_id >= 0) access_->watches.push_back(watch_id);
}

const Board::Site* Board::site_of_access() {
  if (!access_) return nullptr;
  if (!access_->located) {
    access_->located = true;
    Site s;
    if (time_.in_slice() && locate(access_->addr, access_->size, access_->write, s))
      access_->site = s;
  }
  return access_->site ? &*access_->site : nullptr;
}

Time Board::access_time(const Site* s) const {
  if (!s) return time_.block_time();
  return time_.slice_start() + (time_.block_before() + s->index) * time_.insn_ps();
}

bool Board::stop_after_access() {
  if (stop_after_) return true;
  const Site* s = site_of_access();
  if (!s) return false;
  const arm::Transfer& t = s->t;
  if (t.kind == arm::Kind::Swap) return false;
  if (t.kind == arm::Kind::Multiple && t.user_or_spsr && !(t.load && (t.regs & 0x8000)))
    return false;
  stop_after_ = StopAfter{*s, access_->addr, std::nullopt};
  cpu_.stop();
  return true;
}

void Board::undo_stopped_access() {
  StopBefore sb = *stop_before_;
  stop_before_.reset();
  if (sb.ram) std::memcpy(sb.ram, &sb.old, sb.size);
  set_reg(Reg::Pc, sb.site.pc);
  time_.settle_at(time_.block_before() + sb.site.index);
}

// Unicorn leaves an instruction stopped at a memory access with that access
// done and the rest of it (the loaded register, the other transfers of an
// LDM/STM, the base's write-back) undone: finish it here.
void Board::finish_stopped_instruction() {
  StopAfter st = *stop_after_;
  stop_after_.reset();
  const Site& s = st.site;
  const arm::Transfer& t = s.t;
  std::uint32_t next = s.pc + 4;
  auto load = [&](std::uint32_t a, unsigned size) {
    if (a == st.addr && st.value) return *st.value;
    return read(a, size);
  };
  if (t.kind == arm::Kind::Single) {
    if (t.load) {
      std::uint32_t v = load(t.start, t.size);
      if (t.sign) v = t.size == 1 ? std::uint32_t(std::int8_t(v)) : std::uint32_t(std::int16_t(v));
      if (t.writeback && t.rn != t.rd) set_reg(Reg(t.rn), t.new_base);
      if (t.rd == 15)
        next = v & ~3u;
      else
        set_reg(Reg(t.rd), v);
    } else if (t.writeback) {
      set_reg(Reg(t.rn), t.new_base);
    }
  } else if (t.kind == arm::Kind::Multiple) {
    std::uint32_t r[15];
    cpu_.regs(r);
    bool base_in = t.regs >> t.rn & 1;
    std::optional<std::uint32_t> loaded_base;
    if (t.load) {
      for (unsigned j = 0; j < t.count; ++j) {
        unsigned rg = arm::multiple_reg(t.regs, j);
        if (j < s.k && rg != t.rn) continue;  // already loaded
        std::uint32_t v = load(t.start + 4 * j, 4);
        if (rg == 15) {
          next = v & ~3u;
          if (t.user_or_spsr) set_reg(Reg::Cpsr, reg(Reg::Spsr));
        } else if (rg == t.rn) {
          loaded_base = v;
        } else {
          set_reg(Reg(rg), v);
        }
      }
      if (loaded_base)
        set_reg(Reg(t.rn), *loaded_base);
      else if (t.writeback)
        set_reg(Reg(t.rn), t.new_base);
    } else {
      for (unsigned j = s.k + 1; j < t.count; ++j) {
        unsigned rg = arm::multiple_reg(t.regs, j);
        write(t.start + 4 * j, 4, rg == 15 ? s.pc + 12 : r[rg]);
      }
      if (t.writeback && !(base_in && t.load)) set_reg(Reg(t.rn), t.new_base);
    }
  }
  set_reg(Reg::Pc, next);
  time_.settle_at(time_.block_before() + s.index + 1);
}

bool Board::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& v) {
  Bus::Mapping m = bus_.decode(addr);
  if (!m.dev) return false;
  time_.sync(now(), m.dev);
  return m.dev->read(addr - m.base, size, v);
}

bool Board::bus_write(std::uint32_t addr, unsigned size, std::uint32_t v) {
  Bus::Mapping m = bus_.decode(addr);
  if (!m.dev) return false;
  Time t = now();
  // Devices see a clock change from the instant it happens.
  time_.sync(t, m.options->clock ? nullptr : m.dev);
  if (m.options->clock) time_.advance_all(t);
  bool ok = m.dev->write(addr - m.base, size, v);
  if (m.options->after_write) m.options->after_write(t);
  time_.refresh(m.dev);
  if (m.options->clock) {
    time_.recompute();
    time_.end_slice();  // a new instruction time, or IDLE
  }
  time_.shrink_slice();
  return ok;
}

std::uint32_t Board::io_read(std::uint32_t addr, unsigned size) {
  begin_access(addr, size, false, -1);
  time_.begin_access(access_time(time_.in_slice() ? site_of_access() : nullptr));
  std::uint32_t v = 0;
  if (suppressed(addr, size, false)) {  // made again when the core resumes
    time_.end_access();
    access_.reset();
    return 0;
  }
  Bus::Mapping m = bus_.decode(addr);
  if (!bus_read(addr, size, v)) {
    bus_.bad_access("read", addr, size);
    v = 0;
  }
  if (m.dev && m.dev->steady(addr - m.base))
    skip_.steady_read(addr, v);
  else
    skip_.side_effect();
  v = size == 4 ? v : size == 2 ? (v & 0xFFFF) : (v & 0xFF);
  if (stop_after_ && stop_after_->addr == addr) stop_after_->value = v;
  check_irq_after_access();
  time_.end_access();
  access_.reset();
  return v;
}

void Board::io_write(std::uint32_t addr, unsigned size, std::uint32_t v) {
  begin_access(addr, size, true, -1);
  time_.begin_access(access_time(time_.in_slice() ? site_of_access() : nullptr));
  if (suppressed(addr, size, true)) {
    time_.end_access();
    access_.reset();
    return;
  }
  if (!bus_write(addr, size, v)) bus_.bad_access("write", addr, size, v);
  skip_.side_effect();
  check_irq_after_access();
  time_.end_access();
  access_.reset();
}

void Board::check_irq_after_access() {
  if (!irq_check_ || !time_.in_slice()) return;
  irq_check_ = false;
  // As on the core, an interrupt the access lets through is taken before
  // the next instruction.
  if (irq_unmasked()) {
    if (!stop_after_access()) time_.end_slice();
  } else if (irq_->irq_line() || irq_->fiq_line())
    irq_waiting_ = true;
}

bool Board::irq_unmasked() const {
  bool irq = irq_->irq_line(), fiq = irq_->fiq_line();
  if (!irq && !fiq) return false;
  std::uint32_t cpsr = reg(Reg::Cpsr);
  return (irq && !(cpsr & 0x80)) || (fiq && !(cpsr & 0x40));
}

std::uint32_t Board::read(std::uint32_t addr, unsigned size) {
  if (const std::uint8_t* p = peek(addr, size)) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, size);
    return v;
  }
  std::uint32_t v = 0;
  if (!bus_read(addr, size, v)) bus_.bad_access("read", addr, size);
  return v;
}

void Board::code_changed(std::uint32_t addr, std::uint32_t len) {
  cpu_.invalidate(addr, addr + len);
  skip_.forget();
}

void Board::write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (std::uint8_t* p = memory(addr, size)) {
    std::memcpy(p, &value, size);
    code_changed(addr, size);
    return;
  }
  if (!bus_write(addr, size, value)) bus_.bad_access("write", addr, size, value);
}

bool Board::read_block(std::uint32_t addr, void* out, std::uint32_t len) {
  const std::uint8_t* p = peek(addr, len);
  if (!p) return false;
  std::memcpy(out, p, len);
  return true;
}

bool Board::write_block(std::uint32_t addr, const void* in, std::uint32_t len) {
  std::uint8_t* p = memory(addr, len);
  if (!p) return false;
  std::memcpy(p, in, len);
  code_changed(addr, len);
  return true;
}

// --- CPU ---

std::uint32_t Board::reg(Reg r) const { return cpu_.reg(r); }
void Board::set_reg(Reg r, std::uint32_t v) { cpu_.set_reg(r, v); }

void Board::enter_exception(Exception e) {
  std::uint32_t vector = e == Exception::Irq ? irq_->acknowledge_irq() : 0x18;
  if (!exception_listeners_.empty() && !replaying_) {
    int source = e == Exception::Irq ? irq_->source_in_service() : -1;
    for (auto& l : exception_listeners_) l(e, source, now());
  }
  cpu_.enter_exception(e, vector);
}

void Board::take_interrupts() {
  std::uint32_t cpsr = reg(Reg::Cpsr);
  if (irq_->fiq_line() && !(cpsr & 0x40)) {
    enter_exception(Exception::Fiq);
  } else if (irq_->irq_line() && !(cpsr & 0x80)) {
    enter_exception(Exception::Irq);
  }
}

void Board::run_cpu(std::uint64_t budget) {
  time_.begin_slice(Time(opts_.cycles_per_insn) * kPsPerSecond / clk_->mclk_hz(), budget);
  std::uint32_t pc = reg(Reg::Pc);
  time_.start_at(pc);
  skip_.begin_slice();
  bus_.apply_switches();
  drop_master_written();
  if (translations_stale_) drop_translations();
  int err = cpu_.run(pc);
  access_.reset();
  if (cpu_.drop_written_code()) skip_.forget();
  cpu_.settle_pc();
  std::uint64_t executed = time_.counted();
  if (stop_before_) {
    undo_stopped_access();
    executed = time_.counted();
  } else if (stop_after_) {
    finish_stopped_instruction();
    executed = time_.counted();
  } else if (auto at = cpu_.stopped_at()) {
    std::uint64_t idx = *at >= time_.block_addr() ? (*at - time_.block_addr()) / 4 : 0;
    executed = std::min(time_.counted(), time_.block_before() + idx);
  }
  time_.end_slice_at(executed);
  if (err != 0) {
    std::uint32_t at = reg(Reg::Pc);
    std::string why = Cpu::error_text(err);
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
  }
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
    Time ips = Time(opts_.cycles_per_insn) * kPsPerSecond / clk_->mclk_hz();
    std::uint64_t budget = std::max<std::uint64_t>(1, (limit - now + ips - 1) / ips);
    irq_waiting_ = irq_->irq_line() || irq_->fiq_line();
    run_cpu(budget);
    if (bp_hit_) {
      cpu_.skip_breakpoint() = bp_hit_;
      return Stop::Breakpoint;
    }
  }
}

// One instruction, whatever was translated before: the block it starts is
// translated again with a hook on the instruction after it, and any other
// block the CPU enters (a branch, an exception's vector) stops before it
// runs. An interrupt the instruction lets through is entered after it, as
// the core does before its next instruction.
Board::Stop Board::step() {
  std::uint32_t from = reg(Reg::Pc);
  time_.sync(time_.slice_start(), nullptr);
  if (irq_unmasked()) {  // due before this instruction: its entry is the step
    take_interrupts();
    return Stop::Done;
  }
  cpu_.skip_breakpoint() = from;
  time_.begin_slice(Time(opts_.cycles_per_insn) * kPsPerSecond / clk_->mclk_hz(), ~0ull);
  time_.start_at(from);
  skip_.begin_slice();
  bus_.apply_switches();
  drop_master_written();
  if (translations_stale_) drop_translations();
  cpu_.step_hook(from + 4);
  stepping_ = true;
  step_blocks_ = 0;
  step_from_ = from;
  int err = cpu_.run(from);
  stepping_ = false;
  access_.reset();
  if (cpu_.drop_written_code()) skip_.forget();
  cpu_.settle_pc();
  bool stepped = true;
  if (stop_before_) {
    undo_stopped_access();
    stepped = false;
  } else if (stop_after_) {
    finish_stopped_instruction();
  }
  cpu_.drop_step_hook();
  // The step has gone past `from` whether or not a breakpoint sat there; a
  // skip left standing would swallow that breakpoint's next hit (gdb steps
  // off a breakpoint with it removed, then puts it back).
  cpu_.skip_breakpoint().reset();
  time_.end_slice_at(stepped ? 1 : 0);
  if (err != 0) {
    warn(std::string("the core stopped: ") + Cpu::error_text(err) + " at " + where(reg(Reg::Pc)));
    halted_ = true;
    return Stop::Halted;
  }
  time_.sync(time_.slice_start(), nullptr);
  if (stepped && irq_unmasked()) take_interrupts();
  return Stop::Done;
}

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
    Time ips = Time(opts_.cycles_per_insn) * kPsPerSecond / clk_->mclk_hz();
    std::uint64_t budget = std::max<std::uint64_t>(1, (limit - now + ips - 1) / ips);
    // Slices before the last end as run_until()'s do; the last one on `n`.
    bool last = n - instructions() <= budget;
    if (last) budget = n - instructions();
    irq_waiting_ = irq_->irq_line() || irq_->fiq_line();
    exact_refused_ = false;
    time_.set_exact(last);
    run_cpu(budget);
    time_.set_exact(false);
    if (bp_hit_) {
      cpu_.skip_breakpoint() = bp_hit_;
      if (breakpoints) return Stop::Breakpoint;
      bp_hit_.reset();
      continue;
    }
    // The next block is longer than what is left: the rest one by one.
    if (exact_refused_ && !break_request_) {
      exact_refused_ = false;
      while (instructions() < n && !break_request_) {
        std::uint32_t pc = reg(Reg::Pc);
        if (breakpoints && cpu_.is_breakpoint(pc) && cpu_.skip_breakpoint() != pc) {
          bp_hit_ = pc;
          cpu_.skip_breakpoint() = pc;
          return Stop::Breakpoint;
        }
        std::uint64_t before = instructions();
        if (step() == Stop::Halted) return Stop::Halted;
        if (instructions() == before && !irq_unmasked()) break;  // a watch stopped it
      }
    }
  }
}

void Board::break_now() {
  break_request_ = true;
  // From a watch: at the accessing instruction, as a debugger expects of an
  // ARM watchpoint (it steps the instruction itself).
  if (!master_access_ && access_ && stop_before_access()) return;
  time_.end_slice();
}

bool Board::stop_before_access() {
  if (stop_before_) return true;
  if (stop_after_) return false;
  const Site* s = site_of_access();
  if (!s) return false;
  StopBefore sb{*s, access_->addr, access_->size, access_->write, nullptr, 0};
  if (sb.write) {
    if (std::uint8_t* p = bus_.host(sb.addr, sb.size)) {
      sb.ram = p;
      std::memcpy(&sb.old, p, sb.size);
    }
  }
  stop_before_ = sb;
  cpu_.stop();
  return true;
}

// --- Watches and breakpoints ---

int Board::watch_range(Cpu::Access a, std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  bool write = a == Cpu::Access::Write;
  auto self = std::make_shared<int>(0);
  int id = bus_.watch(
      a, begin, end, [this, write, cb, self](std::uint32_t addr, unsigned size, std::uint64_t v) {
        if (master_access_) return cb(addr, size, v);  // a DMA cycle: no instruction makes it
        begin_access(addr, size, write, *self);
        time_.begin_access(access_time(time_.in_slice() ? site_of_access() : nullptr));
        cb(addr, size, v);
        time_.end_access();
      });
  *self = id;
  // Code translated before the watch reads memory without looking at it.
  translations_stale();
  return id;
}

// Dropped once before the core runs again, however many watches come and go
// meanwhile (a debugger's teardown removes thousands in a row).
void Board::translations_stale() {
  translations_stale_ = true;
  time_.end_slice();
}

void Board::drop_translations() {
  translations_stale_ = false;
  for (const auto& m : bus_.memories()) cpu_.invalidate(m.base, m.base + m.size);
}

int Board::watch_writes(std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return watch_range(Cpu::Access::Write, begin, end, std::move(cb));
}
int Board::watch_reads(std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return watch_range(Cpu::Access::Read, begin, end, std::move(cb));
}

void Board::unwatch(int id) {
  bus_.unwatch(id);
  translations_stale();  // the code goes back to the fast path
}

void Board::add_breakpoint(std::uint32_t addr) { cpu_.add_breakpoint(addr); }
void Board::remove_breakpoint(std::uint32_t addr) { cpu_.remove_breakpoint(addr); }

}  // namespace vb
