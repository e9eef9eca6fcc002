/*
 * Emulates a two-channel DMA engine that moves nothing by itself. A write to BDICNT loads a
 * channel's working registers in start(), which also decides whether the IIS can be served and in
 * which direction. From then on the Iis object calls iis_pull() or iis_push() to move half-words
 * on channel 0, and those loops ask iis_flow() before each pass whether the channel still runs. A
 * single unit is closed by next_unit(), which hands an emptied count to terminal() for the
 * interrupt and then the reload or stop.
 */
#include "devices/bdma.h"
#include "core/snapshot.h"

#include <cstdio>
#include <string>

#include "devices/iis.h"

namespace vb {
namespace {

using namespace bdma_reg;

constexpr std::uint32_t kAddrMask = kBdAddress.mask();
constexpr std::uint32_t kCountMask = kBdicntCount.mask();

// Address modes (bits 29..28 of BDISRC/BDIDES).
constexpr unsigned kIncrement = 1, kDecrement = 2;

// Modes other than the two named leave the address where it is. The mask makes both ends wrap:
// 0x0FFFFFFE plus 4 gives 0x00000002, and 0 minus 2 gives 0x0FFFFFFE.
std::uint32_t step(std::uint32_t addr, unsigned mode, std::uint64_t bytes) {
  if (mode == kIncrement) return std::uint32_t(addr + bytes) & kAddrMask;
  if (mode == kDecrement) return std::uint32_t(addr - bytes) & kAddrMask;
  return addr;
}

}  // namespace

Bdma::Bdma(Env& env, Iis& iis) : Device(env), iis_(iis) {
  iis_.attach_dma(this);
  reset();
}

Bdma::~Bdma() { iis_.detach_dma(); }

void Bdma::reset() { ch_ = {}; }

void Bdma::advance(Time t) { iis_.advance(t); }

bool Bdma::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  // Both channels share the channel 0 case labels: offset 0x2C gives channel 1 and remainder 0x0C,
  // its BDICNT. The gaps at 0x1C and 0x3C reach the default and are refused.
  unsigned c = off / kChannelStride;
  if (c >= ch_.size()) return false;
  const Channel& ch = ch_[c];
  switch (off % kChannelStride) {
    case BDCON0:
      return v = ch.con | (ch.status << 4), true;
    case BDISRC0:
      return v = ch.isrc, true;
    case BDIDES0:
      return v = ch.ides, true;
    case BDICNT0:
      return v = ch.icnt, true;
    case BDCSRC0:
      return v = (ch.isrc & ~kAddrMask) | ch.csrc, true;
    case BDCDES0:
      return v = (ch.ides & ~kAddrMask) | ch.cdes, true;
    case BDCCNT0:
      return v = (ch.icnt & ~kCountMask) | ch.ccnt, true;
    default:
      return false;
  }
}

bool Bdma::write(std::uint32_t off, unsigned, std::uint32_t v) {
  unsigned c = off / kChannelStride;
  if (c >= ch_.size()) return false;
  Channel& ch = ch_[c];
  switch (off % kChannelStride) {
    case BDCON0:
      ch.con = v & 0xF;
      return true;
    case BDISRC0:
      ch.isrc = v;
      return true;
    case BDIDES0:
      ch.ides = v;
      return true;
    case BDICNT0:
      // Brings the IIS up to the present first, so that units due before this write move under the
      // old count and not the new one.
      iis_.advance(env_.now());
      ch.icnt = v;
      // Cleared here and not in start(), because an auto-reload also goes through start() and
      // would otherwise repeat the same warnings on every round.
      ch.warned = ch.wrap_warned = ch.refused_warned = false;
      if (v & kBdicntEnable) {
        start(int(c));
      } else {
        ch.active = false;
        ch.flow = Flow::kNone;
        ch.status = 0;
      }
      // The IIS draws on channel 0 alone, so only that channel's changes concern it.
      if (c == 0) iis_.dma_changed();
      return true;
    case BDCSRC0:
    case BDCDES0:
    case BDCCNT0:
      return true;  // read-only
    default:
      return false;
  }
}

void Bdma::fault(int c, const char* what, std::uint32_t addr) {
  Channel& ch = ch_[c];
  if (!ch.warned) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "BDMA%d: %s (0x%08X); channel stopped", c, what, addr);
    env_.warn(buf);
    ch.warned = true;
  }
  // Status goes back to 0, not to the 2 of a normal end, and the enable bit in icnt is left as
  // written.
  ch.active = false;
  ch.flow = Flow::kNone;
  ch.status = 0;
}

