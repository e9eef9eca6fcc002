// The register view's field decoding against the manual's bit tables, on
// the values the checkout firmware leaves after start-up (at the date
// prompt and once the date is answered) and on single bits that place each
// field.
#include <gtest/gtest.h>

#include <string>

#include "devices/register_fields.h"

namespace vb {
namespace {

// One row checks one field of one register value. A value that fills several fields appears in
// several rows, so a wrong shift or mask shows up as a failure of the field concerned.
struct FieldCase {
  const char* block;
  const char* reg;
  std::uint32_t value;
  const char* field;
  // Compared as exact text, including the order of the parts: "started, inverted, one-shot" would
  // not match the same words in another order.
  const char* shown;
};

// Worked examples: 0x03FDFFFF has bit 26 clear (global enabled) and bit 17 clear (BDMA0), with the
// other sources' bits set, meaning masked. 0x02CDFFFF also clears bits 20, 21 and 24 for TICK,
// EINT4567 and EINT1. In TCFG0 0xC700, bits 8 to 15 hold 0xC7 = 199. LCDCON2 0x13cef splits into
// its low ten bits, 0xEF = 239 for LINEVAL, and the bits above, 0x4F = 79 for HOZVAL. REFRESH
// 0x8C0459 ends in 0x459 = 1113.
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
    {"ports", "PCONG", 0x0000F5FF, "PG0", "EINT0"},
    {"ports", "PCONG", 0x0000F5FF, "PG4", "output"},
    {"ports", "PCONA", 0x00000002, "PA1", "ADDR16"},
    {"ports", "PCONA", 0x00000002, "PA0", "output"},
    {"ports", "PCONF", 4u << 13, "PF6", "IISDO"},
    {"ports", "PCONF", 1u << 8, "PF4", "output"},
    {"ports", "PCONC", 2u << 30, "PC15", "DATA31"},
    {"ports", "PCONC", 0, "PC15", "input"},
    {"ports", "PCONF", 7u << 10, "PF5", "reserved"},
    // PE8 has no input mode: its 00 is the ENDIAN pin of the reset cycle.
    {"ports", "PCONE", 0, "PE8", "reserved (ENDIAN)"},
    {"ports", "PCONE", 0, "PE7", "input"},
    // The firmware's panel, read mid-frame: line 120 of LINEVAL 239.
    {"lcd", "LCDCON1", (120u << 22) | 0x1c021, "LINECNT", "120"},
    {"lcd", "LCDCON1", (120u << 22) | 0x1c021, "CLKVAL", "28"},
    {"lcd", "LCDCON1", (120u << 22) | 0x1c021, "DISMODE", "4-bit single scan"},
    {"lcd", "LCDCON1", (120u << 22) | 0x1c021, "ENVID", "enabled"},
    {"lcd", "LCDCON2", 0x13cef, "HOZVAL", "79"},
    {"lcd", "LCDCON2", 0x13cef, "LINEVAL", "239"},
    {"memctl", "BWSCON", 0x11111112, "Bank 6", "16-bit"},
    {"memctl", "BWSCON", 0x11111112, "DW0", "16-bit"},
    {"memctl", "BWSCON", 0x00000C00, "Bank 2", "8-bit, WAIT, UB/LB"},
    {"memctl", "BANKCON0", 0x0700, "Tacc", "14 clocks"},
    {"memctl", "BANKCON0", 0x6000, "Tacs", "4 clocks"},
    {"memctl", "BANKCON6", 0x18008, "MT", "Sync. DRAM"},
    {"memctl", "BANKCON6", 0x18008, "Trcd", "4 clocks"},
    {"memctl", "BANKCON6", 0x18001, "SCAN", "9-bit"},
    {"memctl", "BANKCON7", 0x08000, "CAN", "8-bit"},
    {"memctl", "REFRESH", 0xAC0000, "REFEN", "enabled"},
    {"memctl", "REFRESH", 0xAC0000, "Trc", "7 clocks"},
    {"memctl", "REFRESH", 0x8C0459, "Refresh counter", "1113"},
    {"memctl", "BANKSIZE", 0x16, "BK76MAP", "8M/8M"},
    {"memctl", "MRSRB6", 0x20, "CL", "2 clocks"},
    {"memctl", "MRSRB6", 0x20, "BL", "1"},
    {"sbus", "SBUSCON", 0x80001B1B, "LCD_DMA", "1st"},
    {"sbus", "SBUSCON", 0x80001B1B, "nBREQ", "4th"},
    {"iic", "IICSTAT", 0xF0, "Mode", "master transmit"},
    {"sio", "SIOCON", 0x31, "Mode", "interrupt"},
    {"zdma", "ZDCON1", 0x20, "STE", "terminal count"},
    {"watchdog", "WTCON", 0x8021, "Prescaler", "128"},
    {"watchdog", "WTCON", 0x8021, "Timer", "enabled"},
    {"watchdog", "WTCON", 0x8021, "Reset", "enabled"},
    {"watchdog", "WTCON", 0x0018, "Clock", "1/128"},
};

TEST(RegisterFields, DecodesTheManualsFields) {
  for (const FieldCase& c : kFieldCases) {
    // The trace prints the value in decimal, while the table is written in hex: 0x0700 appears as
    // 1792.
    SCOPED_TRACE(std::string(c.reg) + " " + std::to_string(c.value) + " " + c.field);
    auto fields = decode_fields(c.block, c.reg, c.value);
    // This text matches no expected value, so a field that is missing or renamed fails with a
    // readable message instead of being skipped.
    std::string shown = "(no such field)";
    // The search goes by name, so the order of the decoded fields does not matter here. There is
    // no early exit: if a name occurred twice, the last one would be compared.
    for (auto& f : fields)
      if (f.name == c.field) shown = f.value;
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(RegisterFields, EachSourceAndPinOnce) {
  // The list has a fixed length whatever the value: with 0 no bit is set, yet every source is
  // still listed. The sources take bits 0 to 25 and the global mask takes bit 26.
  EXPECT_EQ(decode_fields("intc", "INTMSK", 0).size(), 27u);  // global and 26 sources
  // Timers 0 to 5 and the dead zone. The bits of one timer are merged into a single field, so the
  // count is far below the number of bits used.
  EXPECT_EQ(decode_fields("timers", "TCON", 0).size(), 7u);
  // The highest pin is one less than the count: 10 for PCONA means PA0 to PA9, which agrees with
  // pin_function() refusing pin 10 of port A further down.
  const std::pair<const char*, std::size_t> pins[] = {{"PCONA", 10}, {"PCONB", 11}, {"PCONC", 16},
                                                      {"PCOND", 8},  {"PCONE", 9},  {"PCONF", 9},
                                                      {"PCONG", 8}};
  for (auto [reg, n] : pins) EXPECT_EQ(decode_fields("ports", reg, 0).size(), n) << reg;
  // A register without a field layout gives an empty list and no error, so a caller has to be
  // ready to show the bare value alone.
  EXPECT_TRUE(decode_fields("uart0", "ULCON", 3).empty());
}

// The I/O ports chapter's PCONx tables, a few pins of each port and each
// of their codes.
TEST(RegisterFields, PinFunctionsAsTheManualNamesThem) {
  // The code is the pin's own field, already shifted down, unlike the whole register values given
  // to decode_fields(). PF6 as IISDO is 4u << 13 in PCONF but would be code 4 here.
  struct Pin {
    char port;
    int pin;
    unsigned code;
    const char* name;
  };
  // A function can sit on more than one pin and under different codes: nCTS0 is code 3 on PC15 and
  // code 2 on PG2. The name therefore depends on port, pin and code together. "reserved" marks a
  // code that fits the pin's field but selects nothing, such as 3 on PD7 or 5 on PF8.
  const Pin pins[] = {
      {'A', 0, 1, "ADDR0"},   {'A', 1, 1, "ADDR16"},   {'A', 9, 1, "ADDR24"},
      {'A', 9, 0, "output"},  {'B', 0, 1, "SCKE"},     {'B', 3, 1, "nSRAS/nCAS3"},
      {'B', 6, 1, "nGCS1"},   {'B', 10, 1, "nGCS5"},   {'C', 0, 3, "IISLRCK"},
      {'C', 1, 3, "IISDO"},   {'C', 2, 3, "IISDI"},    {'C', 3, 3, "IISCLK"},
      {'C', 12, 2, "DATA28"}, {'C', 12, 3, "TxD1"},    {'C', 15, 3, "nCTS0"},
      {'D', 0, 2, "VD0"},     {'D', 7, 2, "VFRAME"},   {'D', 7, 3, "reserved"},
      {'D', 4, 1, "output"},  {'E', 0, 3, "Fout out"}, {'E', 1, 2, "TxD0"},
      {'E', 2, 2, "RxD0"},    {'E', 5, 3, "TCLK in"},  {'E', 8, 2, "CODECLK"},
      {'F', 0, 2, "IICSCL"},  {'F', 3, 3, "nXDACK0"},  {'F', 5, 3, "SIOTxD"},
      {'F', 8, 4, "IISCLK"},  {'F', 8, 5, "reserved"}, {'G', 1, 3, "EINT1"},
      {'G', 2, 2, "nCTS0"},   {'G', 7, 2, "IISLRCK"},  {'G', 0, 0, "input"},
  };
  for (const Pin& p : pins)
    EXPECT_EQ(pin_function(p.port, p.pin, p.code), p.name)
        << "P" << p.port << p.pin << " code " << p.code;
  // No such pin, port or code.
  EXPECT_EQ(pin_function('A', 10, 1), "");
  // An empty string, as opposed to "reserved", means the combination cannot exist. Port C has two
  // bits a pin, so codes end at 3 and 4 is refused; port B has one bit, so 2 is already out of
  // range.
  EXPECT_EQ(pin_function('H', 0, 0), "");
  EXPECT_EQ(pin_function('C', 0, 4), "");
  EXPECT_EQ(pin_function('B', 0, 2), "");
}

}  // namespace
}  // namespace vb
