#include "machine/s3cev40.h"

#include <algorithm>
#include <cstring>

#include "core/snapshot.h"

namespace vb {

extern const unsigned char kMonitorRom[];
extern const unsigned kMonitorRomSize;
extern const unsigned char kForwardRom[];
extern const unsigned kForwardRomSize;

namespace {

constexpr std::uint32_t kSegsAddr = 0x02140000, kKeypadAddr = 0x06000000;
constexpr std::uint32_t kEntryWord = 0x0C7FFFFC;  // the monitor enters main from this word
constexpr std::uint32_t kSfrGranule = 0x4000;

}  // namespace

std::unique_ptr<Machine> make_s3cev40(Board& board) { return std::make_unique<S3cev40>(board); }

S3cev40::S3cev40(Board& b) : ram(Board::kRamSize), board_(b) {
  Bus& bus = b.bus();
  bus.add_ram("sdram", Board::kRamBase, Board::kRamSize, ram.data());

  // Bank 0: the flash. The core reads and runs from its array directly;
  // in its ID and CFI modes and while it programs or erases, the flash
  // answers every access itself.
  flash = std::make_unique<Flash>(b);
  flash_region_ = bus.add_switchable("flash", 0, Flash::kSize, flash->data(), false, true);
  bus.add_device(flash.get(), 0, Flash::kSize);
  flash->on_mode_change = [this, &b] { b.bus().set_direct(flash_region_, flash->array_mode()); };

  // The internal memory: the sets are SRAM as the cache mode allows; the
  // tag and LRU memories always go through the model.
  cache = std::make_unique<Cache>(b);
  internal = std::make_unique<InternalMemory>(b, *cache);
  for (int h = 0; h < 2; ++h)
    sram_region_[h] = bus.add_switchable(h ? "sram sets 2-3" : "sram sets 0-1",
                                         Cache::kMemBase + h * Cache::kHalf, Cache::kHalf,
                                         cache->sets() + h * Cache::kHalf, true, true);
  bus.add_device(internal.get(), Cache::kMemBase, Cache::kMemSize);
  cache->on_mode_change = [this, &b] {
    for (int h = 0; h < 2; ++h) b.bus().set_direct(sram_region_[h], cache->sram_half(h));
  };
  bus.on_direct = [this, &b](int region) {
    std::uint32_t lo, hi;
    if (region == flash_region_ && flash->take_changed(lo, hi)) b.code_changed(lo, hi - lo);
  };

  intc = std::make_unique<Intc>(b);
  clock = std::make_unique<ClockPower>(b);
  b.attach(*this, *this);
  ports = std::make_unique<Ports>(b);
  uart0 = std::make_unique<Uart>(b, 0);
  uart1 = std::make_unique<Uart>(b, 1);
  timers = std::make_unique<Timers>(b);
  rtc = std::make_unique<Rtc>(b, rtc_start());
  wdt = std::make_unique<Watchdog>(b);
  wdt->on_reset = [&b] {
    b.warn("watchdog reset");
    b.request_reset();
  };
  lcd = std::make_unique<LcdController>(b);
  iis = std::make_unique<Iis>(b);
  bdma = std::make_unique<Bdma>(b, *iis);
  codec = std::make_unique<Uda1341>(b, *ports);
  iis->connect(codec.get());
  b.on_restore([this](Time t) { codec->audio().restored(t); });
  keypad = std::make_unique<Keypad>(b, *ports);
  buttons = std::make_unique<PushButtons>(b, *ports);
  leds = std::make_unique<Leds>(*ports);
  segs = std::make_unique<SevenSegment>(b);

  adc = std::make_unique<Adc>(b);

  // Register files with no behaviour beyond their registers' bits.
  auto regs = [&](const char* n, std::uint32_t base,
                  std::map<std::uint32_t, std::uint32_t> values) {
    plain.push_back(std::make_unique<RegisterFile>(b, n, std::move(values)));
    bus.add_device(plain.back().get(), base, kSfrGranule);
  };
  using Bits = RegisterFile::Reg;
  auto masked = [&](const char* n, std::uint32_t base, std::map<std::uint32_t, Bits> values) {
    plain.push_back(std::make_unique<RegisterFile>(b, n, std::move(values)));
    bus.add_device(plain.back().get(), base, kSfrGranule);
  };
  // The cache's and the memory controller's settings time the core's
  // memory cycles from the write on.
  DeviceOptions retime{false, [&b](Time) { b.memory_timing_changed(); }};
  bus.add_device(cache.get(), 0x01C00000, kSfrGranule, retime);
  regs("sbus", 0x01C40000, {{0x0, 0x80001B1B}});
  // BWSCON's DW0 and ENDIAN bits are read-only and follow the pins: the
  // S3CEV40 ties OM[1:0] to 01 for its 16-bit boot flash, ENDIAN low.
  plain.push_back(
      std::make_unique<RegisterFile>(b, "memctl",
                                     std::map<std::uint32_t, Bits>{{0x00, {0x2, ~0x7u}},
                                                                   {0x04, {0x700, ~0u}},
                                                                   {0x08, {0x700, ~0u}},
                                                                   {0x0C, {0x700, ~0u}},
                                                                   {0x10, {0x700, ~0u}},
                                                                   {0x14, {0x700, ~0u}},
                                                                   {0x18, {0x700, ~0u}},
                                                                   {0x1C, {0x18008, ~0u}},
                                                                   {0x20, {0x18008, ~0u}},
                                                                   {0x24, {0xAC0000, ~0u}},
                                                                   {0x28, {0, ~0u}},
                                                                   {0x2C, {0, ~0u}},
                                                                   {0x30, {0, ~0u}}}));
  bus.add_device(plain.back().get(), 0x01C80000, kSfrGranule, retime);
  RegisterFile* memctl = plain.back().get();
  bus.add_device(adc.get(), 0x01D40000, kSfrGranule);
  // IICSTAT bits 3..0 are the bus status, read-only.
  masked("iic", 0x01D60000,
         {{0x0, {0, 0xFF}}, {0x4, {0, 0xF0}}, {0x8, {0, 0xFF}}, {0xC, {0, 0xFF}}});
  masked(
      "sio", 0x01D14000,
      {{0x0, {0, 0xFF}}, {0x4, {0, 0xFF}}, {0x8, {0, 0xFF}}, {0xC, {0, 0xFF}}, {0x10, {0, 0x3}}});
  // ZDMA0 and 1: ZDCON's status (5..4) reads 00 and its command (1..0)
  // clears itself; the current address and count registers are read-only.
  std::map<std::uint32_t, Bits> zdma;
  for (std::uint32_t ch = 0; ch < 0x40; ch += 0x20) {
    zdma[ch + 0x00] = {0, 0xCC};
    for (std::uint32_t o = 0x04; o <= 0x0C; o += 4) zdma[ch + o] = {0, ~0u};
    for (std::uint32_t o = 0x10; o <= 0x18; o += 4) zdma[ch + o] = {0, 0};
  }
  masked("zdma", 0x01E80000, zdma);

  bus.add_device(uart0.get(), 0x01D00000, kSfrGranule);
  bus.add_device(uart1.get(), 0x01D04000, kSfrGranule);
  bus.add_device(iis.get(), 0x01D18000, kSfrGranule);
  bus.add_device(ports.get(), 0x01D20000, kSfrGranule);
  bus.add_device(wdt.get(), 0x01D30000, kSfrGranule);
  bus.add_device(timers.get(), 0x01D50000, kSfrGranule);
  bus.add_device(rtc.get(), 0x01D70000, kSfrGranule);
  bus.add_device(clock.get(), 0x01D80000, kSfrGranule, {true, {}});
  // A level-triggered line (the ports' external interrupts) requests again
  // once its pending bit is cleared.
  bus.add_device(intc.get(), 0x01E00000, kSfrGranule, {false, [this, &b](Time t) {
                                                         ports->advance(t);
                                                         b.irq_changed();
                                                       }});
  bus.add_device(lcd.get(), 0x01F00000, kSfrGranule);
  bus.add_device(bdma.get(), 0x01F80000, kSfrGranule);
  bus.add_device(segs.get(), kSegsAddr, 1);
  bus.add_device(keypad.get(), kKeypadAddr, 0x100);

  // Models with time-driven state, in the order they are brought up to date.
  // The clock first: the others see a new MCLK from the instant it comes.
  clock->sync_all = [&b](Time t) { b.scheduler().advance_all(t); };
  clock->request = [this](int source) { intc->request(source); };
  clock->lcd_on = [this] {
    std::uint32_t con1 = 0;
    return lcd->read(0x0, 4, con1) && (con1 & 1);  // LCDCON1 ENVID
  };
  clock->level_eint_active = [this] {
    std::uint32_t pcong = 0, extint = 0;
    ports->read(ports_reg::PCONG, 4, pcong);
    ports->read(ports_reg::EXTINT, 4, extint);
    for (int n = 0; n < 8; ++n) {
      if (((pcong >> (2 * n)) & 3) != 3) continue;  // not an EINT line
      unsigned mode = (extint >> (4 * n)) & 7;
      bool high = ports->level(Ports::G, n);
      if ((mode == 0 && !high) || (mode == 1 && high)) return true;
    }
    return false;
  };
  clock->sdram_self_refresh = [memctl] {
    std::uint32_t refresh = 0;
    return memctl->read(0x24, 4, refresh) && (refresh & 0xC00000) == 0xC00000;  // REFEN, TREFMD
  };
  clock->report = [&b](const std::string& what) { b.warn(what); };
  clock->site = [&b] { return b.access_site(); };
  const std::initializer_list<Device*> timed = {
      clock.get(), timers.get(), rtc.get(),    wdt.get(),     uart0.get(), uart1.get(), bdma.get(),
      iis.get(),   lcd.get(),    keypad.get(), buttons.get(), ports.get(), flash.get(), adc.get()};
  for (Device* d : timed) b.scheduler().add(d);

  // The order of a reset: the ports first (the keypad and the buttons drive
  // their pins again), the cache's memory mode last.
  reset_order_.push_back(ports.get());
  for (Device* d : timed)
    if (d != ports.get()) reset_order_.push_back(d);
  reset_order_.push_back(intc.get());
  reset_order_.push_back(segs.get());
  for (auto& p : plain) reset_order_.push_back(p.get());
  reset_order_.push_back(cache.get());

  uart0->on_tx([&b](std::uint8_t c, Time t) { b.console_byte(c, t); });
  if (b.options().diagnostics)
    faults = std::make_unique<FaultWatch>(b, *intc, kMonitorRom, kMonitorRomSize);
}

// The date the RTC counts from at power-on: the option's, or the host's.
RtcTime S3cev40::rtc_start() const {
  const auto& c = board_.options().rtc_start;
  if (!c) return Rtc::host_local_time();
  return RtcTime{std::uint8_t(c->sec),  std::uint8_t(c->min),  std::uint8_t(c->hour),
                 std::uint8_t(c->mday), std::uint8_t(c->wday), std::uint8_t(c->mon),
                 std::uint8_t(c->year)};
}

void S3cev40::power_cycle() {
  uart0->drop_host_input();
  rtc->power_on(rtc_start());
}

void S3cev40::reset() {
  for (Device* d : reset_order_) d->reset();
  codec->reset();  // the codec's L3 state (it has no registers on the bus)
  if (faults) faults->power_on();
}

void S3cev40::default_flash(BootPath path, std::uint8_t* f, std::uint32_t size) {
  const unsigned char* rom = path == BootPath::kEntry ? kForwardRom : kMonitorRom;
  unsigned n = path == BootPath::kEntry ? kForwardRomSize : kMonitorRomSize;
  std::memcpy(f, rom, std::min<std::uint32_t>(n, size));
}

void S3cev40::load_boot(std::uint32_t entry) {
  std::memcpy(ram.data() + (kEntryWord - Board::kRamBase), &entry, 4);
}

void S3cev40::state(StateIo& io) {
  for (Device* d : std::initializer_list<Device*>{
           flash.get(), cache.get(), adc.get(), intc.get(), clock.get(), ports.get(), uart0.get(),
           uart1.get(), timers.get(), rtc.get(), wdt.get(), lcd.get(), iis.get(), bdma.get(),
           keypad.get(), buttons.get(), segs.get()})
    d->state(io);
  codec->state(io);
  io.tag("register files");
  for (auto& p : plain) p->state(io);
  if (!io.loading()) return;
  Bus& bus = board_.bus();
  bus.set_direct(flash_region_, flash->array_mode());
  for (int h = 0; h < 2; ++h) bus.set_direct(sram_region_[h], cache->sram_half(h));
  leds->refresh();
}

int S3cev40::source_in_service() const {
  for (int b = 0; b < 26; ++b)
    if (intc->in_service() == (1u << b)) return b;
  return -1;
}

// --- The board's view of its devices ---

static S3cev40& m(const std::unique_ptr<Machine>& p) { return static_cast<S3cev40&>(*p); }

Intc& Board::intc() { return *m(machine_).intc; }
ClockPower& Board::clock() { return *m(machine_).clock; }
Ports& Board::ports() { return *m(machine_).ports; }
Uart& Board::uart0() { return *m(machine_).uart0; }
Timers& Board::timers() { return *m(machine_).timers; }
Rtc& Board::rtc() { return *m(machine_).rtc; }
Watchdog& Board::watchdog() { return *m(machine_).wdt; }
LcdController& Board::lcd() { return *m(machine_).lcd; }
Iis& Board::iis() { return *m(machine_).iis; }
Bdma& Board::bdma() { return *m(machine_).bdma; }
Uda1341& Board::codec() { return *m(machine_).codec; }
AudioOut& Board::audio() { return m(machine_).codec->audio(); }
Keypad& Board::keypad() { return *m(machine_).keypad; }
PushButtons& Board::buttons() { return *m(machine_).buttons; }
Leds& Board::leds() { return *m(machine_).leds; }
SevenSegment& Board::segs() { return *m(machine_).segs; }
Uart& Board::uart1() { return *m(machine_).uart1; }
Flash& Board::flash() { return *m(machine_).flash; }
Cache& Board::cache() { return *m(machine_).cache; }
Adc& Board::adc() { return *m(machine_).adc; }
RegisterFile* Board::register_file(std::string_view name) {
  for (auto& p : m(machine_).plain)
    if (name == p->name()) return p.get();
  return nullptr;
}

}  // namespace vb
