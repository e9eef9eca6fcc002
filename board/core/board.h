// The virtual S3CEV40 as the front-ends and the tests see it: one facade
// over the core's layers (cpu, bus, scheduler, loop skipping, firmware
// calls) and the machine that puts the devices on them (board/machine).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/arm.h"
#include "core/assets.h"
#include "core/bus.h"
#include "core/cpu.h"
#include "core/device.h"
#include "core/elf.h"
#include "core/loads.h"
#include "core/machine.h"
#include "core/scheduler.h"
#include "core/snapshot.h"
#include "core/spin.h"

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
class Flash;
class Cache;
class Adc;
class S3cev40;
class FileLock;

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
  // Stores to RAM that holds no translated code at native speed (same
  // results, faster; see core/store_path.h).
  bool fast_stores = true;
  // How the core starts.
  BootPath boot = BootPath::kMonitor;
  // With the monitor: where it enters instead of the image's main (an image
  // put into RAM raw, as a monitor's download-and-go does).
  std::optional<std::uint32_t> entry;
};

class Board : public Env, private CpuEvents, private BusClient {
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
  void set_irq_level(int source, bool asserted) override;
  std::uint8_t* memory(std::uint32_t addr, std::uint32_t len) override;
  const std::uint8_t* peek(std::uint32_t addr, std::uint32_t len) override;
  void track_writes(std::uint32_t begin, std::uint32_t end) override;
  bool written_since(std::uint32_t begin, std::uint32_t end) override;
  void reschedule() override;
  void warn(const std::string& what) override;
  // Called before each diagnostic line goes to stderr (a front-end ends an
  // unfinished console line there first).
  void before_warning(std::function<void()> f) { before_warning_ = std::move(f); }
  Cycle dma_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
  Cycle dma_write(std::uint32_t addr, unsigned size, std::uint32_t value) override;

  // --- Loading. Each checks everything before it writes anything. ---
  // The image, where the boot path wants it: in SDRAM with a main for the
  // monitor, in SDRAM for an entry, in the flash (by load address) or SDRAM
  // for the flash.
  bool load_firmware(const std::string& elf_path, std::string& error);
  bool load_assets(const std::string& map_path, std::string& error);
  // A raw image written into the flash from 0 (at most 2 MB).
  bool load_flash_image(const std::string& path, std::string& error);
  // The flash's content kept in `path`: read now if the file exists (else
  // the default content stays), written back by save_flash(). The file is
  // locked (core/files.h) while the board lives: a second board asking for
  // it is refused with the first one's pid. A shorter file is taken with a
  // warning that says how much of the flash reads erased.
  bool use_flash_file(const std::string& path, std::string& error);
  // Writes the flash file if the content differs from it; true if there is
  // nothing to do.
  bool save_flash(std::string& error);
  // Raw files into SDRAM or the flash (--load).
  bool load_raw(const std::vector<std::pair<std::string, std::uint32_t>>& files,
                std::string& error);
  const ElfImage& image() const { return image_; }
  const std::vector<LoadedAsset>& assets() const { return assets_; }
  // Power-on reset: every device to its reset state, RAM reloaded with the
  // image, the assets and the raw files, the core at the reset vector (for
  // an entry boot, at the image's entry). The flash keeps its content.
  void reset() { reset(true); }
  // Power cycle: reset(), the console input still on its way dropped, the
  // real-time clock started again at its start date, and the time since
  // power-on back at 0.
  void power_on();
  void power_cycle();  // the same, by the name the front-ends use
  // The chip's reset line (the watchdog, the reset button): the devices'
  // reset state and the core at the reset vector, memory as it is.
  void chip_reset();
  // Emulated time since the last power-on (now() keeps counting across it).
  Time since_power_on() const { return now() - power_on_at_; }
  // Highest address + 1 that assets may use: below the monitor's stacks.
  static constexpr std::uint32_t kStackRegion = 0x0C7F0000;
  static constexpr std::uint32_t kRamBase = 0x0C000000, kRamSize = 8u << 20;
  static constexpr std::uint32_t kRomSize = 2u << 20;
  static constexpr std::uint32_t kCallReturn = 0x104;  // monitor stub the harness returns to
  static constexpr std::uint32_t kSramBase = 0x10000000, kSramSize = 0x2000;

