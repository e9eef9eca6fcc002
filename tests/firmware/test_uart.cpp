// The UART0 console driver on the compiled image: set-up, the line rate,
// number and string output, line and number input.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace vb::test {
namespace {

constexpr std::uint32_t ULCON0 = 0x01D00000, UCON0 = 0x01D00004, UFCON0 = 0x01D00008,
                        UMCON0 = 0x01D0000C, UTRSTAT0 = 0x01D00010, UBRDIV0 = 0x01D00028;
constexpr std::uint32_t PCONE = 0x01D20028, PUPE = 0x01D20030;
constexpr std::uint32_t kLineMax = 255;

class Uart0 : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    boot_and_init();
    drain();
  }
  // Runs until the last character has left the line.
  void drain() {
    board().run_for(ms(100), [&] { return (rd32(UTRSTAT0) & 4) != 0; });
  }
  // What a call sends on the line.
  std::string sent(const std::string& fn, const std::vector<std::uint32_t>& args) {
    const std::size_t mark = console().size();
    call(fn, args, sec(1));
    drain();
    return console().substr(mark);
  }
  // Types `input` and reads one line with `fn`.
  std::uint32_t read_with(const std::string& fn, const std::string& input,
                          const std::vector<std::uint32_t>& args = {}) {
    type(input);
    return call(fn, args, sec(1));
  }
  std::string c_string_at(std::uint32_t a, std::uint32_t max) {
    std::string s;
    for (std::uint32_t i = 0; i < max; ++i) {
      char c = char(rd8(a + i));
      if (!c) break;
      s.push_back(c);
    }
    return s;
  }
};

TEST_F(Uart0, InitSets8N1AtTheConsoleRateWithFifos) {
  const struct {
    const char* reg;
    std::uint32_t addr, mask, value;
  } regs[] = {
      {"ULCON0", ULCON0, 0x7F, 0x03},        {"UCON0", UCON0, 0x3FF, 0x05},
      {"UFCON0", UFCON0, 0xF1, 0x01},        {"UMCON0", UMCON0, 0x11, 0x00},
      {"UBRDIV0", UBRDIV0, 0xFFFF, 33},  // 64 MHz / (16 x 115200) - 1, truncated
      {"PCONE PE1, PE2", PCONE, 0x3C, 0x28}, {"PUPE PE1, PE2", PUPE, 0x6, 0x6},
  };
  for (const auto& r : regs) EXPECT_EQ(rd32(r.addr) & r.mask, r.value) << r.reg;
}

TEST_F(Uart0, CharactersLeaveTenBitTimesApartAtTheActualRate) {
  std::vector<Time> at;
  board().on_console([&](std::uint8_t, Time t) { at.push_back(t); });
  const std::string s(40, 'u');  // more than the FIFO holds
  EXPECT_EQ(sent("uart0_puts", {put_string(s)}), s);
  ASSERT_EQ(at.size(), s.size());
  // 16 x 34 / 64 MHz per bit: 117647 bit/s, 85 us per character.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 85 * kPsPerUs) << i;
}

TEST_F(Uart0, PutsSendsTheStringUnchanged) {
  const std::string cases[] = {"", "x", "a\nb\n\nc\n", "no\rcr\tadded\n", std::string(100, '*')};
  for (const std::string& s : cases) EXPECT_EQ(sent("uart0_puts", {put_string(s)}), s);
  EXPECT_EQ(sent("uart0_putchar", {'\n'}), "\n");
}

TEST_F(Uart0, PutintWritesSignedDecimal) {
  const struct {
    std::int32_t v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-7, "-7"},
      {7, "7"},
      {10, "10"},
      {-100, "-100"},
      {1234567, "1234567"},
      {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("uart0_putint", {std::uint32_t(c.v)}), c.text) << c.v;
}

