// The core alone on 64 KB of RAM at 0: instructions put at an address, run
// for a number of instructions, and the exceptions they raise entered as
// the board enters them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu.h"

namespace vb::test {

class CoreOnRam : public CpuEvents, public CpuBus {
  PageTables pages_;
  std::vector<std::uint8_t> ram_;

 public:
  static constexpr std::uint32_t kSize = 64 * 1024;
  CoreOnRam() : ram_(kSize) {
    for (std::uint32_t p = 0; p < kSize >> PageTables::kPageBits; ++p) {
      std::uintptr_t h = reinterpret_cast<std::uintptr_t>(ram_.data());
      pages_.read[p] = pages_.write[p] = pages_.exec[p] = h;
    }
    cpu.cpi = 1;
    cpu.set_reg(Reg::Cpsr, 0xD3);  // SVC, interrupts masked, as after reset
  }

  void put32(std::uint32_t a, std::uint32_t v) {
    std::memcpy(&ram_[a], &v, 4);
    cpu.invalidate(a, a + 4);
  }
  void put16(std::uint32_t a, std::uint32_t v) {
    std::uint16_t h = std::uint16_t(v);
    std::memcpy(&ram_[a], &h, 2);
    cpu.invalidate(a, a + 2);
  }
  std::uint32_t get32(std::uint32_t a) const {
    std::uint32_t v;
    std::memcpy(&v, &ram_[a], 4);
    return v;
  }
  void arm(std::uint32_t at, std::initializer_list<std::uint32_t> code) {
    for (std::uint32_t w : code) put32(at, w), at += 4;
  }
  void thumb(std::uint32_t at, std::initializer_list<std::uint32_t> code) {
    for (std::uint32_t h : code) put16(at, h), at += 2;
  }
  // Runs `n` instructions from the PC (an exception entry counts as none).
  void run(unsigned n) {
    cpu.begin_slice(n);
    cpu.run();
  }
  std::uint32_t r(int n) const { return cpu.reg(Reg(n)); }
  std::uint32_t cpsr() const { return cpu.reg(Reg::Cpsr); }

  Cpu cpu{*this, pages_, *this};
  std::vector<Exception> taken;
  std::string halted;
  std::uint32_t irq_vector = 0x18;

  // --- CpuEvents ---
  void on_block(std::uint32_t, std::uint32_t, bool, std::uint64_t, std::uint64_t,
                std::uint32_t) override {}
  bool on_code(std::uint32_t) override { return true; }
  void on_exception(Exception e) override {
    taken.push_back(e);
    cpu.enter_exception(e);
  }
  void on_interrupt() override {
    taken.push_back(Exception::Irq);
    cpu.enter_exception(Exception::Irq, irq_vector);
    cpu.set_lines(false, false);
  }
  void on_halt(const std::string& why) override { halted = why; }
  void on_fetch_fault(std::uint32_t) override { halted = "fetch"; }
  // --- CpuBus (nothing beyond the RAM) ---
  std::uint32_t load(std::uint32_t, unsigned) override { return 0; }
  void store(std::uint32_t, unsigned, std::uint32_t) override {}
  void storing(std::uint32_t a, unsigned size) override { cpu.storing_to_code(a, size); }
};

}  // namespace vb::test
