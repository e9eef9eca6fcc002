// The LCD driver on the board: controller set-up, pixels, lines and boxes,
// text from the 8x16 font, full-screen pictures, and what the controller
// model shows of the frame buffer. Drawing results are compared byte for byte
// with a host-side screen drawn by hand, so that stray pixels, lost
// neighbouring nibbles and wrong widths all show.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devices/lcd.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

// The panel packs two 4-bit pixels in a byte, so a row is 320 / 2 = 160 bytes and the whole buffer
// 160 * 240 = 38400. Offsets below are worked out from these values.
constexpr int kW = 320, kH = 240, kRow = kW / 2, kBytes = kRow * kH;
// Ink is the high level and paper is zero, so a zeroed buffer is an all-white screen. Colours
// wider than 4 bits are passed on purpose in some cases to see them masked.
constexpr std::uint32_t BLACK = 0xf, WHITE = 0x0, LIGHTGRAY = 0x5, DARKGRAY = 0xa;

// The registers are consecutive words from offset 0x00 to 0x44. The set-up test walks them by
// address, so it depends on LCDCON2 staying the second and DITHMODE the last.
constexpr std::uint32_t kLcdBase = 0x01F00000;
constexpr std::uint32_t kLcdcon1 = kLcdBase + 0x00, kLcdcon2 = kLcdBase + 0x04,
                        kLcdsaddr1 = kLcdBase + 0x08, kLcdsaddr2 = kLcdBase + 0x0C,
                        kLcdsaddr3 = kLcdBase + 0x10, kRedlut = kLcdBase + 0x14,
                        kGreenlut = kLcdBase + 0x18, kBluelut = kLcdBase + 0x1C,
                        kDp1_2 = kLcdBase + 0x20, kDp4_7 = kLcdBase + 0x24,
                        kDp3_5 = kLcdBase + 0x28, kDp2_3 = kLcdBase + 0x2C,
                        kDp5_7 = kLcdBase + 0x30, kDp3_4 = kLcdBase + 0x34,
                        kDp4_5 = kLcdBase + 0x38, kDp6_7 = kLcdBase + 0x3C,
                        kLcdcon3 = kLcdBase + 0x40, kDithmode = kLcdBase + 0x44;
constexpr std::uint32_t kPcond = 0x01D2001C, kPupd = 0x01D20024, kClkcon = 0x01D80004;
// The byte swap bit in LCDSADDR2, already part of the 0x20000000 that lcd_init is expected to
// write. The panel tests clear or toggle it to change the order in which the controller reads the
// buffer.
constexpr std::uint32_t kBswp = 1u << 29;

// A frame buffer drawn by hand: the pixel layout of the panel, pixels off the
// screen dropped, colours kept to 4 bits.
struct Screen {
  // get and put index this directly, so anything assigned to it must hold kBytes bytes. It starts
  // white.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBytes, 0);
  // Borrowed, not owned. text() dereferences it, so it must be set first; screens that are only
  // read with get() leave it null.
  const std::vector<std::uint8_t>* font = nullptr;

  // The value is a byte, that is two pixels: 0x33 makes every pixel level 3, while 0xf5 makes even
  // columns 0xf and odd columns 5.
  void fill(std::uint8_t v) { bytes.assign(kBytes, v); }
  // Coordinates are signed and wider than the firmware's 16-bit probes, so 65530 + 8 stays 65538
  // and is dropped here instead of wrapping to column 2.
  void put(long x, long y, std::uint32_t c) {
    if (x < 0 || y < 0 || x >= kW || y >= kH) return;
    std::uint8_t& b = bytes[y * kRow + x / 2];
    // The even column is the high nibble, and the other nibble is kept. Pixel (7, 1) is in byte 1
    // * 160 + 3 = 163, and being odd it sets the low half: black on white gives 0x0f.
    b = x % 2 == 0 ? std::uint8_t((b & 0x0f) | (c & 0xf) << 4)
                   : std::uint8_t((b & 0xf0) | (c & 0xf));
  }
  // Unlike put, this has no bounds check: callers must pass a position on the screen.
  int get(long x, long y) const {
    const std::uint8_t b = bytes[y * kRow + x / 2];
    return x % 2 == 0 ? b >> 4 : b & 0xf;
  }
  // Both corners are included, so rect(5, 0, 6, 239) is two columns wide. Reversed corners draw
  // nothing, and parts off the screen are dropped by put.
  void rect(long x0, long y0, long x1, long y1, std::uint32_t c) {
    for (long y = y0; y <= y1; ++y)
      for (long x = x0; x <= x1; ++x) put(x, y, c);
  }
  // Cells of `scale` x 8 by `scale` x 16 pixels, ink in c on white paper.
  void text(long x, long y, std::uint32_t c, const std::string& s, int scale = 1) {
    // Taken as unsigned so that codes from 0x80 up index forward: 0xf1 starts at font byte 241 *
    // 16 = 3856. A signed char would give a negative offset.
    for (unsigned char ch : s) {
      // Dividing by the scale repeats each glyph row and column. At scale 2, screen rows 6 and 7
      // both use glyph row 3, and columns 6 and 7 both test bit 0x10. Pixels without ink are
      // painted white, so the whole cell replaces what was there.
      for (int r = 0; r < 16 * scale; ++r)
        for (int k = 0; k < 8 * scale; ++k)
          put(x + k, y + r, ((*font)[ch * 16 + r / scale] & (0x80 >> (k / scale))) ? c : WHITE);
      // The pen only moves right. Text that runs past the edge is clipped, not continued on a next
      // line, and a line feed takes a cell like any other code.
      x += 8 * scale;
    }
  }
};

