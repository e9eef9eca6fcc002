/*
 * Checks the LCD controller model from its registers through to the panel image and the PNG files
 * saved from it. The fixture fills a frame buffer in the fake RAM, programs the registers with
 * init(), sets ENVID with on() and then runs time to the next frame instant, when the buffer is
 * decoded into 320 x 240 grey levels. Changes to the buffer or clock therefore show up only as
 * time is run. Expected images come from decode_grey16 or from a separate bit-by-bit decoder. The
 * PNG tests add a temporary directory for each test.
 */
#include "devices/lcd.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "media/png.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;
using L = LcdController;
using namespace lcd_reg;

constexpr std::uint32_t kBuf = 0x0C1F0000;  // where the image puts .lcdbuffer, roughly
// 320 x 240 pixels at four bits each: 76800 / 2 = 38400 bytes.
constexpr std::uint32_t kBufSize = 38400;

// Deterministic byte pattern that exercises every nibble in both halves.
void fill_pattern(std::uint8_t* p, std::uint32_t n, std::uint32_t seed = 1) {
  std::uint32_t x = seed;
  for (std::uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after short cycles, so the byte is taken from
    // bits 16 to 23.
    p[i] = std::uint8_t(x >> 16);
  }
}

class LcdTest : public ::testing::Test {
 protected:
  FakeEnv env;
  // Declared after env, which must exist when the controller binds to it.
  L lcd{env};

  void w(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(lcd.write(off, 4, v)); }
  std::uint32_t r(std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(lcd.read(off, 4, v));
    return v;
  }
  std::uint8_t* mem(std::uint32_t addr, std::uint32_t len = kBufSize) {
    return env.memory(addr, len);
  }

  // What lcd_init writes, for a buffer at `addr`; `mode` is MODESEL and
  // `pagewidth` the half-words per line.
  void init(std::uint32_t addr, std::uint32_t mode = 2, bool bswp = true,
            std::uint32_t pagewidth = 80, std::uint32_t offsize = 0) {
    w(DITHMODE, 0x12210);
    w(BLUELUT, 0);
    w(LCDCON2, 0x13cef);
    w(LCDCON3, 0);
    // The registers hold half-word addresses: 0x0C1F0000 is stored as 0x060F8000, with the mode
    // above it from bit 27.
    w(LCDSADDR1, mode << 27 | (addr >> 1 & 0x7FFFFFF));
    const std::uint32_t end = addr + 2 * (pagewidth + offsize) * 240;
    // LCDBASEL is the half-word address of the buffer's end within its 4 MB bank. For kBuf the end
    // is 0x0C1F9600, which leaves 0x1F9600 in the bank and 0xFCB00 in the register.
    w(LCDSADDR2, (bswp ? 1u << 29 : 0) | ((end & 0x3FFFFF) >> 1));
    w(LCDSADDR3, offsize << 9 | pagewidth);
    // ENVID is left clear, so a test can still change registers before on() starts the first
    // frame.
    w(LCDCON1, 0x1c020);
  }
  // The value read back carries LINECNT in its top bits. Writing it back does no harm because
  // writes don't change that field.
  void on() { w(LCDCON1, r(LCDCON1) | 1); }
  void off() { w(LCDCON1, r(LCDCON1) & ~1u); }
  void run_for(Time d) { env.run(lcd, env.t + d); }
  // Runs to just past the next frame instant.
  void next_frame() {
    // With the display off there is no next instant to run to, so the helper gives up here.
    ASSERT_NE(lcd.next_event(), kNever);
    env.run(lcd, lcd.next_event());
  }
  // Level 0 is white and 15 is black, so a blank panel is all zeros.
  bool all_white() const {
    for (auto v : lcd.panel())
      if (v) return false;
    return true;
  }
};

