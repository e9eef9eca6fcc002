/*
 * Drives the port model through register writes and outside pin levels, then checks pin
 * directions, data reads and the interrupt requests that reach a fake environment. Control
 * registers decide which pins are outputs and which port G pins act as interrupt lines; EXTINT
 * decides which levels or edges request. Each table case builds a new bench, so latches, pin
 * levels and pending bits do not carry over. Requests collect in env.irqs, which has to be cleared
 * before a step whose requests are counted.
 */
#include "devices/ports.h"

#include <gtest/gtest.h>

#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

using namespace ports_reg;
// Pins per port, indexed by Ports::Port from A to G; the masks and loops below depend on that
// order.
constexpr int kPins[] = {10, 11, 16, 8, 9, 9, 8};

struct PortsBench {
  FakeEnv env;
  Ports ports{env};
  // A failed ASSERT leaves just this helper, so the test goes on. rd returns a value, which ASSERT
  // does not allow, hence EXPECT there.
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(ports.write(off, 4, v)); }
  std::uint32_t rd(std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(ports.read(off, 4, v));
    return v;
  }
  // Requests raised by `f`.
  template <class F>
  int requests(int source, F f) {
    // Requests raised during setup would otherwise be counted as f's.
    env.irqs.clear();
    f();
    return env.count_irq(source);
  }
};

TEST(Ports, ControlRegistersDecodeEachPortsFields) {
  // In outputs, bit n stands for pin n. Port A with 0xFE has zeros at bits 0, 8 and 9, giving
  // 0x301. Port F with 0x251A has 01 for PF2 and PF4 and 001 for PF5 and PF6, giving 0x74.
  const struct {
    Ports::Port port;
    std::uint32_t pcon, outputs;
  } cases[] = {
      // A and B: one bit per pin, 0 = output
      {Ports::A, 0xFE, 0x301},
      {Ports::A, 0x3FF, 0x0},
      {Ports::A, 0x0, 0x3FF},
      {Ports::B, 0x14F, 0x6B0},
      {Ports::B, 0x7FF, 0x0},
      // C, D, E, G: two bits per pin, 01 = output
      {Ports::C, 0x5FF555FF, 0xC3F0},
      {Ports::C, 0x55555555, 0xFFFF},
      {Ports::C, 0xAAAAAAAA, 0x0},
      {Ports::C, 0xFFFFFFFF, 0x0},
      {Ports::D, 0xAAAA, 0x0},
      {Ports::D, 0x5555, 0xFF},
      {Ports::E, 0x255A9, 0xF1},
      {Ports::E, 0x15555, 0x1FF},
      {Ports::G, 0xF5FF, 0x30},
      {Ports::G, 0x5555, 0xFF},
      // F: two bits for PF0..PF4 (bits 9..0), three for PF5..PF8 (bits 21..10)
      {Ports::F, 0x251A, 0x74},
      {Ports::F, 0x2555, 0x7F},
      {Ports::F, 0x100, 0x10},     // PF4 01
      {Ports::F, 0x400, 0x20},     // PF5 001
      {Ports::F, 0x2000, 0x40},    // PF6 001
      {Ports::F, 0x10000, 0x80},   // PF7 001
      {Ports::F, 0x80000, 0x100},  // PF8 001
      {Ports::F, 0x24900, 0x10},   // PF5..PF7 010: functions, not outputs
      {Ports::F, 0x3FFC00, 0x0},   // PF5..PF8 111
  };
  for (const auto& c : cases) {
    PortsBench b;
    const int p = c.port;
    b.wr(kPcon[p], c.pcon);
    b.wr(kPdat[p], 0);  // outputs low; everything else floats high
    const std::uint32_t pins = (1u << kPins[p]) - 1;
    for (int i = 0; i < kPins[p]; ++i)
      EXPECT_EQ(b.ports.is_output(c.port, i), bool((c.outputs >> i) & 1))
          << "port " << char('A' + p) << " PCON 0x" << std::hex << c.pcon << " pin " << std::dec
          << i;
    // With the latch at 0 the low pins are exactly the outputs: port A with 0xFE reads 0x3FF &
    // ~0x301 = 0xFE.
    EXPECT_EQ(b.ports.levels(c.port), pins & ~c.outputs) << char('A' + p) << std::hex << c.pcon;
    EXPECT_EQ(b.rd(kPcon[p]), c.pcon);
  }
}

