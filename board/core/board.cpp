// The facade: the core, the bus, the scheduler and the loop skipper put
// together with the machine; what devices reach of the board (Env); reset.
// Loading is in loader.cpp, the run loop in run.cpp, breakpoints and
// watches in debug.cpp.
#include "core/board.h"
#include "core/hex.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/files.h"
#include "core/snapshot.h"

namespace vb {

// The layers hold references to each other and to this board, so the board stays where it was
// built. The order of the body matters: make_s3cev40() needs the bus, scheduler and core joined,
// and its attach() call sets irq_ and clk_, which are null until then. reset() comes last because
// it uses the machine and its memories.
Board::Board(BoardOptions options)
    : opts_(std::move(options)),
      bus_(*this),
      cpu_(*this, bus_.pages(), bus_),
      skip_(cpu_, bus_, time_) {
  skip_.enabled = opts_.skip_polling;
  cpu_.skipper = &skip_;
  bus_.attach(cpu_);
  time_.bind(cpu_);
  cpu_.cpi = opts_.cycles_per_insn;
  // With 0 cycles per instruction the timing model decides; any other number is a flat cost and
  // the model is not connected.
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

void Board::set_irq_level(int source, bool asserted) {
  irq_->set_level(source, asserted);
  refresh_lines();
}

// Null when the bus has no host memory for the range. The range counts as changed at this call,
// not at the later write, so a caller that keeps the pointer and writes again must call
// code_changed() itself.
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

// A message that comes again (a program in a reset loop says "watchdog
// reset" thousands of times an emulated second) is counted, not printed:
// the first time is shown, then a line with the count every
// kRepeatInterval while it goes on, and one at the end of the run.
void Board::warn(const std::string& what) {
  // During a replay a message is neither printed nor counted, so the totals tell the first
  // execution only.
  if (!opts_.diagnostics || replaying_) return;
  auto it = repeats_.find(what);
  if (it == repeats_.end()) {
    print_warning(what);
    // Once the table is full, a new text is not remembered and so is printed each time it comes.
    if (repeats_.size() < kMaxRepeated) repeats_.emplace(what, Repeat{1, 1, now()});
    return;
  }
  Repeat& r = it->second;
  ++r.count;
  // The interval is emulated time. A message said every millisecond from 0 s on is shown at 0 s,
  // then at 10 s as "(10001 times so far)".
  if (now() - r.shown_at < kRepeatInterval) return;
  print_warning(what + " (" + std::to_string(r.count) + " times so far)");
  r.shown = r.count;
  r.shown_at = now();
}

void Board::print_warning(const std::string& line) const {
  if (before_warning_) before_warning_();
  char head[48];
  std::snprintf(head, sizeof head, "vboard [%.3f ms] ", double(now()) / double(kPsPerMs));
  std::string text = head + line;
  std::fprintf(stderr, "%s\n", text.c_str());
  if (on_warning_) on_warning_(text);
}

void Board::report_suppressed() {
  for (auto& [what, r] : repeats_)
    if (r.count > r.shown) {
      print_warning(what + " (" + std::to_string(r.count) + " times in all)");
      // Marks the count as printed, so a second call reports only what came in between.
      r.shown = r.count;
    }
  std::string s = bus_.suppressed_summary();
  if (!s.empty()) warn(s);
}

// --- DMA cycles ---

const Bus::Memory* Board::memory_at(std::uint32_t addr, unsigned size) const {
  // The whole access must lie in one memory. The sums are 64-bit so that a range at the top of the
  // address space cannot wrap: 0xFFFFFFFE + 4 gives 0x100000002, not 2.
  for (const auto& m : bus_.memories())
    if (addr >= m.base && std::uint64_t(addr) + size <= std::uint64_t(m.base) + m.size) return &m;
  return nullptr;
}

Env::Cycle Board::dma_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
  const Bus::Memory* m = memory_at(addr, size);
  // Only memories are found here, so a DMA cycle to a device register also ends as kNothing, with
  // `value` untouched.
  if (!m) return Cycle::kNothing;
  master_watch(Bus::Access::Read, addr, size, 0);
  if (!m->direct) return master_device_cycle(addr, size, false, value);
  // A cycle of 1 or 2 bytes fills only the low bytes, so the rest must be cleared first.
  value = 0;
  std::memcpy(&value, m->host + (addr - m->base), size);
  return Cycle::kDone;
}

const std::uint8_t* Board::dma_read_run(std::uint32_t addr, std::uint32_t len) {
  const Bus::Memory* m = memory_at(addr, len);
  // A run read through the pointer fires no watches, so a watched range gets null here, as does
  // memory that a device answers.
  if (!m || !m->direct || bus_.read_watched(addr, addr + len)) return nullptr;
  return m->host + (addr - m->base);
}

Env::Cycle Board::dma_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  const Bus::Memory* m = memory_at(addr, size);
  if (!m) return Cycle::kNothing;
  master_watch(Bus::Access::Write, addr, size, value);
  // Read-only memory goes to its device too: a write to the flash is a command for the model, not
  // a store into its bytes.
  if (!m->writable || !m->direct) return master_device_cycle(addr, size, true, value);
  std::memcpy(m->host + (addr - m->base), &value, size);
  code_changed(addr, size);  // code that has run is decoded again
  return Cycle::kDone;
}

// With no device mapped at the address, only a write can succeed, and only when the memory has an
// on_write hook that accepts it. Otherwise the device is brought to the present before the access,
// and its next event is worked out again after it, since the access may have moved that event
// closer.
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
  // A refused read gives 0, whatever the device left in `value`.
  if (!ok && !write) value = 0;
  return ok ? Cycle::kDone : Cycle::kRefused;
}

