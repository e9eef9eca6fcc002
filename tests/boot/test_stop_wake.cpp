// examples/stop_wake on the board, entered at its ELF entry: STOP ended by
// a key press (EINT1) and by the RTC alarm, each wake-up interrupt taken a
// lock time (LOCKTIME input clocks) after the wake-up source.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/board.h"
#include "devices/clock.h"
#include "devices/keypad.h"

namespace vb {
namespace stop_wake_test {

constexpr Time kLock = 0xFFF * ClockPower::kFinPeriod;  // the program's LOCKTIME
constexpr Time kAfterWake = 2 * kPsPerUs;        // from the core's first cycle to its IRQ entry
constexpr std::uint32_t kSramCode = 0x10000000;  // where the program runs STOP from

class StopWake : public ::testing::Test {
 protected:
  void SetUp() override {
    BoardOptions o;
    o.boot = BootPath::kEntry;
    o.rtc_start = Calendar{0, 0, 12, 24, 7, 12, 23};
    o.diagnostics = false;
    b = std::make_unique<Board>(o);
    std::string err;
    ASSERT_TRUE(b->load_firmware(std::string(EXAMPLES_DIR) + "/stop_wake.elf", err)) << err;
    b->on_exception([this](Exception e, int source, Time at) {
      if (e == Exception::Irq) irqs.emplace_back(source, at);
    });
  }
  // Runs until the chip is in STOP, at most `limit`.
  bool run_to_stop(Time limit) {
    for (Time end = b->now() + limit; b->now() < end;) {
      if (b->clock().power() == ClockPower::Power::kStop) return true;
      b->run_for(10 * kPsPerUs);
    }
    return false;
  }
  std::unique_ptr<Board> b;
  std::vector<std::pair<int, Time>> irqs;
};

TEST_F(StopWake, AKeyPressAndTheRtcAlarmEndStopAfterTheLockTime) {
  ASSERT_TRUE(run_to_stop(100 * kPsPerMs)) << b->console();
  EXPECT_NE(b->console().find("waiting for a key"), std::string::npos);
  // In STOP nothing runs, however long.
  const std::uint64_t insns = b->instructions();
  b->run_for(50 * kPsPerMs);
  EXPECT_EQ(b->instructions(), insns);
  EXPECT_TRUE(irqs.empty());

  const Time press = b->now() + 123 * kPsPerUs;
  ASSERT_TRUE(b->keypad().press(5, press));
  b->keypad().release(5, press + 20 * kPsPerMs);
  b->run_for(30 * kPsPerMs);
  ASSERT_EQ(irqs.size(), 1u);
  EXPECT_EQ(irqs[0].first, kIrqEint1);
  // The core runs again a lock time after the press; the interrupt comes a
  // few instructions on, once the program has the IRQ on again.
  EXPECT_GE(irqs[0].second, press + kLock) << "the wake-up interrupt after the lock time";
  EXPECT_LT(irqs[0].second, press + kLock + kAfterWake);
  EXPECT_NE(b->console().find("woken by EINT1"), std::string::npos) << b->console();

  // The alarm two seconds on: the RTC runs in STOP on its own crystal.
  ASSERT_TRUE(run_to_stop(100 * kPsPerMs)) << b->console();
  const Time stopped = b->now();
  b->run_for(3 * kPsPerSecond);
  ASSERT_EQ(irqs.size(), 2u) << b->console();
  EXPECT_EQ(irqs[1].first, kIrqRtc);
  // The alarm on a second of the RTC, the interrupt a lock time later.
  const Time alarm = (irqs[1].second - kLock) / kPsPerSecond * kPsPerSecond;
  EXPECT_GT(alarm, stopped + kPsPerSecond);
  EXPECT_LE(alarm, stopped + 2 * kPsPerSecond);
  EXPECT_GE(irqs[1].second, alarm + kLock);
  EXPECT_LT(irqs[1].second, alarm + kLock + kAfterWake);
  EXPECT_NE(b->console().find("stop: done"), std::string::npos) << b->console();
}

// The program's STOP with the LCD controller on (ENVID set from the host):
// reported with the instruction that asked for STOP (in the SRAM, with no
// symbol there), and the system hangs,
// as the manual warns; a key press no longer wakes it.
TEST_F(StopWake, StopWithTheLcdOnIsReportedAndNothingWakesTheChip) {
  BoardOptions o;
  o.boot = BootPath::kEntry;
  o.rtc_start = Calendar{0, 0, 12, 24, 7, 12, 23};
  b = std::make_unique<Board>(o);
  std::vector<std::string> warnings;
  b->on_warning([&](const std::string& w) { warnings.push_back(w); });
  std::string err;
  ASSERT_TRUE(b->load_firmware(std::string(EXAMPLES_DIR) + "/stop_wake.elf", err)) << err;
  const std::uint32_t stop_write =
      kSramCode + b->symbol_or_die("stop_write") - b->symbol_or_die("stop_code");
  b->add_breakpoint(stop_write);
  ASSERT_EQ(b->run_for(100 * kPsPerMs), Board::Stop::Breakpoint);
  b->remove_breakpoint(stop_write);
  b->write32(0x01F00000, 0x1);  // LCDCON1: ENVID
  b->run_for(kPsPerMs);
  EXPECT_EQ(b->clock().power(), ClockPower::Power::kHung);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("LCD controller on"), std::string::npos) << warnings[0];
  char pc[24];
  std::snprintf(pc, sizeof pc, "at PC 0x%08x", stop_write);
  EXPECT_NE(warnings[0].find(pc), std::string::npos) << warnings[0];
  // Code copied to the SRAM lies outside the image: no symbol names it.
  EXPECT_EQ(warnings[0].find(std::string(pc) + " ("), std::string::npos) << warnings[0];

  const std::uint64_t insns = b->instructions();
  ASSERT_TRUE(b->keypad().press(5, b->now()));
  b->run_for(50 * kPsPerMs);
  EXPECT_EQ(b->instructions(), insns);
  EXPECT_EQ(b->console().find("woken"), std::string::npos);
}

}  // namespace stop_wake_test
}  // namespace vb