// Reports the first differing pixels rather than two 38400-byte dumps.
::testing::AssertionResult same_pixels(const std::vector<std::uint8_t>& got, const Screen& want) {
  // The bytes are wrapped in a Screen so both sides are unpacked by the same get(). The frame must
  // be a full kBytes long.
  Screen g;
  g.bytes = got;
  int diffs = 0;
  std::string where;
  // The inequality is tested before the increment, so diffs counts every differing pixel while
  // only the first eight are written out.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (g.get(x, y) != want.get(x, y) && ++diffs <= 8)
        where += " (" + std::to_string(x) + "," + std::to_string(y) + "): got " +
                 std::to_string(g.get(x, y)) + " want " + std::to_string(want.get(x, y)) + ";";
  if (diffs == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diffs << " pixels differ:" << where;
}

::testing::AssertionResult same_panel(const PanelImage& got, const PanelImage& want) {
  int diffs = 0;
  std::string where;
  // A panel image holds one entry per pixel, not packed nibbles, so the position comes straight
  // from the index: entry 16010 is reported as (10,50).
  for (int i = 0; i < kPanelPixels; ++i)
    if (got[i] != want[i] && ++diffs <= 8)
      where += " (" + std::to_string(i % kW) + "," + std::to_string(i / kW) + "): got " +
               std::to_string(got[i]) + " want " + std::to_string(want[i]) + ";";
  if (diffs == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diffs << " panel pixels differ:" << where;
}

// Each test starts with the firmware booted to main, the controller set up and the buffer cleared.
// A test draws through firmware calls, draws the same by hand in want_, and compares frame() with
// it.
class Lcd : public BoardTest {
 protected:
  // A fatal assertion in a helper returns only from that helper, so each step that can fail is
  // followed by a check; without it the calls below would run on a board that never booted.
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    boot_to_main();
    if (HasFatalFailure()) return;
    // Both ends come from the firmware's symbols. If the buffer's size ever differs from kBytes,
    // set-up stops here, since every offset and block copy in these tests assumes 38400.
    buf_ = sym("lcd_buffer");
    ASSERT_EQ(sym("_lcdbuffer_end") - buf_, std::uint32_t(kBytes));
    // 256 codes of 16 rows, one byte a row. The glyphs are read from the firmware itself, so
    // comparisons through Screen::text check placement and colour; the literal rows in the glyph
    // test check the shapes.
    font_.resize(4096);
    ASSERT_TRUE(board().read_block(sym("font"), font_.data(), 4096));
    want_.font = &font_;
    // Tests that do not prefill rely on this clear: it leaves the buffer equal to want_, which
    // starts as zeros.
    call("lcd_init");
    call("lcd_clear");
  }

  std::vector<std::uint8_t> frame() {
    // A failed read is recorded but does not stop the test; the caller still gets a vector of
    // kBytes, so indexing it stays within bounds.
    std::vector<std::uint8_t> b(kBytes);
    EXPECT_TRUE(board().read_block(buf_, b.data(), kBytes));
    return b;
  }
  // The same bytes into the firmware's buffer and into the expected screen.
  void prefill(std::uint8_t v) {
    // Filling want_ first lets the same bytes be sent to the board. A case then only describes its
    // changes, and an empty change means that nothing may be drawn.
    want_.fill(v);
    ASSERT_TRUE(board().write_block(buf_, want_.bytes.data(), kBytes));
  }
  std::uint32_t str(const std::string& s) { return put_string(s); }
  std::uint8_t fb(std::uint32_t i) { return std::uint8_t(rd8(buf_ + i)); }
  // The 8 pixels from (x, y) as a glyph row: bit 7 leftmost, ink (c) 1,
  // WHITE 0; any other level fails.
  int row_bits(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    // The whole frame is fetched for each row. x + 7 must be on the screen, and c must not be
    // WHITE, or paper would count as ink.
    Screen s;
    s.bytes = frame();
    int bits = 0;
    for (int k = 0; k < 8; ++k) {
      const int v = s.get(x + k, y);
      EXPECT_TRUE(v == int(c) || v == int(WHITE)) << "pixel (" << x + k << "," << y << ") is " << v;
      // Column k maps to bit 7 - k: ink only at the fourth pixel, k = 3, gives 0x10, the apex row
      // of a capital A.
      if (v == int(c)) bits |= 0x80 >> k;
    }
    return bits;
  }

  std::uint32_t buf_ = 0;
  std::vector<std::uint8_t> font_;
  Screen want_;
};

// --- Controller set-up and state -------------------------------------------

TEST_F(Lcd, InitWritesTheControllerPinsAndClock) {
  // Everything it sets starts elsewhere, so each value is shown to be written.
  wr32(kClkcon, rd32(kClkcon) & ~(1u << 6));
  for (std::uint32_t r = kLcdcon2; r <= kDithmode; r += 4) wr32(r, 0);
  // Starting with bit 0 set shows that lcd_init leaves the display off: the expected 0x1c020 has
  // that bit clear, and lcd_on gives 0x1c021.
  wr32(kLcdcon1, 0x1);
  wr32(kPcond, 0);
  wr32(kPupd, 0);
  call("lcd_init");

  struct Case {
    const char* name;
    std::uint32_t addr, value;
  };
  // The first half-word after the buffer, counted within its 4 MB bank: the mask drops the bank
  // bits and the shift turns bytes into half-words. For a buffer at the start of a bank this is
  // 38400 / 2 = 19200, or 80 * 240.
  const std::uint32_t lower = ((buf_ + kBytes) & 0x003FFFFF) >> 1;
  const Case cases[] = {
      {"PCOND", kPcond, 0xaaaa},
      {"PUPD", kPupd, 0xff},
      {"DITHMODE", kDithmode, 0x12210},
      {"DP1_2", kDp1_2, 0xa5a5},
      {"DP4_7", kDp4_7, 0xba5da65},
      {"DP3_5", kDp3_5, 0xa5a5f},
      {"DP2_3", kDp2_3, 0xd6b},
      {"DP5_7", kDp5_7, 0xeb7b5ed},
      {"DP3_4", kDp3_4, 0x7dbe},
      {"DP4_5", kDp4_5, 0x7ebdf},
      {"DP6_7", kDp6_7, 0x7fdfbfe},
      {"REDLUT", kRedlut, 0},
      {"GREENLUT", kGreenlut, 0},
      {"BLUELUT", kBluelut, 0},
      {"LCDCON2", kLcdcon2, 0x13cef},
      {"LCDCON3", kLcdcon3, 0},
      {"LCDSADDR1", kLcdsaddr1, 0x10000000 | (buf_ >> 1)},
      {"LCDSADDR2", kLcdsaddr2, 0x20000000 | lower},
      {"LCDSADDR3", kLcdsaddr3, 0x50},
      {"LCDCON1", kLcdcon1, 0x1c020},
  };
  for (const Case& c : cases) EXPECT_EQ(rd32(c.addr), c.value) << c.name;
  EXPECT_TRUE(rd32(kClkcon) & (1u << 6)) << "LCD clock";

  // What the address fields mean to the controller: the buffer's bank, its
  // first half-word, and the half-word after its 240 rows of 80.
  const std::uint32_t s1 = rd32(kLcdsaddr1), s2 = rd32(kLcdsaddr2);
  EXPECT_EQ((s1 >> 27) & 3, 2u) << "MODESEL: 16 grey levels";
  EXPECT_EQ((s1 >> 21) & 0x3f, buf_ >> 22) << "LCDBANK";
  EXPECT_EQ(s1 & 0x1fffff, (buf_ >> 1) & 0x1fffff) << "LCDBASEU";
  EXPECT_EQ(s2 & 0x1fffff, (s1 & 0x1fffff) + 80 * 240) << "LCDBASEL";
  // The base fields have 21 bits of half-words, exactly 4 MB. A buffer that crossed a bank would
  // need a carry into the bank number, which the end address has no place for, so the first and
  // last byte must share it.
  EXPECT_EQ(buf_ >> 22, (buf_ + kBytes - 1) >> 22) << "buffer crosses a 4 MB bank";
}

TEST_F(Lcd, StatusFollowsOnAndOff) {
  struct Step {
    const char* fn;
    std::uint32_t status, lcdcon1;
  };
  // The steps build on each other. The last one calls lcd_init while the display is on, to show
  // that it turns it off again.
  const Step steps[] = {{"lcd_init", 0, 0x1c020},
                        {"lcd_on", 1, 0x1c021},
                        {"lcd_off", 0, 0x1c020},
                        {"lcd_on", 1, 0x1c021},
                        {"lcd_init", 0, 0x1c020}};
  for (const Step& s : steps) {
    call(s.fn);
    EXPECT_EQ(call("lcd_status"), s.status) << "after " << s.fn;
    // Only the low 22 bits are compared; whatever the upper ten hold while the controller runs
    // does not matter here.
    EXPECT_EQ(rd32(kLcdcon1) & 0x3fffff, s.lcdcon1) << "after " << s.fn;
  }
}

TEST_F(Lcd, ClearWhitensEveryByte) {
  // Neither nibble is white and the two differ, so a clear that missed half of a byte would be
  // seen.
  prefill(0xa7);
  call("lcd_clear");
  want_.fill(0);
  EXPECT_TRUE(same_pixels(frame(), want_));
  const std::uint32_t corners[][2] = {{0, 0}, {1, 0}, {319, 0}, {0, 239}, {319, 239}};
  for (const auto& p : corners)
    EXPECT_EQ(call("lcd_getpixel", {p[0], p[1]}), WHITE) << p[0] << "," << p[1];
}

// --- Pixels, lines and boxes ---------------------------------------------------

TEST_F(Lcd, PixelsSetTheirNibbleAndKeepTheNeighbour) {
  // byte is an offset into the buffer and value the whole byte expected there, so each step checks
  // the neighbour's nibble too.
  struct Step {
    std::uint32_t x, y, c;
    std::uint32_t byte;
    std::uint8_t value;
  };
  // On a clear buffer, one after the other.
  const Step steps[] = {
      {0, 0, BLACK, 0, 0xf0},
      {1, 0, LIGHTGRAY, 0, 0xf5},
      {319, 239, DARKGRAY, 38399, 0x0a},
      {318, 239, LIGHTGRAY, 38399, 0x5a},
      {0, 0, WHITE, 0, 0x05},
      {7, 1, BLACK, 163, 0x0f},
  };
  // The order matters: byte 0 goes 0xf0, 0xf5, then 0x05 when pixel 0 is whitened, and the 5 of
  // pixel 1 must survive. Byte 38399 is the last one, 239 * 160 + 159.
  for (const Step& s : steps) {
    call("lcd_putpixel", {s.x, s.y, s.c});
    EXPECT_EQ(fb(s.byte), s.value) << "after pixel " << s.x << "," << s.y;
    want_.put(s.x, s.y, s.c);
  }
  EXPECT_TRUE(same_pixels(frame(), want_));
  const std::uint32_t reads[][3] = {{0, 0, WHITE},        {1, 0, LIGHTGRAY}, {318, 239, LIGHTGRAY},
                                    {319, 239, DARKGRAY}, {7, 1, BLACK},     {6, 1, WHITE}};
  for (const auto& r : reads)
    EXPECT_EQ(call("lcd_getpixel", {r[0], r[1]}), r[2]) << r[0] << "," << r[1];
}

// One firmware call and the screen it must leave, from a known fill.
struct DrawCase {
  const char* name;
  const char* fn;
  // In the order the firmware routine takes them. Horizontal lines take left, right, y, colour,
  // thickness; vertical ones top, bottom, x, colour, thickness; boxes two corners, colour,
  // thickness.
  std::vector<std::uint32_t> args;
  // Applied to want_ after the prefill, so it draws only what the call should change.
  std::function<void(Screen&)> expect;
};

TEST_F(Lcd, LinesAndBoxesDrawExactlyTheirPixels) {
  const DrawCase cases[] = {
      {"hline of one pixel",
       "lcd_draw_hline",
       {10, 10, 5, BLACK, 1},
       [](Screen& s) { s.put(10, 5, BLACK); }},
      {"hline with xleft > xright", "lcd_draw_hline", {20, 10, 5, BLACK, 1}, [](Screen&) {}},
      {"hline of width 0", "lcd_draw_hline", {10, 20, 5, BLACK, 0}, [](Screen&) {}},
      {"hline over three full rows",
       "lcd_draw_hline",
       {0, 319, 100, BLACK, 3},
       [](Screen& s) { s.rect(0, 100, 319, 102, BLACK); }},
      {"hline at an odd start",
       "lcd_draw_hline",
       {3, 8, 7, DARKGRAY, 2},
       [](Screen& s) { s.rect(3, 7, 8, 8, DARKGRAY); }},
      {"vline over columns 5 and 6",
       "lcd_draw_vline",
       {0, 239, 5, BLACK, 2},
       [](Screen& s) { s.rect(5, 0, 6, 239, BLACK); }},
      {"vline with yup > ydown", "lcd_draw_vline", {30, 20, 5, BLACK, 2}, [](Screen&) {}},
      {"box with width 2",
       "lcd_draw_box",
       {10, 20, 30, 40, BLACK, 2},
       [](Screen& s) {
         // An outline is written as a full rectangle with its inside put back. With edges 2 thick,
         // the inside of 10..30 by 20..40 is 12..28 by 22..38, and 3 is the level of the 0x33
         // fill.
         s.rect(10, 20, 30, 40, BLACK);
         s.rect(12, 22, 28, 38, 0x3);  // the inside keeps the fill
       }},
      {"box of width 1",
       "lcd_draw_box",
       {100, 50, 101, 60, LIGHTGRAY, 1},
       [](Screen& s) { s.rect(100, 50, 101, 60, LIGHTGRAY); }},
      {"box thicker than half of it fills it and stays in its corners",
       "lcd_draw_box",
       {10, 10, 13, 30, DARKGRAY, 10},
       [](Screen& s) { s.rect(10, 10, 13, 30, DARKGRAY); }},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    prefill(0x33);
    call(c.fn, c.args);
    c.expect(want_);
    EXPECT_TRUE(same_pixels(frame(), want_));
  }
  // The full rows of the thick hline are whole bytes of black.
  prefill(0x33);
  // Checked on raw bytes this time, without Screen's packing. Rows 100 to 102 are bytes 16000 to
  // 16479.
  call("lcd_draw_hline", {0, 319, 100, BLACK, 3});
  const auto f = frame();
  for (int i = 0; i < kBytes; ++i)
    if (i >= 100 * kRow && i < 103 * kRow)
      ASSERT_EQ(f[i], 0xff) << "byte " << i;
    else
      ASSERT_EQ(f[i], 0x33) << "byte " << i;
}

// --- Text ------------------------------------------------------------------------

TEST_F(Lcd, GlyphRowsAsInTheFont) {
  struct Case {
    unsigned ch;
    std::uint8_t rows[16];
  };
  // The rows are written out here rather than read from font_, so a changed font in the firmware
  // fails the test. An empty list leaves all sixteen rows zero.
  const Case cases[] = {
      {0x2d, {0, 0, 0, 0, 0, 0, 0, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x30, {0, 0, 0, 0x7c, 0xc6, 0xce, 0xde, 0xf6, 0xe6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0}},
      {0x3a, {0, 0, 0, 0, 0x18, 0x18, 0, 0, 0, 0x18, 0x18, 0, 0, 0, 0, 0}},
      {0x41, {0, 0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0}},
      {0x67, {0, 0, 0, 0, 0, 0, 0x76, 0xcc, 0xcc, 0xcc, 0x7c, 0x0c, 0xcc, 0x78, 0, 0}},
      {0xd1, {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}},
      {0xf1, {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}},
      {0x0a, {}},  // no glyph: a white cell
      {0x20, {}},
      {0xff, {}},
  };
  for (const Case& c : cases) {
    // Level 0xa is neither the ink nor the paper, so a pixel the routine skips also trips the
    // check inside row_bits.
    prefill(0xaa);  // paper must be painted, not left
    call("lcd_putchar", {40, 16, BLACK, c.ch});
    for (int r = 0; r < 16; ++r)
      EXPECT_EQ(row_bits(40, 16 + r, BLACK), c.rows[r])
          << "code 0x" << std::hex << c.ch << " row " << std::dec << r;
  }
}

TEST_F(Lcd, CapitalAReadBackPixelByPixel) {
  call("lcd_putchar", {0, 0, BLACK, 'A'});
  // Reads back through the firmware's own lcd_getpixel, so drawing and reading must agree on the
  // nibble order. Glyph row 3 is 0x10, ink at x 3 only, and row 8 is 0xfe, ink at x 0 to 6.
  auto px = [&](std::uint32_t x, std::uint32_t y) { return call("lcd_getpixel", {x, y}); };
  for (std::uint32_t y : {0u, 1u, 2u, 12u, 13u, 14u, 15u})
    for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(px(x, y), WHITE) << x << "," << y;
  for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(px(x, 3), x == 3 ? BLACK : WHITE) << x << ",3";
  for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(px(x, 8), x < 7 ? BLACK : WHITE) << x << ",8";
}

TEST_F(Lcd, DoubleSizeCapitalA) {
  call("lcd_putchar_x2", {0, 0, BLACK, 'A'});
  Screen s;
  s.bytes = frame();
  // Rows 0..5 white, 6 and 7 the apex at columns 6 and 7, 24..31 white.
  for (int y = 0; y < 32; ++y) {
    // Rows 8 to 23 hold the body of the letter. Of these, only 16 and 17 are checked, in the loop
    // below.
    if (y >= 8 && y < 24) continue;
    for (int x = 0; x < 16; ++x) {
      const bool ink = (y == 6 || y == 7) && (x == 6 || x == 7);
      EXPECT_EQ(s.get(x, y), ink ? int(BLACK) : int(WHITE)) << x << "," << y;
    }
  }
  // Rows 16 and 17 are glyph row 8, all ink but its last pixel.
  for (int y : {16, 17})
    for (int x = 0; x < 16; ++x) EXPECT_EQ(s.get(x, y), x < 14 ? int(BLACK) : int(WHITE));
}

TEST_F(Lcd, TextAndNumbersAtTheirWidths) {
  struct Case {
    const char* name;
    const char* fn;
    std::uint32_t x, y, c, arg;  // arg: the number, or 0 for a string
    std::string text;            // what must appear
    int scale;
  };
  const Case cases[] = {
      {"putint 0", "lcd_putint", 146, 120, BLACK, 0, "0", 1},
      {"putint -45", "lcd_putint", 146, 120, BLACK, std::uint32_t(-45), "-45", 1},
      {"putint max in 10 cells", "lcd_putint", 8, 40, BLACK, 2147483647u, "2147483647", 1},
      {"putint min in 11 cells", "lcd_putint", 8, 40, BLACK, 0x80000000u, "-2147483648", 1},
      {"puthex 0", "lcd_puthex", 8, 40, DARKGRAY, 0, "0", 1},
      {"puthex abc", "lcd_puthex", 8, 40, BLACK, 0xabc, "abc", 1},
      {"puthex ffffffff", "lcd_puthex", 8, 40, BLACK, 0xffffffffu, "ffffffff", 1},
      {"putint_x2 -45", "lcd_putint_x2", 20, 60, BLACK, std::uint32_t(-45), "-45", 2},
      {"putint_x2 min", "lcd_putint_x2", 0, 0, BLACK, 0x80000000u, "-2147483648", 2},
      {"puthex_x2 abc", "lcd_puthex_x2", 21, 61, BLACK, 0xabc, "abc", 2},
      {"puts at an odd x keeps the neighbouring nibbles", "lcd_puts", 3, 50, BLACK, 0,
       "Ag\xf1:", 1},
      {"puts of the count label", "lcd_puts", 8, 120, BLACK, 0, "Clientes en cola: ", 1},
      {"puts of five blanks clears the count field", "lcd_puts", 146, 120, BLACK, 0, "     ", 1},
      {"puts of an empty string", "lcd_puts", 8, 120, BLACK, 0, "", 1},
      {"puts with a line feed", "lcd_puts", 8, 120, BLACK, 0, "a\nb", 1},
      {"puts_x2 at an odd x", "lcd_puts_x2", 7, 201, LIGHTGRAY, 0, "9:5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two nibbles differ and neither is white, so a routine that damages the other half of a
    // shared byte shows. A string at x 3 shares its first byte with pixel 2, which must stay 0xf.
    prefill(0xf5);
    // The routine's name decides: the ones containing "puts" get the address of the text, the
    // others the number in arg. For numbers, text is only the expected picture.
    const std::uint32_t arg =
        std::string(c.fn).find("puts") != std::string::npos ? str(c.text) : c.arg;
    call(c.fn, {c.x, c.y, c.c, arg});
    want_.text(c.x, c.y, c.c, c.text, c.scale);
    EXPECT_TRUE(same_pixels(frame(), want_));
  }
  // The field the count line clears is exactly x 146..185, y 120..135.
  prefill(0xff);
  // Five cells of 8 pixels from x 146 end at 185. On a black screen the white field can be checked
  // pixel by pixel against these limits, without the font.
  call("lcd_puts", {146, 120, BLACK, str("     ")});
  Screen s;
  s.bytes = frame();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool inside = x >= 146 && x <= 185 && y >= 120 && y <= 135;
      ASSERT_EQ(s.get(x, y), inside ? int(WHITE) : int(BLACK)) << x << "," << y;
    }
}

// --- Decided behaviour off the screen: draw what is on it, nothing elsewhere ----

TEST_F(Lcd, OffScreenDrawsOnlyWhatIsOnTheScreenAndNothingOutsideTheBuffer) {
  // Every write the drawing makes outside lcd_buffer, except to the stack
  // (the monitor's stacks and the handler table, from kStackRegion up).
  std::vector<std::string> stray;
  // At most 16 entries are kept, enough for a message when a routine runs away. The callback
  // refers to the local list, so the watches must not outlive this test body.
  auto record = [&](std::uint32_t a, unsigned size, std::uint64_t) {
    char b[64];
    std::snprintf(b, sizeof b, "0x%08x (%u bytes)", a, size);
    if (stray.size() < 16) stray.push_back(b);
  };
  const std::uint32_t end = buf_ + kBytes;
  // Three ranges cover everything below the buffer, from its end up to the stack region, and above
  // RAM. Writes to the buffer itself are left to the pixel comparison.
  const int watches[] = {
      board().watch_writes(0, buf_, record), board().watch_writes(end, Board::kStackRegion, record),
      board().watch_writes(Board::kRamBase + Board::kRamSize, 0xffffffffu, record)};
  // The stack is where the callee's frames go: it must be above the watch.
  ASSERT_GE(board().reg(Reg::Sp) - 0x1000, Board::kStackRegion);

  const std::uint32_t s = str("ABCDEFGHIJ");
  // Values near 65535 look for 16-bit wrap-around. A line at y 239 with thickness 65535 would end
  // at 65774, which wraps to 238, below its start; row 239 must still be drawn. A string at x
  // 65530 would put its second cell at 65538, which wraps to 2, and must leave no mark.
  const DrawCase cases[] = {
      {"pixel at x 320", "lcd_putpixel", {320, 0, BLACK}, [](Screen&) {}},
      {"pixel at y 240", "lcd_putpixel", {0, 240, BLACK}, [](Screen&) {}},
      {"pixel at 65535,65535", "lcd_putpixel", {65535, 65535, BLACK}, [](Screen&) {}},
      {"pixel at 65535,0", "lcd_putpixel", {65535, 0, BLACK}, [](Screen&) {}},
      {"pixel at 0,65535", "lcd_putpixel", {0, 65535, BLACK}, [](Screen&) {}},
      {"pixel colour masked to 4 bits",
       "lcd_putpixel",
       {4, 4, 0x1f},
       [](Screen& s) { s.put(4, 4, BLACK); }},
      {"hline past the right edge",
       "lcd_draw_hline",
       {310, 400, 10, BLACK, 1},
       [](Screen& s) { s.rect(310, 10, 319, 10, BLACK); }},
      {"hline to 65535",
       "lcd_draw_hline",
       {300, 65535, 10, BLACK, 1},
       [](Screen& s) { s.rect(300, 10, 319, 10, BLACK); }},
      {"hline thickness past the bottom",
       "lcd_draw_hline",
       {0, 5, 237, BLACK, 20},
       [](Screen& s) { s.rect(0, 237, 5, 239, BLACK); }},
      {"hline below the screen", "lcd_draw_hline", {0, 319, 240, BLACK, 3}, [](Screen&) {}},
      {"hline thickness to 65535",
       "lcd_draw_hline",
       {0, 3, 239, BLACK, 65535},
       [](Screen& s) { s.rect(0, 239, 3, 239, BLACK); }},
      {"hline colour masked",
       "lcd_draw_hline",
       {0, 9, 0, 0xf5, 1},
       [](Screen& s) { s.rect(0, 0, 9, 0, LIGHTGRAY); }},
      {"vline past the bottom",
       "lcd_draw_vline",
       {230, 300, 319, BLACK, 4},
       [](Screen& s) { s.rect(319, 230, 319, 239, BLACK); }},
      {"vline to 65535",
       "lcd_draw_vline",
       {0, 65535, 5, BLACK, 1},
       [](Screen& s) { s.rect(5, 0, 5, 239, BLACK); }},
      {"vline right of the screen", "lcd_draw_vline", {0, 239, 320, BLACK, 2}, [](Screen&) {}},
      {"box crossing the right and bottom edges",
       "lcd_draw_box",
       {300, 220, 400, 300, BLACK, 3},
       [](Screen& s) {
         // Only the top and left edges are visible: with thickness 3 the right edge is at columns
         // 398 to 400 and the bottom one at rows 298 to 300, both off the screen.
         s.rect(300, 220, 319, 222, BLACK);
         s.rect(300, 220, 302, 239, BLACK);
       }},
      {"box at 65535", "lcd_draw_box", {65530, 65530, 65535, 65535, BLACK, 2}, [](Screen&) {}},
      {"box from 0 with edges wider than it",
       "lcd_draw_box",
       {0, 0, 1, 1, BLACK, 5},
       [](Screen& s) { s.rect(0, 0, 1, 1, BLACK); }},
      {"box colour masked",
       "lcd_draw_box",
       {20, 20, 22, 22, 0x10, 2},
       [](Screen& s) { s.rect(20, 20, 22, 22, WHITE); }},
      {"char at x 315",
       "lcd_putchar",
       {315, 0, BLACK, 'M'},
       [](Screen& s) { s.text(315, 0, BLACK, "M"); }},
      {"char at y 230",
       "lcd_putchar",
       {100, 230, BLACK, 'g'},
       [](Screen& s) { s.text(100, 230, BLACK, "g"); }},
      {"char at 65535,65535", "lcd_putchar", {65535, 65535, BLACK, 'A'}, [](Screen&) {}},
      {"char colour masked",
       "lcd_putchar",
       {0, 0, 0x3a, 'A'},
       [](Screen& s) { s.text(0, 0, DARKGRAY, "A"); }},
      {"string at x 315",
       "lcd_puts",
       {315, 100, BLACK, s},
       [](Screen& s) { s.text(315, 100, BLACK, "ABCDEFGHIJ"); }},
      {"string at x 240, y 230",
       "lcd_puts",
       {240, 230, BLACK, s},
       [](Screen& s) { s.text(240, 230, BLACK, "ABCDEFGHIJ"); }},
      {"string at x 65530", "lcd_puts", {65530, 0, BLACK, s}, [](Screen&) {}},
      {"number at x 300, y 230",
       "lcd_putint",
       {300, 230, BLACK, 0x80000000u},
       [](Screen& s) { s.text(300, 230, BLACK, "-2147483648"); }},
      {"hex at x 316",
       "lcd_puthex",
       {316, 0, BLACK, 0xffffffffu},
       [](Screen& s) { s.text(316, 0, BLACK, "ffffffff"); }},
      {"x2 char at x 310, y 220",
       "lcd_putchar_x2",
       {310, 220, BLACK, 'W'},
       [](Screen& s) { s.text(310, 220, BLACK, "W", 2); }},
      {"x2 string at x 300",
       "lcd_puts_x2",
       {300, 0, BLACK, s},
       [](Screen& s) { s.text(300, 0, BLACK, "ABCDEFGHIJ", 2); }},
      {"x2 string at y 230",
       "lcd_puts_x2",
       {0, 230, BLACK, s},
       [](Screen& s) { s.text(0, 230, BLACK, "ABCDEFGHIJ", 2); }},
      {"x2 number at 290,225",
       "lcd_putint_x2",
       {290, 225, BLACK, std::uint32_t(-12345)},
       [](Screen& s) { s.text(290, 225, BLACK, "-12345", 2); }},
      {"x2 hex at 65535,65535", "lcd_puthex_x2", {65535, 65535, BLACK, 0xabcu}, [](Screen&) {}},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each case, so an entry belongs to that case's call and not to earlier work.
    stray.clear();
    prefill(0x5a);
    call(c.fn, c.args);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(stray.empty()) << "writes outside lcd_buffer, first at " << stray.front();
    c.expect(want_);
    EXPECT_TRUE(same_pixels(frame(), want_));
  }
  for (int w : watches) board().unwatch(w);
}

// --- Number routines are reentrant ---------------------------------------------

TEST_F(Lcd, NumberDrawnFromAHandlerDoesNotChangeTheOneItInterrupts) {
  struct Case {
    const char* outer;
    std::uint32_t outer_value;
    std::string outer_text;
    const char* inner;
    std::uint32_t inner_value;
    std::string inner_text;
    int scale;
  };
  const Case cases[] = {
      {"lcd_putint", 12345, "12345", "lcd_putint", 98760, "98760", 1},
      {"lcd_putint", std::uint32_t(-2147483647 - 1), "-2147483648", "lcd_putint", 7, "7", 1},
      {"lcd_puthex", 0xabcdef, "abcdef", "lcd_puthex", 0x123456, "123456", 1},
      {"lcd_putint_x2", 4321, "4321", "lcd_putint_x2", 8765, "8765", 2},
      {"lcd_puthex_x2", 0xfedc, "fedc", "lcd_puthex_x2", 0x9876, "9876", 2},
  };
  const std::uint32_t putchar = sym("lcd_putchar"), putchar_x2 = sym("lcd_putchar_x2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outer);
    call("lcd_clear");
    want_.fill(0);
    // The outer call is started by hand, returning to the idle loop, and
    // stopped as it starts to draw its second character.
    const std::uint32_t bp = c.scale == 1 ? putchar : putchar_x2;
    // Kept so that it can be put back after each case; otherwise the stack would creep down by at
    // least 64 bytes a round.
    const std::uint32_t sp = board().reg(Reg::Sp);
    board().set_reg(Reg::R0, 8);
    board().set_reg(Reg::R1, 40);
    board().set_reg(Reg::R2, BLACK);
    board().set_reg(Reg::R3, c.outer_value);
    // Leaves 64 bytes below the current stack top untouched and rounds down to the 8-byte
    // alignment that the ARM calling convention asks for.
    board().set_reg(Reg::Sp, (sp - 64) & ~7u);
    board().set_reg(Reg::Lr, kIdle);
    board().set_reg(Reg::Pc, sym(c.outer));
    board().add_breakpoint(bp);
    // The first stop is the first character, the second stop the next one, so every outer number
    // needs at least two characters. By then the outer call is partway through its digits, and
    // digits kept in shared storage would be overwritten by the inner call.
    ASSERT_EQ(board().run_for(ms(100)), Board::Stop::Breakpoint);
    ASSERT_EQ(board().run_for(ms(100)), Board::Stop::Breakpoint);
    ASSERT_EQ(board().reg(Reg::Pc), bp);
    // Must go before the inner call, which draws through the same character routine and would stop
    // there.
    board().remove_breakpoint(bp);
    // The "handler": the same routine, another value, elsewhere on the screen.
    call(c.inner, {8, 120, BLACK, c.inner_value});
    // The outer call resumes from its breakpoint. The run ends at the idle address or after 100
    // ms, and the assertion below tells the two apart.
    board().run_for(ms(100), [&] { return board().reg(Reg::Pc) == kIdle; });
    ASSERT_EQ(board().reg(Reg::Pc), kIdle) << "the interrupted call did not finish";
    board().set_reg(Reg::Sp, sp);

    want_.text(8, 40, BLACK, c.outer_text, c.scale);
    want_.text(8, 120, BLACK, c.inner_text, c.scale);
    EXPECT_TRUE(same_pixels(frame(), want_));
  }
}

// --- Pictures ------------------------------------------------------------------

TEST_F(Lcd, WallpaperCopiesRowsUpsideDownAndComplemented) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::function<std::uint8_t(int row, int x)> stored;  // row 0 is the first stored
    std::function<std::uint8_t(int y, int x)> shown;     // y is the screen row
  };
  // Screen row y comes from stored row 239 - y with all bits inverted, which swaps black and white
  // in both nibbles. In the patterned cases the top left byte is stored as 239 * 7 = 1673, 0x89 in
  // a byte, and shown as 0x76.
  const Case cases[] = {
      {"all index 15 is all white", 118, [](int, int) { return 0xff; },
       [](int, int) { return 0x00; }},
      {"first stored row black is screen row 239", 118,
       [](int row, int) { return row == 0 ? 0x00 : 0xff; },
       [](int y, int) { return y == 239 ? 0xff : 0x00; }},
      {"last stored row is screen row 0", 118,
       [](int row, int) { return row == 239 ? 0x00 : 0xff; },
       [](int y, int) { return y == 0 ? 0xff : 0x00; }},
      {"0x0f is black then white", 118, [](int, int) { return 0x0f; },
       [](int, int) { return 0xf0; }},
      {"0x5a is dark then light grey", 118, [](int, int) { return 0x5a; },
       [](int, int) { return 0xa5; }},
      {"offset 118, every byte distinct by row and column", 118,
       [](int row, int x) { return std::uint8_t(row * 7 + x * 3); },
       [](int y, int x) { return std::uint8_t(~((239 - y) * 7 + x * 3)); }},
      {"offset 138 is honoured", 138, [](int row, int x) { return std::uint8_t(row * 7 + x * 3); },
       [](int y, int x) { return std::uint8_t(~((239 - y) * 7 + x * 3)); }},
  };
  for (const Case& c : cases) {
    for (std::uint32_t misalign : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (misalign ? ", at an odd address" : ""));
      // Header bytes other than the offset are junk: nothing else is read.
      std::vector<std::uint8_t> file(misalign + c.offset + kBytes, 0x77);
      // The spare byte in front moves the picture to an odd address when put returns an even one,
      // so a routine that reads the header's offset as an aligned word would go wrong.
      std::uint8_t* bmp = file.data() + misalign;
      bmp[0] = 'B', bmp[1] = 'M';
      // The offset is stored low byte first at bytes 10 to 13: 138 becomes 8a 00 00 00. All four
      // are written, since the junk 0x77 would otherwise end up in it.
      for (int i = 0; i < 4; ++i) bmp[10 + i] = std::uint8_t(c.offset >> (8 * i));
      for (int row = 0; row < kH; ++row)
        for (int x = 0; x < kRow; ++x) bmp[c.offset + row * kRow + x] = c.stored(row, x);
      const std::uint32_t addr = put(file.data(), std::uint32_t(file.size())) + misalign;
      prefill(0x3c);  // every byte must be replaced
      call("lcd_putWallpaper", {addr});
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kRow; ++x) want_.bytes[y * kRow + x] = c.shown(y, x);
      EXPECT_TRUE(same_pixels(frame(), want_));
    }
  }
}

