// Memory timing in MCLK cycles, as the memory controller's registers and
// the cache set it: what one bus access of the core costs, by where it goes.
//
//   internal SRAM, special registers   1 cycle an access
//   ROM/SRAM banks (BANKCON0..7, MT=00) Tacs + Tcos + Tacc + Toch + Tcah a
//                                       beat; a sequential beat in page mode
//                                       (PMC != 0) Tpac
//   SDRAM (bank 6/7, MT=11)            a beat a cycle; a non-sequential read
//                                       adds the CAS latency (MRSRBn), a new
//                                       row Trp + Trcd as well (a row open in
//                                       each of the part's four internal
//                                       banks, 2 MB each on the S3CEV40's
//                                       8 MB)
//   beats                              the access's size over the bank's
//                                       width (BWSCON; bank 0 16 bits, as the
//                                       S3CEV40's OM pins set it)
//   cache (SYSCFG, NCACHBE0/1)          a read hit 1 cycle; a miss fills the
//                                       16-byte line (one non-sequential and
//                                       three sequential words); stores write
//                                       through at the memory's cost
//
// Left out: refresh cycles, the write buffer hiding stores, bus contention
// with the LCD's and the DMAs' transfers, nWAIT.
#pragma once

#include <array>
#include <cstdint>

namespace vb {

class StateIo;

class MemoryTiming {
 public:
  MemoryTiming() { reset(); }
  void reset();
  // The thirteen registers from BWSCON (0x01C80000) to MRSRB7.
  void set_controller(const std::array<std::uint32_t, 13>& regs);
  void set_cache(std::uint32_t syscfg, std::uint32_t ncachbe0, std::uint32_t ncachbe1);
  // Cycles of one access of `size` bytes; `seq`: the address follows the
  // previous access of the same kind.
  unsigned fetch(std::uint32_t addr, unsigned size, bool seq);
  unsigned read(std::uint32_t addr, unsigned size, bool seq);
  unsigned write(std::uint32_t addr, unsigned size, bool seq);
  // `words` word accesses from `addr` on, each after the one before (a
  // block transfer); the first `seq` as read() and write() take it.
  unsigned read_run(std::uint32_t addr, unsigned words, bool seq);
  unsigned write_run(std::uint32_t addr, unsigned words, bool seq);
  // What a sequential fetch of `size` bytes costs right after one in the
  // same 16-byte line, nothing else between (the core keeps it per line).
  unsigned next_in_line(std::uint32_t addr, unsigned size) const;
  // A branch's refill: fetch(addr, size, false) + fetch(addr + size, size,
  // true), and next_in_line(addr, size) in `next`.
  unsigned refill(std::uint32_t addr, unsigned size, unsigned& next);
  // fetch(addr, size, true) and next_in_line(addr, size) at once.
  unsigned fetch_line(std::uint32_t addr, unsigned size, unsigned& next);
  // What the registers do not say (snapshots): the open rows, the cache's
  // tags and ages. Loaded after the registers.
  void state(StateIo& io);

 private:
  // 64 bytes: the bank an address is in by a shift.
  struct alignas(64) Bank {
    bool sdram = false;
    unsigned beats[3] = {1, 2, 4};       // of an access of 1, 2 and 4 bytes
    unsigned beat = 14, page_beat = 14;  // ROM/SRAM
    unsigned cas = 2, row_open = 6;
    unsigned row_shift = 8;  // an offset's row: the column bits and the width's
    std::uint32_t row[4] = {~0u, ~0u, ~0u, ~0u};
    unsigned of(unsigned size) const { return beats[size >> 1]; }
  };
  std::array<Bank, 8> bank_;
  unsigned memory(std::uint32_t addr, unsigned size, bool seq, bool write);
  // A run past the cache: the first word as memory() takes it; the rest,
  // in the first's SDRAM row or ROM/SRAM bank, a sequential word each.
  template <bool Write>
  unsigned memory_run(std::uint32_t addr, unsigned words, bool seq);
  // A run of cacheable reads: a line's first word as read() takes it, the
  // rest of that line hit the line it left last.
  unsigned cached_run(std::uint32_t addr, unsigned words, bool seq);
  // Word by word, for what the two above leave.
  unsigned read_words(std::uint32_t addr, unsigned words, bool seq);
  unsigned write_words(std::uint32_t addr, unsigned words, bool seq);
  bool cacheable(std::uint32_t addr) const;
  unsigned cached_read(std::uint32_t addr, unsigned size, bool seq);

