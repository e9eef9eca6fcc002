// The UARTs' Tx and Rx requests as the interrupt controller sees them, for
// UCON's pulse and level types, with and without the FIFO.
#include <gtest/gtest.h>

#include <string>

#include "devices/intc.h"
#include "devices/uart.h"
#include "models/fake_env.h"

namespace vb {
namespace uart_irq_test {

using namespace uart_reg;
using intc_reg::I_ISPC;
using intc_reg::INTPND;
constexpr std::uint32_t kTxLevel = kUconTxLevel, kRxLevel = kUconRxLevel,
                        kRxTimeout = kUconRxTimeout;
constexpr std::uint32_t kIntMode = 0x05;  // Tx and Rx: interrupt request or polling
// UBRDIV 33 at 64 MHz: 10 bits of 16 x 34 cycles.
constexpr Time kChar = 85 * kUs;

// The board's wiring of a UART's requests into the interrupt controller.
struct WiredEnv : test::FakeEnv {
  Intc* intc = nullptr;
  void request_irq(int s) override {
    FakeEnv::request_irq(s);
    intc->request(s);
  }
  void set_irq_level(int s, bool on) override { intc->set_level(s, on); }
};

struct Bench {
  WiredEnv env;
  Intc intc{env};
  Uart uart;
  int tx, rx;

  Bench(int index, std::uint32_t ufcon, std::uint32_t ucon)
      : uart(env, index), tx(index ? kIrqUtxd1 : kIrqUtxd0), rx(index ? kIrqUrxd1 : kIrqUrxd0) {
    env.intc = &intc;
    wr(ULCON, 0x03);  // 8N1
    wr(UBRDIV, 33);
    wr(UFCON, ufcon);
    wr(UCON, ucon);
  }
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(uart.write(off, 4, v)); }
  std::uint32_t read_rx() {
    uart.advance(env.t);
    std::uint32_t v = 0;
    EXPECT_TRUE(uart.read(URXH, 1, v));
    return v;
  }
  void run_to(Time t) { env.run(uart, t); }
  bool pending(int s) {
    std::uint32_t v = 0;
    EXPECT_TRUE(intc.read(INTPND, 4, v));
    return (v >> s) & 1;
  }
  // The handler's I_ISPC write; returns whether the request is pending after it.
  bool clear(int s) {
    EXPECT_TRUE(intc.write(I_ISPC, 4, 1u << s));
    return pending(s);
  }
};

// FIFO mode: Tx trigger (UFCON[7:6]) at or below 0, 4, 8, 12 bytes; without
// the FIFO, the holding register.
struct TxCase {
  std::uint32_t ufcon;
  unsigned trigger;
};
constexpr TxCase kTxCases[] = {{0x00, 0}, {0x01, 0}, {0x41, 4}, {0x81, 8}, {0xC1, 12}};

TEST(UartInterrupts, LevelTxHeldWhileTheBufferIsAtOrBelowItsTrigger) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    for (const auto& c : kTxCases) {
      SCOPED_TRACE(testing::Message() << "UFCON 0x" << std::hex << c.ufcon);
      Bench b(u, c.ufcon, kIntMode | kTxLevel);
      EXPECT_TRUE(b.pending(b.tx)) << "requested the instant UCON is written, the buffer empty";
      EXPECT_TRUE(b.clear(b.tx)) << "still asserted after I_ISPC";
      // One byte into the shifter at once, trigger + 1 left in the buffer.
      for (unsigned i = 0; i < c.trigger + 2; ++i) b.wr(UTXH, 'a' + i);
      EXPECT_TRUE(b.pending(b.tx)) << "INTPND keeps the latched request";
      EXPECT_FALSE(b.clear(b.tx)) << "released while above the trigger";
      b.run_to(kChar - 1);
      EXPECT_FALSE(b.pending(b.tx));
      b.run_to(kChar);  // the next byte moves to the shifter
      EXPECT_TRUE(b.pending(b.tx));
      EXPECT_TRUE(b.clear(b.tx));
      // Back to pulse type: the level is released, nothing new is requested.
      b.wr(UCON, kIntMode);
      EXPECT_FALSE(b.clear(b.tx));
      b.run_to(20 * kChar);
      EXPECT_FALSE(b.pending(b.tx));
      EXPECT_EQ(b.env.count_irq(b.tx), 0) << "a level request is no pulse";
    }
  }
}

TEST(UartInterrupts, PulseTxTheInstantTheBufferReachesItsTrigger) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    for (const auto& c : kTxCases) {
      SCOPED_TRACE(testing::Message() << "UFCON 0x" << std::hex << c.ufcon);
      Bench b(u, c.ufcon, kIntMode);
      EXPECT_FALSE(b.pending(b.tx)) << "writing UCON empties nothing";
      b.wr(UTXH, 'a');  // straight through to the shifter
      // With a trigger of 0 the buffer has just become empty again.
      const int at_write = c.trigger == 0 ? 1 : 0;
      EXPECT_EQ(b.env.count_irq(b.tx), at_write);
      b.clear(b.tx);
      for (unsigned i = 1; i < c.trigger + 2; ++i) b.wr(UTXH, 'a' + i);
      b.run_to(kChar - 1);
      EXPECT_EQ(b.env.count_irq(b.tx), at_write);
      b.run_to(kChar);
      EXPECT_EQ(b.env.count_irq(b.tx), at_write + 1);
      EXPECT_FALSE(b.clear(b.tx)) << "a pulse is cleared for good";
      b.run_to(20 * kChar);  // the buffer stays at or below its trigger
      EXPECT_EQ(b.env.count_irq(b.tx), at_write + 1);
    }
  }
}