TEST_F(LcdTest, ResetValuesAndWritableBits) {
  struct Case {
    std::uint32_t off, reset, mask;
  } cases[] = {
      {LCDCON1, 0, 0x003FFFFF},       {LCDCON2, 0, 0xFFFFFFFF},   {LCDSADDR1, 0, 0x1FFFFFFF},
      {LCDSADDR2, 0, 0x3FFFFFFF},     {LCDSADDR3, 0, 0x000FFFFF}, {REDLUT, 0, 0xFFFFFFFF},
      {GREENLUT, 0, 0xFFFFFFFF},      {BLUELUT, 0, 0x0000FFFF},   {DP1_2, 0xA5A5, 0xFFFF},
      {DP4_7, 0xBA5DA65, 0x0FFFFFFF}, {DP3_5, 0xA5A5F, 0xFFFFF},  {DP2_3, 0xD6B, 0xFFF},
      {DP5_7, 0xEB7B5ED, 0x0FFFFFFF}, {DP3_4, 0x7DBE, 0xFFFF},    {DP4_5, 0x7EBDF, 0xFFFFF},
      {DP6_7, 0x7FDFBFE, 0x0FFFFFFF}, {LCDCON3, 0, 0x1},          {DITHMODE, 0, 0x7FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    EXPECT_EQ(r(c.off), c.reset);
    // ENVID stays clear here so LINECNT stays 0.
    w(c.off, 0xFFFFFFFE);
    // Bits outside the mask must read 0. A 28-bit register, for example, returns 0x0FFFFFFE.
    EXPECT_EQ(r(c.off), 0xFFFFFFFE & c.mask);
  }
  lcd.reset();
  for (const auto& c : cases) EXPECT_EQ(r(c.off), c.reset) << c.off;

  std::uint32_t v;
  for (std::uint32_t off : {0x48u, 0x4Cu, 0x100u}) EXPECT_FALSE(lcd.read(off, 4, v)) << off;
  EXPECT_FALSE(lcd.write(0x48, 4, 0));

  // Narrow accesses reach their byte lanes.
  w(REDLUT, 0x11223344);
  // Offset 2 is the byte lane of bits 16 to 23, so only the 0x22 is replaced.
  ASSERT_TRUE(lcd.write(REDLUT + 2, 1, 0xAB));
  EXPECT_EQ(r(REDLUT), 0x11AB3344u);
  ASSERT_TRUE(lcd.read(REDLUT + 2, 2, v));
  EXPECT_EQ(v, 0x11ABu);
}

TEST_F(LcdTest, LinecntCountsDownThroughTheFrame) {
  init(kBuf);
  on();
  const Time frame = lcd.frame_period();
  const Time line = frame / 240;
  struct Case {
    Time at;
    std::uint32_t linecnt;
  } cases[] = {{0, 239},       {line - 1, 239}, {line + 1, 238}, {100 * line + 1, 139},
               {frame - 1, 0}, {frame + 1, 239}};
  // A line lasts 16.83 ms / 240 = 70.125 us. Just after 100 lines the counter has gone from 239 to
  // 139, and past the end of the frame it starts at 239 again.
  for (const auto& c : cases) {
    env.run(lcd, c.at);
    EXPECT_EQ(r(LCDCON1) >> 22, c.linecnt) << c.at;
  }
  // Writes leave it alone.
  w(LCDCON1, 0xFFC1c021);
  EXPECT_EQ(r(LCDCON1) & 0x3FFFFF, 0x1c021u);
}

TEST_F(LcdTest, Grey16MatchesHandDecodeWithBothByteOrders) {
  for (bool bswp : {true, false}) {
    SCOPED_TRACE(bswp);
    lcd.reset();
    std::uint8_t* fb = mem(kBuf);
    fill_pattern(fb, kBufSize, bswp ? 7 : 8);
    // Four different nibbles make a swap of nibbles or of bytes visible: in byte order they give
    // 15, 5, 3, 12, and with the bytes of the half-word exchanged 3, 12, 15, 5.
    fb[0] = 0xF5;
    fb[1] = 0x3C;
    init(kBuf, 2, bswp);
    on();
    next_frame();
    ASSERT_TRUE(lcd.showing());
    EXPECT_EQ(lcd.panel(), decode_grey16({fb, kBufSize}, bswp));
    // The first pixels, by the byte order the firmware relies on.
    const auto& p = lcd.panel();
    if (bswp) {
      EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{15, 5, 3, 12}));
    } else {
      EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{3, 12, 15, 5}));
    }
    // The last pixel is the low nibble of the last byte, or of the byte before it when the
    // half-words are swapped.
    EXPECT_EQ(p[kPanelPixels - 1], bswp ? fb[kBufSize - 1] & 0xF : fb[kBufSize - 2] & 0xF);
  }
}

