// Guest stores to RAM, kept off Unicorn's slow path where nothing needs them.
//
// Unicorn 2.0.1 marks every RAM page as possibly holding translated code, so
// each guest store takes the out-of-line path through its code check (about
// 110 ns, most of it allocating and freeing a page collection). StorePath
// takes over three of the library's internal entry points (by ELF symbol
// interposition; the library calls them through its PLT) and keeps its own
// map of the bytes that translated blocks cover:
//  - a page no block was translated from, and that no one tracks, gets a
//    clean TLB entry, so stores to it run inline at native speed;
//  - a store to a page with code that hits no translated byte costs a bitmap
//    test;
//  - a store that hits translated code is remembered, the run is asked to
//    stop at the next block, and the translations are dropped there, outside
//    the library's execution loop (dropping the running block from inside it
//    is what crashes 2.0.1 on a program that patches its own loop);
//  - tracked pages (the LCD's frame buffer) report their first store after
//    each collect().
// Memory hooks stay exact: Unicorn sends every access of a block translated
// while a memory hook exists through its helpers, whatever the TLB says; the
// board drops older translations when it adds one.
//
// Only the library build these entry points were written for is touched
// (checked at build time and at run time); with any other, or when the
// calibration at construction fails, everything is forwarded unchanged and
// the board runs as before (fast() is false, collect() always reports a
// change).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct uc_struct;

namespace vb {

class StorePath {
 public:
  // RAM is mapped at [base, base + size) of `uc`, backed by `host`.
  StorePath(uc_struct* uc, std::uint32_t base, std::uint32_t size, const std::uint8_t* host,
            bool enable);
  ~StorePath();
  StorePath(const StorePath&) = delete;
  StorePath& operator=(const StorePath&) = delete;

  // The fast path is in place (the library is the known one and calibrated).
  bool fast() const { return fast_; }

  // Brackets every run of the core on this thread.
  class Running {
   public:
    explicit Running(StorePath& p);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    StorePath* prev_;
  };

  // Called (from inside the run) when a store hit translated code.
  void on_code_written(std::function<void()> f) { code_written_cb_ = std::move(f); }
  bool code_written() const { return !written_.empty(); }
  // Outside a run: drops the translations the stores hit (those whose bytes
  // changed). Returns the number of ranges dropped.
  unsigned drop_written_code();

  // Pages overlapping [begin, end) report their stores through collect().
  void track(std::uint32_t begin, std::uint32_t end);
  // The host (or a DMA) may have written [begin, end).
  void host_wrote(std::uint32_t begin, std::uint32_t end) {
    if (end > tracked_lo_ && begin < tracked_hi_) mark_written(begin, end);
  }
  // True when a store hit a tracked page overlapping [begin, end) since the
  // last collect() of it (always true without the fast path); re-arms them.
  bool collect(std::uint32_t begin, std::uint32_t end);

  // Every translation of RAM was dropped: forget the code map.
  void forget_code();
  bool covers_all(std::uint32_t begin, std::uint32_t end) const {
    return begin <= base_ && std::uint64_t(end) >= std::uint64_t(base_) + size_;
  }

  // Counters for tests and benchmarks.
  std::uint64_t code_stores() const { return code_stores_; }

  // --- used by the interposed library entry points ---
  struct Hooks;

 private:
  static constexpr unsigned kPageBits = 10;  // the ARM target's TLB page
  enum : std::uint8_t { kCode = 1, kTracked = 2, kArmed = 4, kWritten = 8 };
  struct Written {
    std::uint32_t addr;
    std::uint32_t len;
    std::uint64_t before;
  };

  bool in_ram(std::uint32_t a) const { return a - base_ < size_; }
  void mark_code(std::uint32_t pc, std::uint32_t size);
  void flush_page(std::uint32_t page);
  void mark_written(std::uint32_t begin, std::uint32_t end);
  bool hits_code(std::uint32_t a, std::uint32_t len) const;

  uc_struct* uc_;
  void* cpu_ = nullptr;
  std::uint32_t base_, size_;
  const std::uint8_t* host_;
  std::uint64_t ram_offset_ = 0;
  std::uint32_t tracked_lo_ = 0,
                tracked_hi_ = 0;  // bounds of the tracked pages  // the library's address of base_
  bool fast_ = false;
  bool calibrating_ = false;
  bool calibrated_cpu_ = false, calibrated_ram_ = false;
  bool mmu_seen_ = false;
  std::vector<std::uint8_t> page_;   // flags by page
  std::vector<std::uint64_t> code_;  // translated words, one bit each
  std::vector<Written> written_;
  std::function<void()> code_written_cb_;
  unsigned drops_since_flush_ = 0;
  std::uint64_t code_stores_ = 0;
};

}  // namespace vb
