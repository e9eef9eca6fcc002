/*
 * Builds a fresh virtual board for each test and drives it in emulated time. SetUp loads the
 * firmware and assets, and the other helpers forward to that one board, so scratch data and
 * console text pile up within a test. A failed ASSERT only returns from the helper it sits in, so
 * callers must look for a fatal failure themselves.
 */
#include "harness/harness.h"

#include <cstdlib>
#include <cstring>

#include "devices/uart.h"

namespace vb::test {

void BoardTest::SetUp() {
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.diagnostics = true;
  o.skip_polling = std::getenv("VBOARD_NO_SKIP") == nullptr;
  board_ = std::make_unique<Board>(o);
  std::string err;
  ASSERT_TRUE(board_->load_firmware(FIRMWARE_ELF, err)) << err;
  ASSERT_TRUE(board_->load_assets(DEFAULT_MAP, err)) << err;
}

void BoardTest::boot_to_main() {
  std::uint32_t main_addr = sym("main");
  board().add_breakpoint(main_addr);
  auto stop = board().run_for(ms(10));
  // Removed before the checks, because a failed ASSERT returns at once and would leave the
  // breakpoint set.
  board().remove_breakpoint(main_addr);
  ASSERT_EQ(stop, Board::Stop::Breakpoint) << "the monitor did not enter main";
  ASSERT_EQ(board().reg(Reg::Pc), main_addr);
  board().set_reg(Reg::Pc, kIdle);
}

std::uint32_t BoardTest::call(const std::string& fn, const std::vector<std::uint32_t>& args,
                              Time limit) {
  auto r = board().call(fn, args, limit);
  EXPECT_TRUE(r.returned) << fn << " did not return within " << double(limit) / kPsPerMs << " ms";
  return r.r0;
}

bool BoardTest::returns_within(const std::string& fn, const std::vector<std::uint32_t>& args,
                               Time limit) {
  return board().call(fn, args, limit).returned;
}

std::uint32_t BoardTest::put(const void* data, std::uint32_t len) {
  std::uint32_t a = scratch_next_;
  EXPECT_TRUE(board().write_block(a, data, len));
  // Rounds the next free address up to 8 bytes: 5 bytes at 0x0C700000 give 0x0C70000C, masked to
  // 0x0C700008.
  scratch_next_ = (a + len + 7) & ~7u;
  return a;
}

std::uint32_t BoardTest::scratch(std::uint32_t len) {
  std::vector<std::uint8_t> z(len);
  return put(z.data(), len);
}

bool BoardTest::wait_console(const std::string& text, Time limit, std::size_t from) {
  auto found = [&] { return board().console().find(text, from) != std::string::npos; };
  board().run_for(limit, found);
  // Searches again after the run, so the result depends on the console text and not on why the run
  // stopped.
  return found();
}

void SystemTest::start_and_set_date(const std::string& answers) {
  ASSERT_TRUE(wait_console("  - Dia: ", sec(10))) << console();
  type(answers);
  ASSERT_TRUE(wait_console("  - Segundo: ", sec(5))) << console();
  // The keypad side is up once the answers are consumed and start-up ends.
  run(ms(1500));
}

}  // namespace vb::test