void Bdma::start(int c) {
  Channel& ch = ch_[c];
  ch.csrc = ch.isrc & kAddrMask;
  ch.cdes = ch.ides & kAddrMask;
  ch.ccnt = ch.icnt & kCountMask;
  ch.active = false;
  ch.flow = Flow::kNone;
  ch.status = 0;
  // A zero count leaves the channel idle with status 0: no interrupt is requested, and a reload
  // does not loop.
  if (ch.ccnt == 0) return;  // nothing to move
  ch.active = true;
  ch.status = 1;
  // Only the IIS request of channel 0 is wired; anything else waits for ever.
  if (c != 0 || ((ch.icnt >> 30) & 3) != 1) return;
  // Must come before any use of unit_bytes(), which would give 8 for this code, a size the copy
  // loops do not handle.
  if (((ch.isrc >> 30) & 3) == 3) return fault(c, "reserved unit size in BDISRC", ch.isrc);
  const std::uint32_t fifo = Iis::kFifoAddress & kAddrMask;
  switch ((ch.ides >> 30) & 3) {
    case 1:  // memory to peripheral
      if (ch.cdes != fifo)
        return fault(c, "IIS transfer to a destination other than IISFIF", ch.ides);
      // Only the memory side's mode is checked. The FIFO side's address is stepped for the
      // registers to show, but no data access uses it.
      if (kBdAddressMode.get(ch.isrc) == 0)
        return fault(c, "reserved source address mode", ch.isrc);
      ch.flow = Flow::kToIis;
      break;
    case 2:  // peripheral to memory
      if (ch.csrc != fifo) return fault(c, "IIS transfer from a source other than IISFIF", ch.isrc);
      if (kBdAddressMode.get(ch.ides) == 0)
        return fault(c, "reserved destination address mode", ch.ides);
      ch.flow = Flow::kFromIis;
      break;
    default:
      return fault(c, "transfer direction the IIS request cannot serve", ch.ides);
  }
  unsigned irq_mode = (ch.icnt >> 22) & 3;
  if ((irq_mode == 1 || irq_mode == 2) && !ch.warned) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "BDMA%d: interrupt mode %u is not modelled; no interrupt", c,
                  irq_mode);
    env_.warn(buf);
    ch.warned = true;
  }
}

void Bdma::terminal(int c) {
  Channel& ch = ch_[c];
  // The interrupt is requested before the reload. start() then reads the initial registers as they
  // stand now, so a BDISRC written during the transfer supplies the next round's address.
  if (((ch.icnt >> 22) & 3) == 3) env_.request_irq(c == 0 ? kIrqBdma0 : kIrqBdma1);
  if (ch.icnt & kBdicntReload) {
    start(c);
  } else {
    ch.active = false;
    ch.flow = Flow::kNone;
    ch.status = 2;
    ch.icnt &= ~kBdicntEnable;
  }
}

std::uint64_t Bdma::units_left(const Channel& ch) const {
  unsigned u = unit_bytes(ch);
  // Rounds up so that a partial last unit counts: 5 bytes in word units are (5 + 3) / 4 = 2 units,
  // which iis_entries_to_terminal() turns into 4 half-words.
  return (ch.ccnt + u - 1) / u;
}

Bdma::Flow Bdma::iis_flow() const {
  const Channel& ch = ch_[0];
  return ch.active && env_.clock_on(kClkBdma) ? ch.flow : Flow::kNone;
}

std::uint64_t Bdma::iis_entries_to_terminal() const {
  if (iis_flow() == Flow::kNone) return 0;
  return units_left(ch_[0]) * entries_per_unit(ch_[0]);
}

// One unit per bus cycle through the board (env_.dma_read/dma_write), so a
// transfer meets the same memory rules as the CPU's loads and stores.
std::size_t Bdma::iis_pull(std::uint16_t* dst, std::size_t n) {
  Channel& ch = ch_[0];
  std::size_t moved = 0;
  while (iis_flow() == Flow::kToIis) {
    const unsigned u = unit_bytes(ch);
    const unsigned per = entries_per_unit(ch);
    // A unit is never split: a word unit needs two free places in dst, and with one left it waits
    // for the next call.
    if (n - moved < per) break;
    // Tries a block copy first. When k is 0, or the board offers no direct pointer, the
    // single-unit path below does the work, and so the terminal unit always passes through
    // next_unit().
    if (std::uint64_t k = run_units(ch, (n - moved) / per)) {
      if (const std::uint8_t* p = env_.dma_read_run(ch.csrc, std::uint32_t(k * u))) {
        // The same cycles as one by one below: memory read, both addresses
        // stepped, the count down; none of them the terminal unit or a wrap.
        if (u != 1) {  // half-words, low half first: the bytes as they lie
          std::memcpy(dst + moved, p, std::size_t(k) * u);
          moved += std::size_t(k) * u / 2;
        } else
          for (std::uint64_t i = 0; i < k; ++i, p += u) {
            std::uint32_t v = 0;
            std::memcpy(&v, p, u);
            dst[moved++] = std::uint16_t(u == 1 ? v & 0xFF : v);
            if (u == 4) dst[moved++] = std::uint16_t(v >> 16);
          }
        const std::uint32_t bytes = std::uint32_t(k * u);
        ch.csrc = step(ch.csrc, kIncrement, bytes);
        ch.cdes = step(ch.cdes, (ch.ides >> 28) & 3, bytes);
        // Cannot reach zero, since run_units() leaves the terminal unit out; that is why
        // terminal() need not be called here.
        ch.ccnt -= bytes;
        continue;
      }
    }
    std::uint32_t v = 0;
    if (env_.dma_read(ch.csrc, u, v) == Env::Cycle::kNothing) {
      fault(0, "source address outside memory", ch.csrc);
      break;
    }
    dst[moved++] = std::uint16_t(u == 1 ? v & 0xFF : v);
    if (u == 4) dst[moved++] = std::uint16_t(v >> 16);
    next_unit(0);
  }
  return moved;
}

