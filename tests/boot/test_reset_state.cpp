// The chip's state out of reset at --boot entry and --boot flash: every
// special register the user's manual gives a reset value for, read before
// the first instruction runs.
#include <gtest/gtest.h>

#include <string>

#include "core/board.h"

namespace vb {
namespace reset_state_test {

std::string example(const std::string& file) { return std::string(EXAMPLES_DIR) + "/" + file; }

struct ResetValue {
  const char* name;
  std::uint32_t addr, value;
  std::uint32_t defined = ~0u;  // the bits the manual gives
  unsigned size = 4;
};

// The manual's register tables, in its chapter order. Pin-dependent bits
// follow the S3CEV40's wiring: OM[1:0] = 01 (the 16-bit boot flash), ENDIAN
// low (little-endian).
const ResetValue kResetValues[] = {
    // Memory controller
    {"BWSCON", 0x01C80000, 0x00000002},  // DW0 01 from OM[1:0], ENDIAN 0
    {"BANKCON0", 0x01C80004, 0x0700},
    {"BANKCON1", 0x01C80008, 0x0700},
    {"BANKCON2", 0x01C8000C, 0x0700},
    {"BANKCON3", 0x01C80010, 0x0700},
    {"BANKCON4", 0x01C80014, 0x0700},
    {"BANKCON5", 0x01C80018, 0x0700},
    {"BANKCON6", 0x01C8001C, 0x18008},
    {"BANKCON7", 0x01C80020, 0x18008},
    {"REFRESH", 0x01C80024, 0xAC0000},
    {"BANKSIZE", 0x01C80028, 0x0},
    // Clock and power
    {"PLLCON", 0x01D80000, 0x38080},
    {"CLKCON", 0x01D80004, 0x7FF8},
    {"CLKSLOW", 0x01D80008, 0x9},
    {"LOCKTIME", 0x01D8000C, 0xFFF},
    // Cache and bus priorities
    {"SYSCFG", 0x01C00000, 0x01},
    {"NCACHBE0", 0x01C00004, 0x0},
    {"NCACHBE1", 0x01C00008, 0x0},
    {"SBUSCON", 0x01C40000, 0x80001B1B},
    // ZDMA
    {"ZDCON0", 0x01E80000, 0x00},
    {"ZDISRC0", 0x01E80004, 0x0},
    {"ZDIDES0", 0x01E80008, 0x0},
    {"ZDICNT0", 0x01E8000C, 0x0},
    {"ZDCSRC0", 0x01E80010, 0x0},
    {"ZDCDES0", 0x01E80014, 0x0},
    {"ZDCCNT0", 0x01E80018, 0x0},
    {"ZDCON1", 0x01E80020, 0x00},
    {"ZDISRC1", 0x01E80024, 0x0},
    {"ZDIDES1", 0x01E80028, 0x0},
    {"ZDICNT1", 0x01E8002C, 0x0},
    {"ZDCSRC1", 0x01E80030, 0x0},
    {"ZDCDES1", 0x01E80034, 0x0},
    {"ZDCCNT1", 0x01E80038, 0x0},
    // BDMA
    {"BDCON0", 0x01F80000, 0x00},
    {"BDISRC0", 0x01F80004, 0x0},
    {"BDIDES0", 0x01F80008, 0x0},
    {"BDICNT0", 0x01F8000C, 0x0},
    {"BDCSRC0", 0x01F80010, 0x0},
    {"BDCDES0", 0x01F80014, 0x0},
    {"BDCCNT0", 0x01F80018, 0x0},
    {"BDCON1", 0x01F80020, 0x00},
    {"BDISRC1", 0x01F80024, 0x0},
    {"BDIDES1", 0x01F80028, 0x0},
    {"BDICNT1", 0x01F8002C, 0x0},
    {"BDCSRC1", 0x01F80030, 0x0},
    {"BDCDES1", 0x01F80034, 0x0},
    {"BDCCNT1", 0x01F80038, 0x0},
    // I/O ports
    {"PCONA", 0x01D20000, 0x3FF},
    {"PCONB", 0x01D20008, 0x7FF},
    {"PCONC", 0x01D20010, 0xAAAAAAAA},
    {"PUPC", 0x01D20018, 0x0},
    {"PCOND", 0x01D2001C, 0x0000},
    {"PUPD", 0x01D20024, 0x0},
    {"PCONE", 0x01D20028, 0x00},
    {"PUPE", 0x01D20030, 0x00},
    {"PCONF", 0x01D20034, 0x0000},
    {"PUPF", 0x01D2003C, 0x000},
    {"PCONG", 0x01D20040, 0x0},
    {"PUPG", 0x01D20048, 0x0},
    {"SPUCR", 0x01D2004C, 0x4},
    {"EXTINT", 0x01D20050, 0x000000},
    {"EXTINTPND", 0x01D20054, 0x00},
    // PWM timers
    {"TCFG0", 0x01D50000, 0x0},
    {"TCFG1", 0x01D50004, 0x0},
    {"TCON", 0x01D50008, 0x0},
    {"TCNTB0", 0x01D5000C, 0x0},
    {"TCMPB0", 0x01D50010, 0x0},
    {"TCNTO0", 0x01D50014, 0x0},
    {"TCNTB1", 0x01D50018, 0x0},
    {"TCMPB1", 0x01D5001C, 0x0},
    {"TCNTO1", 0x01D50020, 0x0},
    {"TCNTB2", 0x01D50024, 0x0},
    {"TCMPB2", 0x01D50028, 0x0},
    {"TCNTO2", 0x01D5002C, 0x0},
    {"TCNTB3", 0x01D50030, 0x0},
    {"TCMPB3", 0x01D50034, 0x0},
    {"TCNTO3", 0x01D50038, 0x0},
    {"TCNTB4", 0x01D5003C, 0x0},
    {"TCMPB4", 0x01D50040, 0x0},
    {"TCNTO4", 0x01D50044, 0x0},
    {"TCNTB5", 0x01D50048, 0x0},
    {"TCNTO5", 0x01D5004C, 0x0},
    // UART0 and UART1. UMSTAT: the board drives no nCTS input.
    {"ULCON0", 0x01D00000, 0x00},
    {"UCON0", 0x01D00004, 0x00},
    {"UFCON0", 0x01D00008, 0x0},
    {"UMCON0", 0x01D0000C, 0x0},
    {"UTRSTAT0", 0x01D00010, 0x6},
    {"UERSTAT0", 0x01D00014, 0x0},
    {"UFSTAT0", 0x01D00018, 0x00},
    {"UMSTAT0", 0x01D0001C, 0x0},
    {"ULCON1", 0x01D04000, 0x00},
    {"UCON1", 0x01D04004, 0x00},
    {"UFCON1", 0x01D04008, 0x0},
    {"UMCON1", 0x01D0400C, 0x0},
    {"UTRSTAT1", 0x01D04010, 0x6},
    {"UERSTAT1", 0x01D04014, 0x0},
    {"UFSTAT1", 0x01D04018, 0x00},
    {"UMSTAT1", 0x01D0401C, 0x0},
    // Interrupt controller
    {"INTCON", 0x01E00000, 0x7},
    {"INTPND", 0x01E00004, 0x0},
    {"INTMOD", 0x01E00008, 0x0},
    {"INTMSK", 0x01E0000C, 0x07FFFFFF},
    {"I_PSLV", 0x01E00010, 0x1B1B1B1B},
    {"I_PMST", 0x01E00014, 0x00001F1B},
    {"I_CSLV", 0x01E00018, 0x1B1B1B1B},
    {"I_CMST", 0x01E0001C, 0x0000001B, 0xFFFF00FF},
    {"I_ISPR", 0x01E00020, 0x0},
    // LCD controller
    {"LCDCON1", 0x01F00000, 0x0},
    {"LCDCON2", 0x01F00004, 0x0},
    {"LCDSADDR1", 0x01F00008, 0x0},
    {"LCDSADDR2", 0x01F0000C, 0x0},
    {"LCDSADDR3", 0x01F00010, 0x0},
    {"REDLUT", 0x01F00014, 0x0},
    {"GREENLUT", 0x01F00018, 0x0},
    {"BLUELUT", 0x01F0001C, 0x0000},
    {"DP1_2", 0x01F00020, 0xA5A5},
    {"DP4_7", 0x01F00024, 0xBA5DA65},
    {"DP3_5", 0x01F00028, 0xA5A5F},
    {"DP2_3", 0x01F0002C, 0xD6B},
    {"DP5_7", 0x01F00030, 0xEB7B5ED},
    {"DP3_4", 0x01F00034, 0x7DBE},
    {"DP4_5", 0x01F00038, 0x7EBDF},
    {"DP6_7", 0x01F0003C, 0x7FDFBFE},
    {"LCDCON3", 0x01F00040, 0x00},
    {"DITHMODE", 0x01F00044, 0x00000},
    // ADC
    {"ADCCON", 0x01D40000, 0x20},
    {"ADCPSR", 0x01D40004, 0x0},
    // RTC (its time of day runs on the backup supply: no reset value)
    {"RTCCON", 0x01D70040, 0x0, 0xFF, 1},
    {"RTCALM", 0x01D70050, 0x00, 0xFF, 1},
    {"ALMSEC", 0x01D70054, 0x00, 0xFF, 1},
    {"ALMMIN", 0x01D70058, 0x00, 0xFF, 1},
    {"ALMHOUR", 0x01D7005C, 0x00, 0xFF, 1},
    {"ALMDAY", 0x01D70060, 0x01, 0xFF, 1},
    {"ALMMON", 0x01D70064, 0x01, 0xFF, 1},
    {"ALMYEAR", 0x01D70068, 0x00, 0xFF, 1},
    {"RTCRST", 0x01D7006C, 0x0, 0xFF, 1},
    {"TICNT", 0x01D7008C, 0x00, 0xFF, 1},
    // Watchdog
    {"WTCON", 0x01D30000, 0x8021},
    {"WTDAT", 0x01D30004, 0x8000},
    {"WTCNT", 0x01D30008, 0x8000},
    // IIC: IICCON's low nibble and IICADD, IICDS are undefined
    {"IICCON", 0x01D60000, 0x00, 0xF0},
    {"IICSTAT", 0x01D60004, 0x00},
    // IIS
    {"IISCON", 0x01D18000, 0x100},
    {"IISMOD", 0x01D18004, 0x0},
    {"IISPSR", 0x01D18008, 0x0},
    {"IISFCON", 0x01D1800C, 0x0},
    {"IISFIF", 0x01D18010, 0x0, 0xFFFF, 2},
    // SIO
    {"SIOCON", 0x01D14000, 0x00},
    {"SIODAT", 0x01D14004, 0x00},
    {"SBRDR", 0x01D14008, 0x00},
    {"IVTCNT", 0x01D1400C, 0x00},
    {"DCNTZ", 0x01D14010, 0x0},
};

TEST(ResetState, EveryRegisterWithAResetValueAtEntryAndFlashBoot) {
  const struct {
    BootPath boot;
    const char* program;
    bool raw;
  } boots[] = {
      {BootPath::kEntry, "entry_vectors.elf", false},
      {BootPath::kFlash, "flash_blink.bin", true},
  };
  for (const auto& c : boots) {
    SCOPED_TRACE(c.program);
    BoardOptions o;
    o.diagnostics = false;
    o.boot = c.boot;
    Board b(o);
    std::string err;
    ASSERT_TRUE(c.raw ? b.load_flash_image(example(c.program), err)
                      : b.load_firmware(example(c.program), err))
        << err;
    for (const ResetValue& r : kResetValues)
      EXPECT_EQ(b.read(r.addr, r.size) & r.defined, r.value)
          << r.name << " at 0x" << std::hex << r.addr;
  }
}

}  // namespace reset_state_test
}  // namespace vb

