/*
 * Drives the interrupt controller model through its registers and request inputs, then checks
 * which line it raises, which vector it returns and which source it serves first. IntcBench wraps
 * a fresh controller and plays the handler's part. A request is latched in INTPND, the masks and
 * modes decide whether it reaches the IRQ or FIQ line, acknowledge_irq() moves the winner into
 * service, and a write to I_ISPC ends that service so the next one can be taken. FIQ sources skip
 * the acknowledge step and are cleared through F_ISPC.
 */
#include "devices/intc.h"

#include <gtest/gtest.h>

#include <vector>

#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

using namespace intc_reg;
constexpr std::uint32_t kIntcon = INTCON, kIntpnd = INTPND, kIntmod = INTMOD, kIntmsk = INTMSK,
                        kPslv = I_PSLV, kPmst = I_PMST, kCslv = I_CSLV, kCmst = I_CMST,
                        kIspr = I_ISPR, kIspc = I_ISPC, kFispr = F_ISPR, kFispc = F_ISPC;
// The global mask bit sits just above the 26 source bits, 0 to 25. While it is set, no source
// reaches either line.
constexpr std::uint32_t kGlobal = 1u << 26;

// Sources in the order of the vector table, which is the priority order at
// the reset values of I_PSLV and I_PMST.
const std::vector<int> kResetOrder = {
    kIrqEint0,  kIrqEint1,  kIrqEint2,  kIrqEint3,  kIrqEint4567, kIrqTick,   kIrqZdma0,
    kIrqZdma1,  kIrqBdma0,  kIrqBdma1,  kIrqWdt,    kIrqUerr01,   kIrqTimer0, kIrqTimer1,
    kIrqTimer2, kIrqTimer3, kIrqTimer4, kIrqTimer5, kIrqUrxd0,    kIrqUrxd1,  kIrqIic,
    kIrqSio,    kIrqUtxd0,  kIrqUtxd1,  kIrqRtc,    kIrqAdc,
};

// Tests build one bench for each case, so pending bits and priorities don't carry over from the
// case before.
struct IntcBench {
  FakeEnv env;
  Intc ic{env};
  // ASSERT_TRUE needs a function returning void and leaves only this helper when it fails. rd()
  // returns a value and so uses EXPECT_TRUE.
  void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(ic.write(off, 4, v)); }
  std::uint32_t rd(std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(ic.read(off, 4, v));
    return v;
  }
  // The state sys_init leaves: vectored IRQ on, FIQ off.
  void vectored(std::uint32_t unmasked) {
    wr(kIntcon, 0x1);
    // A set bit masks, hence the complement: the global bit and the wanted sources become 0 and
    // the rest stay masked.
    wr(kIntmsk, ~(kGlobal | unmasked));
  }
  // Takes every pending IRQ in turn, acknowledging each through I_ISPC as a
  // handler does, and returns the sources in the order served.
  std::vector<int> serve_all() {
    std::vector<int> served;
    // The limit of 30 lies above the 26 sources, so a controller that never drops its line ends in
    // a failed comparison and not in an endless loop.
    while (ic.irq_line() && served.size() < 30) {
      ic.acknowledge_irq();
      std::uint32_t isp = rd(kIspr);
      int s = -1;
      // The in-service word must equal a single bit exactly. Zero, or two bits at once, matches no
      // b and leaves s at -1.
      for (int b = 0; b < 26; ++b)
        if (isp == 1u << b) s = b;
      EXPECT_NE(s, -1) << "exactly one bit in service";
      served.push_back(s);
      // Clears the source's pending and in-service bits together. Without it the line would stay
      // low and the loop would stop after one source.
      wr(kIspc, isp);
    }
    return served;
  }
};

TEST(Intc, ResetValues) {
  IntcBench b;
  const struct {
    const char* reg;
    std::uint32_t off, value;
  } regs[] = {
      {"INTCON", kIntcon, 0x7},      {"INTPND", kIntpnd, 0},
      {"INTMOD", kIntmod, 0},        {"INTMSK", kIntmsk, 0x07FFFFFF},
      {"I_PSLV", kPslv, 0x1B1B1B1B}, {"I_PMST", kPmst, 0x1F1B},
      {"I_ISPR", kIspr, 0},          {"F_ISPR", kFispr, 0},
  };
  for (const auto& r : regs) EXPECT_EQ(b.rd(r.off), r.value) << r.reg;
  b.ic.request(kIrqTimer0);
  EXPECT_FALSE(b.ic.irq_line()) << "masked, and the IRQ line disabled";
  EXPECT_FALSE(b.ic.fiq_line());
}

