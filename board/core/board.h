// The virtual S3CEV40: an ARM7TDMI on Unicorn, the memory map, every device
// model, emulated time and the scheduler that runs the CPU from one device
// event to the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/assets.h"
#include "core/spin.h"
#include "core/device.h"
#include "core/elf.h"

struct uc_struct;

namespace vb {

class Intc;
class ClockPower;
class Ports;
class Uart;
class Timers;
class Rtc;
class Watchdog;
class LcdController;
class Iis;
class Bdma;
class Uda1341;
class AudioOut;
class Keypad;
class PushButtons;
class Leds;
class SevenSegment;
class RegisterFile;

// Calendar time the real-time clock starts from.
struct Calendar {
  int sec = 0, min = 0, hour = 0, mday = 1, wday = 1, mon = 1, year = 0;  // two-digit year
};

struct BoardOptions {
  // Cycles charged per executed instruction. ARM7TDMI needs 1 to 3 cycles per
  // instruction from fast memory; with the cache off every fetch goes to the
  // 16-bit SDRAM and waits, which brings the board to about 4.
  unsigned cycles_per_insn = 4;
  // Date the RTC counts from at power-on; empty: the host's local time.
  std::optional<Calendar> rtc_start;
  // Print bad accesses and other diagnostics on stderr.
  bool diagnostics = true;
  // Let polling loops skip to the next device event (same results, faster).
  bool skip_polling = true;
};

enum class Exception { Undef, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

// ARM core registers as the harness and the debugger see them.
enum class Reg { R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc, Cpsr, Spsr };

class Board : public Env {
 public:
  explicit Board(BoardOptions options = {});
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- Env ---
  Time now() const override;
  std::uint32_t mclk_hz() const override;
  bool clock_on(int gate) const override;
  void request_irq(int source) override;
  std::uint8_t* memory(std::uint32_t addr, std::uint32_t len) override;
  void reschedule() override;
  void warn(const std::string& what) override;

  // --- Loading. Each checks everything before it writes anything. ---
  bool load_firmware(const std::string& elf_path, std::string& error);
  bool load_assets(const std::string& map_path, std::string& error);
  const ElfImage& image() const { return image_; }
  const std::vector<LoadedAsset>& assets() const { return assets_; }
  // Power-on reset: every device to its reset state, RAM reloaded with the
  // image and the assets, the core at the reset vector of the monitor.
  void reset();
  // Highest address + 1 that assets may use: below the monitor's stacks.
  static constexpr std::uint32_t kStackRegion = 0x0C7F0000;
  static constexpr std::uint32_t kRamBase = 0x0C000000, kRamSize = 8u << 20;
  static constexpr std::uint32_t kRomSize = 2u << 20;
  static constexpr std::uint32_t kCallReturn = 0x104;  // monitor stub the harness returns to

  // --- Running ---
  enum class Stop { Time, Done, Breakpoint, Halted, Requested };
  // Runs until emulated time `t`, or earlier when `done` (checked at least
  // every emulated millisecond and after every event) returns true.
  Stop run_until(Time t, const std::function<bool()>& done = {});
  Stop run_for(Time d, const std::function<bool()>& done = {}) { return run_until(now() + d, done); }
  // Executes one instruction (for the debugger).
  Stop step();
  // Asks a running run_until() to return soon; safe from another thread.
  void request_stop() { stop_request_ = true; }
  std::uint64_t instructions() const { return insns_; }
  unsigned cycles_per_insn() const { return opts_.cycles_per_insn; }
  bool halted() const { return halted_; }

  // --- CPU ---
  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t v);
  // Enters the exception as the ARM7TDMI does (mode, banked LR and SPSR,
  // I/F bits, vector); for IRQ the interrupt controller picks the vector.
  void enter_exception(Exception e);

  // --- Memory as the CPU sees it (device registers through the bus) ---
  std::uint32_t read(std::uint32_t addr, unsigned size);
  void write(std::uint32_t addr, unsigned size, std::uint32_t value);
  std::uint32_t read32(std::uint32_t a) { return read(a, 4); }
  void write32(std::uint32_t a, std::uint32_t v) { write(a, 4, v); }
  bool read_block(std::uint32_t addr, void* out, std::uint32_t len);
  bool write_block(std::uint32_t addr, const void* in, std::uint32_t len);

