// Blocks the board does not model beyond keeping what is written: the system
// and bus configuration, the memory controller, ADC, IIC, general DMA.
#pragma once

#include <map>
#include <string>

#include "core/device.h"

namespace vb {

class RegisterFile : public Device {
 public:
  // `regs`: offset -> reset value of every register the block has.
  RegisterFile(Env& env, std::string name, std::map<std::uint32_t, std::uint32_t> regs)
      : Device(env), name_(std::move(name)), reset_(std::move(regs)) {
    reset();
  }
  const char* name() const override { return name_.c_str(); }
  void reset() override { regs_ = reset_; }
  bool read(std::uint32_t off, unsigned, std::uint32_t& v) override {
    auto it = regs_.find(off);
    if (it == regs_.end()) return false;
    v = it->second;
    return true;
  }
  bool write(std::uint32_t off, unsigned, std::uint32_t v) override {
    auto it = regs_.find(off);
    if (it == regs_.end()) return false;
    it->second = v;
    return true;
  }
  std::uint32_t get(std::uint32_t off) const { return regs_.at(off); }

 private:
  std::string name_;
  std::map<std::uint32_t, std::uint32_t> reset_, regs_;
};

}  // namespace vb
