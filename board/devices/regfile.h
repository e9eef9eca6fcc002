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

namespace vb {

class RegisterFile : public Device {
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
