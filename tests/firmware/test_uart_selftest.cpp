// A UART bring-up self-test of our own (tests/programs/uart_selftest.S), as
// other firmware runs it: loop-back, break and receive overrun on UART1, its
// verdict on the console, and none of its characters on UART1's line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/board.h"
#include "devices/uart.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

TEST(UartSelftest, LoopBackBreakAndOverrunBehaveAsTheManualSays) {
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.diagnostics = false;
  auto b = std::make_unique<Board>(o);
  std::string err;
  ASSERT_TRUE(b->load_firmware(UART_SELFTEST_ELF, err)) << err;
  int on_line = 0;
  b->uart1().on_tx([&](std::uint8_t, Time) { ++on_line; });
  const std::uint32_t idle = b->symbol_or_die("idle");
  b->add_breakpoint(idle);
  ASSERT_EQ(b->run_for(ms(100)), Board::Stop::Breakpoint) << b->console();
  b->remove_breakpoint(idle);
  b->run_for(ms(5));  // the last characters leave UART0
  EXPECT_EQ(b->console(), "uart selftest ok\n");
  EXPECT_EQ(on_line, 0);
}

}  // namespace
}  // namespace vb::test
