#include "core/board.h"

#include <unordered_map>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/spin.h"
#include "devices/bdma.h"
#include "devices/clock.h"
#include "devices/iis.h"
#include "devices/indicators.h"
#include "devices/intc.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/ports.h"
#include "devices/pushbuttons.h"
#include "devices/regfile.h"
#include "devices/rtc.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "devices/uda1341.h"
#include "devices/watchdog.h"

namespace vb {

extern const unsigned char kMonitorRom[];
extern const unsigned kMonitorRomSize;

namespace {

constexpr std::uint32_t kSfrBase = 0x01C00000, kSfrSize = 0x00400000;
constexpr std::uint32_t kExtBase = 0x02000000, kExtSize = 0x0A000000;
constexpr std::uint32_t kSegsAddr = 0x02140000, kKeypadAddr = 0x06000000;
constexpr std::uint32_t kEntryWord = 0x100;
constexpr std::uint32_t kIdleLoop = 0x108;
constexpr Time kMaxSlice = kPsPerMs;    // the run loop looks around at least this often

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

int uc_reg_of(Reg r) {
  static const int map[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                            UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                            UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                            UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                            UC_ARM_REG_CPSR, UC_ARM_REG_SPSR};
  return map[int(r)];
}

}  // namespace

// Unicorn's callbacks, forwarded to the board.
struct UcCallbacks {
  static void block(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* p) {
    auto* b = static_cast<Board*>(p);
    // A request that waited for the core to unmask it is taken at the first
    // block after the unmasking (the core ends a block at every CPSR write).
    if (b->irq_waiting_ && b->irq_unmasked()) {
      uc_emu_stop(uc);
      b->resume_pc_ = std::uint32_t(addr);
      return;
    }
    b->spin_check(std::uint32_t(addr), size);
    // A stop requested here leaves this block unexecuted, with the PC at its
    // start; stopping anywhere else in a block would leave the PC stale.
    if (b->slice_insns_ >= b->slice_budget_) {
      uc_emu_stop(uc);
      // The PC register can still hold an earlier block's address when
      // blocks are chained; the run loop puts this one back.
      b->resume_pc_ = std::uint32_t(addr);
      return;
    }
    b->block_before_ = b->slice_insns_;
    b->block_addr_ = addr;
    b->block_size_ = size;
    b->slice_insns_ += size >= 4 ? size / 4 : 1;
  }
  static std::uint64_t sfr_read(uc_engine*, std::uint64_t off, unsigned size, void* p) {
    return static_cast<Board*>(p)->mmio_read(kSfrBase + std::uint32_t(off), size);
  }
  static void sfr_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* p) {
    static_cast<Board*>(p)->mmio_write(kSfrBase + std::uint32_t(off), size, std::uint32_t(v));
  }
  static std::uint64_t ext_read(uc_engine*, std::uint64_t off, unsigned size, void* p) {
    return static_cast<Board*>(p)->mmio_read(kExtBase + std::uint32_t(off), size);
  }
  static void ext_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* p) {
    static_cast<Board*>(p)->mmio_write(kExtBase + std::uint32_t(off), size, std::uint32_t(v));
  }
  static std::uint64_t low_read(uc_engine*, std::uint64_t off, unsigned size, void* p) {
    return static_cast<Board*>(p)->mmio_read(kRomSizeC + std::uint32_t(off), size);
  }
  static void low_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* p) {
    static_cast<Board*>(p)->mmio_write(kRomSizeC + std::uint32_t(off), size, std::uint32_t(v));
  }
  static std::uint64_t high_read(uc_engine*, std::uint64_t off, unsigned size, void* p) {
    return static_cast<Board*>(p)->mmio_read(kHighBase + std::uint32_t(off), size);
  }
  static void high_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* p) {
    static_cast<Board*>(p)->mmio_write(kHighBase + std::uint32_t(off), size, std::uint32_t(v));
  }
  static void intr(uc_engine*, std::uint32_t intno, void* p) {
    auto* b = static_cast<Board*>(p);
    if (intno == 2) {  // SWI: the PC already points past the instruction
      b->enter_exception(Exception::Swi);
    } else {
      b->warn("core exception " + std::to_string(intno) + " at " + b->where(b->reg(Reg::Pc)));
      b->enter_exception(Exception::Undef);
    }
  }
  static bool invalid(uc_engine*, void* p) {
    static_cast<Board*>(p)->enter_exception(Exception::Undef);
    return true;  // Unicorn stops; the run loop resumes at the vector
  }
  static void code(uc_engine* uc, std::uint64_t addr, std::uint32_t, void* p) {
    auto* b = static_cast<Board*>(p);
    std::uint32_t a = std::uint32_t(addr);
    if (a == Board::kCallReturn && b->call_depth_ > 0) {
      b->call_returned_ = true;
      b->stopped_at_ = a;
      uc_emu_stop(uc);
      return;
    }
    if (b->breakpoints_.count(a)) {
      if (b->skip_bp_ && *b->skip_bp_ == a) {
        b->skip_bp_.reset();
        return;
      }
      b->bp_hit_ = a;
      b->stopped_at_ = a;
      uc_emu_stop(uc);
    }
  }
  static void watch(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t v, void* p) {
    auto* w = static_cast<std::pair<Board*, int>*>(p);
    auto it = w->first->watch_cbs_.find(w->second);
    if (it != w->first->watch_cbs_.end()) it->second(std::uint32_t(addr), unsigned(size), std::uint64_t(v));
  }
  static constexpr std::uint32_t kRomSizeC = Board::kRomSize;
  static constexpr std::uint32_t kHighBase = Board::kRamBase + Board::kRamSize;
};

