// The boot paths on a board in process: the state the core starts in, and
// what the example programs do to the board's outputs.
#include <gtest/gtest.h>

#include <vector>

#include "core/board.h"
#include "devices/indicators.h"

namespace vb {
namespace {

std::string example(const std::string& file) { return std::string(EXAMPLES_DIR) + "/" + file; }

// Whatever the path, the chip starts as the data sheet leaves it out of
// reset: SVC with IRQ and FIQ masked, the watchdog running, the PLL at its
// reset value. Only where the core starts differs.
TEST(BoardBoot, EveryPathStartsFromTheChipsResetState) {
  struct Case {
    BootPath boot;
    const char* image;
    bool raw;
    bool at_entry;
  };
  const Case cases[] = {
      {BootPath::kMonitor, "sram_irq.elf", false, false},
      {BootPath::kEntry, "entry_vectors.elf", false, true},
      {BootPath::kFlash, "flash_blink.bin", true, false},
      {BootPath::kFlash, "flash_blink.elf", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    BoardOptions o;
    o.diagnostics = false;
    o.boot = c.boot;
    Board b(o);
    std::string err;
    ASSERT_TRUE(c.raw ? b.load_flash_image(example(c.image), err)
                      : b.load_firmware(example(c.image), err))
        << err;
    EXPECT_EQ(b.reg(Reg::Pc), c.at_entry ? b.image().entry() : 0u);
    EXPECT_EQ(b.reg(Reg::Cpsr) & 0xFF, 0xD3u);
    EXPECT_EQ(b.read32(0x01D30000), 0x8021u);   // WTCON
    EXPECT_EQ(b.read32(0x01D80000), 0x38080u);  // PLLCON
    EXPECT_EQ(b.read32(0x01C00000), 0x1u);      // SYSCFG: cache off
    // The monitor finds the image's main where the board leaves it.
    EXPECT_EQ(b.read32(0x0C7FFFFC), c.raw ? 0u : b.symbol("main").value_or(0));
    // The flash holds the program, or the monitor, or the forwarding vectors.
    std::uint32_t first = b.read32(0);
    if (c.boot == BootPath::kEntry) {
      EXPECT_EQ(first, 0xE59FF0F8u);  // ldr pc, [pc, #0xf8]
      EXPECT_EQ(b.read32(0x118), 0x0C000018u);
    } else {
      EXPECT_EQ(first >> 24, 0xEAu);  // b reset
    }
  }
}

// A board with nothing loaded has the monitor in its flash, idling for want
// of an image.
TEST(BoardBoot, NothingLoadedTheMonitorIdles) {
  BoardOptions o;
  o.diagnostics = false;
  Board b(o);
  EXPECT_EQ(b.read32(0) >> 24, 0xEAu);
  EXPECT_EQ(b.mclk_hz(), 8000000u) << "the crystal, out of reset";
  b.run_for(10 * kPsPerMs);
  EXPECT_EQ(b.reg(Reg::Pc), 0x108u);  // the monitor's idle loop
  EXPECT_FALSE(b.halted());
  EXPECT_EQ(b.mclk_hz(), 51200000u) << "the monitor set the PLL";
}

// A program command and the status reads right after it: the reads
// already see the flash's status, not the array (a driver polling DQ7 would
// otherwise take the word as written at once).
TEST(BoardBoot, StatusReadsInTheBlockOfTheCommand) {
  const std::uint32_t code[] = {
      0xe3a00caa, 0xe38000aa, 0xe3a01c55, 0xe3811054,  // r0 = 0xaaaa, r1 = 0x5554
      0xe3a03a01, 0xe3a020aa, 0xe1c020b0, 0xe3a02055,  // r3 = 0x1000; AA to 5555, 55
      0xe1c120b0, 0xe3a020a0, 0xe1c020b0, 0xe3a02034,  // to 2AAA, A0 to 5555; 0x0034
      0xe1c320b0, 0xe1d340b0, 0xe1d350b0, 0xeafffffe,  // to 0x1000; r4, r5 = status; b .
  };
  BoardOptions o;
  o.diagnostics = false;
  Board b(o);
  ASSERT_TRUE(b.write_block(Board::kRamBase, code, sizeof code));
  b.set_reg(Reg::Pc, Board::kRamBase);
  b.add_breakpoint(Board::kRamBase + 0x3C);  // the b . after the reads
  ASSERT_EQ(b.run_for(100 * kPsPerUs), Board::Stop::Breakpoint);
  b.remove_breakpoint(Board::kRamBase + 0x3C);
  EXPECT_EQ(b.reg(Reg::R4), 0xC0u);  // DQ7 the complement of bit 7 of 0x34, DQ6 1
  EXPECT_EQ(b.reg(Reg::R5), 0x80u);  // DQ6 toggled
  EXPECT_EQ(b.read32(0x1000) & 0xFFFF, 0xFFFFu);
  b.run_for(9 * kPsPerUs);
  EXPECT_EQ(b.read32(0x1000) & 0xFFFF, 0x0034u);
}

// The flash program's timer interrupt lights the LEDs in turn, ten times a
// second, and a watchdog reset of an entry boot goes through the flash's
// forwarding reset vector to the image's own.
TEST(BoardBoot, FlashProgramBlinksTheLeds) {
  BoardOptions o;
  o.diagnostics = false;
  o.boot = BootPath::kFlash;
  Board b(o);
  std::string err;
  ASSERT_TRUE(b.load_flash_image(example("flash_blink.bin"), err)) << err;
  std::vector<std::pair<bool, bool>> seen;
  b.leds().on_change([&](bool l, bool r) { seen.push_back({l, r}); });
  b.run_for(kPsPerSecond + 50 * kPsPerMs);
  // Making PB9 and PB10 outputs lights both (the latch reads 0) until the
  // program turns them off; then one tick each, the left LED first.
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[0], std::make_pair(true, true));
  EXPECT_EQ(seen[1], std::make_pair(false, false));
  for (std::size_t i = 2; i < seen.size(); ++i) {
    bool left = i % 2 == 0;
    EXPECT_EQ(seen[i], std::make_pair(left, !left)) << i;
  }
}

TEST(BoardBoot, WatchdogResetOfAnEntryBootRestartsThroughTheVectors) {
  BoardOptions o;
  o.diagnostics = false;
  o.boot = BootPath::kEntry;
  Board b(o);
  std::string err;
  ASSERT_TRUE(b.load_firmware(example("entry_vectors.elf"), err)) << err;
  b.run_for(kPsPerSecond);
  ASSERT_NE(b.console().find("entry vectors: done"), std::string::npos) << b.console();
  // The program turned the watchdog off; let it run out from the chip's reset value.
  b.write32(0x01D30000, 0x8021);
  b.clear_console();
  b.run_for(2 * kPsPerSecond);
  // 0x8000 ticks at 51.2 MHz / 129 / 16 later the chip resets; the core goes
  // to 0 and on to the image's reset at 0x0c000000, entered from SVC again.
  EXPECT_NE(b.console().find("cpsr at entry 0xd3"), std::string::npos) << b.console();
}

}  // namespace
}  // namespace vb
