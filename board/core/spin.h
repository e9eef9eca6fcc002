// Recognises polling loops whose every pass is the same: a short cycle of
// blocks that stores nothing, calls no one, and writes no register it reads
// before writing. Such a loop, reading the same values, can only change
// course at the next device event, so the board may skip to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vb {

// `code` holds the instructions of the cycle's blocks, in execution order.
bool idempotent_arm(const std::uint32_t* code, std::size_t count);
// Whether an instruction can be part of such a cycle at all: no store, no
// writeback, no PC load or write, no status transfer, multiply or swap.
// A cycle with one that cannot is never idempotent.
bool pollable_arm(std::uint32_t insn);

// A count-down loop over a counter in memory, the busy-wait delay's shape:
//   ldr rt,[rb,#o]; sub(s) rt,rt,#1; str rt,[rb,#o]; [ldr rt,[rb,#o];]
//   [cmp rt,#0;] bne <start>
// Each pass decrements the word at rb+o and nothing else the next pass
// reads survives it, so k passes leave the word k lower and all else alike.
struct Countdown {
  unsigned base = 0;         // rb
  std::uint32_t offset = 0;  // o
};
bool countdown_arm(const std::uint32_t* code, std::size_t count, Countdown& out);

class Cpu;
class Bus;
class Scheduler;

// Sees every run of code the core goes through and every skip (a profile of
// what the firmware executes; tools only, the board sets none).
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  virtual void ran(std::uint32_t addr, bool thumb, std::uint64_t insns) = 0;
  // Passes of the loop whose last run started at `addr`, accounted for.
  virtual void skipped(std::uint32_t addr, std::uint64_t insns) = 0;
};

// Loop skipping: watches the runs of code the CPU goes through and, for a polling loop
// that goes round the same way (or a count-down delay), counts the passes
// up to the next device event without running them.
class LoopSkipper {
 public:
  LoopSkipper(Cpu& cpu, Bus& bus, Scheduler& time) : cpu_(cpu), bus_(bus), time_(time) {}
  bool enabled = true;
  BlockObserver* observer = nullptr;

  // A run of sequential instructions from `addr` ended in a taken branch
  // (`insns` instructions in `cycles`); the next pass starts at its target.
  void on_block(std::uint32_t addr, std::uint32_t size, bool thumb, std::uint64_t insns,
                std::uint64_t cycles) {
    // Most blocks are Thumb runs (not classified), the few that run over
    // and over and that no skippable loop can hold, or a self-loop found
    // not skippable going round: they only go into the ring (the observer
    // told last, no call to wait for).
    const std::uint64_t key = Entry::key_of(addr, size, thumb);
    if (thumb || never_[slot(addr)] == key || (key == plain_ && key == last_)) {
      push(key, insns, cycles);
      if (observer) observer->ran(addr, thumb, insns);
      return;
    }
    other_block(key, insns, cycles);
  }
  // A slice begins: the blocks seen before do not chain with the next.
  void begin_slice() {
    count_ = 0;
    last_ = 0;
  }
  // A register read that gives the same value until the device's next
  // event, and any other register access (which may have side effects).
  void steady_read(std::uint32_t addr, std::uint32_t value) {
    read_sig_ += (std::uint64_t(addr) * 0x9E3779B97F4A7C15ull) ^ (value + 0x632BE59BD9B4E019ull);
  }
  void side_effect() { ++epoch_; }
  // Code changed: forget what was learnt about it.
  void forget();

 private:
  void push(std::uint64_t key, std::uint64_t insns, std::uint64_t cycles) {
    ring_[count_ % kRing] = {key, epoch_, read_sig_, insns, cycles};
    ++count_;
    last_ = key;
  }
  void other_block(std::uint64_t key, std::uint64_t insns, std::uint64_t cycles);
  struct BlockInfo;
  bool scan(BlockInfo& info, std::uint32_t addr, std::uint32_t size);
  void go_round(BlockInfo& info, std::uint32_t addr, std::uint32_t size, std::uint64_t insns,
                std::uint64_t cycles, std::uint64_t epoch, std::uint64_t sig);
  bool skip_countdown(const BlockInfo& info, std::uint32_t addr, std::uint32_t size,
                      std::uint64_t insns, std::uint64_t cycles);