static void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

Board::Board(BoardOptions options) : opts_(std::move(options)), rom_(kRomSize), ram_(kRamSize) {
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
  uc_ = uc;
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "ARMv4T model");
  check(uc_mem_map_ptr(uc, 0, kRomSize, UC_PROT_READ | UC_PROT_EXEC, rom_.data()), "map ROM");
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mmio_map(uc, kSfrBase, kSfrSize, UcCallbacks::sfr_read, this, UcCallbacks::sfr_write, this),
        "map registers");
  check(uc_mmio_map(uc, kExtBase, kExtSize, UcCallbacks::ext_read, this, UcCallbacks::ext_write, this),
        "map external banks");
  check(uc_mmio_map(uc, kRomSize, kSfrBase - kRomSize, UcCallbacks::low_read, this,
                    UcCallbacks::low_write, this),
        "map hole");
  check(uc_mmio_map(uc, UcCallbacks::kHighBase, 0x100000000ull - UcCallbacks::kHighBase,
                    UcCallbacks::high_read, this, UcCallbacks::high_write, this),
        "map top");
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, (void*)UcCallbacks::block, this, 1, 0), "block hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, (void*)UcCallbacks::intr, this, 1, 0), "intr hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, (void*)UcCallbacks::invalid, this, 1, 0),
        "invalid hook");
  install_code_hook(kCallReturn);
  build_devices();
  reset();
}

Board::~Board() {
  for (auto& [id, hp] : watch_ctx_) delete hp;
  if (uc_) uc_close(uc_);
}

void Board::install_code_hook(std::uint32_t addr) {
  if (code_hooks_.count(addr)) return;
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void*)UcCallbacks::code, this, addr, addr), "code hook");
  code_hooks_[addr] = h;
  uc_ctl_remove_cache(uc_, addr, addr + 4);
}

