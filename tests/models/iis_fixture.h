// Shared helpers for the IIS, BDMA and codec model tests (in their own
// namespace, so that all model tests can link into one binary).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "devices/iis.h"
#include "models/fake_env.h"

namespace vb::test::iis_fixture {

// FakeEnv that also notes the instant of every interrupt request.
struct TimedEnv : FakeEnv {
  std::vector<Time> irq_times;
  void request_irq(int source) override {
    FakeEnv::request_irq(source);
    irq_times.push_back(t);
  }
};

// Stands in for the codec: keeps what the interface sends, feeds a ramp
// (0, 1, 2, ...) to the receiver.
struct FakeCodec : IisCodec {
  struct Block {
    Time start, period;
    std::vector<std::int16_t> lr;
  };
  std::vector<Block> blocks;
  std::int16_t next_in = 0;

  void iis_output(Time start, Time period, const std::int16_t* lr, std::size_t n) override {
    blocks.push_back({start, period, {lr, lr + 2 * n}});
  }
  void iis_input(Time, Time, std::int16_t* lr, std::size_t n) override {
    for (std::size_t i = 0; i < 2 * n; ++i) lr[i] = next_in++;
  }
  void sync() { sync_interface(); }
  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> s;
    for (auto& b : blocks) s.insert(s.end(), b.lr.begin(), b.lr.end());
    return s;
  }
};

using namespace iis_reg;

// Register access at the current fake time, with the device brought there
// first as the board does.
inline void wr(FakeEnv& env, Device& d, std::uint32_t off, std::uint32_t v) {
  d.advance(env.t);
  ASSERT_TRUE(d.write(off, 4, v)) << std::hex << off;
}
inline std::uint32_t rd(FakeEnv& env, Device& d, std::uint32_t off) {
  d.advance(env.t);
  std::uint32_t v = 0;
  EXPECT_TRUE(d.read(off, 4, v)) << std::hex << off;
  return v;
}

constexpr Time kFrame = 32 * kPsPerUs;  // 31250 frames/s

}  // namespace vb::test::iis_fixture