  Cpu& cpu_;
  Bus& bus_;
  Scheduler& time_;
  // A block's run: where it starts, its size and whether it is Thumb code
  // (in `key`), and what the registers had given and the run took.
  struct Entry {
    std::uint64_t key = 0;
    std::uint64_t epoch = 0, sig = 0;
    std::uint64_t insns = 0, cycles = 0;
    static std::uint64_t key_of(std::uint32_t addr, std::uint32_t size, bool thumb) {
      return std::uint64_t(thumb) << 63 | std::uint64_t(size) << 32 | addr;
    }
    static constexpr std::uint64_t kArm = ~(1ull << 63);  // key & kArm: the key as ARM code's
    std::uint32_t addr() const { return std::uint32_t(key); }
    std::uint32_t size() const { return std::uint32_t(key >> 32) & 0x7FFFFFFF; }
    bool thumb() const { return key >> 63; }
  };
  static constexpr unsigned kRing = 8;
  Entry ring_[kRing];
  unsigned count_ = 0;
  std::uint64_t last_ = 0;      // the last entry's key (0: none this slice)
  std::uint64_t epoch_ = 0;     // register accesses that may have side effects
  std::uint64_t read_sig_ = 0;  // sum over steady register reads
  // What is known of each translated block, by its address: classified
  // once, not looked up in a hash on every pass. A block seen again with
  // another size is classified again.
  struct BlockInfo {
    std::uint32_t size = 0;
    std::uint8_t countdown = 0;  // 0 unknown, 1 no, 2 yes
    std::uint8_t pure = 0;       // the block as a loop of its own: 0 unknown, 1 no, 2 yes
    std::uint8_t base = 0;       // the count-down's rb and offset
    bool in_loop = false;        // never_in_loop found it can be in one
    std::uint16_t offset = 0;
    // Of the code from this address (whatever the block's size): how far
    // it has been looked at, and where its first instruction lies that no
    // polling loop has (kNone: none so far).
    std::uint16_t scanned = 0, unpollable = kNone;
  };
  static constexpr std::uint16_t kNone = 0xFFFF;
  // The longest count-down (countdown_arm), in bytes.
  static constexpr std::uint32_t kCountdownMax = 24;
  static constexpr unsigned kChunkBits = 16;  // 64 KB of code per chunk
  BlockInfo& info(std::uint32_t addr, std::uint32_t size) {
    BlockInfo* chunk = chunks_[addr >> kChunkBits].get();
    if (chunk) {
      BlockInfo& b = chunk[(addr >> 2) & ((1u << (kChunkBits - 2)) - 1)];
      if (b.size == size) return b;
    }
    return find_info(addr, size);
  }
  BlockInfo& find_info(std::uint32_t addr, std::uint32_t size);
  void find_countdown(BlockInfo& info, std::uint32_t addr, std::uint32_t size);
  // What it finds stays so for the entry's size.
  bool never_in_loop(BlockInfo& info, std::uint32_t addr, std::uint32_t size) {
    if (info.in_loop) return false;
    if (info.unpollable == kNone && info.scanned < size && !scan(info, addr, size)) return false;
    if (info.unpollable < size && size <= kCountdownMax && !info.countdown)
      find_countdown(info, addr, size);
    info.in_loop = !never(info, size);
    return !info.in_loop;
  }
  // Whether the block may be going round: it ran last, or two and four, or
  // three and six runs ago.
  bool again(std::uint32_t addr) const {
    const unsigned n = count_;
    auto back = [&](unsigned k) { return ring_[(n - k) % kRing].addr(); };
    if (n && back(1) == addr) return true;
    return (n >= 4 && back(2) == addr && back(4) == addr) ||
           (n >= 6 && back(3) == addr && back(6) == addr);
  }
  // A block no skippable loop can hold: it has an instruction no polling
  // loop has, and is no count-down (those are short).
  static bool never(const BlockInfo& b, std::uint32_t size) {
    return b.unpollable < size && (size > kCountdownMax || (b.size == size && b.countdown == 1));
  }
  // ARM blocks (Entry::key_of) found never skippable, by address: it
  // stays true of them until their entry is classified again for another
  // size or forgotten (0: none).
  static constexpr unsigned kNeverSlots = 64;
  static unsigned slot(std::uint32_t addr) { return (addr >> 2) % kNeverSlots; }
  std::uint64_t never_[kNeverSlots] = {};
  void drop_never(std::uint32_t addr) {
    if (std::uint32_t(never_[slot(addr)]) == addr) never_[slot(addr)] = 0;
  }
  // The last self-loop found not skippable (Entry::key_of, ARM; 0: none).
  std::uint64_t plain_ = 0;
  std::vector<std::unique_ptr<BlockInfo[]>> chunks_ =
      std::vector<std::unique_ptr<BlockInfo[]>>(1u << (32 - kChunkBits));
  std::vector<std::uint32_t> used_;
  std::unordered_map<std::uint64_t, bool> pure_;  // cycles of two or three blocks
};

}  // namespace vb
