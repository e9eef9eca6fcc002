#include "devices/bdma.h"
#include "core/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "devices/iis.h"

namespace vb {
namespace {

constexpr std::uint32_t kCon = 0x00, kIsrc = 0x04, kIdes = 0x08, kIcnt = 0x0C;
constexpr std::uint32_t kCsrc = 0x10, kCdes = 0x14, kCcnt = 0x18;
constexpr std::uint32_t kChannelStride = 0x20;

constexpr std::uint32_t kAddrMask = 0x0FFFFFFF;
constexpr std::uint32_t kCountMask = 0xFFFFF;
constexpr std::uint32_t kEnable = 1u << 20, kReload = 1u << 21;

// Address modes (bits 29..28 of BDISRC/BDIDES).
constexpr unsigned kIncrement = 1, kDecrement = 2;

std::uint32_t step(std::uint32_t addr, unsigned mode, std::uint64_t bytes) {
  if (mode == kIncrement) return std::uint32_t(addr + bytes) & kAddrMask;
  if (mode == kDecrement) return std::uint32_t(addr - bytes) & kAddrMask;
  return addr;
}

std::uint32_t unit_address(std::uint32_t base, unsigned mode, std::uint64_t i, unsigned unit) {
  return step(base, mode, i * unit);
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
  unsigned c = off / kChannelStride;
  if (c >= ch_.size()) return false;
  const Channel& ch = ch_[c];
  switch (off % kChannelStride) {
    case kCon:
      return v = ch.con | (ch.status << 4), true;
    case kIsrc:
      return v = ch.isrc, true;
    case kIdes:
      return v = ch.ides, true;
    case kIcnt:
      return v = ch.icnt, true;
    case kCsrc:
      return v = (ch.isrc & ~kAddrMask) | ch.csrc, true;
    case kCdes:
      return v = (ch.ides & ~kAddrMask) | ch.cdes, true;
    case kCcnt:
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
    case kCon:
      ch.con = v & 0xF;
      return true;
    case kIsrc:
      ch.isrc = v;
      return true;
    case kIdes:
      ch.ides = v;
      return true;
    case kIcnt:
      iis_.advance(env_.now());
      ch.icnt = v;
      ch.warned = false;
      if (v & kEnable) {
        start(int(c));
      } else {
        ch.active = false;
        ch.flow = Flow::kNone;
        ch.status = 0;
      }
      if (c == 0) iis_.dma_changed();
      return true;
    case kCsrc:
    case kCdes:
    case kCcnt:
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
  if (ch.ccnt == 0) return;  // nothing to move
  ch.active = true;
  ch.status = 1;
  // Only the IIS request of channel 0 is wired; anything else waits for ever.
  if (c != 0 || ((ch.icnt >> 30) & 3) != 1) return;
  if (((ch.isrc >> 30) & 3) == 3) return fault(c, "reserved unit size in BDISRC", ch.isrc);
  const std::uint32_t fifo = Iis::kFifoAddress & kAddrMask;
  switch ((ch.ides >> 30) & 3) {
    case 1:  // memory to peripheral
      if (ch.cdes != fifo)
        return fault(c, "IIS transfer to a destination other than IISFIF", ch.ides);
      if (((ch.isrc >> 28) & 3) == 0) return fault(c, "reserved source address mode", ch.isrc);
      ch.flow = Flow::kToIis;
      break;
    case 2:  // peripheral to memory
      if (ch.csrc != fifo) return fault(c, "IIS transfer from a source other than IISFIF", ch.isrc);
      if (((ch.ides >> 28) & 3) == 0) return fault(c, "reserved destination address mode", ch.ides);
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
  if (((ch.icnt >> 22) & 3) == 3) env_.request_irq(c == 0 ? kIrqBdma0 : kIrqBdma1);
  if (ch.icnt & kReload) {
    start(c);
  } else {
    ch.active = false;
    ch.flow = Flow::kNone;
    ch.status = 2;
    ch.icnt &= ~kEnable;
  }
}

std::uint64_t Bdma::units_left(const Channel& ch) const {
  unsigned u = unit_bytes(ch);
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

std::size_t Bdma::iis_pull(std::uint16_t* dst, std::size_t n) {
  Channel& ch = ch_[0];
  std::size_t moved = 0;
  while (moved < n && iis_flow() == Flow::kToIis) {
    const unsigned u = unit_bytes(ch), per = entries_per_unit(ch);
    const unsigned mode = (ch.isrc >> 28) & 3;
    const std::uint64_t units = std::min<std::uint64_t>(units_left(ch), (n - moved) / per);
    if (units == 0) break;
    const std::uint8_t* block =
        mode == kIncrement ? env_.memory(ch.csrc, std::uint32_t(units * u)) : nullptr;
    std::uint64_t i = 0;
    std::uint32_t bad_addr = 0;
    for (; i < units; ++i) {
      const std::uint8_t* p = block ? block + i * u : nullptr;
      if (!p) {
        std::uint32_t a = unit_address(ch.csrc, mode, i, u);
        p = env_.memory(a, u);
        if (!p) {
          bad_addr = a;
          break;
        }
      }
      if (u == 1) {
        dst[moved++] = p[0];
      } else {
        dst[moved++] = std::uint16_t(p[0] | p[1] << 8);
        if (u == 4) dst[moved++] = std::uint16_t(p[2] | p[3] << 8);
      }
    }
    const std::uint64_t bytes = i * u;
    ch.csrc = step(ch.csrc, mode, bytes);
    ch.cdes = step(ch.cdes, (ch.ides >> 28) & 3, bytes);
    ch.ccnt = ch.ccnt > bytes ? std::uint32_t(ch.ccnt - bytes) : 0;
    if (i < units) {
      fault(0, "source address outside memory", bad_addr);
      break;
    }
    if (ch.ccnt == 0) terminal(0);
  }
  return moved;
}

std::size_t Bdma::iis_push(const std::uint16_t* src, std::size_t n) {
  Channel& ch = ch_[0];
  std::size_t moved = 0;
  while (moved < n && iis_flow() == Flow::kFromIis) {
    const unsigned u = unit_bytes(ch), per = entries_per_unit(ch);
    const unsigned mode = (ch.ides >> 28) & 3;
    const std::uint64_t units = std::min<std::uint64_t>(units_left(ch), (n - moved) / per);
    if (units == 0) break;
    std::uint8_t* block =
        mode == kIncrement ? env_.memory(ch.cdes, std::uint32_t(units * u)) : nullptr;
    std::uint64_t i = 0;
    std::uint32_t bad_addr = 0;
    for (; i < units; ++i) {
      std::uint8_t* p = block ? block + i * u : nullptr;
      if (!p) {
        std::uint32_t a = unit_address(ch.cdes, mode, i, u);
        p = env_.memory(a, u);
        if (!p) {
          bad_addr = a;
          break;
        }
      }
      std::uint16_t v = src[moved++];
      p[0] = std::uint8_t(v);
      if (u >= 2) p[1] = std::uint8_t(v >> 8);
      if (u == 4) {
        std::uint16_t hi = src[moved++];
        p[2] = std::uint8_t(hi);
        p[3] = std::uint8_t(hi >> 8);
      }
    }
    const std::uint64_t bytes = i * u;
    ch.cdes = step(ch.cdes, mode, bytes);
    ch.csrc = step(ch.csrc, (ch.isrc >> 28) & 3, bytes);
    ch.ccnt = ch.ccnt > bytes ? std::uint32_t(ch.ccnt - bytes) : 0;
    if (i < units) {
      fault(0, "destination address outside memory", bad_addr);
      break;
    }
    if (ch.ccnt == 0) terminal(0);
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
    io.check(c.status <= 3, "a BDCON status above 3");
    io.enumeration(c.flow, Flow::kFromIis);
    io(c.warned);
  }
}

}  // namespace vb
