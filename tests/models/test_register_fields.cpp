// The register view's field decoding against the manual's bit tables, on
// the values the checkout firmware leaves after start-up (at the date
// prompt and once the date is answered) and on single bits that place each
// field.
#include <gtest/gtest.h>

#include <string>

#include "devices/register_fields.h"

namespace vb {
namespace {

struct FieldCase {
  const char* block;
  const char* reg;
  std::uint32_t value;
  const char* field;
  const char* shown;
};

const FieldCase kFieldCases[] = {
    // At the date prompt: every source masked but BDMA0 (the sound).
    {"intc", "INTMSK", 0x03FDFFFF, "global", "enabled"},
    {"intc", "INTMSK", 0x03FDFFFF, "BDMA0", "enabled"},
    {"intc", "INTMSK", 0x03FDFFFF, "EINT1", "masked"},
    {"intc", "INTMSK", 0x03FDFFFF, "TICK", "masked"},
    // Date answered: EINT1, EINT4567 and the RTC tick open too.
    {"intc", "INTMSK", 0x02CDFFFF, "EINT0", "masked"},
    {"intc", "INTMSK", 0x02CDFFFF, "EINT1", "enabled"},
    {"intc", "INTMSK", 0x02CDFFFF, "EINT4567", "enabled"},
    {"intc", "INTMSK", 0x02CDFFFF, "TICK", "enabled"},
    {"intc", "INTMSK", 0x02CDFFFF, "TIMER3", "masked"},
    {"intc", "INTMSK", 0x02CDFFFF, "ADC", "masked"},
    {"intc", "INTMSK", 0x07FFFFFF, "global", "masked"},
    {"intc", "INTCON", 0x00000001, "V", "vectored"},
    {"intc", "INTCON", 0x00000001, "I", "IRQ enabled"},
    {"intc", "INTCON", 0x00000001, "F", "FIQ disabled"},
    {"intc", "INTMOD", 1u << 13, "TIMER0", "FIQ"},
    {"intc", "INTPND", 1u << 1, "RTC", "pending"},
    // TCON after start-up: every timer stopped (timer 3 is only configured).
    {"timers", "TCON", 0x00000000, "Timer 0", "stopped, one-shot"},
    {"timers", "TCON", 0x00000000, "Timer 3", "stopped, one-shot"},
    {"timers", "TCON", 0x00000000, "Dead zone", "off"},
    {"timers", "TCON", (1u << 16) | (1u << 19), "Timer 3", "started, auto-reload"},
    {"timers", "TCON", (1u << 16) | (1u << 19), "Timer 2", "stopped, one-shot"},
    {"timers", "TCON", (1u << 0) | (1u << 2) | (1u << 4), "Timer 0", "started, inverted, one-shot"},
    {"timers", "TCON", (1u << 0) | (1u << 4), "Dead zone", "on"},
    {"timers", "TCON", (1u << 24) | (1u << 25) | (1u << 26), "Timer 5",
     "started, manual update, auto-reload"},
    {"timers", "TCON", (1u << 9) | (1u << 10), "Timer 1",
     "stopped, manual update, inverted, one-shot"},
    {"timers", "TCFG0", 0x0000C700, "Prescaler 1", "199"},
    {"timers", "TCFG1", 0x00004000, "MUX3", "1/32"},
    {"timers", "TCFG1", 0x00040000, "MUX4", "TCLK"},
    {"timers", "TCFG1", 0x00500000, "MUX5", "EXTCLK"},
    {"timers", "TCFG1", 0x04000000, "DMA", "timer 3"},
    {"ports", "PCONG", 0x0000F5FF, "PG0", "function 2"},
    {"ports", "PCONG", 0x0000F5FF, "PG4", "output"},
    {"ports", "PCONA", 0x00000002, "PA1", "function"},
    {"ports", "PCONA", 0x00000002, "PA0", "output"},
    {"ports", "PCONF", 4u << 13, "PF6", "function 3"},
    {"ports", "PCONF", 1u << 8, "PF4", "output"},
    {"ports", "PCONC", 2u << 30, "PC15", "function 1"},
    {"watchdog", "WTCON", 0x8021, "Prescaler", "128"},
    {"watchdog", "WTCON", 0x8021, "Timer", "enabled"},
    {"watchdog", "WTCON", 0x8021, "Reset", "enabled"},
    {"watchdog", "WTCON", 0x0018, "Clock", "1/128"},
};

TEST(RegisterFields, DecodesTheManualsFields) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(std::string(c.reg) + " " + std::to_string(c.value) + " " + c.field);
    auto fields = decode_fields(c.block, c.reg, c.value);
    std::string shown = "(no such field)";
    for (auto& f : fields)
      if (f.name == c.field) shown = f.value;
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(RegisterFields, EachSourceAndPinOnce) {
  EXPECT_EQ(decode_fields("intc", "INTMSK", 0).size(), 27u);  // global and 26 sources
  EXPECT_EQ(decode_fields("timers", "TCON", 0).size(), 7u);
  const std::pair<const char*, std::size_t> pins[] = {{"PCONA", 10}, {"PCONB", 11}, {"PCONC", 16},
                                                      {"PCOND", 8},  {"PCONE", 9},  {"PCONF", 9},
                                                      {"PCONG", 8}};
  for (auto [reg, n] : pins) EXPECT_EQ(decode_fields("ports", reg, 0).size(), n) << reg;
  EXPECT_TRUE(decode_fields("uart0", "ULCON", 3).empty());
}

}  // namespace
}  // namespace vb
