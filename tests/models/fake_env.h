// A stand-in for the board, for testing one device model on its own.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/device.h"

namespace vb {
// Time in the units the tests speak.
inline constexpr Time kS = kPsPerSecond, kMs = kPsPerMs, kUs = kPsPerUs;
}  // namespace vb

namespace vb::test {

class FakeEnv : public Env {
 public:
  Time t = 0;
  std::uint32_t mclk = 64'000'000;
  std::uint32_t clkcon = 0x7FF8;
  std::vector<int> irqs;  // every request, in order
  std::vector<std::string> warnings;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(8 << 20);
  static constexpr std::uint32_t kRamBase = 0x0C000000;

  Time now() const override { return t; }
  std::uint32_t mclk_hz() const override { return mclk; }
  bool clock_on(int gate) const override { return gate == kClkMclk || ((clkcon >> gate) & 1); }
  void request_irq(int source) override { irqs.push_back(source); }
  std::uint8_t* memory(std::uint32_t addr, std::uint32_t len) override {
    if (addr < kRamBase || addr - kRamBase + std::uint64_t(len) > ram.size()) return nullptr;
    return ram.data() + (addr - kRamBase);
  }
  // dma_read_run answers from `ram` as the board does for plain memory
  // (off: every DMA cycle one by one).
  bool read_runs = false;
  const std::uint8_t* dma_read_run(std::uint32_t addr, std::uint32_t len) override {
    return read_runs ? memory(addr, len) : nullptr;
  }
  void reschedule() override {}
  void warn(const std::string& w) override { warnings.push_back(w); }

  int count_irq(int source) const {
    int n = 0;
    for (int s : irqs) n += (s == source);
    return n;
  }
  // Runs `d` to time `until`, stepping from event to event as the board does.
  void run(Device& d, Time until) {
    for (;;) {
      Time e = d.next_event();
      if (e > until) break;
      if (e > t) t = e;
      d.advance(t);
    }
    t = until;
    d.advance(t);
  }
};

}  // namespace vb::test