void Board::build_devices() {
  intc_ = std::make_unique<Intc>(*this);
  clock_ = std::make_unique<ClockPower>(*this);
  ports_ = std::make_unique<Ports>(*this);
  uart0_ = std::make_unique<Uart>(*this, 0);
  uart1_ = std::make_unique<Uart>(*this, 1);
  timers_ = std::make_unique<Timers>(*this);
  RtcTime start = Rtc::host_local_time();
  if (opts_.rtc_start) {
    const Calendar& c = *opts_.rtc_start;
    start = RtcTime{std::uint8_t(c.sec),  std::uint8_t(c.min), std::uint8_t(c.hour),
                    std::uint8_t(c.mday), std::uint8_t(c.wday), std::uint8_t(c.mon),
                    std::uint8_t(c.year)};
  }
  rtc_ = std::make_unique<Rtc>(*this, start);
  wdt_ = std::make_unique<Watchdog>(*this);
  wdt_->on_reset = [this] {
    warn("watchdog reset");
    reset_request_ = true;
    end_slice();
  };
  lcd_ = std::make_unique<LcdController>(*this);
  iis_ = std::make_unique<Iis>(*this);
  bdma_ = std::make_unique<Bdma>(*this, *iis_);
  codec_ = std::make_unique<Uda1341>(*this, *ports_);
  iis_->connect(codec_.get());
  keypad_ = std::make_unique<Keypad>(*this, *ports_);
  buttons_ = std::make_unique<PushButtons>(*this, *ports_);
  leds_ = std::make_unique<Leds>(*ports_);
  segs_ = std::make_unique<SevenSegment>(*this);

  auto plain = [&](const char* n, std::uint32_t base, std::map<std::uint32_t, std::uint32_t> regs) {
    plain_.push_back(std::make_unique<RegisterFile>(*this, n, std::move(regs)));
    map_sfr(plain_.back().get(), base, 0x4000);
  };
  plain("syscfg", 0x01C00000, {{0x0, 0x1}, {0x4, 0}, {0x8, 0}});
  plain("sbus", 0x01C40000, {{0x0, 0x80001B1B}});
  plain("memctl", 0x01C80000,
        {{0x00, 0}, {0x04, 0x700}, {0x08, 0x700}, {0x0C, 0x700}, {0x10, 0x700}, {0x14, 0x700},
         {0x18, 0x700}, {0x1C, 0x18008}, {0x20, 0x18008}, {0x24, 0xAC0000}, {0x28, 0}, {0x2C, 0},
         {0x30, 0}});
  plain("adc", 0x01D40000, {{0x0, 0x20}, {0x4, 0}, {0x8, 0}});
  plain("iic", 0x01D60000, {{0x0, 0}, {0x4, 0}, {0x8, 0}, {0xC, 0}});
  std::map<std::uint32_t, std::uint32_t> zdma;
  for (std::uint32_t o = 0; o < 0x40; o += 4) zdma[o] = 0;
  plain("zdma", 0x01E80000, zdma);

  map_sfr(uart0_.get(), 0x01D00000, 0x4000);
  map_sfr(uart1_.get(), 0x01D04000, 0x4000);
  map_sfr(iis_.get(), 0x01D18000, 0x4000);
  map_sfr(ports_.get(), 0x01D20000, 0x4000);
  map_sfr(wdt_.get(), 0x01D30000, 0x4000);
  map_sfr(timers_.get(), 0x01D50000, 0x4000);
  map_sfr(rtc_.get(), 0x01D70000, 0x4000);
  map_sfr(clock_.get(), 0x01D80000, 0x4000);
  map_sfr(intc_.get(), 0x01E00000, 0x4000);
  map_sfr(lcd_.get(), 0x01F00000, 0x4000);
  map_sfr(bdma_.get(), 0x01F80000, 0x4000);

  // Models with time-driven state, in the order they are brought up to date.
  devices_ = {timers_.get(), rtc_.get(), wdt_.get(), uart0_.get(), uart1_.get(), bdma_.get(),
              iis_.get(),    lcd_.get(),   keypad_.get(), buttons_.get(), ports_.get()};
  dev_next_.assign(devices_.size(), kNever);

  uart0_->on_tx([this](std::uint8_t c, Time t) {
    console_.push_back(char(c));
    for (auto& l : console_listeners_) l(c, t);
  });
}

AudioOut& Board::audio() { return codec_->audio(); }

void Board::map_sfr(Device* d, std::uint32_t base, std::uint32_t size) {
  for (std::uint32_t a = base; a < base + size; a += 0x4000) sfr_[(a - kSfrBase) >> 14] = {d, base};
}

// --- Env ---

Time Board::now() const { return in_access_ ? access_time_ : in_slice_ ? mid_slice_time() : now_; }

// Inside a block Unicorn does not keep the PC register up to date, so an
// access is dated at the start of its block: a few instructions early at
// most, and the same on every run.
Time Board::mid_slice_time() const { return now_ + block_before_ * insn_ps_; }

std::uint32_t Board::mclk_hz() const { return clock_->mclk_hz(); }
bool Board::clock_on(int gate) const { return clock_->gate(gate); }

void Board::request_irq(int source) {
  intc_->request(source);
  irq_check_ = true;
}

std::uint8_t* Board::memory(std::uint32_t addr, std::uint32_t len) {
  if (addr >= kRamBase && std::uint64_t(addr) + len <= std::uint64_t(kRamBase) + kRamSize)
    return ram_.data() + (addr - kRamBase);
  if (std::uint64_t(addr) + len <= kRomSize) return rom_.data() + addr;
  return nullptr;
}

void Board::reschedule() {
  recompute_next();
  shrink_slice();
}

