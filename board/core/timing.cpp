/*
 * Prices bus accesses in clock cycles without holding any memory contents. set_controller() turns
 * register words into per-bank costs and set_cache() sets the ways and the non-cacheable ranges; a
 * read then goes through the tag lookup here or straight to the bank costs in memory(). The
 * answers depend on earlier calls, through the open SDRAM rows, the line ages and last_line_, so
 * accesses have to be priced in the order they happen. Both setters overwrite parts of what
 * state() loads.
 */
#include "core/timing.h"

#include <algorithm>

#include "core/snapshot.h"

namespace vb {

namespace {
constexpr unsigned kClocks4[4] = {0, 1, 2, 4};
constexpr unsigned kAcc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
// Read twice: as the page-mode clocks of a ROM bank and, with its last entry cut to 4, as the
// SDRAM's Trp.
constexpr unsigned kPac[4] = {2, 3, 4, 6};
constexpr std::uint32_t kSfr = 0x01C00000, kSfrEnd = 0x02000000, kInternal = 0x10000000;
}  // namespace

void MemoryTiming::reset() {
  // The registers' reset values: 8-bit banks (bank 0 16), Tacc 14 clocks,
  // banks 6 and 7 SDRAM with Trcd 4 clocks.
  std::array<std::uint32_t, 13> r = {0,       0x0700,  0x0700,   0x0700, 0x0700, 0x0700, 0x0700,
                                     0x18008, 0x18008, 0xAC0000, 0,      0x20,   0x20};
  set_controller(r);
  set_cache(0, 0, 0);
}

void MemoryTiming::set_controller(const std::array<std::uint32_t, 13>& r) {
  // Both memos hold costs worked out from the old registers, so they go before the banks change.
  refill_ = Refill{};
  refilled_ = 1;
  fetch_ = Fetch{};
  unsigned trp = kPac[(r[9] >> 20) & 3];  // SDRAM: 2, 3 or 4 clocks
  if (trp == 6) trp = 4;
  for (unsigned n = 0; n < 8; ++n) {
    Bank& b = bank_[n];
    unsigned dw = n == 0 ? 1 : (r[0] >> (4 * n)) & 3;
    const unsigned width_shift = dw == 0 ? 0 : dw == 1 ? 1 : 2, width = 1u << width_shift;
    for (unsigned k = 0; k < 3; ++k) {  // 1, 2 and 4 bytes
      const unsigned size = 1u << k;
      b.beats[k] = size > width ? size >> width_shift : 1;
    }
    std::uint32_t c = r[1 + n];
    b.sdram = n >= 6 && ((c >> 15) & 3) == 3;
    if (b.sdram) {
      unsigned trcd = (c >> 2) & 3;
      b.row_open = trp + (trcd == 0 ? 2 : trcd == 1 ? 3 : 4);
      b.row_shift = 8 + std::min(2u, c & 3) + width_shift;  // column bits, width
      unsigned cl = (r[n == 6 ? 11 : 12] >> 4) & 7;
      b.cas = cl == 0 ? 1 : cl == 3 ? 3 : 2;
      // No offset shifts down to ~0, so the first access to each internal bank pays row_open.
      for (auto& r : b.row) r = ~0u;
    } else {
      b.beat = kClocks4[(c >> 13) & 3] + kClocks4[(c >> 11) & 3] + kAcc[(c >> 8) & 7] +
               kClocks4[(c >> 6) & 3] + kClocks4[(c >> 4) & 3];
      b.page_beat = (c & 3) ? kPac[(c >> 2) & 3] : b.beat;
    }
  }
}

void MemoryTiming::set_cache(std::uint32_t syscfg, std::uint32_t nc0, std::uint32_t nc1) {
  unsigned mode = (syscfg >> 1) & 3;
  unsigned ways = mode == 0 ? 0 : mode == 1 ? 2 : 4;
  // Rewriting the same mode keeps the cached lines; a change in the number of ways empties the
  // cache.
  if (ways != ways_) {
    tag_.fill(~0u);
    age_.fill(0);
  }
  ways_ = ways;
  last_line_ = 1;
  refill_ = Refill{};
  refilled_ = 1;
  fetch_ = Fetch{};
  const std::uint32_t nc[2] = {nc0, nc1};
  for (int i = 0; i < 2; ++i) {
    // 0x0C800C00 gives start 0xC00000 and, from the next line, end 0xC80000, itself outside the
    // range; 0 gives an empty range.
    nc_[i][0] = (nc[i] & 0xFFFF) << 12;
    nc_[i][1] = (nc[i] >> 16) << 12;
  }
}

unsigned MemoryTiming::cached_read(std::uint32_t a, unsigned size, bool seq) {
  std::uint32_t line = a >> 4;
  if (line == last_line_) return 1;
  unsigned set = line & 127, base = set * 4;
  std::uint32_t tag = line >> 7;
  for (unsigned w = 0; w < ways_; ++w) {
    if (tag_[base + w] != tag) continue;
    // A hit on the set's most recent line leaves the ages as they are.
    if (age_[base + w] != 0) {
      for (unsigned v = 0; v < ways_; ++v)
        if (age_[base + v] < age_[base + w]) ++age_[base + v];
      age_[base + w] = 0;
    }
    last_line_ = line;
    return 1;
  }
  (void)size;
  (void)seq;
  // The least recently used way takes the line, filled from its first word.
  unsigned victim = 0;
  // Equal ages go to the lowest way, so four misses in an emptied four-way set fill ways 0, 1, 2
  // and 3 in turn.
  for (unsigned w = 1; w < ways_; ++w)
    if (age_[base + w] > age_[base + victim]) victim = w;
  for (unsigned v = 0; v < ways_; ++v)
    if (age_[base + v] < ways_ - 1) ++age_[base + v];
  age_[base + victim] = 0;
  tag_[base + victim] = tag;
  last_line_ = line;
  std::uint32_t at = line << 4;
  return memory(at, 4, false, false) + memory(at + 4, 4, true, false) +
         memory(at + 8, 4, true, false) + memory(at + 12, 4, true, false);
}

unsigned MemoryTiming::cached_run(std::uint32_t a, unsigned words, bool seq) {
  // Line by line only where every word shares the first's cacheability
  // (the non-cacheable ranges and the areas never cached start and end at
  // 4 KB boundaries).
  if (!words || ((a ^ (a + 4 * (words - 1))) >> 12)) return read_words(a, words, seq);
  unsigned c = 0;
  for (;;) {
    // Offset 8 gives 11 >> 2 = 2 words, offset 12 gives 1.
    unsigned in_line = (19 - (a & 15)) >> 2;  // the words from `a` to the line's end
    if (in_line > words) in_line = words;
    // cached_read() leaves last_line_ on this line whether it hits or fills, which is why the
    // other words cost 1 each.
    c += ((a >> 4) == last_line_ ? 1 : cached_read(a, 4, seq)) + (in_line - 1);
    words -= in_line;
    if (!words) return c;
    a += 4 * in_line;
    seq = true;
  }
}

unsigned MemoryTiming::read_words(std::uint32_t a, unsigned words, bool seq) {
  unsigned c = 0;
  for (unsigned i = 0; i < words; ++i, a += 4, seq = true) c += read(a, 4, seq);
  return c;
}

unsigned MemoryTiming::write_words(std::uint32_t a, unsigned words, bool seq) {
  unsigned c = 0;
  for (unsigned i = 0; i < words; ++i, a += 4, seq = true) c += write(a, 4, seq);
  return c;
}

void MemoryTiming::state(StateIo& io) {
  for (Bank& b : bank_)
    for (auto& r : b.row) io(r);
  io(tag_);
  io(age_);
  io(last_line_);
}

unsigned MemoryTiming::next_in_line(std::uint32_t a, unsigned size) const {
  // Besides costing 1, these addresses must not reach the lookup below: from kInternal up, a >> 25
  // is 8 or more, past the last bank.
  if (cacheable(a) || a >= kInternal || (a >= kSfr && a < kSfrEnd)) return 1;
  const Bank& b = bank_[a >> 25];
  unsigned beats = b.of(size);
  return b.sdram ? beats : beats * b.page_beat;
}

}  // namespace vb
