// A UART model on a fake board, what it sent kept with its instants (shared
// by the UART model tests).
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "devices/uart.h"
#include "models/fake_env.h"

namespace vb::test {

struct UartFixture {
  FakeEnv env;
  Uart uart{env, 0};
  std::vector<std::pair<Time, std::uint8_t>> sent;

  UartFixture() {
    uart.on_tx([this](std::uint8_t c, Time t) { sent.push_back({t, c}); });
  }
  void wr(std::uint32_t off, std::uint32_t v) { EXPECT_TRUE(uart.write(off, 4, v)); }
  std::uint32_t rd(std::uint32_t off) {
    uart.advance(env.t);
    std::uint32_t v = 0;
    EXPECT_TRUE(uart.read(off, 4, v));
    return v;
  }
  void run_to(Time t) { env.run(uart, t); }
};

}  // namespace vb::test