namespace vb {
namespace reset_clock_test {

// Timer 0 counting down from 0xFFFF at MCLK / 2 (prescaler 0, divider 1/2):
// its count tells the clock the blocks had over an interval.
struct TimerProbe {
  Board& b;
  std::uint32_t last = 0xFFFF;
  void start() {
    b.write32(0x01D5000C, 0xFFFF);  // TCNTB0
    b.write32(0x01D50008, 0x2);     // TCON: manual update
    b.write32(0x01D50008, 0x1);     // start, one-shot
  }
  // Ticks since the last call.
  std::uint32_t ticks() {
    std::uint32_t now = b.read32(0x01D50014);  // TCNTO0
    std::uint32_t d = last - now;
    last = now;
    return d;
  }
};

TEST(ResetClock, CrystalUntilPllconThenThePllAfterItsLockTime) {
  BoardOptions o;
  o.diagnostics = false;
  o.boot = BootPath::kEntry;  // nothing loaded: the core waits in SDRAM
  Board b(o);
  b.write32(0x0C000000, 0xEAFFFFFE);  // b .
  b.write32(0x01D30000, 0);           // the watchdog off
  // The core in IDLE, so that runs end at their instant, not at the end of
  // the instruction that crosses it (a branch on the reset's 8-bit bus is
  // 14 MCLK).
  b.write32(0x01D80004, b.read32(0x01D80004) | 0x4);
  EXPECT_EQ(b.mclk_hz(), 8000000u);
  TimerProbe t0{b};
  t0.start();
  b.run_for(kPsPerMs);
  EXPECT_EQ(t0.ticks(), 4000u) << "1 ms at 8 MHz / 2";

  b.write32(0x01D30004, 0xFFFF);  // the watchdog counting, its reset off
  b.write32(0x01D30008, 0xFFFF);
  b.write32(0x01D30000, 0x0020);
  b.run_for(100 * kPsPerUs);
  const std::uint32_t wtcnt = b.read32(0x01D30008);
  EXPECT_EQ(wtcnt, 0xFFFFu - 50) << "100 us at 8 MHz / 16";
  t0.ticks();

  b.write32(0x01D80000, 0x38080);  // PLLCON: 51.2 MHz, LOCKTIME 0xFFF
  const Time lock = 0xFFF * 125 * kPsPerUs / 1000;
  b.run_for(lock);
  EXPECT_EQ(t0.ticks(), 0u) << "no clock during the lock time";
  EXPECT_EQ(b.read32(0x01D30008), wtcnt) << "nor for the watchdog";
  b.write32(0x01D30000, 0);
  EXPECT_EQ(b.mclk_hz(), 51200000u);
  b.run_for(kPsPerMs);
  EXPECT_EQ(t0.ticks(), 25600u) << "1 ms at 51.2 MHz / 2";

  b.write32(0x01D80008, 0x18);  // CLKSLOW: slow mode, 8 MHz / 16
  b.run_for(10 * kPsPerMs);
  EXPECT_EQ(t0.ticks(), 2500u) << "10 ms at 500 kHz / 2";
  b.write32(0x01D80008, 0x08);
  b.run_for(kPsPerMs);
  EXPECT_EQ(t0.ticks(), 25600u) << "back on the PLL";
}

}  // namespace reset_clock_test
}  // namespace vb