void Board::master_watch(Bus::Access a, std::uint32_t addr, unsigned size, std::uint32_t value) {
  master_access_ = true;
  bus_.master_access(a, addr, size, value);
  master_access_ = false;
}

std::string Board::where(std::uint32_t addr) const {
  std::string s = hex(addr);
  std::string sym = image_.describe(addr);
  if (!sym.empty()) s += " (" + sym + ")";
  return s;
}

std::string Board::access_site() const {
  std::uint32_t pc = 0;
  return access_pc(pc) ? " at PC " + where(pc) : std::string(" from the host");
}

std::uint32_t Board::symbol_or_die(const std::string& name) const {
  auto v = image_.symbol(name);
  if (!v) throw std::runtime_error("no symbol '" + name + "' in " + image_.path());
  return *v;
}

// Only notes the request and ends the slice: the device that asks is still inside its own call,
// and its state must not be reset under it.
void Board::request_reset() {
  reset_request_ = true;
  time_.end_slice();
}

void Board::console_byte(std::uint8_t c, Time t) {
  // The history grows in a replay too, since it is part of the board's state; only the listeners
  // are kept from hearing it twice.
  console_.push_back(char(c));
  if (replaying_) return;
  for (auto& l : console_listeners_) l(c, t);
}

// Later steps overwrite earlier ones: cleared memory, boot code, image, assets, raw files. The
// copies use the host pointers unchecked and rely on the loaders having verified each range. What
// is addressed below kRamBase is skipped here, because it belongs to the flash.
void Board::load_memory() {
  for (const auto& m : bus_.memories())
    if (m.writable) std::memset(m.host, 0, m.size);
  auto main = image_.symbol("main");
  // The explicit entry wins, then the image's main, then 0 when there is neither.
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
  // The copies above went straight to host memory, so the bus is told that all writable memory
  // changed, or the core could run code decoded from the old content.
  for (const auto& m : bus_.memories())
    if (m.writable) bus_.host_wrote(m.base, m.base + m.size);  // the flash keeps its content
  skip_.forget();
}

void Board::reset(bool power_on) {
  machine_->reset();
  load_memory();
  // Supervisor mode, ARM state, IRQ and FIQ masked. SP and LR are banked by mode, so the mode is
  // set before they are cleared.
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
  skip_bp_.reset();
  // The devices have their reset values by now, so the timing model must read the registers again.
  memory_timing_changed();
  time_.recompute();
}

// Reads 13 words from 0x01C80000 to 0x01C80030 and three cache registers. The devices are read
// directly, without bringing them to the present, and a register with no device behind it counts
// as 0.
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
  // The machine's own power cycle comes before the common reset. now() does not go back, so the
  // instant is kept for since_power_on() to subtract.
  machine_->power_cycle();
  reset();
  power_on_at_ = now();
}

// --- Bus ---

bool Board::access_pc(std::uint32_t& pc) const {
  // Outside a slice no instruction is being executed, so the access has no PC to report.
  if (!time_.in_slice()) return false;
  pc = cpu_.current_pc();
  return true;
}

void Board::watched(const std::function<void()>& cb) { cb(); }

bool Board::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& v) {
  Bus::Mapping m = bus_.decode(addr);
  if (!m.dev) return false;
  // The device is brought to the present first, so that a counter or status register reads as of
  // this instant.
  time_.sync(now(), m.dev);
  return m.dev->read(addr - m.base, size, v);
}

bool Board::bus_write(std::uint32_t addr, unsigned size, std::uint32_t v) {
  Bus::Mapping m = bus_.decode(addr);
  if (!m.dev) return false;
  Time t = now();
  // Devices see a clock change from the instant it happens.
  time_.sync(t, m.options->clock ? nullptr : m.dev);
  // Every device must count up to `t` at the old clock rate before the write changes it; otherwise
  // the time already passed would be measured at the new rate. Afterwards all events are computed
  // again, not just those of the device written.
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
  // A steady register lets the skipper treat the loop around it as polling. Any other read may
  // change something, so it counts as a side effect and the loop has to run.
  if (m.dev && m.dev->steady(addr - m.base))
    skip_.steady_read(addr, v);
  else
    skip_.side_effect();
  // Cuts the value to the access size: 0x12345678 becomes 0x5678 for 2 bytes and 0x78 for 1.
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

// A set bit in the CPSR masks its line: 0x80 for IRQ, 0x40 for FIQ. With 0xD3 both are masked;
// with 0x53 an IRQ gets through and a FIQ does not.
bool Board::irq_unmasked() const {
  bool irq = irq_->irq_line(), fiq = irq_->fiq_line();
  if (!irq && !fiq) return false;
  std::uint32_t cpsr = reg(Reg::Cpsr);
  return (irq && !(cpsr & 0x80)) || (fiq && !(cpsr & 0x40));
}

std::uint32_t Board::read(std::uint32_t addr, unsigned size) {
  // Memory is read directly. A register goes to its device just as for the CPU, so one that
  // changes when read changes here as well.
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
  // memory() has already marked the range as changed, so the copy needs no code_changed() after
  // it.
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

// All or nothing: when the range is not host memory, as with device registers, nothing is copied
// and false is returned.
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
  // The acknowledge comes first because it puts the source in service, which the listeners are
  // then told.
  std::uint32_t vector = e == Exception::Irq ? irq_->acknowledge_irq() : 0x18;
  if (!exception_listeners_.empty()) {
    int source = e == Exception::Irq ? irq_->source_in_service() : -1;
    for (auto& h : exception_listeners_)
      if (h.replayed || !replaying_) h.listener(e, source, now());
  }
  // The core switches last, so the listeners above still see the interrupted code's PC, CPSR and
  // registers.
  cpu_.enter_exception(e, vector);
}

}  // namespace vb
