// Test fixtures that boot the real firmware image on the virtual board and
// drive it in emulated time: call firmware functions by name, read and write
// memory and registers, raise exceptions, read the console.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "devices/uart.h"

namespace vb::test {

constexpr Time ms(double v) { return Time(v * double(kPsPerMs)); }
constexpr Time sec(double v) { return Time(v * double(kPsPerSecond)); }

// The date the board's clock starts from in tests, so runs do not depend on
// the host's clock.
inline Calendar test_start_date() { return Calendar{0, 0, 12, 24, 7, 12, 23}; }

class BoardTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kScratch = 0x0C700000;  // free RAM for arguments
  static constexpr std::uint32_t kIdle = 0x108;          // monitor's idle loop

  void SetUp() override;
  Board& board() { return *board_; }

  // Runs from reset to the first instruction of main, then parks the core in
  // the monitor's idle loop (SVC mode, IRQ and FIQ masked) so that time can
  // pass without the application running; functions are then called by name.
  void boot_to_main();
  // boot_to_main, then sys_init as start-up runs it (64 MHz, vectored IRQ on
  // in the core, every source masked).
  void boot_and_init() {
    boot_to_main();
    if (HasFatalFailure()) return;
    call("sys_init", {}, sec(1));
  }
  // Runs the image from reset as the monitor starts it.
  void boot() { board().reset(); }

  // Calls a firmware function and returns r0; fails the test if it does not
  // return within `limit` of emulated time.
  std::uint32_t call(const std::string& fn, const std::vector<std::uint32_t>& args = {},
                     Time limit = sec(30));
  // Starts a call that is expected not to return within `limit`.
  bool returns_within(const std::string& fn, const std::vector<std::uint32_t>& args, Time limit);

  std::uint32_t sym(const std::string& name) { return board().symbol_or_die(name); }
  std::uint32_t rd32(std::uint32_t a) { return board().read(a, 4); }
  std::uint32_t rd16(std::uint32_t a) { return board().read(a, 2); }
  std::uint32_t rd8(std::uint32_t a) { return board().read(a, 1); }
  void wr32(std::uint32_t a, std::uint32_t v) { board().write(a, 4, v); }
  void wr8(std::uint32_t a, std::uint32_t v) { board().write(a, 1, v); }
  // A firmware variable by symbol name.
  std::uint32_t var32(const std::string& n) { return rd32(sym(n)); }
  std::uint32_t var8(const std::string& n) { return rd8(sym(n)); }

  // Copies bytes into scratch RAM (after what earlier calls placed there)
  // and returns their address.
  std::uint32_t put(const void* data, std::uint32_t len);
  std::uint32_t put_string(const std::string& s) {
    return put(s.c_str(), std::uint32_t(s.size() + 1));
  }
  std::uint32_t scratch(std::uint32_t len);  // zeroed

  void run(Time d) { board().run_for(d); }
  // Runs until the console shows `text` (after `from`), at most `limit`.
  bool wait_console(const std::string& text, Time limit, std::size_t from = 0);
  std::string console() { return board().console(); }
  void type(const std::string& s) { board().uart0().feed(s); }

 private:
  std::unique_ptr<Board> board_;
  std::uint32_t scratch_next_ = kScratch;
};

// A board with the application running from reset (system scenarios).
class SystemTest : public BoardTest {
 protected:
  // Boots, answers the date dialogue and waits until the keypad side is up.
  void start_and_set_date(const std::string& answers = "31\n12\n23\n9\n5\n0\n");
};

}  // namespace vb::test