TEST_F(LcdTest, EachFrameShowsTheBufferAsItIsThen) {
  std::uint8_t* fb = mem(kBuf);
  std::fill(fb, fb + kBufSize, 0);
  init(kBuf);
  on();
  int calls = 0;
  lcd.on_frame([&](const L& l) {
    ++calls;
    EXPECT_EQ(&l, &lcd);
  });
  next_frame();
  EXPECT_TRUE(all_white());
  fb[160 * 100 + 5] = 0x0F;                   // pixel (11, 100) black
  EXPECT_EQ(lcd.panel()[100 * 320 + 11], 0);  // not before the next frame
  next_frame();
  EXPECT_EQ(lcd.panel()[100 * 320 + 11], 15);
  EXPECT_EQ(lcd.frames(), 2u);
  EXPECT_EQ(calls, 2);
}

// Expected level of pixel x in a line, decoded bit by bit.
std::uint8_t expect_level(const std::uint8_t* line, int x, int bpp, bool bswp,
                          std::uint32_t bluelut) {
  // Pixels are packed from the top bit down. At 2 bits per pixel, x = 5 starts at bit 10, which is
  // byte 1, shifted right by 8 - 2 - 2 = 4. Without the swap bit that byte is exchanged with its
  // neighbour in the half-word.
  const int bit = x * bpp;
  std::size_t byte = bit / 8;
  if (!bswp) byte ^= 1;
  const unsigned v = (line[byte] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
  // Monochrome maps 1 to full black. In four-grey mode the pixel value picks a nibble of BLUELUT:
  // with 0xF950, value 0 gives 0, 1 gives 5, 2 gives 9 and 3 gives 15.
  return bpp == 1 ? v * 15 : bpp == 2 ? (bluelut >> (4 * v)) & 0xF : v;
}

TEST_F(LcdTest, FourGreyAndMonochromeModes) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    int bpp;
    std::uint32_t bluelut;
    bool bswp;
  } cases[] = {
      {"mono", 0, 1, 0, true},
      {"mono swapped", 0, 1, 0, false},
      {"4 grey linear", 1, 2, 0xF950, true},
      {"4 grey remapped, swapped", 1, 2, 0x0A3F, false},
      {"4 grey cleared LUT", 1, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lcd.reset();
    // A half-word holds 16 bits, so 20 x bpp of them make 320 pixels: 20 in monochrome and 40 in
    // four-grey mode.
    const std::uint32_t pagewidth = 20 * c.bpp;  // 320 pixels
    std::uint8_t* fb = mem(kBuf);
    fill_pattern(fb, 2 * pagewidth * 240, c.mode + 3);
    init(kBuf, c.mode, c.bswp, pagewidth);
    // Has to follow init(), which clears the table.
    w(BLUELUT, c.bluelut);
    on();
    next_frame();
    ASSERT_TRUE(lcd.showing());
    // Mismatches are counted so that a wrong decode gives one failure and not up to 76800.
    int wrong = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        wrong += lcd.panel()[y * 320 + x] !=
                 expect_level(fb + y * 2 * pagewidth, x, c.bpp, c.bswp, c.bluelut);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(env.warnings.empty()) << env.warnings.front();
  }
}

