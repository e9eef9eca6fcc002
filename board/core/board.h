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
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
#include "core/timing.h"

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
class RegisterFile;
class S3cev40;
class FileLock;

// Calendar time the real-time clock starts from.
struct Calendar {
  int sec = 0, min = 0, hour = 0, mday = 1, wday = 1, mon = 1, year = 0;  // two-digit year
};

struct BoardOptions {
  // 0: each instruction takes the ARM7TDMI's cycles, its memory cycles as
  // the memory controller and the cache time them (core/timing.h). N: a
  // flat N cycles per instruction, whatever it does and wherever it runs.
  unsigned cycles_per_insn = 0;
  // Date the RTC counts from at power-on; empty: the host's local time.
  std::optional<Calendar> rtc_start;
  // Print bad accesses and other diagnostics on stderr.
  bool diagnostics = true;
  // Let polling loops skip to the next device event (same results, faster).
  bool skip_polling = true;
  // The 26-bit mode numbers written to the CPSR taken as their 32-bit
  // counterparts (images made for simulators that did so).
  bool legacy_modes = false;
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
  // Each warning's line as stderr has it ("vboard [t ms] ..."), for a front
  // end that shows the reports elsewhere too.
  void on_warning(std::function<void(const std::string&)> f) { on_warning_ = std::move(f); }
  Cycle dma_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
  const std::uint8_t* dma_read_run(std::uint32_t addr, std::uint32_t len) override;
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
  // The loop skipper, for a tool that profiles the code run (its observer).
  LoopSkipper& skipper() { return skip_; }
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
  // After a restore: the recordings over time (the WAV file, the listeners
  // here) drop what they hold after the restored instant, so that they tell
  // the run as it stands; what runs again from there is recorded again.
  void on_restore(std::function<void(Time)> f) { restore_listeners_.push_back(std::move(f)); }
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
  // The instruction making the register access under way, for a model's
  // report: " at PC 0x... (symbol)", or " from the host" between slices.
  std::string access_site() const;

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
    return call(symbol_or_die(fn) | (image_.thumb(fn) ? 1 : 0), args, limit);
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
  // A block kept as a plain register file ("memctl", "iic", "sio", "zdma",
  // "sbus"), or null.
  RegisterFile* register_file(std::string_view name);
  const std::vector<Device*>& devices() const { return time_.devices(); }
  // The core's whole state (every mode's registers, the SPSRs).
  Cpu::State cpu_state() const { return cpu_.state(); }
  void set_cpu_state(const Cpu::State& s) { cpu_.set_state(s); }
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
  void irq_changed() { refresh_lines(); }
  // At the end of a run: how often each repeated message came since it was
  // last shown, and how many bad accesses were counted but not shown.
  void report_suppressed();
  // BWSCON..MRSRB7, SYSCFG or NCACHBEn written: the core's memory cycles
  // follow them.
  void memory_timing_changed();
  // Code in [addr, addr + len) changed: decode it again.
  void code_changed(std::uint32_t addr, std::uint32_t len);

  // Every exception the core takes (for IRQ with the source number it
  // serves, else -1), at the instant it is taken.
  using ExceptionListener = std::function<void(Exception, int source, Time)>;
  void on_exception(ExceptionListener l) { exception_listeners_.push_back({std::move(l), false}); }
  // One that hears re-executions too: a recording cut back by a restore.
  void on_exception_replayed(ExceptionListener l) {
    exception_listeners_.push_back({std::move(l), true});
  }
  // The core reached the reset vector by itself (a jump or an exception
  // through an empty handler), not by a reset of the board.
  void on_restart(std::function<void()> l) { restart_listener_ = std::move(l); }
  // From now on notes whether a block starting at `pc` runs: whether the code
  // an exception interrupted resumes before the next one.
  void watch_resume(std::uint32_t pc) {
    resume_watch_ = pc;
    resume_seen_ = false;
    cpu_.listened = pc;
  }
  // (Going back there and taking the next exception at once is not running.)
  bool resumed() const { return resume_seen_ && instructions() > resume_at_; }

  // Everything UART0 sent, with the board running (appended as it comes).
  const std::string& console() const { return console_; }
  void clear_console() { console_.clear(); }
  // Extra listener for UART0 output (front-ends).
  void on_console(std::function<void(std::uint8_t, Time)> f) {
    console_listeners_.push_back(std::move(f));
  }

 private:
  // --- CpuEvents ---
  void on_block(std::uint32_t start, std::uint32_t bytes, bool thumb, std::uint64_t insns,
                std::uint64_t cycles, std::uint32_t next) override;
  void on_branch(std::uint32_t next) override;
  bool on_code(std::uint32_t addr) override;
  void on_exception(Exception e) override;
  void on_interrupt() override;
  void on_halt(const std::string& why) override;
  void on_fetch_fault(std::uint32_t addr) override;
  // --- BusClient ---
  std::uint32_t io_read(std::uint32_t addr, unsigned size) override;
  void io_write(std::uint32_t addr, unsigned size, std::uint32_t v) override;
  bool access_pc(std::uint32_t& pc) const override;
  void watched(const std::function<void()>& cb) override;

  void reset(bool power_on);
  void load_memory();
  void compose_flash();
  std::vector<Region> placed() const;
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& v);
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t v);
  void take_interrupts();
  void refresh_lines();
  void run_cpu(std::uint64_t budget);
  bool irq_unmasked() const;
  int watch_range(Bus::Access a, std::uint32_t begin, std::uint32_t end, WriteWatch cb);

  // --- DMA cycles (Env::dma_read/dma_write) ---
  //  - master_watch(): the debugger's watches over the cycle fire, with no
  //    instruction to stop at (a watch that breaks ends the run at the next
  //    instruction boundary);
  //  - RAM written: the core decodes what it held again (Bus::host_wrote);
  //  - master_device_cycle(): memory a device answers (the flash, and any
  //    switchable memory while its device holds it) takes the cycle as the
  //    CPU's access, the device brought to the instant first.
  void master_watch(Bus::Access a, std::uint32_t addr, unsigned size, std::uint32_t value);
  Cycle master_device_cycle(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value);
  const Bus::Memory* memory_at(std::uint32_t addr, unsigned size) const;
  bool master_access_ = false;  // a watch callback is seeing a DMA cycle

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
  std::function<void(const std::string&)> on_warning_;
  void print_warning(const std::string& line) const;
  MemoryTiming timing_;
  Bus bus_;
  Cpu cpu_;
  Scheduler time_;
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

  bool halted_ = false;
  bool reset_request_ = false;
  Time power_on_at_ = 0;  // now() at the last power_on()
  std::atomic<bool> stop_request_{false};
  bool break_request_ = false;
  int call_depth_ = 0;
  std::set<std::uint32_t> breakpoints_;
  std::optional<std::uint32_t> bp_hit_, skip_bp_;
  bool call_returned_ = false;

  bool replaying_ = false;
  bool at_power_on_ = true;  // no instruction has run since reset (kept in snapshots)
  void models(StateIo& io);

  struct ExceptionHook {
    ExceptionListener listener;
    bool replayed;  // hears re-executions
  };
  std::vector<ExceptionHook> exception_listeners_;
  std::function<void()> restart_listener_;
  std::uint32_t resume_watch_ = 1;  // odd: no block starts there
  bool resume_seen_ = false;
  std::uint64_t resume_at_ = 0;  // instructions() when the core went back there
  std::string console_;
  std::vector<std::function<void(std::uint8_t, Time)>> console_listeners_;
  std::vector<std::function<void(Time)>> restore_listeners_;
};

}  // namespace vb