void Board::shrink_slice() {
  if (!in_slice_ || next_event_ >= slice_end_) return;
  std::uint64_t need = next_event_ > now_ ? (next_event_ - now_ + insn_ps_ - 1) / insn_ps_ : 0;
  slice_budget_ = std::min<std::uint64_t>(slice_budget_, std::max(need, slice_insns_));
  slice_end_ = next_event_;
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

// --- Loading ---

bool Board::load_firmware(const std::string& path, std::string& error) {
  ElfImage img;
  if (!img.load(path, error)) return false;
  auto main_addr = img.symbol("main");
  if (!main_addr) {
    error = "'" + path + "' has no main";
    return false;
  }
  for (const auto& s : img.sections())
    if (s.addr < kRamBase || std::uint64_t(s.addr) + s.size > kStackRegion) {
      error = "'" + path + "': section " + s.name + " at " + hex(s.addr) +
              " lies outside the RAM free for the image";
      return false;
    }
  image_ = std::move(img);
  have_image_ = true;
  reset();
  return true;
}

bool Board::load_assets(const std::string& map_path, std::string& error) {
  std::vector<Region> reserved;
  for (const auto& s : image_.sections()) reserved.push_back({s.addr, s.addr + s.size, "the firmware's " + s.name});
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

void Board::load_memory() {
  std::fill(rom_.begin(), rom_.end(), 0);
  std::memcpy(rom_.data(), kMonitorRom, kMonitorRomSize);
  std::uint32_t entry = have_image_ ? *image_.symbol("main") : kIdleLoop;
  std::memcpy(rom_.data() + kEntryWord, &entry, 4);
  std::fill(ram_.begin(), ram_.end(), 0);
  for (const auto& s : image_.sections())
    if (!s.zero) std::memcpy(ram_.data() + (s.addr - kRamBase), s.bytes.data(), s.bytes.size());
  for (const auto& a : assets_) std::memcpy(ram_.data() + (a.addr - kRamBase), a.bytes.data(), a.bytes.size());
  // Drop what was translated from the old contents. (A whole flush would
  // touch all of Unicorn's 1 GB code buffer and keep it resident.)
  uc_ctl_remove_cache(uc_, kRamBase, kRamBase + kRamSize);
  uc_ctl_remove_cache(uc_, 0, kRomSize);
  pure_cache_.clear();
  countdown_cache_.clear();
}

// A loop that went round twice the same way, without stores, calls or
// register-carried state, and read the same steady values both times, goes
// round the same way until the next device event: count those passes
// without running them.
// The delay loop counts a memory word down to 0: run the passes that end
// before the next event (all but the last, which leaves the loop) by
// lowering the word and counting their instructions.
bool Board::skip_countdown(std::uint32_t addr, std::uint32_t size) {
  auto it = countdown_cache_.find(addr);
  if (it == countdown_cache_.end()) {
    Countdown c;
    std::uint8_t* mem = memory(addr, size);
    bool ok = mem && size % 4 == 0 && size <= 32;
    std::uint32_t code[8];
    if (ok) {
      std::memcpy(code, mem, size);
      ok = countdown_arm(code, size / 4, c);
    }
    it = countdown_cache_.emplace(addr, ok ? std::optional<Countdown>(c) : std::nullopt).first;
  }
  if (!it->second || breakpoint_in(addr, size)) return false;
  std::uint32_t where = reg(Reg(it->second->base)) + it->second->offset;
  for (const auto& [id, w] : watch_ranges_)
    if (w.writes && where + 4 > w.begin && where < w.end) return false;
  std::uint8_t* word = memory(where, 4);
  if (!word) return false;
  std::uint32_t left;
  std::memcpy(&left, word, 4);
  std::uint64_t cycle = size / 4;
  Time entry = now_ + slice_insns_ * insn_ps_;
  Time target = std::min(next_event_, slice_end_);
  if (left < 2 || target <= entry) return true;
  std::uint64_t passes = std::min<std::uint64_t>(left - 1, (target - entry) / (cycle * insn_ps_));
  left -= std::uint32_t(passes);
  std::memcpy(word, &left, 4);
  slice_insns_ += passes * cycle;
  return true;
}

void Board::spin_check(std::uint32_t addr, std::uint32_t size) {
  SpinEntry& now = spin_[spin_count_ % kSpinRing];
  std::uint64_t epoch = mmio_epoch_, sig = read_sig_;
  auto at = [&](unsigned back) -> const SpinEntry& {
    return spin_[(spin_count_ - back) % kSpinRing];
  };
  // Skipped passes must not pass over a breakpoint, a read watch, or a
  // watched write (the only store a skipped loop makes is a count-down's).
  if (opts_.skip_polling && read_watches_ == 0) {
    if (spin_count_ && at(1).addr == addr && skip_countdown(addr, size)) {
      now = {addr, size, epoch, sig};
      ++spin_count_;
      return;
    }
    for (unsigned p = 1; p <= 3 && 2 * p <= spin_count_; ++p) {
      const SpinEntry &c2 = at(p), &c1 = at(2 * p);
      if (c2.addr != addr || c1.addr != addr || c2.epoch != epoch || c1.epoch != epoch) continue;
      if (sig - c2.sig != c2.sig - c1.sig) continue;
      bool same = true;
      for (unsigned j = 1; j < p && same; ++j) same = at(j).addr == at(j + p).addr;
      if (!same) continue;
      std::uint64_t cycle = 0, key = p;
      for (unsigned j = p; j >= 1; --j) {
        cycle += at(j).size >= 4 ? at(j).size / 4 : 1;
        key = key * 0x100000001B3ull ^ at(j).addr ^ (std::uint64_t(at(j).size) << 40);
      }
      auto it = pure_cache_.find(key);
      if (it == pure_cache_.end()) {
        std::vector<std::uint32_t> code;
        bool ok = true;
        for (unsigned j = p; j >= 1 && ok; --j) {
          std::uint8_t* mem = memory(at(j).addr, at(j).size);
          ok = mem && at(j).size % 4 == 0;
          for (std::uint32_t o = 0; ok && o < at(j).size; o += 4) {
            std::uint32_t w;
            std::memcpy(&w, mem + o, 4);
            code.push_back(w);
          }
        }
        it = pure_cache_.emplace(key, ok && idempotent_arm(code.data(), code.size())).first;
      }
      if (!it->second) break;
      bool breaks = false;
      for (unsigned j = 1; j <= p; ++j) breaks |= breakpoint_in(at(j).addr, at(j).size);
      if (breaks) break;
      Time entry = now_ + slice_insns_ * insn_ps_;
      Time target = std::min(next_event_, slice_end_);
      if (target > entry) {
        std::uint64_t passes = (target - entry) / (cycle * insn_ps_);
        slice_insns_ += passes * cycle;
      }
      break;
    }
  }
  now = {addr, size, epoch, sig};
  ++spin_count_;
}

void Board::reset() {
  ports_->reset();  // first: the keypad and the buttons drive its pins again
  for (Device* d : devices_)
    if (d != ports_.get()) d->reset();
  intc_->reset();
  clock_->reset();
  segs_->reset();
  codec_->reset();
  for (auto& p : plain_) p->reset();
  load_memory();
  std::uint32_t cpsr = 0xD3, zero = 0;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc_, r, &zero);
  uc_reg_write(uc_, UC_ARM_REG_SP, &zero);
  uc_reg_write(uc_, UC_ARM_REG_LR, &zero);
  uc_reg_write(uc_, UC_ARM_REG_PC, &zero);
  halted_ = false;
  reset_request_ = false;
  // The core restarts at the reset vector: a breakpoint it had stopped on
  // before must not be passed over the next time it is reached.
  skip_bp_.reset();
  recompute_next();
}

// --- Bus ---

Board::Mapping Board::decode(std::uint32_t addr) const {
  if (addr - kSfrBase < kSfrSize) return sfr_[(addr - kSfrBase) >> 14];
  if (addr == kSegsAddr) return {segs_.get(), kSegsAddr};
  if (addr - kKeypadAddr < 0x100) return {keypad_.get(), kKeypadAddr};
  return {};
}

void Board::sync_devices(Time t, Device* also) {
  if (t < next_event_) {
    // Nothing is due: only the device being accessed needs bringing up to date.
    if (!also) return;
    int i = index_of(also);
    if (i < 0) return;
    also->advance(t);
    dev_next_[i] = also->next_event();
    next_event_ = std::min(next_event_, dev_next_[i]);
    return;
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (dev_next_[i] > t && devices_[i] != also) continue;
    devices_[i]->advance(t);
    dev_next_[i] = devices_[i]->next_event();
  }
  next_event_ = *std::min_element(dev_next_.begin(), dev_next_.end());
}

int Board::index_of(const Device* d) const {
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i] == d) return int(i);
  return -1;
}