  // --- Symbols ---
  std::optional<std::uint32_t> symbol(const std::string& name) const { return image_.symbol(name); }
  std::uint32_t symbol_or_die(const std::string& name) const;
  // "0x0c1000a4 (main+0x24)"
  std::string where(std::uint32_t addr) const;

  // --- Calling firmware functions (the test harness) ---
  struct CallResult {
    bool returned = false;
    std::uint32_t r0 = 0;
  };
  // Calls `addr` with up to eight word arguments in the current mode, on the
  // current stack, with interrupts as they are; returns when it returns or
  // after `limit` of emulated time. The core's registers are restored after.
  CallResult call(std::uint32_t addr, const std::vector<std::uint32_t>& args,
                  Time limit = 30 * kPsPerSecond);
  CallResult call(const std::string& fn, const std::vector<std::uint32_t>& args = {},
                  Time limit = 30 * kPsPerSecond) {
    return call(symbol_or_die(fn), args, limit);
  }

  // --- Watching and breaking (tests, debugger) ---
  using WriteWatch = std::function<void(std::uint32_t addr, unsigned size, std::uint64_t value)>;
  int watch_writes(std::uint32_t begin, std::uint32_t end, WriteWatch cb);
  int watch_reads(std::uint32_t begin, std::uint32_t end, WriteWatch cb);
  void unwatch(int id);
  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  std::optional<std::uint32_t> last_breakpoint() const { return bp_hit_; }
  // A watch callback may call this to end the current run at once.
  void break_now();

  // --- Devices ---
  Intc& intc() { return *intc_; }
  ClockPower& clock() { return *clock_; }
  Ports& ports() { return *ports_; }
  Uart& uart0() { return *uart0_; }
  Timers& timers() { return *timers_; }
  Rtc& rtc() { return *rtc_; }
  Watchdog& watchdog() { return *wdt_; }
  LcdController& lcd() { return *lcd_; }
  Iis& iis() { return *iis_; }
  Bdma& bdma() { return *bdma_; }
  Uda1341& codec() { return *codec_; }
  AudioOut& audio();
  Keypad& keypad() { return *keypad_; }
  PushButtons& buttons() { return *buttons_; }
  Leds& leds() { return *leds_; }
  SevenSegment& segs() { return *segs_; }
  const std::vector<Device*>& devices() const { return devices_; }

  // Every exception the core takes (for IRQ with the source number it
  // serves, else -1), at the instant it is taken.
  using ExceptionListener = std::function<void(Exception, int source, Time)>;
  void on_exception(ExceptionListener l) { exception_listeners_.push_back(std::move(l)); }

  // Everything UART0 sent, with the board running (appended as it comes).
  const std::string& console() const { return console_; }
  void clear_console() { console_.clear(); }
  // Extra listener for UART0 output (front-ends).
  void on_console(std::function<void(std::uint8_t, Time)> f) { console_listeners_.push_back(std::move(f)); }

 private:
  struct Mapping {
    Device* dev = nullptr;
    std::uint32_t base = 0;
  };
  struct Watch {
    int id;
    void* hook;
  };
  friend struct UcCallbacks;