std::uint64_t Bdma::run_units(const Channel& ch, std::uint64_t most) const {
  const unsigned u = unit_bytes(ch);
  if (((ch.isrc >> 28) & 3) != kIncrement || ch.ccnt == 0) return 0;
  // Units before the terminal one, none stepping an address past either
  // end of the 28 bits.
  std::uint64_t k = std::min<std::uint64_t>(most, (ch.ccnt - 1) / u);
  // Stops short of the wrap so that the crossing is made by a single unit, whose step_address()
  // reports it. At 0x0FFFFFFC with word units the result is 0.
  k = std::min<std::uint64_t>(k, (kAddrMask - ch.csrc) / u);
  const unsigned dmode = (ch.ides >> 28) & 3;
  if (dmode == kIncrement) k = std::min<std::uint64_t>(k, (kAddrMask - ch.cdes) / u);
  if (dmode == kDecrement) k = std::min<std::uint64_t>(k, ch.cdes / u);
  return k;
}

std::size_t Bdma::iis_push(const std::uint16_t* src, std::size_t n) {
  Channel& ch = ch_[0];
  std::size_t moved = 0;
  while (iis_flow() == Flow::kFromIis) {
    const unsigned u = unit_bytes(ch);
    if (n - moved < entries_per_unit(ch)) break;
    std::uint32_t v = src[moved];
    if (u == 1) v &= 0xFF;
    if (u == 4) v |= std::uint32_t(src[moved + 1]) << 16;
    Env::Cycle r = env_.dma_write(ch.cdes, u, v);
    if (r == Env::Cycle::kNothing) {
      // The failed unit is not added to moved, so the caller sees only the half-words that were
      // taken before it.
      fault(0, "destination address outside memory", ch.cdes);
      break;
    }
    if (r == Env::Cycle::kRefused && !ch.refused_warned) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "BDMA0: write%u of 0x%0*X to 0x%08X ignored: the flash takes a write only "
                    "as part of a command sequence (the transfer goes on; later ones are not "
                    "shown)",
                    u * 8, int(u * 2), v, ch.cdes);
      env_.warn(buf);
      ch.refused_warned = true;
    }
    moved += entries_per_unit(ch);
    next_unit(0);
  }
  return moved;
}

void Bdma::state(StateIo& io) {
  io.tag("bdma");
  for (Channel& c : ch_) {
    io(c.con);
    io(c.isrc);
    io(c.ides);
    io(c.icnt);
    io(c.csrc);
    io(c.cdes);
    io(c.ccnt);
    io(c.active);
    io(c.status);
    // The status is two bits wide; read() shifts it into bits 5..4, and a larger value would spill
    // into bit 6.
    io.check(c.status <= 3, "a BDCON status above 3");
    io.enumeration(c.flow, Flow::kFromIis);
    io(c.warned);
    io(c.wrap_warned);
    io(c.refused_warned);
  }
}

// The addresses are 28 bits (BDISRC/BDIDES 27..0): stepping past either end
// wraps, which no program means, so it is reported once per start.
std::uint32_t Bdma::step_address(int c, const char* which, std::uint32_t addr, unsigned mode,
                                 unsigned bytes) {
  std::uint32_t next = step(addr, mode, bytes);
  // A step is at most 4 bytes, so a result on the wrong side of the old address can only mean a
  // wrap.
  bool wrapped = (mode == kIncrement && next < addr) || (mode == kDecrement && next > addr);
  Channel& ch = ch_[c];
  if (wrapped && !ch.wrap_warned) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "BDMA%d: the %s address went from 0x%08X to 0x%08X: the DMA addresses are 28 "
                  "bits and wrap around",
                  c, which, addr, next);
    env_.warn(buf);
    ch.wrap_warned = true;
  }
  return next;
}

void Bdma::next_unit(int c) {
  Channel& ch = ch_[c];
  const unsigned u = unit_bytes(ch);
  ch.csrc = step_address(c, "source", ch.csrc, (ch.isrc >> 28) & 3, u);
  ch.cdes = step_address(c, "destination", ch.cdes, (ch.ides >> 28) & 3, u);
  // Clamped because the last unit may be larger than what remains: 1 byte left with a 2-byte unit
  // gives 0, not a huge unsigned count.
  ch.ccnt = ch.ccnt > u ? ch.ccnt - u : 0;
  // Has to be last: a reload replaces both addresses and the count, and stepping them afterwards
  // would start the new round one unit too far.
  if (ch.ccnt == 0) terminal(c);
}

}  // namespace vb