TEST(Intc, ResetPrioritiesFollowTheVectorTable) {
  IntcBench b;
  int order[26];
  b.ic.priority_order(order);
  EXPECT_EQ(std::vector<int>(order, order + 26), kResetOrder);
  // The same order when everything is pending at once.
  b.vectored(0x03FFFFFF);
  // Requests are made in bit order, so the order served can come only from the priorities and not
  // from the order of arrival.
  for (int s = 0; s < 26; ++s) b.ic.request(s);
  EXPECT_EQ(b.serve_all(), kResetOrder);
  EXPECT_EQ(b.rd(kIntpnd), 0u);
}

TEST(Intc, ProgrammedPrioritiesReorderGroupsAndSlaves) {
  const struct {
    const char* what;
    std::uint32_t pslv, pmst;
    std::vector<int> pending, served;
  } cases[] = {
      {"reset: EINT0 first in mGA",
       0x1B1B1B1B,
       0x1F1B,
       {kIrqEint3, kIrqEint0, kIrqEint1},
       {kIrqEint0, kIrqEint1, kIrqEint3}},
      {"mGA slaves reversed",
       0xE41B1B1B,
       0x1F1B,
       {kIrqEint3, kIrqEint0, kIrqEint1},
       {kIrqEint3, kIrqEint1, kIrqEint0}},
      {"the two fixed slaves stay last in their group",
       0xE41B1B1B,
       0x1F1B,
       {kIrqTick, kIrqEint4567, kIrqEint0},
       {kIrqEint0, kIrqEint4567, kIrqTick}},
      {"mGD slaves: SIO first",
       0x1B1B1B9C,
       0x1F1B,  // 10 01 11 00
       {kIrqUrxd0, kIrqSio, kIrqIic},
       {kIrqSio, kIrqUrxd0, kIrqIic}},
      {"masters reversed: mGD before mGA",
       0x1B1B1B1B,
       0x1FE4,
       {kIrqEint0, kIrqUrxd0, kIrqTimer0, kIrqZdma0},
       {kIrqUrxd0, kIrqTimer0, kIrqZdma0, kIrqEint0}},
      {"mGC first",
       0x1B1B1B1B,
       0x1F93,  // 10 01 00 11
       {kIrqEint0, kIrqTimer5, kIrqZdma1, kIrqUtxd1},
       {kIrqTimer5, kIrqZdma1, kIrqEint0, kIrqUtxd1}},
      {"RTC and ADC always last",
       0xE4E4E4E4,
       0x1FE4,
       {kIrqAdc, kIrqRtc, kIrqTick},
       {kIrqTick, kIrqRtc, kIrqAdc}},
  };
  // I_PSLV has a byte for each group, mGA in the top one, and each two-bit field is a slave's
  // rank, first slave in the top bits. 0x9C is 10 01 11 00: URXD0 gets rank 2, URXD1 1, IIC 3 and
  // SIO 0, so SIO is served before URXD0 and IIC. The low byte of I_PMST ranks the groups in the
  // same way.
  for (const auto& c : cases) {
    IntcBench b;
    b.wr(kPslv, c.pslv);
    b.wr(kPmst, c.pmst);
    // With nothing in service the current-priority registers read back just what was programmed.
    EXPECT_EQ(b.rd(kCslv), c.pslv) << c.what;
    EXPECT_EQ(b.rd(kCmst), c.pmst) << c.what;
    b.vectored(0x03FFFFFF);
    for (int s : c.pending) b.ic.request(s);
    EXPECT_EQ(b.serve_all(), c.served) << c.what;
  }
}

TEST(Intc, VectoredDispatchGoesToEachSourcesVector) {
  const struct {
    int source;
    std::uint32_t vector;
  } cases[] = {
      {kIrqEint0, 0x20},    {kIrqEint1, 0x24},  {kIrqEint2, 0x28},  {kIrqEint3, 0x2C},
      {kIrqEint4567, 0x30}, {kIrqTick, 0x34},   {kIrqZdma0, 0x40},  {kIrqZdma1, 0x44},
      {kIrqBdma0, 0x48},    {kIrqBdma1, 0x4C},  {kIrqWdt, 0x50},    {kIrqUerr01, 0x54},
      {kIrqTimer0, 0x60},   {kIrqTimer1, 0x64}, {kIrqTimer2, 0x68}, {kIrqTimer3, 0x6C},
      {kIrqTimer4, 0x70},   {kIrqTimer5, 0x74}, {kIrqUrxd0, 0x80},  {kIrqUrxd1, 0x84},
      {kIrqIic, 0x88},      {kIrqSio, 0x8C},    {kIrqUtxd0, 0x90},  {kIrqUtxd1, 0x94},
      {kIrqRtc, 0xA0},      {kIrqAdc, 0xC0},
  };
  for (const auto& c : cases) {
    for (bool vectored : {true, false}) {
      IntcBench b;
      b.vectored(1u << c.source);
      // Bit 2 selects non-vectored mode, in which the core enters at 0x18, the common ARM IRQ
      // vector, whatever the source.
      if (!vectored) b.wr(kIntcon, 0x5);
      b.ic.request(c.source);
      ASSERT_TRUE(b.ic.irq_line()) << c.source;
      EXPECT_EQ(b.ic.acknowledge_irq(), vectored ? c.vector : 0x18u)
          << "source " << c.source << (vectored ? " vectored" : " non-vectored");
      EXPECT_EQ(b.rd(kIspr), 1u << c.source);
      EXPECT_EQ(b.rd(kIntpnd), 1u << c.source) << "pending until acknowledged";
    }
  }
}