void Board::recompute_next() {
  for (std::size_t i = 0; i < devices_.size(); ++i) dev_next_[i] = devices_[i]->next_event();
  next_event_ = *std::min_element(dev_next_.begin(), dev_next_.end());
}

void Board::bad_access(const char* what, std::uint32_t addr, unsigned size) {
  std::uint32_t pc = in_slice_ ? reg(Reg::Pc) : 0;
  if (reported_.size() > 200 || !reported_.insert({pc, addr}).second) return;
  std::string msg = std::string("bad access: ") + what + std::to_string(size * 8) + " at " + hex(addr) +
                    " (no device answers)";
  msg += in_slice_ ? ", PC " + where(pc) : ", from the host";
  if (reported_.size() > 200) msg += "; further bad accesses are not reported";
  warn(msg);
}

bool Board::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& v) {
  Mapping m = decode(addr);
  if (!m.dev) return false;
  sync_devices(now(), m.dev);
  return m.dev->read(addr - m.base, size, v);
}

bool Board::bus_write(std::uint32_t addr, unsigned size, std::uint32_t v) {
  Mapping m = decode(addr);
  if (!m.dev) return false;
  Time t = now();
  // Devices see a clock change from the instant it happens.
  sync_devices(t, m.dev == clock_.get() ? nullptr : m.dev);
  if (m.dev == clock_.get()) {
    for (std::size_t i = 0; i < devices_.size(); ++i) devices_[i]->advance(t);
  }
  bool ok = m.dev->write(addr - m.base, size, v);
  if (m.dev == intc_.get()) {
    ports_->advance(t);  // a level-triggered line requests again once cleared
    irq_check_ = true;
  }
  if (int i = index_of(m.dev); i >= 0) {
    dev_next_[i] = m.dev->next_event();
    next_event_ = *std::min_element(dev_next_.begin(), dev_next_.end());
  }
  if (m.dev == clock_.get()) {
    recompute_next();
    end_slice();  // a new instruction time, or IDLE
  }
  shrink_slice();
  return ok;
}