// --- What the controller model shows ---------------------------------------------

TEST_F(Lcd, PanelShowsTheBufferInBothByteOrders) {
  call("lcd_on");
  // A pattern from the firmware's own routines, and a strip of bytes that
  // all differ from their neighbours, where a byte order mistake shows.
  call("lcd_draw_box", {0, 0, 319, 239, BLACK, 3});
  call("lcd_draw_hline", {10, 200, 50, DARKGRAY, 4});
  call("lcd_draw_vline", {10, 230, 251, LIGHTGRAY, 3});
  call("lcd_puts", {9, 100, BLACK, str("Clientes en cola: 3")});
  call("lcd_putint_x2", {200, 150, 0x7, 1234});
  std::vector<std::uint8_t> strip(kRow * 8);
  // Neighbouring bytes differ by 37 modulo 256, so no pair is equal and swapping the bytes of a
  // half-word always changes the picture.
  for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = std::uint8_t(i * 37 + 11);
  ASSERT_TRUE(board().write_block(buf_ + 20 * kRow, strip.data(), std::uint32_t(strip.size())));

  // One copy serves all three comparisons, because from here on only the register changes and not
  // the buffer.
  const auto fb = frame();
  const std::uint64_t before = board().lcd().frames();
  run(ms(40));
  ASSERT_TRUE(board().lcd().showing());
  ASSERT_GT(board().lcd().frames(), before);
  const PanelImage swapped = decode_grey16(fb, true);
  EXPECT_TRUE(same_panel(board().lcd().panel(), swapped)) << "byte swap on, as lcd_init sets it";
  // Fixed points that do not depend on decode_grey16: the box's corner, the start of the line at y
  // 50, and (3, 3), the first pixel inside the 3-pixel border.
  EXPECT_EQ(board().lcd().panel()[0], BLACK);
  EXPECT_EQ(board().lcd().panel()[50 * kW + 10], DARKGRAY);
  EXPECT_EQ(board().lcd().panel()[3 * kW + 3], WHITE);

  wr32(kLcdsaddr2, rd32(kLcdsaddr2) & ~kBswp);
  run(ms(40));
  const PanelImage straight = decode_grey16(fb, false);
  // If both orders decoded to the same picture, the check after it could not tell whether the
  // controller had reacted to the bit.
  ASSERT_FALSE(same_panel(straight, swapped));
  EXPECT_TRUE(same_panel(board().lcd().panel(), straight)) << "byte swap off";

  wr32(kLcdsaddr2, rd32(kLcdsaddr2) | kBswp);
  run(ms(40));
  EXPECT_TRUE(same_panel(board().lcd().panel(), swapped)) << "byte swap on again";
}