TEST(Intc, IspcClearsPendingAndInServiceBitsWrittenAsOne) {
  IntcBench b;
  b.vectored(0x03FFFFFF);
  b.ic.request(kIrqTimer0);
  b.ic.request(kIrqTick);
  // Tick outranks Timer0 although it was requested second, so it is the one taken into service.
  b.ic.acknowledge_irq();
  EXPECT_EQ(b.rd(kIspr), 1u << kIrqTick);
  EXPECT_FALSE(b.ic.irq_line()) << "no second IRQ while one is in service";
  b.wr(kIspc, 1u << kIrqTimer2);  // a bit that is neither pending nor in service
  EXPECT_EQ(b.rd(kIspr), 1u << kIrqTick);
  EXPECT_EQ(b.rd(kIntpnd), (1u << kIrqTimer0) | (1u << kIrqTick));
  b.wr(kIspc, 1u << kIrqTick);
  EXPECT_EQ(b.rd(kIspr), 0u);
  EXPECT_EQ(b.rd(kIntpnd), 1u << kIrqTimer0);
  EXPECT_TRUE(b.ic.irq_line()) << "the next request is served";
  EXPECT_EQ(b.ic.acknowledge_irq(), 0x60u);
  // Timer0 is both pending and in service here. Writing all ones clears it along with bits that
  // were already 0.
  b.wr(kIspc, 0xFFFFFFFF);
  EXPECT_EQ(b.rd(kIntpnd), 0u);
  EXPECT_EQ(b.rd(kIspr), 0u);
  EXPECT_EQ(b.rd(kIspc), 0u);
  // INTPND is read only: only requests set it, only I_ISPC clears it.
  EXPECT_TRUE(b.ic.write(kIntpnd, 4, 0xFFFFFFFF));
  // The write is accepted by the bus but sets nothing.
  EXPECT_EQ(b.rd(kIntpnd), 0u);
}

// A level source (a UART's level-type request) is latched while asserted:
// clearing it with I_ISPC or F_ISPC while it holds leaves it pending, and the
// core is interrupted again once the handler returns.
TEST(Intc, ALevelSourceStaysPendingWhileAsserted) {
  const struct {
    bool fiq;
    bool release_first;  // the handler removes the cause before it clears
    bool pending_after;
  } cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, true},
      {true, true, false},
  };
  // In the held case the clear removes the latched bit and the asserted level sets it again at
  // once. Dropping the level afterwards doesn't remove that latch, so a second clear is needed.
  // When the cause is removed first, one clear is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.fiq ? "FIQ" : "IRQ") << (c.release_first ? ", released first" : ", held"));
    IntcBench b;
    // Bit 0 disables FIQ and bit 1 disables IRQ, so 0x2 leaves FIQ alone enabled and 0x1 leaves
    // IRQ.
    b.wr(kIntcon, c.fiq ? 0x2 : 0x1);  // FIQ only, or vectored IRQ only
    b.wr(kIntmod, c.fiq ? 1u << kIrqUtxd0 : 0);
    b.wr(kIntmsk, ~(kGlobal | (1u << kIrqUtxd0)) & 0x07FFFFFF);
    b.ic.set_level(kIrqUtxd0, true);
    EXPECT_TRUE(c.fiq ? b.ic.fiq_line() : b.ic.irq_line());
    // Only an IRQ is taken into service this way. A FIQ goes straight from the raised line to the
    // clear.
    if (!c.fiq) b.ic.acknowledge_irq();
    if (c.release_first) b.ic.set_level(kIrqUtxd0, false);
    EXPECT_EQ(b.rd(kIntpnd), 1u << kIrqUtxd0) << "latched, released or not";
    b.wr(c.fiq ? kFispc : kIspc, 1u << kIrqUtxd0);
    EXPECT_EQ(b.rd(kIntpnd) == 1u << kIrqUtxd0, c.pending_after);
    EXPECT_EQ(b.rd(kIspr), 0u) << "the service ends either way";
    EXPECT_EQ(c.fiq ? b.ic.fiq_line() : b.ic.irq_line(), c.pending_after);
    // Released later: the latched request stays until the next clear.
    b.ic.set_level(kIrqUtxd0, false);
    EXPECT_EQ(b.rd(kIntpnd) == 1u << kIrqUtxd0, c.pending_after);
    b.wr(c.fiq ? kFispc : kIspc, 1u << kIrqUtxd0);
    EXPECT_EQ(b.rd(kIntpnd), 0u);
  }
}