// A frame after a change shows the buffer and registers as they are then,
// whichever lines the change leaves as they were.
TEST_F(LcdTest, AChangeBetweenFramesShowsOnTheNext) {
  // No register has this offset, so it can share the column with real ones.
  constexpr std::uint32_t kStore = ~0u;  // a byte of the buffer, not a register
  struct Case {
    const char* name;
    std::uint32_t mode, reg, flip;  // reg (or the byte) ^= flip
  } cases[] = {
      {"a store into one line", 2, kStore, 0x5A},
      {"inverted video", 2, LCDCON1, 2},
      {"byte order", 2, LCDSADDR2, 1u << 29},
      {"grey levels of four-grey mode", 1, BLUELUT, 0xF950 ^ 0x0A3F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lcd.reset();
    // Modes 0, 1 and 2 use 1, 2 and 4 bits per pixel.
    const int bpp = 1 << c.mode;
    const std::uint32_t pagewidth = 20 * bpp;
    std::uint8_t* fb = mem(kBuf);
    fill_pattern(fb, 2 * pagewidth * 240, 7);
    init(kBuf, c.mode, true, pagewidth);
    w(BLUELUT, 0xF950);
    on();
    next_frame();
    if (c.reg == kStore)
      fb[160 * 37 + 9] ^= std::uint8_t(c.flip);
    else
      w(c.reg, r(c.reg) ^ c.flip);
    next_frame();
    // The expectation is built from the registers as they stand after the change, so one check
    // serves all the cases. Inversion applies to the final level, after the table lookup.
    const bool bswp = r(LCDSADDR2) & (1u << 29), inv = r(LCDCON1) & 2;
    int wrong = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const int v = expect_level(fb + y * 2 * pagewidth, x, bpp, bswp, r(BLUELUT));
        wrong += lcd.panel()[y * 320 + x] != (inv ? 15 - v : v);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(LcdTest, InvertedVideoData) {
  std::uint8_t* fb = mem(kBuf);
  fill_pattern(fb, kBufSize);
  init(kBuf);
  // Written before on(), which reads the register back and so keeps the inversion bit.
  w(LCDCON1, 0x1c020 | 2);  // INVVD
  on();
  next_frame();
  auto expect = decode_grey16({fb, kBufSize}, true);
  for (auto& v : expect) v = 15 - v;
  EXPECT_EQ(lcd.panel(), expect);
}

TEST_F(LcdTest, NothingShownWhileEnvidClear) {
  fill_pattern(mem(kBuf), kBufSize);
  init(kBuf);
  EXPECT_EQ(lcd.next_event(), kNever);
  run_for(kPsPerSecond);
  EXPECT_FALSE(lcd.showing());
  EXPECT_EQ(lcd.frames(), 0u);
  EXPECT_TRUE(all_white());

  int calls = 0;
  lcd.on_frame([&](const L&) { ++calls; });
  on();
  EXPECT_FALSE(lcd.showing());  // until the first frame is out
  next_frame();
  EXPECT_TRUE(lcd.showing());
  EXPECT_FALSE(all_white());
  off();
  EXPECT_FALSE(lcd.showing());
  EXPECT_TRUE(all_white());
  // Listeners hear of the panel going blank as well, so a viewer doesn't keep the last picture.
  EXPECT_EQ(calls, 2);  // the frame, then going blank
  EXPECT_EQ(lcd.next_event(), kNever);
  // Switching back on shows the same buffer again.
  on();
  next_frame();
  EXPECT_EQ(lcd.panel(), decode_grey16({mem(kBuf), kBufSize}, true));
}

TEST_F(LcdTest, NothingShownWhileTheClockIsGated) {
  fill_pattern(mem(kBuf), kBufSize);
  env.clkcon &= ~(1u << kClkLcd);
  init(kBuf);
  on();
  run_for(kPsPerSecond);
  EXPECT_FALSE(lcd.showing());
  EXPECT_EQ(lcd.frames(), 0u);
  EXPECT_TRUE(all_white());
  EXPECT_EQ(r(LCDCON1) >> 22, 0u);

  env.clkcon |= 1u << kClkLcd;
  // Nothing is written when the clock comes back, so the controller has to find out by polling
  // while ENVID is set.
  run_for(kPsPerSecond);
  EXPECT_TRUE(lcd.showing());
  const auto shown = lcd.frames();
  EXPECT_GE(shown, 57u);  // a frame of polling, one to restart, then 59.42/s
  EXPECT_LE(shown, 59u);

  // Gated again while showing: blank at once, frames stop.
  env.clkcon &= ~(1u << kClkLcd);
  // A short run lets the controller notice the gated clock, since no register access tells it.
  run_for(kPsPerMs);
  EXPECT_FALSE(lcd.showing());
  EXPECT_TRUE(all_white());
  run_for(kPsPerSecond);
  EXPECT_EQ(lcd.frames(), shown);
}

TEST_F(LcdTest, StartAddressFromLcdsaddr1) {
  struct Case {
    const char* name;
    std::uint32_t addr, offsize;
  } cases[] = {
      {"other bank", 0x0C5A0000, 0},
      {"odd half-word in bank 0x30", 0x0C3F0002 - 2 * 80 * 240, 0},
      {"virtual screen 100 half-words wide", 0x0C480000, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lcd.reset();
    // The cases use overlapping parts of the same RAM, so what an earlier case left is wiped.
    std::fill(env.ram.begin(), env.ram.end(), 0);
    // OFFSIZE half-words are skipped after the visible 80. With 20 of them a line starts 200 bytes
    // after the one before, though only 160 are shown.
    const std::uint32_t stride = 2 * (80 + c.offsize);
    std::uint8_t* fb = mem(c.addr, stride * 240);
    fill_pattern(fb, stride * 240, c.addr);
    init(c.addr, 2, true, 80, c.offsize);
    on();
    next_frame();
    // Packs the visible 160 bytes of the lines together, because decode_grey16 takes a buffer
    // without gaps.
    std::vector<std::uint8_t> window(kBufSize);
    for (int y = 0; y < 240; ++y) std::copy_n(fb + y * stride, 160, window.begin() + y * 160);
    EXPECT_EQ(lcd.panel(), decode_grey16(window, true));
    EXPECT_TRUE(env.warnings.empty()) << env.warnings.front();
  }
}

TEST_F(LcdTest, BufferOutsideRamShowsWhiteAndWarnsOnce) {
  init(0x0A000000);  // bank 0x28: no RAM there
  on();
  next_frame();
  next_frame();
  EXPECT_TRUE(all_white());
  ASSERT_EQ(env.warnings.size(), 1u);
  EXPECT_NE(env.warnings[0].find("not in RAM"), std::string::npos) << env.warnings[0];
}

TEST_F(LcdTest, OtherGeometryIsClippedAndWarnedOnce) {
  std::uint8_t* fb = mem(kBuf);
  std::fill(fb, fb + kBufSize, 0xFF);
  // 240 x 200 display, 60 half-words per line.
  init(kBuf, 2, true, 60);
  // The fields hold sizes less one: (59 + 1) x 4 = 240 pixels across and 199 + 1 = 200 lines.
  w(LCDCON2, (59u << 10) | 199u);
  w(LCDCON1, 0x28020);  // CLKVAL 40 keeps the rate at 66.55 Hz
  // init() computed the end for 240 lines. With 200 lines of 120 bytes it lies 24000 bytes after
  // the start, and a mismatch would raise a second warning.
  w(LCDSADDR2, (1u << 29) | (((kBuf + 120 * 200) & 0x3FFFFF) >> 1));
  on();
  for (int i = 0; i < 3; ++i) next_frame();
  ASSERT_EQ(env.warnings.size(), 1u);
  EXPECT_NE(env.warnings[0].find("240x200"), std::string::npos) << env.warnings[0];
  // The buffer is all black, so the edge of the 240 x 200 area shows exactly where clipping
  // starts.
  const auto& p = lcd.panel();
  EXPECT_EQ(p[0], 15);
  EXPECT_EQ(p[199 * 320 + 239], 15);
  EXPECT_EQ(p[199 * 320 + 240], 0);  // right of the display
  EXPECT_EQ(p[200 * 320], 0);        // below it
}

TEST_F(LcdTest, InconsistentRegistersAreWarnedOnce) {
  struct Case {
    const char* name;
    std::uint32_t reg, value;
    const char* text;
  } cases[] = {
      {"LCDBASEL wrong", LCDSADDR2, 1u << 29, "LCDBASEL"},
      {"PAGEWIDTH short", LCDSADDR3, 40, "PAGEWIDTH"},
      {"dual scan", LCDCON1, 0x1c000, "DISMODE"},
      {"colour mode", LCDSADDR1, 3u << 27 | (kBuf >> 1 & 0x7FFFFFF), "colour"},
  };
  // The reset gives each case a controller that has not warned yet. The colour case must stay last
  // because the checks after the loop look at the state it leaves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lcd.reset();
    env.warnings.clear();
    fill_pattern(mem(kBuf), kBufSize);
    init(kBuf);
    w(c.reg, c.value);
    on();
    next_frame();
    next_frame();
    ASSERT_GE(env.warnings.size(), 1u);
    EXPECT_NE(env.warnings[0].find(c.text), std::string::npos) << env.warnings[0];
    // One wrong register may raise more than one warning, so the test asks only that a further
    // frame adds none.
    const auto n = env.warnings.size();
    next_frame();
    EXPECT_EQ(env.warnings.size(), n);
  }
  // Colour mode shows nothing.
  EXPECT_FALSE(lcd.showing());
  EXPECT_TRUE(all_white());
}

TEST_F(LcdTest, FrameRate) {
  struct Case {
    const char* name;
    std::uint32_t lcdcon1, lcdcon2, mclk;
    std::uint64_t frames_per_second;
    bool warned;
  } cases[] = {
      {"firmware: CLKVAL 28, 59.42 Hz", 0x1c020, 0x13cef, 64'000'000, 59, false},
      {"firmware at 60 MHz, 55.70 Hz", 0x1c020, 0x13cef, 60'000'000, 55, false},
      // (48 x 80 + 16 + 16 + 80) x 240 = 948480 cycles: 67.48 Hz.
      {"WLH, WDLY, LINEBLANK", 0x18f20, 10u << 21 | 0x13cef, 64'000'000, 67, false},
      {"CLKVAL 2 rounded to 80 Hz", 0x2020, 0x13cef, 64'000'000, 80, true},
      {"CLKVAL 100 rounded to 50 Hz", 0x64020, 0x13cef, 64'000'000, 50, true},
  };
  // A line of the firmware's set-up takes 2 x 28 x 80 + 8 = 4488 cycles, and 240 lines take
  // 1077120, which is 59.42 Hz at 64 MHz. CLKVAL 2 would give about 813 Hz and CLKVAL 100 about
  // 16.7 Hz, so those two are held to 80 and 50 Hz with a warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lcd.reset();
    env.warnings.clear();
    env.mclk = c.mclk;
    init(kBuf);
    w(LCDCON2, c.lcdcon2);
    // Sets ENVID in the same write, so the second counted below starts with the final timing.
    w(LCDCON1, c.lcdcon1 | 1);
    run_for(kPsPerSecond);
    EXPECT_EQ(lcd.frames(), c.frames_per_second);
    EXPECT_EQ(!env.warnings.empty(), c.warned);
  }
  env.mclk = 64'000'000;
  lcd.reset();
  init(kBuf);
  EXPECT_EQ(lcd.frame_period(), 16'830'000'000u);
  EXPECT_NEAR(lcd.register_frame_rate(), 59.418, 0.001);
}

TEST_F(LcdTest, FramesStayOnTheirInstantsOverLongRuns) {
  init(kBuf);
  on();
  // 1077120 cycles at 64 MHz is exactly 16.83 ms: frame n at n x 16.83 ms.
  run_for(100 * kPsPerSecond);
  // 100 s / 16.83 ms gives 5941 whole frames, and the next is due at exactly 5942 periods. A
  // rounding error in each frame would move that instant.
  EXPECT_EQ(lcd.frames(), 100 * kPsPerSecond / 16'830'000'000u);
  EXPECT_EQ(lcd.next_event(), (lcd.frames() + 1) * 16'830'000'000u);
}

TEST_F(LcdTest, MclkChangeTakesEffect) {
  init(kBuf);
  on();
  run_for(kPsPerSecond);
  EXPECT_EQ(lcd.frames(), 59u);
  // The clock changes without a register write. The frame under way keeps its old length, and
  // later ones take the new rate.
  env.mclk = 60'000'000;
  const auto before = lcd.frames();
  run_for(kPsPerSecond);
  // One frame more at the old rate, then 55.70/s from there.
  EXPECT_GE(lcd.frames() - before, 55u);
  EXPECT_LE(lcd.frames() - before, 56u);
}

TEST_F(LcdTest, TimingRewriteRestartsTheFrame) {
  init(kBuf);
  on();
  run_for(5 * kPsPerMs);
  const Time t = env.t;
  w(LCDCON1, 0x1c021);  // same value: nothing changes
  EXPECT_EQ(lcd.next_event(), 16'830'000'000u);
  w(LCDCON1, 0x18021);  // CLKVAL 24: 923520 cycles, 14.43 ms
  // The new period counts from the write at 5 ms, so the frame is due at 19.43 ms and not 14.43 ms
  // after the display went on.
  EXPECT_EQ(lcd.next_event(), t + 14'430'000'000u);
}

class LcdPngTest : public LcdTest {
 protected:
  std::filesystem::path dir;
  // Set up here and not in a constructor because gtest's ASSERT macros return from the function,
  // which a constructor doesn't allow.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/test_lcd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(LcdPngTest, RoundTrip) {
  fill_pattern(mem(kBuf), kBufSize);
  init(kBuf);
  on();
  next_frame();
  const std::string path = dir / "panel.png";
  std::string error;
  ASSERT_TRUE(lcd.save_png(path, &error)) << error;
  GreyImage img;
  ASSERT_TRUE(load_grey_png(path, &img, &error)) << error;
  EXPECT_EQ(img.width, 320);
  EXPECT_EQ(img.height, 240);
  EXPECT_TRUE(std::equal(img.levels.begin(), img.levels.end(), lcd.panel().begin()));
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // Scaled: every pixel a 3 x 3 block, written over the old file.
  ASSERT_TRUE(lcd.save_png(path, &error, 3)) << error;
  ASSERT_TRUE(load_grey_png(path, &img, &error)) << error;
  // The size must hold before the loop below indexes the image, so a mismatch ends the test here.
  ASSERT_EQ(img.width, 960);
  ASSERT_EQ(img.height, 720);
  int wrong = 0;
  // Integer division maps a 3 x 3 block to one panel pixel: image pixel (7, 4) comes from panel
  // pixel (2, 1).
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 960; ++x)
      wrong += img.levels[y * 960 + x] != lcd.panel()[(y / 3) * 320 + x / 3];
  EXPECT_EQ(wrong, 0);
}

TEST_F(LcdPngTest, GreyValuesOnDisk) {
  // Level v is stored as 255 - 17 v; reading maps back to the nearest level.
  std::array<std::uint8_t, 16> levels;
  for (int i = 0; i < 16; ++i) levels[i] = std::uint8_t(i);
  const std::string path = dir / "ramp.png";
  std::string error;
  ASSERT_TRUE(save_grey_png(path, levels.data(), 16, 1, 1, &error)) << error;
  GreyImage img;
  ASSERT_TRUE(load_grey_png(path, &img, &error)) << error;
  EXPECT_TRUE(std::equal(levels.begin(), levels.end(), img.levels.begin()));

  // Raw check of the pixel bytes with libpng's reader into 8-bit grey.
  png_image image{};
  // libpng's simplified API checks this field, so it must be set before the first call.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  // Plain 8-bit grey means one byte per pixel, so the 16-byte array below is large enough for the
  // row.
  EXPECT_EQ(image.format, PNG_FORMAT_GRAY);
  std::array<std::uint8_t, 16> raw{};
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, raw.data(), 0, nullptr));
  // Level 0 is stored as 255, level 5 as 170 and level 15 as 0.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(raw[i], 255 - 17 * i);
}

TEST_F(LcdPngTest, ErrorsNameThePath) {
  std::string error;
  // The parent directory is never created, so the file can't be opened for writing.
  const std::string missing_dir = dir / "no-such-dir" / "x.png";
  EXPECT_FALSE(lcd.save_png(missing_dir, &error));
  EXPECT_NE(error.find(missing_dir), std::string::npos) << error;
  EXPECT_FALSE(lcd.save_png(dir / "x.png", &error, 0));
  EXPECT_NE(error.find("scale"), std::string::npos) << error;

  GreyImage img;
  const std::string absent = dir / "absent.png";
  EXPECT_FALSE(load_grey_png(absent, &img, &error));
  EXPECT_NE(error.find(absent), std::string::npos) << error;
  const std::string junk = dir / "junk.png";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(junk) << "not a png";
  EXPECT_FALSE(load_grey_png(junk, &img, &error));
  EXPECT_NE(error.find(junk), std::string::npos) << error;
}

}  // namespace
}  // namespace vb