// A frame is decoded again only when the buffer or the registers changed,
// whoever changed them; the panel always shows the buffer as it is at the
// frame.
TEST_F(Lcd, FramesDecodedOnlyAfterAChangeWhoeverMadeIt) {
  call("lcd_on");
  run(ms(40));
  LcdController& lcd = board().lcd();
  struct Change {
    const char* who;
    std::function<void()> make;
    bool decodes;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, false},
      {"the CPU drawing",
       [&] {
         call("lcd_draw_hline", {10, 200, 50, BLACK, 4});
       },
       true},
      {"the CPU drawing what is already there",
       [&] {
         // Same bytes, yet a decode is expected: the write itself counts as the change, not a
         // difference in content.
         call("lcd_draw_hline", {10, 200, 50, BLACK, 4});
       },
       true},
      {"the host", [&] { wr8(buf_ + 100 * kRow + 7, 0x5A); }, true},
      {"a register", [&] { wr32(kLcdsaddr2, rd32(kLcdsaddr2) ^ kBswp); }, true},
      {"a store elsewhere in RAM", [&] { wr32(kScratch + 0x8000, 1); }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.who);
    // Lets a frame pass first, so that a decode still due from the previous case is not counted in
    // this one.
    run(ms(40));
    const std::uint64_t decoded = lcd.decoded(), frames = lcd.frames();
    c.make();
    run(ms(40));
    EXPECT_GE(lcd.frames(), frames + 2);
    // At least two frames have passed, but one change costs exactly one decode; the later frame
    // finds nothing new.
    EXPECT_EQ(lcd.decoded() - decoded, c.decodes ? 1u : 0u);
    // Read back rather than assumed, because the register case toggles the swap bit and leaves it
    // that way for the case after it.
    const bool bswp = rd32(kLcdsaddr2) & kBswp;
    EXPECT_TRUE(same_panel(lcd.panel(), decode_grey16(frame(), bswp)));
  }
}