TEST(Intc, MasksModeAndControlGateTheLines) {
  const int s = kIrqTimer0;
  const std::uint32_t bit = 1u << s;
  const struct {
    const char* what;
    std::uint32_t intcon, intmsk, intmod;
    bool irq, fiq;
  } cases[] = {
      {"sys_init's state, source unmasked", 0x1, ~(kGlobal | bit), 0, true, false},
      {"source masked", 0x1, ~kGlobal, 0, false, false},
      {"BIT_GLOBAL masks everything", 0x1, ~bit, 0, false, false},
      {"every bit masked", 0x1, 0xFFFFFFFF, 0, false, false},
      {"IRQ line disabled in INTCON", 0x3, ~(kGlobal | bit), 0, false, false},
      {"non-vectored IRQ", 0x5, ~(kGlobal | bit), 0, true, false},
      {"INTMOD sends it to FIQ, FIQ disabled", 0x1, ~(kGlobal | bit), bit, false, false},
      {"INTMOD sends it to FIQ", 0x0, ~(kGlobal | bit), bit, false, true},
      {"FIQ, only the IRQ line disabled", 0x2, ~(kGlobal | bit), bit, false, true},
      {"FIQ masked by BIT_GLOBAL", 0x0, ~bit, bit, false, false},
      {"another source in FIQ mode", 0x0, ~(kGlobal | bit), 1u << kIrqTick, true, false},
  };
  // The source reaches a line only if its own mask bit, the global mask bit and that line's
  // disable bit are all 0. INTMOD picks the line: with the source's bit set and INTCON 0x1, FIQ is
  // chosen but disabled, so neither line rises.
  for (const auto& c : cases) {
    IntcBench b;
    b.wr(kIntcon, c.intcon);
    b.wr(kIntmsk, c.intmsk);
    b.wr(kIntmod, c.intmod);
    b.ic.request(s);
    EXPECT_EQ(b.ic.irq_line(), c.irq) << c.what;
    EXPECT_EQ(b.ic.fiq_line(), c.fiq) << c.what;
    EXPECT_EQ(b.rd(kIntpnd), bit) << c.what << ": latched whatever the masks";
  }
}

TEST(Intc, MaskedRequestsWaitAndAreServedOnceUnmasked) {
  IntcBench b;
  // Unmasks the global bit alone, so only the source's own mask holds the request back.
  b.vectored(0);
  b.ic.request(kIrqEint1);
  EXPECT_FALSE(b.ic.irq_line());
  b.wr(kIntmsk, ~(kGlobal | (1u << kIrqEint1)));
  EXPECT_TRUE(b.ic.irq_line());
  EXPECT_EQ(b.ic.acknowledge_irq(), 0x24u);
  // Taking the interrupt leaves the mask as written. Bits 27 to 31 of the written value are not
  // kept, hence the 0x07FFFFFF.
  EXPECT_EQ(b.rd(kIntmsk), 0x07FFFFFFu & ~(kGlobal | (1u << kIrqEint1)));
}

TEST(Intc, FiqAndIrqSourcesAreServedApart) {
  IntcBench b;
  b.wr(kIntcon, 0x0);
  b.wr(kIntmsk, 0);
  b.wr(kIntmod, 1u << kIrqTimer1);
  b.ic.request(kIrqTimer1);
  b.ic.request(kIrqTimer2);
  EXPECT_TRUE(b.ic.fiq_line());
  EXPECT_TRUE(b.ic.irq_line());
  // Clearing the FIQ source must leave Timer2, which is pending in IRQ mode, untouched.
  b.wr(kFispc, 1u << kIrqTimer1);
  EXPECT_FALSE(b.ic.fiq_line());
  EXPECT_EQ(b.rd(kIntpnd), 1u << kIrqTimer2);
  EXPECT_EQ(b.ic.acknowledge_irq(), 0x68u) << "the IRQ-mode source is served as an IRQ";
}

}  // namespace
}  // namespace vb