namespace vb {
namespace reset_memory_test {

// A watchdog reset is the chip's reset: memory keeps what it holds; only a
// power cycle loads the files again (here: none, so RAM starts at zero).
TEST(ResetMemory, AWatchdogResetKeepsSdramAndSramAPowerCycleDoesNot) {
  BoardOptions o;
  o.diagnostics = false;
  o.boot = BootPath::kEntry;  // the flash forwards the reset to 0x0c000000
  Board b(o);
  constexpr std::uint32_t kLoop = 0x0C000000, kSdramWord = 0x0C400000, kSramWord = 0x10000100;
  b.write32(kLoop, 0xEAFFFFFE);  // b .
  b.write32(kSdramWord, 0xC0FFEE01);
  b.write32(kSramWord, 0xC0FFEE02);  // SYSCFG's reset mode: all 8 KB SRAM
  b.write32(0x01D30004, 100);        // WTDAT
  b.write32(0x01D30008, 100);        // WTCNT: 100 x 16 cycles at 8 MHz
  b.write32(0x01D30000, 0x0021);     // WTCON: on, reset on, prescaler 0
  b.run_for(150 * kPsPerUs);
  EXPECT_EQ(b.read32(0x01D30000), 0x0021u) << "not yet";
  b.run_for(100 * kPsPerUs);
  EXPECT_EQ(b.read32(0x01D30000), 0x8021u) << "the chip came out of reset";
  EXPECT_EQ(b.reg(Reg::Pc), kLoop) << "through the reset vector to the loop";
  EXPECT_EQ(b.read32(kSdramWord), 0xC0FFEE01u);
  EXPECT_EQ(b.read32(kSramWord), 0xC0FFEE02u);

  b.chip_reset();  // the reset button: the same
  EXPECT_EQ(b.read32(kSdramWord), 0xC0FFEE01u);
  EXPECT_EQ(b.read32(kSramWord), 0xC0FFEE02u);

  b.power_cycle();
  EXPECT_EQ(b.read32(kSdramWord), 0u);
  EXPECT_EQ(b.read32(kSramWord), 0u);
  EXPECT_EQ(b.read32(kLoop), 0u);
  EXPECT_EQ(b.since_power_on(), 0u);
}

}  // namespace reset_memory_test
}  // namespace vb