// Unwatched, the controller keeps its frames and status; watched again, the
// panel shows the buffer at once.
TEST_F(Lcd, UnwatchedFramesKeepTheirInstantsAndShowOnceWatched) {
  call("lcd_on");
  run(ms(40));
  LcdController& lcd = board().lcd();
  std::uint64_t frames = lcd.frames();
  run(ms(300));
  // The number of frames in 300 ms while watched, the yardstick for the same span unwatched.
  const std::uint64_t watched = lcd.frames() - frames;
  frames = lcd.frames();
  const std::uint64_t decoded = lcd.decoded();
  lcd.set_watched(false);
  call("lcd_draw_box", {0, 0, 319, 239, BLACK, 3});
  run(ms(300));
  EXPECT_EQ(lcd.decoded(), decoded);
  // One frame of slack, since the two spans may start at different points within a frame, and the
  // drawing call also takes time.
  EXPECT_NEAR(double(lcd.frames() - frames), double(watched), 1.0);
  lcd.set_watched(true);
  // No time is run after set_watched(true), so the panel must be brought up to date by that call
  // itself. The black corner below comes from the box drawn while unwatched.
  EXPECT_TRUE(same_panel(lcd.panel(), decode_grey16(frame(), true)));
  EXPECT_EQ(lcd.panel()[0], BLACK);
}