std::uint32_t Board::mmio_read(std::uint32_t addr, unsigned size) {
  access_time_ = mid_slice_time();
  in_access_ = true;
  std::uint32_t v = 0;
  Mapping m = decode(addr);
  if (!bus_read(addr, size, v)) {
    bad_access("read", addr, size);
    v = 0;
  }
  if (m.dev && m.dev->steady(addr - m.base))
    read_sig_ += (std::uint64_t(addr) * 0x9E3779B97F4A7C15ull) ^ (v + 0x632BE59BD9B4E019ull);
  else
    ++mmio_epoch_;
  in_access_ = false;
  check_irq_after_access();
  return size == 4 ? v : size == 2 ? (v & 0xFFFF) : (v & 0xFF);
}

void Board::mmio_write(std::uint32_t addr, unsigned size, std::uint32_t v) {
  access_time_ = mid_slice_time();
  in_access_ = true;
  if (!bus_write(addr, size, v)) bad_access("write", addr, size);
  ++mmio_epoch_;
  in_access_ = false;
  check_irq_after_access();
}

void Board::check_irq_after_access() {
  if (!irq_check_ || !in_slice_) return;
  irq_check_ = false;
  if (irq_unmasked())
    end_slice();
  else if (intc_->irq_line() || intc_->fiq_line())
    irq_waiting_ = true;
}

bool Board::irq_unmasked() const {
  bool irq = intc_->irq_line(), fiq = intc_->fiq_line();
  if (!irq && !fiq) return false;
  std::uint32_t cpsr = reg(Reg::Cpsr);
  return (irq && !(cpsr & 0x80)) || (fiq && !(cpsr & 0x40));
}

void Board::end_slice() {
  if (in_slice_) slice_budget_ = 0;  // the core stops at the next block boundary
}

std::uint32_t Board::read(std::uint32_t addr, unsigned size) {
  if (std::uint8_t* p = memory(addr, size)) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, size);
    return v;
  }
  std::uint32_t v = 0;
  if (!bus_read(addr, size, v)) bad_access("read", addr, size);
  return v;
}

void Board::write(std::uint32_t addr, unsigned size, std::uint32_t value) {
  if (std::uint8_t* p = memory(addr, size)) {
    std::memcpy(p, &value, size);
    uc_ctl_remove_cache(uc_, addr, addr + size);
    pure_cache_.clear();
    countdown_cache_.clear();
    return;
  }
  if (!bus_write(addr, size, value)) bad_access("write", addr, size);
}

bool Board::read_block(std::uint32_t addr, void* out, std::uint32_t len) {
  std::uint8_t* p = memory(addr, len);
  if (!p) return false;
  std::memcpy(out, p, len);
  return true;
}

bool Board::write_block(std::uint32_t addr, const void* in, std::uint32_t len) {
  std::uint8_t* p = memory(addr, len);
  if (!p) return false;
  std::memcpy(p, in, len);
  uc_ctl_remove_cache(uc_, addr, addr + len);
  pure_cache_.clear();
  countdown_cache_.clear();
  return true;
}

// --- CPU ---

std::uint32_t Board::reg(Reg r) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg_of(r), &v);
  return v;
}

void Board::set_reg(Reg r, std::uint32_t v) { uc_reg_write(uc_, uc_reg_of(r), &v); }

