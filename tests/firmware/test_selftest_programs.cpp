// Bring-up self-tests of our own (tests/programs/*_selftest.S), run as other
// firmware runs them: each checks a block against the manual on the board
// and prints its verdict on the console.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/board.h"
#include "devices/uart.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

struct Selftest {
  const char* program;
  const char* verdict;
};
void PrintTo(const Selftest& c, std::ostream* os) { *os << c.program; }

class SelftestProgram : public ::testing::TestWithParam<Selftest> {};

TEST_P(SelftestProgram, PassesOnTheBoard) {
  const Selftest& c = GetParam();
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.diagnostics = false;
  auto b = std::make_unique<Board>(o);
  std::string err;
  ASSERT_TRUE(b->load_firmware(std::string(SELFTEST_DIR) + "/" + c.program + ".elf", err)) << err;
  // UART1's line: the loop-back characters must not reach it.
  int on_line = 0;
  b->uart1().on_tx([&](std::uint8_t, Time) { ++on_line; });
  const std::uint32_t idle = b->symbol_or_die("idle");
  b->add_breakpoint(idle);
  ASSERT_EQ(b->run_for(ms(100)), Board::Stop::Breakpoint) << b->console();
  b->remove_breakpoint(idle);
  b->run_for(ms(5));  // the last characters leave UART0
  EXPECT_EQ(b->console(), std::string(c.verdict) + "\n");
  EXPECT_EQ(on_line, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, SelftestProgram,
                         ::testing::Values(Selftest{"uart_selftest", "uart selftest ok"},
                                           Selftest{"core_irq_selftest", "core irq selftest ok"},
                                           Selftest{"timer_selftest", "timer selftest ok"}));

}  // namespace
}  // namespace vb::test