  // --- Running ---
  enum class Stop { Time, Done, Breakpoint, Halted, Requested };
  // Runs until emulated time `t`, or earlier when `done` (checked at least
  // every emulated millisecond and after every event) returns true.
  Stop run_until(Time t, const std::function<bool()>& done = {});
  Stop run_for(Time d, const std::function<bool()>& done = {}) {
    return run_until(now() + d, done);
  }
  // Executes one instruction (for the debugger).
  Stop step();
  // Runs until instructions() is `n` exactly (Done), stopping earlier at a
  // breakpoint when `breakpoints` (Breakpoint), at a watch's break_now(),
  // or on a halted core (Halted). The state reached at `n` is the one the
  // core is in before its next instruction: an interrupt due then has been
  // entered, as step() enters one after the instruction that lets it in.
  // Deterministic re-execution lands on the same state every time.
  Stop run_to_instruction(std::uint64_t n, bool breakpoints = true);
  // Asks a running run_until() to return soon; safe from another thread.
  void request_stop() { stop_request_ = true; }
  std::uint64_t instructions() const { return time_.instructions(); }
  // How many of them loop skipping accounted for without running them.
  std::uint64_t skipped_instructions() const { return time_.skipped(); }
  unsigned cycles_per_insn() const { return opts_.cycles_per_insn; }
  bool halted() const { return halted_; }

  // --- Snapshots (core/snapshot.h) ---
  // The whole board's state now: CPU, devices, time, console history and
  // input queues, memories. Pages equal to `before`'s are shared with it.
  BoardState capture(const BoardState* before = nullptr);
  // Puts the board in `s` (captured from this board, or decoded from a
  // file for it). When a model refuses a value, the board is put back as it
  // was and false is returned with the reason.
  bool restore(const BoardState& s, std::string& error);
  // What a snapshot file of this board must belong to.
  SnapshotIdentity identity() const;
  bool save_snapshot(const std::string& path, std::string& error);
  bool load_snapshot(const std::string& path, std::string& error);
  // While set, the board's listeners (console, exceptions, diagnostics)
  // hear nothing: a re-execution to an earlier instant already happened.
  void set_replaying(bool on) { replaying_ = on; }
  bool replaying() const { return replaying_; }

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

  // --- Devices (the machine's) ---
  Intc& intc();
  ClockPower& clock();
  Ports& ports();
  Uart& uart0();
  Timers& timers();
  Rtc& rtc();
  Watchdog& watchdog();
  LcdController& lcd();
  Iis& iis();
  Bdma& bdma();
  Uda1341& codec();
  AudioOut& audio();
  Keypad& keypad();
  PushButtons& buttons();
  Leds& leds();
  SevenSegment& segs();
  Uart& uart1();
  Flash& flash();
  Cache& cache();
  Adc& adc();
  const std::vector<Device*>& devices() const { return time_.devices(); }
  // Which RAM pages hold translated code; the frame buffer's stores.
  StorePath& store_path() { return *cpu_.store_path(); }
  // The options the board was built with.
  const BoardOptions& options() const { return opts_; }

  // --- For the machine: its layers and its wiring ---
  Bus& bus() { return bus_; }
  Scheduler& scheduler() { return time_; }
  // The interrupt controller and the clock the core runs on (set by the
  // machine before it builds the devices that ask for them).
  void attach(InterruptLines& irq, CoreClock& clk) {
    irq_ = &irq;
    clk_ = &clk;
  }
  // A device asks for a reset of the whole board (the watchdog).
  void request_reset();
  // UART0's output, byte by byte.
  void console_byte(std::uint8_t c, Time t);
  // An access that changes the interrupt lines: look again after it.
  void irq_changed() { irq_check_ = true; }
  // At the end of a run: how often each repeated message came since it was
  // last shown, and how many bad accesses were counted but not shown.
  void report_suppressed();
  // The memory map is to change (Bus::set_direct): the slice ends soon.
  void map_changing() { time_.end_slice(); }
  // Code in [addr, addr + len) changed: drop its translations.
  void code_changed(std::uint32_t addr, std::uint32_t len);