void Board::enter_exception(Exception e) {
  std::uint32_t cpsr = reg(Reg::Cpsr), pc = reg(Reg::Pc);
  std::uint32_t mode = 0, vector = 0, lr = 0, mask = 0x80;
  switch (e) {
    case Exception::Undef: mode = 0x1B, vector = 0x04, lr = pc + 4; break;
    case Exception::Swi: mode = 0x13, vector = 0x08, lr = pc; break;
    case Exception::PrefetchAbort: mode = 0x17, vector = 0x0C, lr = pc + 4; break;
    case Exception::DataAbort: mode = 0x17, vector = 0x10, lr = pc + 8; break;
    case Exception::Irq: mode = 0x12, vector = intc_->acknowledge_irq(), lr = pc + 4; break;
    case Exception::Fiq: mode = 0x11, vector = 0x1C, lr = pc + 4, mask = 0xC0; break;
  }
  std::uint32_t ncpsr = (cpsr & ~0x3Fu) | mode | mask;
  if (!exception_listeners_.empty()) {
    int source = -1;
    if (e == Exception::Irq)
      for (int b = 0; b < 26; ++b)
        if (intc_->in_service() == (1u << b)) source = b;
    for (auto& l : exception_listeners_) l(e, source, now());
  }
  set_reg(Reg::Cpsr, ncpsr);
  set_reg(Reg::Spsr, cpsr);
  set_reg(Reg::Lr, lr);
  set_reg(Reg::Pc, vector);
}

void Board::take_interrupts() {
  std::uint32_t cpsr = reg(Reg::Cpsr);
  if (intc_->fiq_line() && !(cpsr & 0x40)) {
    enter_exception(Exception::Fiq);
  } else if (intc_->irq_line() && !(cpsr & 0x80)) {
    enter_exception(Exception::Irq);
  }
}

void Board::run_cpu(std::uint64_t budget) {
  insn_ps_ = Time(opts_.cycles_per_insn) * kPsPerSecond / clock_->mclk_hz();
  slice_budget_ = budget;
  slice_insns_ = 0;
  block_before_ = 0;
  block_size_ = 0;
  std::uint32_t pc = reg(Reg::Pc);
  block_addr_ = pc;
  slice_end_ = now_ + budget * insn_ps_;
  stopped_at_.reset();
  resume_pc_.reset();
  spin_count_ = 0;
  in_slice_ = true;
  uc_err err = uc_emu_start(uc_, pc, 0xFFFFFFFFull, 0, 0);
  in_slice_ = false;
  if (resume_pc_)
    set_reg(Reg::Pc, *resume_pc_);
  else if (stopped_at_)
    set_reg(Reg::Pc, *stopped_at_);
  std::uint64_t executed = slice_insns_;
  if (stopped_at_) {
    std::uint64_t idx = *stopped_at_ >= block_addr_ ? (*stopped_at_ - block_addr_) / 4 : 0;
    executed = std::min(slice_insns_, block_before_ + idx);
  }
  insns_ += executed;
  now_ += executed * insn_ps_;
  if (err != UC_ERR_OK) {
    std::uint32_t at = reg(Reg::Pc);
    warn(std::string("the core stopped: ") + uc_strerror(err) + " at " + where(at) +
         "; the board keeps running without it (reset to restart)");
    halted_ = true;
  }
}

Board::Stop Board::run_until(Time t, const std::function<bool()>& done) {
  bp_hit_.reset();
  break_request_ = false;  // a break asked for in an earlier run has been seen or is moot
  for (;;) {
    sync_devices(now_, nullptr);
    if (reset_request_) reset();
    if (done && done()) return Stop::Done;
    if (stop_request_.exchange(false)) return Stop::Requested;
    if (break_request_) {
      break_request_ = false;
      return Stop::Breakpoint;
    }
    if (now_ >= t) return Stop::Time;
    Time limit = std::min({t, next_event_, now_ + kMaxSlice});
    bool sleeping = clock_->core_sleeping();
    if (sleeping && (intc_->pending() & ~intc_->mask() & 0x03FFFFFF)) {
      clock_->wake();
      sleeping = false;
    }
    if (halted_ || sleeping) {
      now_ = limit;
      continue;
    }
    take_interrupts();
    Time ips = Time(opts_.cycles_per_insn) * kPsPerSecond / clock_->mclk_hz();
    std::uint64_t budget = std::max<std::uint64_t>(1, (limit - now_ + ips - 1) / ips);
    irq_waiting_ = intc_->irq_line() || intc_->fiq_line();
    run_cpu(budget);
    if (bp_hit_) {
      skip_bp_ = bp_hit_;
      return Stop::Breakpoint;
    }
  }
}

