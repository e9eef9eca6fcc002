// The UART's line as ULCON and UCON shape it: frame length, loop-back, the
// receive overrun it can cause, and the self-clearing break.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/uart_fixture.h"

namespace vb {
namespace uart_line_test {

using namespace uart_reg;
constexpr std::uint32_t kPoll = 0x05;  // Tx and Rx: interrupt request or polling
// UBRDIV 33 at 64 MHz: one bit is 16 x 34 cycles, 8.5 us.
constexpr Time kBit = 8500 * 1000;

struct Line : test::UartFixture {
  Line(std::uint32_t ulcon, std::uint32_t ufcon, std::uint32_t ucon) {
    wr(ULCON, ulcon);
    wr(UBRDIV, 33);
    wr(UFCON, ufcon);
    wr(UCON, ucon);
  }
  std::string received() {
    std::string s;
    while (rd(UTRSTAT) & 1) s.push_back(char(rd(URXH)));
    return s;
  }
};

TEST(UartLine, AFrameIsStartBitDataParityAndStopBitsAsUlconSets) {
  const struct {
    std::uint32_t ulcon;
    unsigned bits;
  } cases[] = {
      {0x03, 10},  // 8N1
      {0x00, 7},   // 5N1, the reset value
      {0x02, 9},   // 7N1
      {0x07, 11},  // 8N2
      {0x22, 10},  // 7O1
      {0x2B, 11},  // 8E1
      {0x3F, 12},  // 8 data, parity forced to 0, 2 stop bits
      {0x1B, 10},  // parity mode 011 is "no parity"
  };
  for (const auto& c : cases) {
    Line l(c.ulcon, 0x01, kPoll);
    EXPECT_EQ(l.uart.frame_bits(), c.bits) << std::hex << c.ulcon;
    EXPECT_EQ(l.uart.char_time(), c.bits * kBit) << std::hex << c.ulcon;
    l.wr(UTXH, 'a');
    l.wr(UTXH, 'b');
    l.run_to(3 * c.bits * kBit);
    ASSERT_EQ(l.sent.size(), 2u);
    EXPECT_EQ(l.sent[0].first, c.bits * kBit);
    EXPECT_EQ(l.sent[1].first, 2 * c.bits * kBit);
  }
}

TEST(UartLine, LoopBackReceivesWhatIsSentAndNothingReachesTheLine) {
  const struct {
    const char* what;
    std::uint32_t ulcon, ufcon;
    std::string out, in;
  } cases[] = {
      {"8N1, FIFO", 0x03, 0x01, "probe\xff", "probe\xff"},
      {"8N1, no FIFO, one at a time", 0x03, 0x00, "p", "p"},
      {"7 data bits", 0x02, 0x01, "\xff\x41", "\x7f\x41"},
      {"5 data bits", 0x00, 0x01, "\xff\x41", "\x1f\x01"},
  };
  for (const auto& c : cases) {
    Line l(c.ulcon, c.ufcon, kPoll | kUconLoopback);
    for (char ch : c.out) l.wr(UTXH, std::uint8_t(ch));
    l.run_to(Time(c.out.size() + 1) * l.uart.char_time());
    EXPECT_TRUE(l.sent.empty()) << c.what;
    EXPECT_EQ(l.received(), c.in) << c.what;
    EXPECT_EQ(l.rd(UERSTAT), 0u) << c.what;
  }
  // The receive interrupt follows a looped-back character as any other.
  Line l(0x03, 0x00, kPoll | kUconLoopback);
  l.wr(UTXH, 'x');
  l.run_to(l.uart.char_time());
  EXPECT_EQ(l.env.count_irq(kIrqUrxd0), 1);
  // Out of loop-back the line carries the characters again.
  l.wr(UCON, kPoll);
  l.wr(UTXH, 'y');
  l.run_to(3 * l.uart.char_time());
  ASSERT_EQ(l.sent.size(), 1u);
  EXPECT_EQ(l.sent[0].second, 'y');
  EXPECT_EQ(l.received(), "x");
}

TEST(UartLine, ALoopedCharacterWithNoRoomIsAnOverrunThatReadingUerstatClears) {
  const struct {
    const char* what;
    std::uint32_t ufcon, ucon;
    unsigned written, kept;
    int error_irqs;
  } cases[] = {
      {"holding register full", 0x00, kPoll | kUconLoopback, 2, 1, 0},
      {"FIFO full", 0x01, kPoll | kUconLoopback, 17, 16, 0},
      {"error interrupt on", 0x00, kPoll | kUconLoopback | kUconRxError, 3, 1, 2},
  };
  for (const auto& c : cases) {
    Line l(0x03, c.ufcon, c.ucon);
    // Timed so the transmit FIFO never fills: one character per frame.
    for (unsigned i = 0; i < c.written; ++i) {
      l.wr(UTXH, 'a' + i);
      l.run_to(Time(i + 1) * l.uart.char_time());
    }
    EXPECT_EQ(l.rd(UERSTAT), kUerstatOverrun) << c.what;
    EXPECT_EQ(l.rd(UERSTAT), 0u) << c.what;
    EXPECT_EQ(l.env.count_irq(kIrqUerr01), c.error_irqs) << c.what;
    std::string in = l.received();
    EXPECT_EQ(in.size(), c.kept) << c.what;
    EXPECT_EQ(in.front(), 'a') << c.what << ": the first characters are the ones kept";
  }
}

TEST(UartLine, ABreakLastsOneFrameAfterTheShifterAndItsBitClearsItself) {
  const Time frame = 10 * kBit;
  const struct {
    const char* what;
    bool busy;  // a character is in the shifter when the break is asked for
  } cases[] = {{"idle line", false}, {"behind a character", true}};
  for (const auto& c : cases) {
    Line l(0x03, 0x01, kPoll);
    if (c.busy) l.wr(UTXH, 'a');
    l.wr(UCON, kPoll | kUconBreak);
    l.wr(UTXH, 'b');  // waits for the break
    const Time end = (c.busy ? 2 : 1) * frame;
    l.run_to(end - 1);
    EXPECT_EQ(l.rd(UCON) & kUconBreak, kUconBreak) << c.what;
    EXPECT_EQ(l.rd(UTRSTAT) & 4, 0u) << c.what << ": the transmitter is busy";
    l.run_to(end);
    EXPECT_EQ(l.rd(UCON), kPoll) << c.what;
    l.run_to(end + 2 * frame);
    ASSERT_EQ(l.sent.size(), c.busy ? 2u : 1u) << c.what;
    EXPECT_EQ(l.sent.back().second, 'b') << c.what;
    EXPECT_EQ(l.sent.back().first, end + frame) << c.what;
    if (c.busy) {
      EXPECT_EQ(l.sent.front().first, frame) << c.what;
    }
    EXPECT_EQ(l.rd(UTRSTAT) & 6, 6u) << c.what;
  }
}

}  // namespace uart_line_test
}  // namespace vb