  void build_devices();
  void map_sfr(Device* d, std::uint32_t base, std::uint32_t size);
  void load_memory();
  Mapping decode(std::uint32_t addr) const;
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& v);
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t v);
  void bad_access(const char* what, std::uint32_t addr, unsigned size);
  void sync_devices(Time t, Device* also);
  int index_of(const Device* d) const;
  void recompute_next();
  Time next_device_event() const { return next_event_; }
  void take_interrupts();
  void run_cpu(std::uint64_t budget);
  Time mid_slice_time() const;
  void check_irq_after_access();
  void install_code_hook(std::uint32_t addr);
  std::uint32_t mmio_read(std::uint32_t addr, unsigned size);
  void mmio_write(std::uint32_t addr, unsigned size, std::uint32_t v);
  void shrink_slice();
  bool irq_unmasked() const;
  void spin_check(std::uint32_t addr, std::uint32_t size);
  bool skip_countdown(std::uint32_t addr, std::uint32_t size);
  bool breakpoint_in(std::uint32_t addr, std::uint32_t size) const;
  void end_slice();
  int watch_range(int type, std::uint32_t begin, std::uint32_t end, WriteWatch cb);

  BoardOptions opts_;
  uc_struct* uc_ = nullptr;
  std::vector<std::uint8_t> rom_, ram_;
  ElfImage image_;
  bool have_image_ = false;
  std::vector<LoadedAsset> assets_;

  // devices
  std::unique_ptr<Intc> intc_;
  std::unique_ptr<ClockPower> clock_;
  std::unique_ptr<Ports> ports_;
  std::unique_ptr<Uart> uart0_, uart1_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Watchdog> wdt_;
  std::unique_ptr<LcdController> lcd_;
  std::unique_ptr<Iis> iis_;
  std::unique_ptr<Bdma> bdma_;
  std::unique_ptr<Uda1341> codec_;
  std::unique_ptr<Keypad> keypad_;
  std::unique_ptr<PushButtons> buttons_;
  std::unique_ptr<Leds> leds_;
  std::unique_ptr<SevenSegment> segs_;
  std::vector<std::unique_ptr<RegisterFile>> plain_;
  std::vector<Device*> devices_;
  std::vector<Time> dev_next_;
  Mapping sfr_[256];  // 16 KB granules of 0x01C00000..0x01FFFFFF

  // time and scheduling
  Time now_ = 0;           // at the start of the current slice, or between slices
  Time insn_ps_ = 0;       // duration of one instruction in this slice
  Time slice_end_ = 0;     // the slice stops at the first block at or after this
  Time next_event_ = kNever;
  std::uint64_t insns_ = 0;       // instructions before the current slice
  std::uint64_t slice_insns_ = 0; // counted in this slice, up to the current block
  std::uint64_t slice_budget_ = 0;
  std::uint64_t block_addr_ = 0;
  std::uint64_t block_before_ = 0;  // slice_insns_ before the current block
  std::uint32_t block_size_ = 0;
  bool in_slice_ = false;
  bool irq_check_ = false;
  bool irq_waiting_ = false;  // a request waits for the core to unmask it
  bool halted_ = false;
  bool reset_request_ = false;
  std::atomic<bool> stop_request_{false};
  bool break_request_ = false;
  std::optional<std::uint32_t> skip_bp_;  // resume over the breakpoint at this PC
  bool in_access_ = false;  // inside a register access: now() is access_time_
  Time access_time_ = 0;
  int call_depth_ = 0;
  std::map<int, std::pair<Board*, int>*> watch_ctx_;
  std::optional<std::uint32_t> resume_pc_;  // block a budget stop left unexecuted
  std::optional<std::uint32_t> stopped_at_;  // PC where a hook stopped the core mid-block
  std::optional<std::uint32_t> bp_hit_;
  bool call_returned_ = false;
  std::set<std::uint32_t> breakpoints_;
  std::map<std::uint32_t, std::uint64_t> code_hooks_;
  std::map<int, std::uint64_t> watches_;
  std::map<int, WriteWatch> watch_cbs_;
  struct WatchRange {
    bool writes;
    std::uint32_t begin, end;
  };
  std::map<int, WatchRange> watch_ranges_;
  int read_watches_ = 0;
  int next_watch_ = 1;
  std::set<std::pair<std::uint32_t, std::uint32_t>> reported_;

  std::vector<ExceptionListener> exception_listeners_;

  // polling loops (spin_check)
  struct SpinEntry {
    std::uint32_t addr = 0, size = 0;
    std::uint64_t epoch = 0, sig = 0;
  };
  static constexpr unsigned kSpinRing = 8;
  SpinEntry spin_[kSpinRing];
  unsigned spin_count_ = 0;
  std::uint64_t mmio_epoch_ = 0;  // register accesses that may have side effects
  std::uint64_t read_sig_ = 0;    // sum over steady register reads
  std::unordered_map<std::uint64_t, bool> pure_cache_;
  std::unordered_map<std::uint32_t, std::optional<Countdown>> countdown_cache_;
  std::string console_;
  std::vector<std::function<void(std::uint8_t, Time)>> console_listeners_;
};

}  // namespace vb