  // The cache: 128 sets of 16-byte lines, four ways (two in half mode).
  unsigned ways_ = 0;
  std::uint32_t nc_[2][2] = {};  // non-cacheable [start, end)
  std::array<std::uint32_t, 128 * 4> tag_{};
  std::array<std::uint8_t, 128 * 4> age_{};
  std::uint32_t last_line_ = 1;  // the line of the last read that hit or filled
  // An uncached refill within one SDRAM row (or one ROM/SRAM bank) that
  // came twice in a row (a loop's): the same again costs the same while
  // that row stays open. Cleared with the registers.
  struct Refill {
    std::uint32_t target = 1, size = 0;
    const std::uint32_t* open = &kAnyRow;
    std::uint32_t row = 0;
    unsigned cost = 0, next = 0;
  };
  Refill refill_;
  std::uint32_t refilled_ = 1;  // the last refill's target
  // The SDRAM row (or the ROM/SRAM bank) of the last uncached sequential
  // fetch: [base, base + span) fetches at `cost` while the row stays open.
  struct Fetch {
    std::uint32_t base = 0, span = 0;
    const std::uint32_t* open = &kAnyRow;
    std::uint32_t row = 0;
    unsigned size = 0, cost = 0;
  } fetch_;
  static constexpr std::uint32_t kAnyRow = 0;
};

namespace timing_detail {
constexpr std::uint32_t kSfr = 0x01C00000, kSfrEnd = 0x02000000, kInternal = 0x10000000;
}

inline bool MemoryTiming::cacheable(std::uint32_t a) const {
  if (!ways_ || a >= timing_detail::kInternal ||
      (a >= timing_detail::kSfr && a < timing_detail::kSfrEnd))
    return false;
  for (const auto& r : nc_)
    if (a >= r[0] && a < r[1]) return false;
  return true;
}

// Inlined into the core's data accesses: a call per load or store showed.
__attribute__((always_inline)) inline unsigned MemoryTiming::memory(std::uint32_t a, unsigned size,
                                                                    bool seq, bool write) {
  if (a >= timing_detail::kInternal || (a >= timing_detail::kSfr && a < timing_detail::kSfrEnd))
    return 1;
  Bank& b = bank_[a >> 25];
  unsigned beats = b.of(size);
  if (!b.sdram) return (seq ? b.page_beat : b.beat) + (beats - 1) * b.page_beat;
  std::uint32_t off = a & 0x01FFFFFF;
  std::uint32_t row = off >> b.row_shift, &open = b.row[(off >> 21) & 3];
  if (row != open) {
    open = row;
    return b.row_open + (write ? 0 : b.cas) + beats;
  }
  return (seq || write ? 0 : b.cas) + beats;
}

__attribute__((always_inline)) inline unsigned MemoryTiming::read(std::uint32_t a, unsigned size,
                                                                  bool seq) {
  if (cacheable(a)) return (a >> 4) == last_line_ ? 1 : cached_read(a, size, seq);
  return memory(a, size, seq, false);
}

__attribute__((always_inline)) inline unsigned MemoryTiming::write(std::uint32_t a, unsigned size,
                                                                   bool seq) {
  return memory(a, size, seq, true);
}

template <bool Write>
__attribute__((always_inline)) inline unsigned MemoryTiming::memory_run(std::uint32_t a,
                                                                        unsigned words, bool seq) {
  using namespace timing_detail;
  if (a >= kInternal || (a >= kSfr && a < kSfrEnd)) return words;
  if (!words) return 0;
  Bank& b = bank_[a >> 25];
  const unsigned beats = words * b.of(4);
  if (!b.sdram) return (seq ? b.page_beat : b.beat) + (beats - 1) * b.page_beat;
  const std::uint32_t off = a & 0x01FFFFFF, row = off >> b.row_shift;
  if (row != (((off + 4 * (words - 1)) & 0x01FFFFFF) >> b.row_shift))
    return Write ? write_words(a, words, seq) : read_words(a, words, seq);
  std::uint32_t& open = b.row[(off >> 21) & 3];
  if (row != open) {
    open = row;
    return b.row_open + (Write ? 0 : b.cas) + beats;
  }
  return (seq || Write ? 0 : b.cas) + beats;
}

__attribute__((always_inline)) inline unsigned MemoryTiming::read_run(std::uint32_t a,
                                                                      unsigned words, bool seq) {
  if (ways_ && cacheable(a)) return cached_run(a, words, seq);
  return memory_run<false>(a, words, seq);
}

__attribute__((always_inline)) inline unsigned MemoryTiming::write_run(std::uint32_t a,
                                                                       unsigned words, bool seq) {
  return memory_run<true>(a, words, seq);
}

inline unsigned MemoryTiming::fetch(std::uint32_t a, unsigned size, bool seq) {
  return read(a, size, seq);
}

__attribute__((always_inline)) inline unsigned MemoryTiming::refill(std::uint32_t a, unsigned size,
                                                                    unsigned& next) {
  using namespace timing_detail;
  Refill& memo = refill_;
  if (a == memo.target && size == memo.size && *memo.open == memo.row) {
    next = memo.next;
    return memo.cost;
  }
  const std::uint32_t b2 = a + size;
  if (ways_ && ((a ^ b2) >> 4) == 0 && cacheable(a)) {
    // Both in one cached line: the second fetch hits the line the first
    // left last.
    next = 1;
    return ((a >> 4) == last_line_ ? 1 : cached_read(a, size, false)) + 1;
  }
  auto external = [](std::uint32_t x) { return x < kSfr || (x >= kSfrEnd && x < kInternal); };
  if (ways_ || (a >> 25) != (b2 >> 25) || !external(a) || !external(b2)) {
    unsigned c = fetch(a, size, false);
    c += fetch(b2, size, true);
    next = next_in_line(a, size);
    return c;
  }
  // Neither cached, both in one bank: memory(a, .., false) + memory(b2, .., true).
  Bank& b = bank_[a >> 25];
  unsigned beats = b.of(size);
  const bool again = a == refilled_;
  refilled_ = a;
  if (!b.sdram) {
    next = beats * b.page_beat;
    const unsigned c = b.beat + (beats - 1) * b.page_beat + next;
    if (again) memo = {a, size, &kAnyRow, 0, c, next};
    return c;
  }
  next = beats;
  const unsigned shift = b.row_shift;
  unsigned c = b.cas + beats;
  std::uint32_t off = a & 0x01FFFFFF, row = off >> shift, &open = b.row[(off >> 21) & 3];
  if (row != open) {
    open = row;
    c += b.row_open;
  }
  std::uint32_t off2 = b2 & 0x01FFFFFF, row2 = off2 >> shift, &open2 = b.row[(off2 >> 21) & 3];
  c += beats;
  if (row2 != open2) {
    open2 = row2;
    c += b.row_open + b.cas;
  }
  // Remembered when it found its row open: a loop whose row other
  // accesses keep closing is not worth the stores.
  if (again && c == b.cas + 2 * beats && &open == &open2) memo = {a, size, &open, row, c, beats};
  return c;
}

inline unsigned MemoryTiming::fetch_line(std::uint32_t a, unsigned size, unsigned& next) {
  if (cacheable(a)) {
    next = 1;
    return (a >> 4) == last_line_ ? 1 : cached_read(a, size, true);
  }
  if (a - fetch_.base < fetch_.span && size == fetch_.size && *fetch_.open == fetch_.row) {
    next = fetch_.cost;
    return fetch_.cost;
  }
  if (a >= timing_detail::kInternal || (a >= timing_detail::kSfr && a < timing_detail::kSfrEnd)) {
    next = 1;
    return 1;
  }
  Bank& b = bank_[a >> 25];
  unsigned beats = b.of(size);
  if (!b.sdram) {
    next = beats * b.page_beat;
    const std::uint32_t base = a & ~0x01FFFFFFu;  // bank 0 up to the special registers
    fetch_ = {base, base ? 0x02000000u : timing_detail::kSfr, &kAnyRow, 0, size, next};
    return next;
  }
  next = beats;
  const unsigned shift = b.row_shift;
  std::uint32_t off = a & 0x01FFFFFF;
  std::uint32_t row = off >> shift, &open = b.row[(off >> 21) & 3];
  if (row != open) {
    open = row;
    return b.row_open + b.cas + beats;
  }
  // Remembered once it found its row open (as refill() does).
  fetch_ = {a & ~((1u << shift) - 1), 1u << shift, &open, row, size, beats};
  return beats;
}

}  // namespace vb
