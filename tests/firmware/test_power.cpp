// power_on, power_off and power_status on CLKCON, on the compiled image.
#include <cstdint>
#include <string>

#include "firmware/driver_fixture.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

using r::CLKCON;

// Device numbers of the power header: the CLKCON bit of each block.
enum : std::uint32_t {
  TIMER = 3,
  ZDMA = 4,
  SIO = 5,
  LCD = 6,
  BDMA = 7,
  UART0 = 8,
  UART1 = 9,
  GPIO = 10,
  RTC = 11,
  ADC = 12,
  IIC = 13,
  IIS = 14,
};

class Power : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    boot_to_main();
  }
};

TEST_F(Power, OnAndOffSetTheBlockWithTheClocksItNeeds) {
  const struct {
    const char* fn;
    std::uint32_t device, before, after;
  } cases[] = {
      // power_on: the block, GPIO and the bridge for pin-driving blocks ...
      {"power_on", UART0, 0x0, 0x580},
      {"power_on", TIMER, 0x0, 0x488},
      {"power_on", SIO, 0x0, 0x4A0},
      {"power_on", LCD, 0x0, 0x4C0},
      {"power_on", UART1, 0x0, 0x680},
      {"power_on", ADC, 0x0, 0x1480},
      {"power_on", IIC, 0x0, 0x2480},
      {"power_on", IIS, 0x0, 0x4480},
      // ... the bridge alone for RTC and GPIO, nothing more for the DMAs
      {"power_on", RTC, 0x0, 0x880},
      {"power_on", GPIO, 0x0, 0x480},
      {"power_on", ZDMA, 0x0, 0x10},
      {"power_on", BDMA, 0x0, 0x80},
      // other bits are kept
      {"power_on", LCD, 0x4010, 0x44D0},
      // numbers that are no device
      {"power_on", 2, 0x0, 0x0},
      {"power_on", 0, 0x480, 0x480},
      {"power_on", 15, 0x0, 0x0},
      {"power_on", 255, 0x480, 0x480},
      // power_off: the bridge goes when no peripheral-bus block is left ...
      {"power_off", UART0, 0x580, 0x480},
      {"power_off", GPIO, 0x480, 0x0},
      {"power_off", RTC, 0x880, 0x0},
      {"power_off", IIS, 0x4090, 0x10},  // ZDMA does not keep the bridge
      {"power_off", LCD, 0x7FF8, 0x7FB8},
      // ... but never for the DMAs, and BDMA goes unconditionally
      {"power_off", ZDMA, 0x90, 0x80},
      {"power_off", BDMA, 0x7FF8, 0x7F78},
      // GPIO stays for whoever else drives pins
      {"power_off", TIMER, 0x588, 0x580},
      {"power_off", 2, 0x7FF8, 0x7FF8},
      {"power_off", 15, 0x7FF8, 0x7FF8},
      {"power_off", 200, 0x7FF8, 0x7FF8},
  };
  for (const auto& c : cases) {
    wr32(CLKCON, c.before);
    call(c.fn, {c.device});
    EXPECT_EQ(rd32(CLKCON), c.after)
        << c.fn << "(" << c.device << ") from 0x" << std::hex << c.before;
  }
}

TEST_F(Power, StatusIsTheDevicesBit) {
  const struct {
    std::uint32_t clkcon, device, status;
  } cases[] = {
      {0x4000, IIS, 1}, {0x3FF8, IIS, 0}, {0x7FF8, TIMER, 1}, {0x7FF0, TIMER, 0}, {0x0080, BDMA, 1},
      {0x7FF8, 2, 0},   {0x7FF8, 15, 0},  {0x7FF8, 31, 0},    {0x7FF8, 40, 0},
  };
  for (const auto& c : cases) {
    wr32(CLKCON, c.clkcon);
    EXPECT_EQ(call("power_status", {c.device}), c.status)
        << "device " << c.device << " with CLKCON 0x" << std::hex << c.clkcon;
  }
  wr32(CLKCON, 0);
  call("power_on", {IIS});
  EXPECT_EQ(call("power_status", {IIS}), 1u);
  EXPECT_EQ(call("power_status", {GPIO}), 1u);
  EXPECT_EQ(call("power_status", {BDMA}), 1u);
}

}  // namespace
}  // namespace vb::test
