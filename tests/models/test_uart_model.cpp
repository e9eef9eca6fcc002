/*
 * Checks the UART model in simulated time. A test writes bytes to send or feeds bytes from the
 * host side, runs the clock to a chosen instant, then compares the status registers and the
 * recorded characters with what the baud divisor predicts. The fixture's rd first advances the
 * model to env.t, so a status read reflects the current instant, while run_to is what moves time
 * on. Several expectations come in pairs, one picosecond before a character ends and exactly at
 * its end, to pin the edge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/uart_fixture.h"

namespace vb {
namespace {

constexpr std::uint32_t kUcon = uart_reg::UCON, kUfcon = uart_reg::UFCON,
                        kUtrstat = uart_reg::UTRSTAT, kUfstat = uart_reg::UFSTAT,
                        kUtxh = uart_reg::UTXH, kUrxh = uart_reg::URXH, kUbrdiv = uart_reg::UBRDIV;
// UBRDIV0 33 at 64 MHz: 10 bits of 16 x 34 cycles.
constexpr Time kChar = 85 * kUs;

struct UartBench : test::UartFixture {
  // The defaults, FIFOs on and divisor 33, give the 85 us character that kChar assumes. A test
  // passing another divisor has to use its own character time.
  explicit UartBench(std::uint32_t ufcon = 0x01, std::uint32_t ubrdiv = 33) {
    wr(uart_reg::ULCON, 0x03);  // 8N1, as the firmware sets it
    wr(kUfcon, ufcon);
    wr(kUcon, 0x05);
    wr(kUbrdiv, ubrdiv);
  }
  // The field has four bits, so sixteen waiting bytes read as 0 here. Only the full flag, 0x200,
  // tells that from an empty FIFO.
  unsigned tx_count() { return (rd(kUfstat) >> 4) & 0xF; }
  unsigned rx_count() { return rd(kUfstat) & 0xF; }
  std::string sent_text() const {
    std::string s;
    for (const auto& [t, c] : sent) s.push_back(char(c));
    return s;
  }
};

// The expected time is 10 bits x 16 x (UBRDIV + 1) / MCLK. With divisor 3 at 8 MHz that is 640
// cycles, or 80 us; the largest divisor, 0xFFFF, gives 10485760 cycles at 64 MHz, or 163840 us.
TEST(UartModel, CharactersLeaveTenBitTimesEachAtTheDivisorsRate) {
  const struct {
    std::uint32_t mclk, ubrdiv;
    Time char_ps;
  } cases[] = {
      {64000000, 33, 85 * kUs},                                     // the console: 117647 bit/s
      {64000000, 0, 2500000},                                       // 4 Mbit/s
      {64000000, 1, 5 * kUs},           {51200000, 33, 106250000},  // the reset clock
      {8000000, 3, 80 * kUs},                                       // 8 MHz / 64: 125000 bit/s
      {64000000, 0xFFFF, 163840 * kUs},
  };
  for (const auto& c : cases) {
    UartBench b(0x01, c.ubrdiv);
    // The clock changes after the bench has written the divisor, so char_time() must use the
    // present MCLK and not one remembered from the register write.
    b.env.mclk = c.mclk;
    EXPECT_EQ(b.uart.char_time(), c.char_ps);
    const Time t0 = 3 * kUs;
    // A start away from zero shows that the send times count from the write. The first character
    // ends at t0 + char_ps, and the others follow without a gap.
    b.env.t = t0;
    for (char ch : std::string("abc")) b.wr(kUtxh, std::uint8_t(ch));
    b.run_to(t0 + 4 * c.char_ps);
    ASSERT_EQ(b.sent_text(), "abc") << c.mclk << " " << c.ubrdiv;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(b.sent[i].first, t0 + Time(i + 1) * c.char_ps) << c.mclk << " " << c.ubrdiv;
  }
}

// Seventeen characters fit in all, one in the shifter and sixteen in the FIFO, so the eighteenth
// write is the one that vanishes from the sent text.
TEST(UartModel, TransmitFifoCountsAndFull) {
  UartBench b;
  EXPECT_EQ(b.rd(kUfstat), 0u);
  b.wr(kUtxh, '0');  // straight into the shifter
  EXPECT_EQ(b.tx_count(), 0u);
  for (int i = 1; i <= 15; ++i) {
    b.wr(kUtxh, std::uint8_t('0' + i % 10));
    EXPECT_EQ(b.tx_count(), unsigned(i));
    EXPECT_EQ(b.rd(kUfstat) & 0x200, 0u);
  }
  b.wr(kUtxh, 'F');  // the sixteenth waiting byte: full, count field 0
  EXPECT_EQ(b.rd(kUfstat), 0x200u);
  b.wr(kUtxh, 'X');  // written while full: lost
  b.run_to(kChar);
  EXPECT_EQ(b.rd(kUfstat), 0xF0u) << "one left the FIFO: 15 and not full";
  b.run_to(20 * kChar);
  EXPECT_EQ(b.sent_text(), "0123456789012345F");
  EXPECT_EQ(b.rd(kUfstat), 0u);
}

TEST(UartModel, UtrstatShowsBufferAndTransmitterState) {
  UartBench b;
  EXPECT_EQ(b.rd(kUtrstat), 0x6u) << "nothing to send, shifter idle";
  b.wr(kUtxh, 'a');
  EXPECT_EQ(b.rd(kUtrstat), 0x2u) << "buffer empty, transmitter busy";
  b.wr(kUtxh, 'b');
  EXPECT_EQ(b.rd(kUtrstat), 0x0u);
  b.run_to(kChar);
  EXPECT_EQ(b.rd(kUtrstat), 0x2u);
  // One picosecond before the second character ends the transmitter still counts as busy; bit 2
  // may rise only at the end itself.
  b.run_to(2 * kChar - 1);
  EXPECT_EQ(b.rd(kUtrstat), 0x2u);
  b.run_to(2 * kChar);
  EXPECT_EQ(b.rd(kUtrstat), 0x6u);

  b.uart.feed("z");
  b.run_to(3 * kChar);
  EXPECT_EQ(b.rd(kUtrstat), 0x7u) << "receive data ready";
  EXPECT_EQ(b.rd(kUrxh), std::uint32_t('z'));
  EXPECT_EQ(b.rd(kUtrstat), 0x6u);
}

// Peeking has to be free of side effects: two peeks in a row see the same byte and the same count,
// and only a real read of URXH moves on to the next.
TEST(UartModel, APeekShowsTheNextByteAndLeavesIt) {
  UartBench b;
  b.uart.feed("ab");
  b.run_to(b.env.t + 2 * kChar);
  for (int i = 0; i < 2; ++i) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.uart.peek(kUrxh, v));
    EXPECT_EQ(v, std::uint32_t('a'));
    EXPECT_TRUE(b.uart.peek(kUfstat, v));
    EXPECT_EQ(v & 0xF, 2u) << "a peek takes nothing from the FIFO";
  }
  EXPECT_EQ(b.rd(kUrxh), std::uint32_t('a'));
  std::uint32_t v = 0;
  EXPECT_TRUE(b.uart.peek(kUrxh, v));
  EXPECT_EQ(v, std::uint32_t('b'));
  EXPECT_EQ(b.rd(kUrxh), std::uint32_t('b'));
  EXPECT_TRUE(b.uart.peek(kUrxh, v));
  EXPECT_EQ(v, 0u) << "an empty FIFO reads 0";
}

TEST(UartModel, FedBytesArriveAtTheLineRate) {
  UartBench b;
  b.env.t = 10 * kUs;
  b.uart.feed("abc");
  const Time t0 = b.env.t;
  // The offsets are relative to the feed at 10 us. The last step, long after the third byte, shows
  // that nothing further arrives.
  const struct {
    Time at;
    unsigned count;
  } steps[] = {{kChar - 1, 0}, {kChar, 1},     {2 * kChar - 1, 1},
               {2 * kChar, 2}, {3 * kChar, 3}, {10 * kChar, 3}};
  for (const auto& s : steps) {
    b.run_to(t0 + s.at);
    EXPECT_EQ(b.rx_count(), s.count) << double(s.at) / kUs << " us";
  }
  std::string got;
  for (int i = 0; i < 3; ++i) got.push_back(char(b.rd(kUrxh)));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(b.rx_count(), 0u);
}

// The model holds unread bytes back on the host side instead of dropping them. The count field
// reads at most 15 and the full flag must stay clear, so 15 of the 20 bytes are held and 5 remain
// in the backlog.
TEST(UartModel, ReceiveFifoFillsWithoutOverrunWhileTheFirmwareIsBusy) {
  UartBench b;
  const std::string text = "0123456789abcdefghij";  // more than the FIFO holds
  b.uart.feed(text);
  b.run_to(40 * kChar);
  const unsigned held = b.rx_count();
  EXPECT_GE(held, 15u);
  EXPECT_EQ(b.rd(kUfstat) & 0x100, 0u) << "never reads as an empty count";
  EXPECT_EQ(b.uart.host_backlog(), text.size() - held);
  // Reading makes room: the next byte follows one character time later.
  const Time t_read = b.env.t;
  std::string got(1, char(b.rd(kUrxh)));
  b.run_to(t_read + kChar - 1);
  EXPECT_EQ(b.rx_count(), held - 1);
  b.run_to(t_read + kChar);
  EXPECT_EQ(b.rx_count(), held);
  // The FIFO is emptied once per character time until the whole text is in. The limit of 100
  // characters ends the loop if a byte is lost, so the test fails instead of hanging.
  for (Time t = b.env.t;; t += kChar) {
    b.run_to(t);
    while (b.rx_count()) got.push_back(char(b.rd(kUrxh)));
    if (got.size() == text.size() || t > 100 * kChar) break;
  }
  EXPECT_EQ(got, text) << "nothing lost, nothing reordered";
}

TEST(UartModel, FifoResetBitsEmptyTheFifosAndClearThemselves) {
  UartBench b;
  b.uart.feed("abcd");
  b.run_to(5 * kChar);
  // The first of the five bytes goes into the shifter, which leaves the four that tx_count()
  // reports.
  for (int i = 0; i < 5; ++i) b.wr(kUtxh, 'x');
  ASSERT_EQ(b.rx_count(), 4u);
  ASSERT_EQ(b.tx_count(), 4u);
  // Bit 0 keeps the FIFOs enabled, while bits 1 and 2 request the two resets. Only bit 0 reads
  // back.
  b.wr(kUfcon, 0x07);
  EXPECT_EQ(b.rd(kUfcon), 0x01u);
  EXPECT_EQ(b.rx_count(), 0u);
  EXPECT_EQ(b.tx_count(), 0u);
  b.run_to(20 * kChar);
  EXPECT_EQ(b.sent_text(), "x") << "only the byte already in the shifter goes out";
}

TEST(UartModel, WithFifosDisabledEachDirectionHoldsOneByte) {
  UartBench b(0x00);
  b.wr(kUtxh, 'a');  // into the shifter
  EXPECT_EQ(b.rd(kUtrstat), 0x2u);
  b.wr(kUtxh, 'b');  // the holding register
  EXPECT_EQ(b.rd(kUtrstat), 0x0u);
  b.run_to(2 * kChar);
  EXPECT_EQ(b.sent_text(), "ab");
  EXPECT_EQ(b.sent[1].first, 2 * kChar);
  EXPECT_EQ(b.rd(kUtrstat), 0x6u);

  b.uart.feed("xyz");
  const Time t0 = b.env.t;
  b.run_to(t0 + kChar);
  EXPECT_EQ(b.rd(kUtrstat) & 1, 1u);
  // Four more character times pass without a read, yet y and z stay in the backlog: a full holding
  // register stalls the line and causes no overrun.
  b.run_to(t0 + 5 * kChar);
  EXPECT_EQ(b.uart.host_backlog(), 2u) << "the line waits for the holding register";
  EXPECT_EQ(b.rd(kUrxh), std::uint32_t('x'));
  EXPECT_EQ(b.rd(kUtrstat) & 1, 0u);
  const Time t1 = b.env.t;
  b.run_to(t1 + kChar);
  EXPECT_EQ(b.rd(kUtrstat) & 1, 1u);
  EXPECT_EQ(b.rd(kUrxh), std::uint32_t('y'));
}

// Writes and feeds are still accepted with the clock gated, but no event is scheduled, so nothing
// is sent or received however long the run.
TEST(UartModel, StopsWhileItsClockIsGated) {
  UartBench b;
  b.env.clkcon &= ~(1u << kClkUart0);
  b.wr(kUtxh, 'a');
  b.uart.feed("b");
  EXPECT_EQ(b.uart.next_event(), kNever);
  b.run_to(10 * kChar);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.rx_count(), 0u);
}

}  // namespace
}  // namespace vb