  // Every exception the core takes (for IRQ with the source number it
  // serves, else -1), at the instant it is taken.
  using ExceptionListener = std::function<void(Exception, int source, Time)>;
  void on_exception(ExceptionListener l) { exception_listeners_.push_back(std::move(l)); }
  // The core reached the reset vector by itself (a jump or an exception
  // through an empty handler), not by a reset of the board.
  void on_restart(std::function<void()> l) { restart_listener_ = std::move(l); }
  // From now on notes whether a block starting at `pc` runs: whether the code
  // an exception interrupted resumes before the next one.
  void watch_resume(std::uint32_t pc) {
    resume_watch_ = pc;
    resumed_ = false;
  }
  bool resumed() const { return resumed_; }

  // Everything UART0 sent, with the board running (appended as it comes).
  const std::string& console() const { return console_; }
  void clear_console() { console_.clear(); }
  // Extra listener for UART0 output (front-ends).
  void on_console(std::function<void(std::uint8_t, Time)> f) {
    console_listeners_.push_back(std::move(f));
  }

 private:
  // --- CpuEvents ---
  bool on_block(std::uint32_t addr, std::uint32_t size) override;
  void on_code(std::uint32_t addr) override;
  void on_swi() override;
  void on_fault(std::uint32_t intno) override;
  void on_invalid() override;
  // --- BusClient ---
  std::uint32_t io_read(std::uint32_t addr, unsigned size) override;
  void io_write(std::uint32_t addr, unsigned size, std::uint32_t v) override;
  bool access_pc(std::uint32_t& pc) const override;