TEST(Ports, DataReadsGiveLatchForOutputsAndPinForInputs) {
  PortsBench b;
  // Port F as the board has it: PF2, PF4..PF6 outputs, PF3, PF7, PF8 inputs.
  const std::uint32_t out = 0x74, in = 0x188;
  b.wr(kPcon[Ports::F], 0x251A);
  b.wr(kPdat[Ports::F], 0x1FF);
  b.ports.drive(Ports::F, 3, false);
  b.ports.drive(Ports::F, 7, false);
  // The mask leaves out PF0 and PF1, whose fields are 10, neither input nor output. Outputs give
  // the latch's ones, PF3 and PF7 are driven low and PF8 floats high: 0x174.
  EXPECT_EQ(b.rd(kPdat[Ports::F]) & (out | in), out | 0x100);
  b.wr(kPdat[Ports::F], 0x0);
  b.ports.drive(Ports::F, 2, true);  // the outside cannot move an output
  EXPECT_EQ(b.rd(kPdat[Ports::F]) & (out | in), 0x100u);
  EXPECT_FALSE(b.ports.level(Ports::F, 2));

  // The latch keeps what was written while the pins were inputs.
  b.wr(kPcon[Ports::C], 0x0);
  b.wr(kPdat[Ports::C], 0x00F0);
  b.ports.drive(Ports::C, 15, false);
  EXPECT_EQ(b.rd(kPdat[Ports::C]), 0x7FFFu);
  b.wr(kPcon[Ports::C], 0x5555);  // PC0..PC7 outputs
  // The low byte now comes from the latch (0xF0), the high byte still from the pins (0x7F, PC15
  // low).
  EXPECT_EQ(b.rd(kPdat[Ports::C]), 0x7FF0u);
  EXPECT_EQ(b.ports.levels(Ports::C), 0x7FF0u);
}

// EINT1 (source 24) through each EXTINT mode: the pin falls, stays low,
// rises, stays high.
TEST(Ports, ExtintModesChooseLevelOrEdge) {
  const struct {
    std::uint32_t mode;
    const char* what;
    bool fall, low, rise, high;
  } cases[] = {
      {0, "low level", true, true, false, false},
      {1, "high level", false, false, true, true},
      {2, "falling edge", true, false, false, false},
      {3, "falling edge", true, false, false, false},
      {4, "rising edge", false, false, true, false},
      {5, "rising edge", false, false, true, false},
      {6, "both edges", true, false, true, false},
      {7, "both edges", true, false, true, false},
  };
  for (const auto& c : cases) {
    PortsBench b;
    b.wr(kPcon[Ports::G], 0xFFFF);  // PG0..PG7 EINT0..EINT7
    // The line rests at its inactive level while the mode is written. It then goes high in all
    // modes so that the fall is a real edge; what mode 1 requests by that is dropped when
    // requests() clears the list.
    b.ports.drive(Ports::G, 1, c.mode != 1);
    b.wr(EXTINT, c.mode << 4);
    b.ports.drive(Ports::G, 1, true);
    b.env.t += kPsPerMs;
    const int src = kIrqEint1;
    const int fall = b.requests(src, [&] { b.ports.drive(Ports::G, 1, false); });
    // The pin does not change here; time alone passes, so a request can come from a level mode but
    // not from an edge.
    const int low = b.requests(src, [&] { b.ports.advance(b.env.t += kPsPerMs); });
    const int rise = b.requests(src, [&] { b.ports.drive(Ports::G, 1, true); });
    const int high = b.requests(src, [&] { b.ports.advance(b.env.t += kPsPerMs); });
    if (c.mode >= 2) {  // an edge requests exactly once
      EXPECT_EQ(fall, int(c.fall)) << c.mode << " " << c.what;
      EXPECT_EQ(rise, int(c.rise)) << c.mode << " " << c.what;
    }
    EXPECT_EQ(fall > 0, c.fall) << c.mode << " " << c.what << ": falling";
    EXPECT_EQ(low > 0, c.low) << c.mode << " " << c.what << ": held low";
    EXPECT_EQ(rise > 0, c.rise) << c.mode << " " << c.what << ": rising";
    EXPECT_EQ(high > 0, c.high) << c.mode << " " << c.what << ": held high";
  }
}

