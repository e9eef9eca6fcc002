#include <gtest/gtest.h>

#include "devices/adc.h"
#include "devices/regfile.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;
using namespace adc_reg;

std::uint32_t rd(Device& d, std::uint32_t off, unsigned size = 4) {
  std::uint32_t v = 0;
  EXPECT_TRUE(d.read(off, size, v));
  return v;
}

TEST(Adc, APeekAtAdcdatStartsNoConversion) {
  FakeEnv env;
  Adc adc(env);
  adc.set_input(1, 0x155);
  adc.write(ADCCON, 4, 0x2 | (1 << 2));  // READ_START: each ADCDAT read starts one
  std::uint32_t v = 1;
  EXPECT_TRUE(adc.peek(ADCDAT, v));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(adc.next_event(), kNever) << "a peek started a conversion";
  rd(adc, ADCDAT);
  EXPECT_NE(adc.next_event(), kNever) << "a read starts one";
  env.t = adc.next_event();
  adc.advance(env.t);
  EXPECT_TRUE(adc.peek(ADCDAT, v));
  EXPECT_EQ(v, 0x155u);
  EXPECT_EQ(env.count_irq(kIrqAdc), 1);
}

TEST(Adc, ConversionTimesFlagDataAndInterrupt) {
  FakeEnv env;
  Adc adc(env);
  EXPECT_EQ(rd(adc, ADCCON), 0x20u);  // asleep, nothing converted
  adc.set_input(3, 0x2A5);
  adc.write(ADCPSR, 4, 19);               // ADC clock 64 MHz / 40 = 625 ns
  adc.write(ADCCON, 4, 0x21 | (3 << 2));  // in sleep: no conversion
  EXPECT_EQ(adc.next_event(), kNever);
  adc.write(ADCCON, 4, 0x1 | (3 << 2));
  const Time clk = 625'000;
  EXPECT_EQ(adc.next_event(), 16 * clk);
  EXPECT_EQ(rd(adc, ADCCON), 0x0Du);  // start bit still 1, FLAG 0
  env.t = clk;
  EXPECT_EQ(rd(adc, ADCCON), 0x0Cu);
  env.run(adc, 16 * clk - 1);
  EXPECT_EQ(rd(adc, ADCCON) & 0x40, 0u);
  env.run(adc, 16 * clk);
  EXPECT_EQ(rd(adc, ADCCON), 0x4Cu);
  EXPECT_EQ(rd(adc, ADCDAT), 0x2A5u);
  EXPECT_EQ(env.count_irq(kIrqAdc), 1);
  // READ_START: each read of ADCDAT starts the next one; ADCDAT is read-only.
  adc.write(ADCCON, 4, 0x2 | (3 << 2));
  rd(adc, ADCDAT);
  EXPECT_EQ(adc.next_event(), env.t + 16 * clk);
  EXPECT_FALSE(adc.write(ADCDAT, 4, 0));
  // Unclocked: no conversion.
  FakeEnv off;
  off.clkcon &= ~(1u << kClkAdc);
  Adc idle(off);
  idle.write(ADCCON, 4, 0x1);
  EXPECT_EQ(idle.next_event(), kNever);
}

TEST(RegisterFile, ReadOnlyAndSelfClearingBitsAndLanes) {
  FakeEnv env;
  // A control register whose status bits 5..4 are read-only and command bits 1..0 self-clear,
  // and a read-only count.
  RegisterFile rf(env, "dma",
                  std::map<std::uint32_t, RegisterFile::Reg>{{0x0, {0x00, 0xCC}}, {0x4, {0x5, 0}}});
  EXPECT_TRUE(rf.write(0x0, 4, 0xFF));
  EXPECT_EQ(rd(rf, 0x0), 0xCCu);
  EXPECT_FALSE(rf.write(0x4, 4, 1));
  EXPECT_EQ(rd(rf, 0x4), 5u);
  RegisterFile plain(env, "bus", std::map<std::uint32_t, std::uint32_t>{{0x0, 0x80001B1B}});
  EXPECT_EQ(rd(plain, 0x3, 1), 0x80u);
  EXPECT_EQ(rd(plain, 0x0, 2), 0x1B1Bu);
  EXPECT_TRUE(plain.write(0x2, 2, 0x1234));
  EXPECT_EQ(rd(plain, 0x0), 0x12341B1Bu);
  std::uint32_t v;
  EXPECT_FALSE(plain.read(0x8, 4, v));
  plain.reset();
  EXPECT_EQ(rd(plain, 0x0), 0x80001B1Bu);
}

}  // namespace
}  // namespace vb