TEST(UartInterrupts, TxModeDisabledRequestsNothing) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    Bench b(u, 0x01, 0x01 | kTxLevel);  // Tx mode 00
    b.wr(UTXH, 'a');
    b.run_to(5 * kChar);
    EXPECT_FALSE(b.pending(b.tx));
    b.wr(UCON, kIntMode | kTxLevel);
    EXPECT_TRUE(b.pending(b.tx)) << "level asserted as the mode is selected";
  }
}

// Rx trigger (UFCON[5:4]) at least 4, 8, 12, 16 bytes; without the FIFO, one.
struct RxCase {
  std::uint32_t ufcon;
  unsigned trigger;
};
constexpr RxCase kRxCases[] = {{0x00, 1}, {0x01, 4}, {0x11, 8}, {0x21, 12}, {0x31, 16}};

TEST(UartInterrupts, LevelRxHeldWhileTheBufferHoldsItsTrigger) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    for (const auto& c : kRxCases) {
      SCOPED_TRACE(testing::Message() << "UFCON 0x" << std::hex << c.ufcon);
      Bench b(u, c.ufcon, kIntMode | kRxLevel);
      b.uart.set_host_holds_back(false);  // let the FIFO fill to 16
      b.uart.feed(std::string(c.trigger + 1, 'x'));
      b.run_to(c.trigger * kChar - 1);
      EXPECT_FALSE(b.pending(b.rx));
      b.run_to(c.trigger * kChar);
      EXPECT_TRUE(b.pending(b.rx));
      EXPECT_TRUE(b.clear(b.rx)) << "still asserted after I_ISPC";
      b.read_rx();  // below the trigger (the next byte is still on the line)
      EXPECT_FALSE(b.clear(b.rx));
      if (c.trigger > 1) {
        b.run_to((c.trigger + 1) * kChar);  // the last byte brings it back up
        EXPECT_TRUE(b.pending(b.rx));
      }
      EXPECT_EQ(b.env.count_irq(b.rx), 0);
    }
  }
}

TEST(UartInterrupts, PulseRxEachTimeTheBufferReachesItsTrigger) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    for (const auto& c : kRxCases) {
      SCOPED_TRACE(testing::Message() << "UFCON 0x" << std::hex << c.ufcon);
      Bench b(u, c.ufcon, kIntMode);
      b.uart.set_host_holds_back(false);
      b.uart.feed(std::string(c.trigger, 'x'));
      b.run_to(c.trigger * kChar - 1);
      EXPECT_EQ(b.env.count_irq(b.rx), 0);
      b.run_to(c.trigger * kChar);
      EXPECT_EQ(b.env.count_irq(b.rx), 1);
      EXPECT_FALSE(b.clear(b.rx));
      // Read one, then one more byte reaches the trigger again.
      b.read_rx();
      b.uart.feed("y");
      b.run_to(b.env.t + kChar);
      EXPECT_EQ(b.env.count_irq(b.rx), 2);
    }
  }
}

TEST(UartInterrupts, RxTimeOutAfterThreeCharacterTimesWithoutData) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    const struct {
      std::uint32_t ufcon, ucon;
      bool times_out;
    } cases[] = {
        {0x01, kIntMode | kRxTimeout, true},             // pulse
        {0x01, kIntMode | kRxTimeout | kRxLevel, true},  // level
        {0x01, kIntMode, false},                         // time-out disabled
        {0x00, kIntMode | kRxTimeout, false},            // no FIFO: the byte requests itself
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "UFCON 0x" << std::hex << c.ufcon << " UCON 0x" << c.ucon);
      Bench b(u, c.ufcon, c.ucon);
      b.uart.feed("ab");  // below the trigger of 4
      b.run_to(2 * kChar);
      const bool by_byte = !(c.ufcon & 1);
      EXPECT_EQ(b.pending(b.rx), by_byte);
      b.clear(b.rx);
      b.run_to(5 * kChar - 1);
      EXPECT_FALSE(b.pending(b.rx));
      b.run_to(5 * kChar);
      EXPECT_EQ(b.pending(b.rx), c.times_out);
      if (!c.times_out) continue;
      const bool level = c.ucon & kRxLevel;
      EXPECT_EQ(b.clear(b.rx), level);
      b.read_rx();
      EXPECT_EQ(b.clear(b.rx), level) << "one byte still unread";
      b.read_rx();
      EXPECT_FALSE(b.clear(b.rx)) << "the FIFO read empty";
      b.run_to(20 * kChar);
      EXPECT_FALSE(b.pending(b.rx));
    }
  }
}

TEST(UartInterrupts, ALevelSourceIsTakenAgainAfterItsHandlerClearsIt) {
  for (int u : {0, 1}) {
    SCOPED_TRACE(u ? "UART1" : "UART0");
    Bench b(u, 0x01, kIntMode | kTxLevel);
    ASSERT_TRUE(b.intc.write(intc_reg::INTCON, 4, 0x5));  // INTCON: IRQ on, vectored off
    ASSERT_TRUE(
        b.intc.write(intc_reg::INTMSK, 4, ~(1u << b.tx) & 0x3FFFFFF));  // INTMSK: UTXD1 only
    ASSERT_TRUE(b.intc.irq_line());
    b.intc.acknowledge_irq();
    EXPECT_FALSE(b.intc.irq_line()) << "in service";
    b.clear(b.tx);
    EXPECT_TRUE(b.intc.irq_line()) << "the buffer is still empty";
    b.intc.acknowledge_irq();
    for (int i = 0; i < 3; ++i) b.wr(UTXH, 'a');  // the handler fills it
    b.clear(b.tx);
    EXPECT_FALSE(b.intc.irq_line());
  }
}

}  // namespace uart_irq_test
}  // namespace vb
