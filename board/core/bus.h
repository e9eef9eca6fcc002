// The bus: the memory map (RAM, ROM, device registers), decoding an address
// to the device that answers it, watches on address ranges, and the reports
// of accesses nothing answers.
//
// A machine registers its regions before the first run:
//   bus.add_ram("sdram", 0x0C000000, 8 << 20, host);
//   bus.add_rom("monitor", 0, 2 << 20, host);           // writes: bad accesses
//   bus.add_rom("flash", 0, 2 << 20, host, on_write);   // writes: to on_write
//   bus.add_device(&uart, 0x01D00000, 0x4000);
//   int r = bus.add_switchable("flash", 0, 2 << 20, host, false, true);
//   bus.add_device(&flash, 0, 2 << 20);                  // writes, and all when not direct
// and commit() maps them into the CPU; everything left answers as no device.
// A switchable memory is either direct (host memory the core reads and runs
// from; a read-only one passes its stores to its device) or its device's
// (every access through the device, as registers are).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/device.h"

namespace vb {

// Who serves the CPU's register accesses (with timing, interrupts and loop
// bookkeeping around the device's own read and write).
class BusClient {
 public:
  virtual ~BusClient() = default;
  virtual std::uint32_t io_read(std::uint32_t addr, unsigned size) = 0;
  virtual void io_write(std::uint32_t addr, unsigned size, std::uint32_t v) = 0;
  // The PC of the instruction making the current access; false for the
  // host's own accesses.
  virtual bool access_pc(std::uint32_t& pc) const = 0;
};

// How the rest of the board follows a write to a device.
struct DeviceOptions {
  // The device sets the clock: every device sees a write from its instant,
  // and the slice ends after it.
  bool clock = false;
  // Called after every write to the device, at the write's instant.
  std::function<void(Time)> after_write;
};

class Bus {
 public:
  Bus(Cpu& cpu, BusClient& client) : cpu_(cpu), client_(client) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // --- Regions (before commit) ---
  void add_ram(const std::string& name, std::uint32_t base, std::uint32_t size, std::uint8_t* host);
  // Read and execute only. A write goes to `on_write` (offset, size, value;
  // false: nothing answers), or is an error the core stops on when there is none.
  using RomWrite = std::function<bool(std::uint32_t offset, unsigned size, std::uint32_t value)>;
  void add_rom(const std::string& name, std::uint32_t base, std::uint32_t size, std::uint8_t* host,
               RomWrite on_write = {});
  // Memory a device at the same addresses can take over (set_direct).
  int add_switchable(const std::string& name, std::uint32_t base, std::uint32_t size,
                     std::uint8_t* host, bool writable, bool direct);
  using DeviceOptions = vb::DeviceOptions;
  void add_device(Device* dev, std::uint32_t base, std::uint32_t size, DeviceOptions options = {});
  // Maps everything into the CPU. Address space no region claims answers
  // every access as a bad one.
  void commit();

  // --- Decoding ---
  struct Mapping {
    Device* dev = nullptr;
    std::uint32_t base = 0;
    const DeviceOptions* options = nullptr;
  };
  Mapping decode(std::uint32_t addr) const;
  // Host view of RAM/ROM: `len` bytes from `addr`, or nullptr.
  std::uint8_t* host(std::uint32_t addr, std::uint32_t len) const;
  // Each memory region, for reloading and dropping translations.
  struct Memory {
    std::string name;
    std::uint32_t base, size;
    std::uint8_t* host;
    bool writable;
    RomWrite on_write;
    Bus* bus;
    bool switchable = false, direct = true, want_direct = true;
    void* window = nullptr;  // the I/O window used while not direct
  };
  const std::vector<Memory>& memories() const { return memories_; }

  // Hands a switchable memory to its device (false) or back (true). Taking
  // it over from within a store the memory passed on happens at once, so
  // that the next load already reads the device; everything else waits for
  // apply_switches(), which the run loop calls between slices.
  void set_direct(int region, bool direct);
  bool switch_pending() const { return pending_; }
  void apply_switches();
  bool direct(int region) const { return memories_[std::size_t(region)].direct; }
  // Called after a memory went back to direct.
  std::function<void(int region)> on_direct;
  // The core starts a new block: a store taken over mid-instruction is done.
  void new_block() { swallow_.active = false; }

  // --- Watches ---
  using WatchFn = std::function<void(std::uint32_t addr, unsigned size, std::uint64_t value)>;
  int watch(Cpu::Access a, std::uint32_t begin, std::uint32_t end, WatchFn cb);
  void unwatch(int id);
  int read_watches() const { return read_watches_; }
  // A bus master other than the CPU (a DMA) accessed [addr, addr + size):
  // the watches of kind `a` over it are called as the core's hooks call
  // them for the CPU's accesses.
  void master_access(Cpu::Access a, std::uint32_t addr, unsigned size, std::uint32_t value);
  bool write_watched(std::uint32_t begin, std::uint32_t end) const;

  // --- Accesses nothing answers ---
  using Reporter = std::function<void(const std::string&)>;
  using Describer = std::function<std::string(std::uint32_t)>;
  void set_reporter(Reporter warn, Describer where) {
    warn_ = std::move(warn);
    where_ = std::move(where);
  }
  // `value`: what a write tried to store.
  void bad_access(const char* what, std::uint32_t addr, unsigned size,
                  std::optional<std::uint32_t> value = std::nullopt);
  // "N more bad accesses were not shown ..." ("" if none).
  std::string suppressed_summary() const;

 private:
  struct Range {
    std::uint32_t begin, end;  // [begin, end)
    Device* dev;
    std::unique_ptr<DeviceOptions> options;
  };
  struct Window {
    Bus* bus;
    std::uint32_t base;
  };
  struct Watch {
    Bus* bus;
    int id;
    std::uint64_t hook;
    Cpu::Access access;
    std::uint32_t begin, end;
    WatchFn cb;
  };
  friend struct BusHooks;

  Cpu& cpu_;
  BusClient& client_;
  std::vector<Memory> memories_;
  std::vector<Range> devices_;  // sorted by begin after commit
  std::vector<std::unique_ptr<Window>> windows_;
  void map_direct(const Memory& m);
  // A store a read-only memory passed to its device that took the memory
  // over: Unicorn may deliver it once more through the new I/O window.
  struct Swallow {
    bool active = false;
    std::uint32_t addr = 0, size = 0, value = 0;
  } swallow_;
  bool in_fault_ = false, pending_ = false, committed_ = false;
  std::map<int, std::unique_ptr<Watch>> watches_;
  int next_watch_ = 1;
  int read_watches_ = 0;
  static constexpr std::size_t kMaxSites = 200, kAddrsPerSite = 4;
  struct Site {
    std::vector<std::uint32_t> addrs;  // the data addresses reported
  };
  std::map<std::uint64_t, Site> sites_;  // by PC (all ones: the host)
  std::uint64_t suppressed_ = 0;
  Reporter warn_;
  Describer where_;
};

}  // namespace vb
