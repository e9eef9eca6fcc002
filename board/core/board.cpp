#include "core/board.h"
#include "core/hex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/files.h"

namespace vb {

namespace {

constexpr Time kMaxSlice = kPsPerMs;  // the run loop looks around at least this often

}  // namespace

Board::Board(BoardOptions options)
    : opts_(std::move(options)),
      bus_(*this),
      cpu_(*this, bus_.pages(), bus_),
      skip_(cpu_, bus_, time_) {
  skip_.enabled = opts_.skip_polling;
  bus_.attach(cpu_);
  time_.bind(cpu_);
  cpu_.cpi = opts_.cycles_per_insn;
  if (!cpu_.cpi) cpu_.timing = &timing_;
  cpu_.legacy_modes = opts_.legacy_modes;
  bus_.set_reporter([this](const std::string& m) { warn(m); },
                    [this](std::uint32_t a) { return where(a); });
  cpu_.hook_code(kCallReturn);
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
  refresh_lines();
}

std::uint8_t* Board::memory(std::uint32_t addr, std::uint32_t len) {
  std::uint8_t* p = bus_.host(addr, len);
  if (p) code_changed(addr, len);  // the caller may write
  return p;
}

const std::uint8_t* Board::peek(std::uint32_t addr, std::uint32_t len) {
  return bus_.host(addr, len);
}

void Board::track_writes(std::uint32_t begin, std::uint32_t end) { bus_.track(begin, end); }

bool Board::written_since(std::uint32_t begin, std::uint32_t end) {
  return bus_.collect(begin, end);
}

void Board::reschedule() {
  time_.recompute();
  time_.shrink_slice();
}

void Board::warn(const std::string& what) {
  if (!opts_.diagnostics) return;
  double ms = double(now()) / double(kPsPerMs);
  std::fprintf(stderr, "vboard [%.3f ms] %s\n", ms, what.c_str());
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
  std::vector<std::uint8_t> bytes;
  std::string why;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    if (!read_file(path, kRomSize, bytes, why)) {
      error = "cannot read the flash file '" + path + "': " + why + " (the flash holds 2 MB)";
      return false;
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
  for (const auto& m : bus_.memories())
    if (m.writable) bus_.host_wrote(m.base, m.base + m.size);  // the flash keeps its content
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
  // The core restarts at the reset vector: a breakpoint it had stopped on
  // before must not be passed over the next time it is reached.
  skip_bp_.reset();
  memory_timing_changed();
  time_.recompute();
}

void Board::memory_timing_changed() {
  auto reg = [&](std::uint32_t a) {
    std::uint32_t v = 0;
    Bus::Mapping m = bus_.decode(a);
    if (m.dev) m.dev->read(a - m.base, 4, v);
    return v;
  };
  std::array<std::uint32_t, 13> mc;
  for (std::uint32_t i = 0; i < 13; ++i) mc[i] = reg(0x01C80000 + 4 * i);
  timing_.set_controller(mc);
  timing_.set_cache(reg(0x01C00000), reg(0x01C00004), reg(0x01C00008));
}

void Board::power_on() {
  machine_->power_cycle();
  reset();
  power_on_at_ = now();
}

// --- CPU events ---

void Board::on_block(std::uint32_t start, std::uint32_t bytes, bool thumb, std::uint64_t insns,
                     std::uint64_t cycles, std::uint32_t next) {
  skip_.on_block(start, bytes, thumb, insns, cycles);
  if (next == resume_watch_ && !resume_seen_) {
    resume_seen_ = true;
    resume_at_ = instructions() + 1;  // with the branch itself
  }
  if (next == 0 && restart_listener_) restart_listener_();
}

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

// --- Bus ---

bool Board::access_pc(std::uint32_t& pc) const {
  if (!time_.in_slice()) return false;
  pc = cpu_.current_pc();
  return true;
}

void Board::watched(const std::function<void()>& cb) { cb(); }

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
  std::uint32_t v = 0;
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
  refresh_lines();
  return v;
}

void Board::io_write(std::uint32_t addr, unsigned size, std::uint32_t v) {
  if (!bus_write(addr, size, v)) bus_.bad_access("write", addr, size, v);
  skip_.side_effect();
  refresh_lines();
}

// The controller's lines into the core: an unmasked request is taken at
// the next instruction boundary.
void Board::refresh_lines() { cpu_.set_lines(irq_->irq_line(), irq_->fiq_line()); }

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
  bus_.host_wrote(addr, addr + len);
  skip_.forget();
}

void Board::write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (std::uint8_t* p = memory(addr, size)) {
    std::memcpy(p, &value, size);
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
  return true;
}

// --- CPU ---

std::uint32_t Board::reg(Reg r) const { return cpu_.reg(r); }
void Board::set_reg(Reg r, std::uint32_t v) { cpu_.set_reg(r, v); }

void Board::enter_exception(Exception e) {
  std::uint32_t vector = e == Exception::Irq ? irq_->acknowledge_irq() : 0x18;
  if (!exception_listeners_.empty()) {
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
    if (reset_request_) reset(false);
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
    std::uint64_t budget =
        std::uint64_t((unsigned __int128)(limit - now) * clk_->mclk_hz() / kPsPerSecond) + 1;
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

// From a watch: the core stops at the accessing instruction, unexecuted,
// as a debugger expects of an ARM watchpoint (it steps the instruction
// itself).
void Board::break_now() {
  break_request_ = true;
  if (time_.in_slice())
    cpu_.abort_instruction();
  else
    time_.end_slice();
}

// --- Watches and breakpoints ---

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
