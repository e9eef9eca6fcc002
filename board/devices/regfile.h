// Blocks the board does not model beyond their registers: the bus and
// memory controller configuration, IIC, SIO, the general DMA. Each register
// has its reset value and the bits a write changes: read-only bits keep
// their value, self-clearing command bits read 0, and a write to a register
// with no writable bit is refused (so the board reports it).
#pragma once

#include <map>
#include <string>

#include "core/device.h"
#include "core/snapshot.h"
#include "devices/registers.h"

namespace vb {

// The blocks' registers, as the manual names them (offsets from the base).
// clang-format off
namespace sbus_reg {
#define VB_SBUS_REGS(R) R(SBUSCON, 0x00)
VB_REGISTERS(VB_SBUS_REGS)
}  // namespace sbus_reg
namespace memctl_reg {
#define VB_MEMCTL_REGS(R) \
  R(BWSCON, 0x00) R(BANKCON0, 0x04) R(BANKCON1, 0x08) R(BANKCON2, 0x0C) R(BANKCON3, 0x10) \
  R(BANKCON4, 0x14) R(BANKCON5, 0x18) R(BANKCON6, 0x1C) R(BANKCON7, 0x20) R(REFRESH, 0x24) \
  R(BANKSIZE, 0x28) R(MRSRB6, 0x2C) R(MRSRB7, 0x30)
VB_REGISTERS(VB_MEMCTL_REGS)
}  // namespace memctl_reg
namespace iic_reg {
#define VB_IIC_REGS(R) R(IICCON, 0x0) R(IICSTAT, 0x4) R(IICADD, 0x8) R(IICDS, 0xC)
VB_REGISTERS(VB_IIC_REGS)
}  // namespace iic_reg
namespace sio_reg {
#define VB_SIO_REGS(R) R(SIOCON, 0x00) R(SIODAT, 0x04) R(SBRDR, 0x08) R(IVTCNT, 0x0C) R(DCNTZ, 0x10)
VB_REGISTERS(VB_SIO_REGS)
}  // namespace sio_reg
namespace zdma_reg {
#define VB_ZDMA_REGS(R) \
  R(ZDCON0, 0x00) R(ZDISRC0, 0x04) R(ZDIDES0, 0x08) R(ZDICNT0, 0x0C) \
  R(ZDCSRC0, 0x10) R(ZDCDES0, 0x14) R(ZDCCNT0, 0x18) \
  R(ZDCON1, 0x20) R(ZDISRC1, 0x24) R(ZDIDES1, 0x28) R(ZDICNT1, 0x2C) \
  R(ZDCSRC1, 0x30) R(ZDCDES1, 0x34) R(ZDCCNT1, 0x38)
VB_REGISTERS(VB_ZDMA_REGS)
}  // namespace zdma_reg
// clang-format on

class RegisterFile : public Device, public RegisterPeek {
 public:
  struct Reg {
    std::uint32_t reset = 0;
    std::uint32_t writable = ~0u;
  };
  // `regs`: offset -> reset value of every register the block has, all bits writable.
  RegisterFile(Env& env, std::string name, const std::map<std::uint32_t, std::uint32_t>& regs)
      : Device(env), name_(std::move(name)) {
    for (const auto& [off, v] : regs) spec_[off] = {v, ~0u};
    reset();
  }
  RegisterFile(Env& env, std::string name, std::map<std::uint32_t, Reg> regs)
      : Device(env), name_(std::move(name)), spec_(std::move(regs)) {
    reset();
  }
  const char* name() const override { return name_.c_str(); }
  void reset() override {
    regs_.clear();
    for (const auto& [off, r] : spec_) regs_[off] = r.reset;
  }
  bool read(std::uint32_t off, unsigned size, std::uint32_t& v) override {
    auto it = regs_.find(off & ~3u);
    if (it == regs_.end()) return false;
    v = it->second >> (8 * (off & 3));
    if (size < 4) v &= (1u << (8 * size)) - 1;
    return true;
  }
  bool write(std::uint32_t off, unsigned size, std::uint32_t v) override {
    std::uint32_t base = off & ~3u;
    auto it = regs_.find(base);
    if (it == regs_.end()) return false;
    std::uint32_t lanes = size >= 4 ? ~0u : ((1u << (8 * size)) - 1) << (8 * (off & 3));
    std::uint32_t w = spec_.at(base).writable & lanes;
    if (!w) return false;
    it->second = (it->second & ~w) | ((v << (8 * (off & 3))) & w);
    return true;
  }
  std::uint32_t get(std::uint32_t off) const { return regs_.at(off); }
  // Reads have no side effect here.
  bool peek(std::uint32_t off, std::uint32_t& v) const override {
    auto it = regs_.find(off);
    if (it == regs_.end()) return false;
    v = it->second;
    return true;
  }
  void state(StateIo& io) override {
    io.tag(name_.c_str());
    for (auto& [off, v] : regs_) io(v);
  }

 private:
  std::string name_;
  std::map<std::uint32_t, Reg> spec_;
  std::map<std::uint32_t, std::uint32_t> regs_;
};

}  // namespace vb