TEST(Ports, LinesRequestOnlyWhenPcongSelectsEint) {
  const struct {
    std::uint32_t field;
    bool requests;
  } cases[] = {{0x0, false}, {0x1, false}, {0x2, false}, {0x3, true}};
  for (const auto& c : cases) {
    // One line with a source of its own and one of the four that share a source and have a pending
    // bit.
    for (int line : {1, 6}) {
      PortsBench b;
      b.wr(EXTINT, 0x66666666);  // both edges on every line
      b.wr(kPcon[Ports::G], c.field << (2 * line));
      const int src = line < 4 ? kIrqEint1 : kIrqEint4567;
      const int n = b.requests(src, [&] {
        b.ports.drive(Ports::G, line, false);
        b.ports.drive(Ports::G, line, true);
        b.wr(kPdat[Ports::G], 0);  // an output pin toggled by the firmware
        b.wr(kPdat[Ports::G], 0xFF);
      });
      EXPECT_EQ(n > 0, c.requests) << "PG" << line << " field " << c.field;
      // EINT6 sets bit 6 - 4 = 2, so 4 is read; EINT1 has no bit here.
      EXPECT_EQ(b.rd(EXTINTPND), c.requests && line >= 4 ? 1u << (line - 4) : 0u);
    }
  }
}

TEST(Ports, EachLineRaisesItsSourceAndEint4To7ShareOne) {
  const struct {
    int line, source;
    std::uint32_t extintpnd;
  } cases[] = {
      {0, kIrqEint0, 0},    {1, kIrqEint1, 0},    {2, kIrqEint2, 0},    {3, kIrqEint3, 0},
      {4, kIrqEint4567, 1}, {5, kIrqEint4567, 2}, {6, kIrqEint4567, 4}, {7, kIrqEint4567, 8},
  };
  for (const auto& c : cases) {
    PortsBench b;
    b.wr(kPcon[Ports::G], 0xFFFF);
    b.wr(EXTINT, 0x22222222);
    b.env.irqs.clear();
    b.ports.drive(Ports::G, c.line, false);
    // Comparing the whole list also catches a second request or one from another source.
    EXPECT_EQ(b.env.irqs, std::vector<int>{c.source}) << "EINT" << c.line;
    EXPECT_EQ(b.rd(EXTINTPND), c.extintpnd) << "EINT" << c.line;
  }
}

TEST(Ports, ExtintpndBitsClearWhenWrittenOne) {
  PortsBench b;
  b.wr(kPcon[Ports::G], 0xFFFF);
  b.wr(EXTINT, 0x22222222);
  for (int line = 4; line < 8; ++line) b.ports.drive(Ports::G, line, false);
  EXPECT_EQ(b.rd(EXTINTPND), 0xFu);
  // Bits 0 and 2 are written as one, so 0xF becomes 0xA.
  b.wr(EXTINTPND, 0x5);
  EXPECT_EQ(b.rd(EXTINTPND), 0xAu);
  b.wr(EXTINTPND, 0x0);
  EXPECT_EQ(b.rd(EXTINTPND), 0xAu) << "0 bits leave their pending bits";
  b.wr(EXTINTPND, 0xFFFFFFFF);
  EXPECT_EQ(b.rd(EXTINTPND), 0x0u);

  // A low-level line sets its bit again while it stays low.
  b.wr(EXTINT, 0x0);
  b.wr(EXTINTPND, 0xF);
  b.ports.drive(Ports::G, 6, true);
  b.ports.drive(Ports::G, 4, true);
  b.ports.drive(Ports::G, 5, true);
  // This clear has to follow the three rises: a line still low in low-level mode would set its bit
  // again. EINT7 stays low from the loop above, so bit 3 returns.
  b.wr(EXTINTPND, 0xF);
  b.ports.advance(b.env.t += kPsPerMs);
  EXPECT_EQ(b.rd(EXTINTPND), 0x8u) << "only EINT7 is still low";
}

}  // namespace
}  // namespace vb