  // The instruction that makes the access in progress, found from the
  // current block's code and the registers (exact inside a memory callback;
  // the PC is not).
  struct Site {
    std::uint32_t pc = 0, insn = 0;
    unsigned index = 0;  // in the current block
    unsigned k = 0;      // which access of the instruction
    arm::Transfer t;
  };
  struct AccessNow {
    std::uint32_t addr;
    unsigned size;
    bool write;
    std::optional<Site> site;
    bool located = false;
    std::vector<int> watches;  // the watches that saw it (before the device does)
  };
  // An access begins: from a watch `watch_id`'s hook, or (-1) at the device.
  void begin_access(std::uint32_t addr, unsigned size, bool write, int watch_id);
  const Site* site_of_access();
  bool locate(std::uint32_t addr, unsigned size, bool write, Site& s);
  Time access_time(const Site* s) const;
  // Stops the CPU right after the instruction making the current access
  // (false when that cannot be done exactly: the block's end then).
  bool stop_after_access();
  void finish_stopped_instruction();
  void undo_stopped_access();
  void reset(bool power_on);
  void load_memory();
  void compose_flash();
  std::vector<Region> placed() const;
  void drop_translations();
  void translations_stale();
  bool translations_stale_ = false;
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& v);
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t v);
  void take_interrupts();
  void run_cpu(std::uint64_t budget);
  void check_irq_after_access();
  bool irq_unmasked() const;
  int watch_range(Cpu::Access a, std::uint32_t begin, std::uint32_t end, WriteWatch cb);

  // --- DMA cycles (Env::dma_read/dma_write) ---
  // What a core has to provide for them, apart from the memory map:
  //  - master_watch(): the debugger's watches over the cycle fire, with no
  //    instruction to stop at (a watch that breaks ends the run at the next
  //    block);
  //  - master_wrote_code(): the bytes may be code that has run; its
  //    translations are dropped before the core executes from there again
  //    (drop_master_written() at the start of every run of the core; a
  //    cycle inside a slice ends it at the next block, so the block in
  //    progress is never the one dropped under the core's feet);
  //  - master_device_cycle(): memory a device answers (the flash, and any
  //    switchable memory while its device holds it) takes the cycle as the
  //    CPU's access, the device brought to the instant first.
  void master_watch(Cpu::Access a, std::uint32_t addr, unsigned size, std::uint32_t value);
  void master_wrote_code(std::uint32_t addr, unsigned size);
  void drop_master_written();
  Cycle master_device_cycle(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value);
  const Bus::Memory* memory_at(std::uint32_t addr, unsigned size) const;
  bool master_access_ = false;                         // a watch callback is seeing a DMA cycle
  std::uint32_t dma_code_lo_ = ~0u, dma_code_hi_ = 0;  // written by DMA, not yet dropped

  BoardOptions opts_;
  // Messages seen, for counting the ones that come again (see warn()).
  // Before the machine: its devices may still warn as they go.
  struct Repeat {
    std::uint64_t count, shown;  // times said; the count last printed
    Time shown_at;
  };
  static constexpr std::size_t kMaxRepeated = 256;  // distinct texts remembered
  static constexpr Time kRepeatInterval = 10 * kPsPerSecond;
  std::map<std::string, Repeat> repeats_;
  std::function<void()> before_warning_;
  void print_warning(const std::string& line) const;
  Cpu cpu_;
  Scheduler time_;
  Bus bus_;
  LoopSkipper skip_;
  std::unique_ptr<Machine> machine_;
  InterruptLines* irq_ = nullptr;
  CoreClock* clk_ = nullptr;
  ElfImage image_;
  bool have_image_ = false;
  std::vector<LoadedAsset> assets_;
  std::vector<std::uint8_t> flash_image_;  // --flash-image
  std::string flash_file_;
  std::unique_ptr<FileLock> flash_lock_;   // held while the board keeps its flash there
  std::vector<std::uint8_t> flash_base_;   // the file's content (empty: default)
  std::vector<std::uint8_t> flash_saved_;  // what the file holds
  std::vector<RawLoad> raw_;

  bool irq_check_ = false;
  bool irq_waiting_ = false;  // a request waits for the core to unmask it
  bool halted_ = false;
  bool reset_request_ = false;
  Time power_on_at_ = 0;  // now() at the last power_on()
  std::atomic<bool> stop_request_{false};
  bool break_request_ = false;
  int call_depth_ = 0;
  std::optional<std::uint32_t> bp_hit_;
  bool call_returned_ = false;

  unsigned match_from_ = 0;  // accesses of the current block matched so far
  std::optional<AccessNow> access_;
  struct StopAfter {
    Site site;
    std::uint32_t addr;
    std::optional<std::uint32_t> value;  // a device register's, for a load
  };
  std::optional<StopAfter> stop_after_;
  // A watch stop: the CPU stops before the accessing instruction, its access
  // undone (a register access never reaches the device), so that resuming
  // makes it once.
  struct StopBefore {
    Site site;
    std::uint32_t addr;
    unsigned size;
    bool write;
    std::uint8_t* ram;  // a store's memory and the bytes it held
    std::uint32_t old;
  };
  std::optional<StopBefore> stop_before_;
  bool stop_before_access();
  bool suppressed(std::uint32_t addr, unsigned size, bool write) const {
    return stop_before_ && stop_before_->addr == addr && stop_before_->size == size &&
           stop_before_->write == write;
  }
  bool stepping_ = false;
  bool replaying_ = false;
  bool exact_refused_ = false;  // an exact slice stopped before a block too long for it
  void models(StateIo& io);
  unsigned step_blocks_ = 0;
  std::uint32_t step_from_ = 0;

  std::vector<ExceptionListener> exception_listeners_;
  std::function<void()> restart_listener_;
  bool at_power_on_ = true;         // no block has run since reset()
  std::uint32_t resume_watch_ = 1;  // odd: no block starts there
  bool resumed_ = false;
  std::string console_;
  std::vector<std::function<void(std::uint8_t, Time)>> console_listeners_;
};

}  // namespace vb