// --- Screenshots of the pictures with the text the firmware draws on them ------
//
// Not a check: writes one PNG per picture for a person to look at.
//   firmware_tests --gtest_also_run_disabled_tests --gtest_filter='*Screenshots*'
// into $LCD_SCREENSHOT_DIR (default /tmp/lcd-screenshots).

TEST_F(Lcd, DISABLED_Screenshots) {
  const char* env = std::getenv("LCD_SCREENSHOT_DIR");
  const std::string dir = env && *env ? env : "/tmp/lcd-screenshots";
  std::error_code ec;
  // An existing directory makes this return false without an error, so the error code is checked
  // and not the result.
  std::filesystem::create_directories(dir, ec);
  ASSERT_FALSE(ec) << "cannot create " << dir << ": " << ec.message();
  call("lcd_on");
  // The test writes nothing at these addresses, so the pictures must already be in the board's
  // memory. They are 0x10000 apart, which leaves room for a header and 38400 bytes of pixels.
  const std::pair<const char*, std::uint32_t> pictures[] = {
      {"caja0", 0x0c210000}, {"caja1", 0x0c220000},     {"caja2", 0x0c230000},
      {"caja3", 0x0c240000}, {"colavacia", 0x0c250000}, {"caja4", 0x0c260000},
      {"caja5", 0x0c270000}, {"caja6", 0x0c280000},     {"caja7", 0x0c290000},
      {"caja8", 0x0c2a0000}, {"caja9", 0x0c2b0000}};
  // Goes from 7 to 17 over the eleven pictures, so both one-digit and two-digit counts are seen.
  int count = 7;
  for (const auto& [name, addr] : pictures) {
    call("lcd_putWallpaper", {addr});
    // As muestroCaja and the clock tick draw them.
    call("lcd_puts", {146, 120, BLACK, str("     ")});
    // The label is 18 cells, x 8 to 151, so its trailing blank overlaps the count field that
    // starts at 146. The number has to be drawn after it or its first six columns would be painted
    // white.
    call("lcd_puts", {8, 120, BLACK, str("Clientes en cola: ")});
    call("lcd_putint", {146, 120, BLACK, std::uint32_t(count++)});
    call("lcd_putint", {210, 200, BLACK, 9});
    call("lcd_puts", {235, 200, BLACK, str(":")});
    call("lcd_putint", {250, 200, BLACK, 5});
    call("lcd_puts", {275, 200, BLACK, str(":")});
    call("lcd_putint", {290, 200, BLACK, 20});
    // The PNG is saved from the panel, not from the buffer, so a frame must pass first to pick up
    // the new drawing.
    run(ms(40));
    const std::string path = dir + "/" + name + ".png";
    std::string err;
    EXPECT_TRUE(board().lcd().save_png(path, &err, 2)) << err;
    std::printf("%s\n", path.c_str());
  }
}

}  // namespace
}  // namespace vb::test