TEST_F(Uart0, PuthexWritesLowercaseWithoutPrefixOrLeadingZeros) {
  const struct {
    std::uint32_t v;
    const char* text;
  } cases[] = {
      {0, "0"},   {255, "ff"}, {0xABC, "abc"},           {0x10, "10"},
      {0x9, "9"}, {0xA, "a"},  {0xFFFFFFFF, "ffffffff"}, {0x0C1138F4, "c1138f4"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("uart0_puthex", {c.v}), c.text) << std::hex << c.v;
}

TEST_F(Uart0, GetintConvertsALine) {
  const struct {
    const char* line;
    std::int32_t value;
  } cases[] = {
      {"12\n", 12},
      {"-5\n", -5},
      {"\n", 0},
      {"-\n", 0},
      {"12\r\n", 12},  // the terminal's CR before the LF is dropped
      {"0\n", 0},
      {"2147483647\n", INT_MAX},
      {"-2147483648\n", INT_MIN},
      {"4294967295\n", -1},           // wraps
      {"1a\n", 1 * 10 + ('a' - 48)},  // no character is rejected
      {"+5\n", ('+' - 48) * 10 + 5},  // no plus sign
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::int32_t(read_with("uart0_getint", c.line)), c.value) << c.line;
}

TEST_F(Uart0, GethexConvertsALine) {
  const struct {
    const char* line;
    std::uint32_t value;
  } cases[] = {
      {"1aF\n", 0x1AF},
      {"0x10\n", ((0 * 16 + ('x' - 48)) * 16 + 1) * 16 + 0},  // no prefix handling
      {"\n", 0},
      {"FFFFFFFF\n", 0xFFFFFFFF},
      {"123456789\n", 0x23456789},  // wraps
      {"ab\r\n", 0xAB},
      {"g\n", 'g' - 48},
  };
  for (const auto& c : cases) EXPECT_EQ(read_with("uart0_gethex", c.line), c.value) << c.line;
}

TEST_F(Uart0, GetsStoresALineWithoutItsEnd) {
  const std::string x255(kLineMax, 'x'), y254(kLineMax - 1, 'y');
  const struct {
    const char* what;
    std::string line, stored;
  } cases[] = {
      {"plain", "abc\n", "abc"},
      {"empty", "\n", ""},
      {"CR LF", "12\r\n", "12"},
      {"CR alone", "\r\n", ""},
      {"CR inside", "a\rb\n", "a\rb"},
      {"two CRs", "a\r\r\n", "a\r"},
      {"control characters", "\b\x01z\x7f\n", "\b\x01z\x7f"},
      {"255 characters", x255 + "\n", x255},
      {"256 characters", x255 + "q\n", x255},
      {"300 characters", x255 + std::string(45, 'q') + "\n", x255},
      {"255 characters, CR LF", x255 + "\r\n", x255},
      {"CR as the 255th", y254 + "\rz\n", y254 + "\r"},
  };
  for (const auto& c : cases) {
    // The buffer the number readers give, with a guard after it.
    std::vector<std::uint8_t> fill(kLineMax + 1 + 16, 0xAA);
    const std::uint32_t buf = put(fill.data(), std::uint32_t(fill.size()));
    type(c.line + "next\n");
    call("uart0_gets", {buf}, sec(1));
    EXPECT_EQ(c_string_at(buf, kLineMax + 1), c.stored) << c.what;
    EXPECT_EQ(rd8(buf + std::uint32_t(c.stored.size())), 0u) << c.what << ": terminated";
    for (std::uint32_t i = kLineMax + 1; i < fill.size(); ++i)
      ASSERT_EQ(rd8(buf + i), 0xAAu) << c.what << ": written past the buffer at " << i;
    // The rest of a long line is gone: the next line reads whole.
    call("uart0_gets", {buf}, sec(1));
    EXPECT_EQ(c_string_at(buf, kLineMax + 1), "next") << c.what;
  }
}

TEST_F(Uart0, GetintOfAnOverlongLineReadsOnlyThatLine) {
  type(std::string(300, '1') + "\n42\n");
  call("uart0_getint", {}, sec(1));
  EXPECT_EQ(read_with("uart0_getint", ""), 42u);
}

}  // namespace
}  // namespace vb::test

namespace vb::test {
namespace {

// A line without flow control fills the receive FIFO to its 16 places; the
// count field then reads 0 and only the full flag tells that data waits.
TEST_F(Uart0, GetcharTakesACharacterFromAFullFifo) {
  board().uart0().set_host_holds_back(false);
  type("0123456789abcdefXY");
  run(ms(5));  // 18 character times pass with nobody reading
  ASSERT_EQ(rd32(0x01D00018) & 0x10F, 0x100u) << "the FIFO is full";
  std::string got;
  for (int i = 0; i < 16; ++i) got.push_back(char(call("uart0_getchar", {}, ms(10))));
  EXPECT_EQ(got, "0123456789abcdef");
}

}  // namespace
}  // namespace vb::test