Board::Stop Board::step() {
  bool done = false;
  std::uint32_t from = reg(Reg::Pc);
  skip_bp_ = from;
  // One instruction: a budget of one block, cut at the next instruction by a
  // temporary breakpoint on the fall-through and on the branch target alike
  // is more than Unicorn offers; run a single instruction with its count.
  insn_ps_ = Time(opts_.cycles_per_insn) * kPsPerSecond / clock_->mclk_hz();
  take_interrupts();
  std::uint32_t pc = reg(Reg::Pc);
  in_slice_ = true;
  slice_budget_ = ~0ull;
  slice_insns_ = 0;
  block_before_ = 0;
  block_addr_ = pc;
  block_size_ = 4;
  uc_err err = uc_emu_start(uc_, pc, 0xFFFFFFFFull, 0, 1);
  in_slice_ = false;
  // The step has gone past `from` whether or not a breakpoint sat there; a
  // skip left standing would swallow that breakpoint's next hit (gdb steps
  // off a breakpoint with it removed, then puts it back).
  skip_bp_.reset();
  insns_ += 1;
  now_ += insn_ps_;
  (void)done;
  if (err != UC_ERR_OK) {
    warn(std::string("the core stopped: ") + uc_strerror(err) + " at " + where(reg(Reg::Pc)));
    halted_ = true;
    return Stop::Halted;
  }
  sync_devices(now_, nullptr);
  return Stop::Done;
}

void Board::break_now() {
  break_request_ = true;
  end_slice();
}

// --- Calls ---

Board::CallResult Board::call(std::uint32_t addr, const std::vector<std::uint32_t>& args, Time limit) {
  if (args.size() > 8) throw std::invalid_argument("call: at most eight arguments");
  std::uint32_t saved[16];
  for (int r = 0; r < 16; ++r) saved[r] = reg(Reg(r));
  std::uint32_t saved_cpsr = reg(Reg::Cpsr);
  std::uint32_t sp = (saved[13] - 64) & ~7u;
  if (args.size() > 4) {
    sp -= 4 * std::uint32_t(args.size() - 4);
    sp &= ~7u;
    for (std::size_t i = 4; i < args.size(); ++i) write32(sp + 4 * std::uint32_t(i - 4), args[i]);
  }
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) set_reg(Reg(i), args[i]);
  set_reg(Reg::Sp, sp);
  set_reg(Reg::Lr, kCallReturn);
  set_reg(Reg::Pc, addr & ~1u);
  ++call_depth_;
  bool outer = call_returned_;
  call_returned_ = false;
  run_until(now_ + limit, [&] { return call_returned_; });
  CallResult res{call_returned_, reg(Reg::R0)};
  call_returned_ = outer;
  --call_depth_;
  // The mode and flags come back; the interrupt masks stay as the callee set them.
  std::uint32_t cpsr = reg(Reg::Cpsr);
  set_reg(Reg::Cpsr, (saved_cpsr & ~0xC0u) | (cpsr & 0xC0u));
  for (int r = 0; r < 16; ++r) set_reg(Reg(r), saved[r]);
  return res;
}

// --- Watches and breakpoints ---

int Board::watch_range(int type, std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  int id = next_watch_++;
  watch_cbs_[id] = std::move(cb);
  auto* ctx = new std::pair<Board*, int>(this, id);
  watch_ctx_[id] = ctx;
  uc_hook h;
  check(uc_hook_add(uc_, &h, type, (void*)UcCallbacks::watch, ctx, begin, end - 1), "watch hook");
  watches_[id] = h;
  watch_ranges_[id] = {type == UC_HOOK_MEM_WRITE, begin, end};
  if (type != UC_HOOK_MEM_WRITE) ++read_watches_;
  return id;
}

int Board::watch_writes(std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return watch_range(UC_HOOK_MEM_WRITE, begin, end, std::move(cb));
}
int Board::watch_reads(std::uint32_t begin, std::uint32_t end, WriteWatch cb) {
  return watch_range(UC_HOOK_MEM_READ, begin, end, std::move(cb));
}

void Board::unwatch(int id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  uc_hook_del(uc_, it->second);
  watches_.erase(it);
  if (!watch_ranges_[id].writes) --read_watches_;
  watch_ranges_.erase(id);
  watch_cbs_.erase(id);
  delete watch_ctx_[id];
  watch_ctx_.erase(id);
}

bool Board::breakpoint_in(std::uint32_t addr, std::uint32_t size) const {
  auto it = breakpoints_.lower_bound(addr);
  return it != breakpoints_.end() && *it < addr + size;
}

void Board::add_breakpoint(std::uint32_t addr) {
  breakpoints_.insert(addr);
  install_code_hook(addr);
}

void Board::remove_breakpoint(std::uint32_t addr) {
  breakpoints_.erase(addr);
  if (skip_bp_ == addr) skip_bp_.reset();  // else a breakpoint set there again misses a hit
  if (addr == kCallReturn) return;
  auto it = code_hooks_.find(addr);
  if (it == code_hooks_.end()) return;
  uc_hook_del(uc_, it->second);
  code_hooks_.erase(it);
  uc_ctl_remove_cache(uc_, addr, addr + 4);
}

}  // namespace vb
