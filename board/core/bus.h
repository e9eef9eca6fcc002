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
// and commit() builds the core's page tables; everything left answers as no
// device.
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
  bool access_pc_known() const {
    std::uint32_t pc;
    return access_pc(pc);
  }
  // A watch saw an access: the board dates it, calls `cb`, and may abandon
  // the instruction (Cpu::abort_instruction).
  virtual void watched(const std::function<void()>& cb) = 0;
};

// How the rest of the board follows a write to a device.
struct DeviceOptions {
  // The device sets the clock: every device sees a write from its instant,
  // and the slice ends after it.
  bool clock = false;
  // Called after every write to the device, at the write's instant.
  std::function<void(Time)> after_write;
};

class Bus : public CpuBus {
 public:
  explicit Bus(BusClient& client) : client_(client) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // The core whose decoded code follows the stores (set once, before commit).
  void attach(Cpu& cpu) { cpu_ = &cpu; }
  PageTables& pages() { return pages_; }

  // --- Regions (before commit) ---
  void add_ram(const std::string& name, std::uint32_t base, std::uint32_t size, std::uint8_t* host);
  // Read and execute only. A write goes to `on_write` (offset, size, value;
  // false: nothing answers), or is a bad access when there is none.
  using RomWrite = std::function<bool(std::uint32_t offset, unsigned size, std::uint32_t value)>;
  void add_rom(const std::string& name, std::uint32_t base, std::uint32_t size, std::uint8_t* host,
               RomWrite on_write = {});
  // Memory a device at the same addresses can take over (set_direct).
  int add_switchable(const std::string& name, std::uint32_t base, std::uint32_t size,
                     std::uint8_t* host, bool writable, bool direct);
  using DeviceOptions = vb::DeviceOptions;
  void add_device(Device* dev, std::uint32_t base, std::uint32_t size, DeviceOptions options = {});
  // Builds the page tables. Address space no region claims answers every
  // access as a bad one.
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
  // Each memory region, for reloading.
  struct Memory {
    std::string name;
    std::uint32_t base, size;
    std::uint8_t* host;
    bool writable;
    RomWrite on_write;
    bool switchable = false, direct = true;
  };
  const std::vector<Memory>& memories() const { return memories_; }

  // Hands a switchable memory to its device (false) or back (true), from
  // the next access on.
  void set_direct(int region, bool direct);
  bool direct(int region) const { return memories_[std::size_t(region)].direct; }
  // Called after a memory went back to direct.
  std::function<void(int region)> on_direct;

  // --- The core's slow path (CpuBus) ---
  std::uint32_t load(std::uint32_t addr, unsigned size) override;
  void store(std::uint32_t addr, unsigned size, std::uint32_t v) override;
  void storing(std::uint32_t addr, unsigned size) override;
  // The host wrote [begin, end) itself (a DMA, a loader, the debugger).
  void host_wrote(std::uint32_t begin, std::uint32_t end);

  // --- Watches ---
  enum class Access { Read, Write };
  using WatchFn = std::function<void(std::uint32_t addr, unsigned size, std::uint64_t value)>;
  int watch(Access a, std::uint32_t begin, std::uint32_t end, WatchFn cb);
  void unwatch(int id);
  int read_watches() const { return read_watches_; }
  // A bus master other than the CPU (a DMA) accessed [addr, addr + size):
  // the watches of kind `a` over it are called as the core's hooks call
  // them for the CPU's accesses.
  void master_access(Access a, std::uint32_t addr, unsigned size, std::uint32_t value);
  bool write_watched(std::uint32_t begin, std::uint32_t end) const;
  bool read_watched(std::uint32_t begin, std::uint32_t end) const;

  // --- Stores noted by page (Env::track_writes) ---
  void track(std::uint32_t begin, std::uint32_t end);
  bool collect(std::uint32_t begin, std::uint32_t end);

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
  struct Watch {
    int id;
    Access access;
    std::uint32_t begin, end;
    WatchFn cb;
  };

  BusClient& client_;
  Cpu* cpu_ = nullptr;
  PageTables pages_;
  std::vector<Memory> memories_;
  std::vector<Range> devices_;  // sorted by begin after commit
  const Memory* memory_at(std::uint32_t addr) const;
  // The page's table entries from its memory and the watches on it.
  void refresh(std::uint32_t page);
  void refresh(std::uint32_t begin, std::uint32_t end);
  bool fire(Access a, std::uint32_t addr, unsigned size, std::uint64_t v);
  bool committed_ = false;
  std::map<int, Watch> watches_;
  std::map<std::uint32_t, int> watched_pages_;  // page: watches on it
  int next_watch_ = 1;
  int read_watches_ = 0;
  std::set<std::uint32_t> tracked_, dirty_;  // pages
  void mark_dirty(std::uint32_t page);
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
