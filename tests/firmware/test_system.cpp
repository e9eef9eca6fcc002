// sys_init, port_init, the handler table and its 32 dummies, fatalerror,
// getmem, sleep and the watchdog, on the compiled image.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devices/clock.h"
#include "devices/indicators.h"
#include "devices/intc.h"
#include "devices/watchdog.h"
#include "firmware/driver_fixture.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

constexpr std::uint32_t SYSCFG = 0x01C00000, SBUSCON = 0x01C40000;
constexpr std::uint32_t WTCON = 0x01D30000, WTCNT = 0x01D30008;
using r::CLKCON;
constexpr std::uint32_t PLLCON = 0x01D80000, CLKSLOW = 0x01D80008, LOCKTIME = 0x01D8000C;
constexpr std::uint32_t INTCON = 0x01E00000, INTPND = 0x01E00004, INTMOD = 0x01E00008,
                        INTMSK = 0x01E0000C, I_PSLV = 0x01E00010, I_PMST = 0x01E00014,
                        I_ISPC = 0x01E00024;
constexpr std::uint32_t PORTS = 0x01D20000, PORTS_END = 0x01D20058, PDATB = 0x01D2000C,
                        PCONB = 0x01D20008, EXTINTPND = 0x01D20054;
constexpr std::uint32_t TCFG0 = 0x01D50000, TCFG1 = 0x01D50004, TCON = 0x01D50008,
                        TCNTB0 = 0x01D5000C;
constexpr std::uint32_t SEGS = 0x02140000;
constexpr std::uint32_t kTable = 0x0C7FFF00, kReserved = 0x0C7FFF14;
constexpr std::uint32_t BIT_GLOBAL = 1u << 26;
constexpr std::uint32_t kPictures = 0x0C210000;

constexpr std::uint32_t slot_of_source(int bit) { return kTable + 0x20 + 4 * std::uint32_t(bit); }

// The 32 dummies with their slots, in the order install_dummy_isr fills them.
struct Slot {
  const char* name;
  std::uint32_t addr;
};
const std::vector<Slot>& dummy_slots() {
  static const std::vector<Slot> slots = {
      {"SWI", kTable + 0x08},           {"UNDEF", kTable + 0x04},
      {"IRQ", kTable + 0x18},           {"FIQ", kTable + 0x1C},
      {"PABORT", kTable + 0x0C},        {"DABORT", kTable + 0x10},
      {"ADC", slot_of_source(0)},       {"RTC", slot_of_source(1)},
      {"UTXD1", slot_of_source(2)},     {"UTXD0", slot_of_source(3)},
      {"SIO", slot_of_source(4)},       {"IIC", slot_of_source(5)},
      {"URXD1", slot_of_source(6)},     {"URXD0", slot_of_source(7)},
      {"TIMER5", slot_of_source(8)},    {"TIMER4", slot_of_source(9)},
      {"TIMER3", slot_of_source(10)},   {"TIMER2", slot_of_source(11)},
      {"TIMER1", slot_of_source(12)},   {"TIMER0", slot_of_source(13)},
      {"UERR01", slot_of_source(14)},   {"WDT", slot_of_source(15)},
      {"BDMA1", slot_of_source(16)},    {"BDMA0", slot_of_source(17)},
      {"ZDMA1", slot_of_source(18)},    {"ZDMA0", slot_of_source(19)},
      {"TICK", slot_of_source(20)},     {"PB", slot_of_source(21)},
      {"ETHERNET", slot_of_source(22)}, {"TS", slot_of_source(23)},
      {"KEYPAD", slot_of_source(24)},   {"USB", slot_of_source(25)},
  };
  return slots;
}

std::string dummy(const std::string& x) { return "isr_" + x + "_dummy"; }

class System : public BoardTest {
 protected:
  // Runs sys_init from the current state until it returns into the monitor's
  // idle loop, so that the CPSR is what sys_init itself left (a harness call
  // puts the caller's mode back).
  bool run_sys_init_to_idle() {
    board().set_reg(Reg::Lr, kIdle);
    board().set_reg(Reg::Pc, sym("sys_init"));
    board().add_breakpoint(kIdle);
    auto stop = board().run_for(sec(1));
    board().remove_breakpoint(kIdle);
    return stop == Board::Stop::Breakpoint && board().reg(Reg::Pc) == kIdle;
  }
};

// --- sys_init ---

TEST_F(System, SysInitLeavesClocksControllerAndCoreAsStartUpNeeds) {
  boot_to_main();
  // The monitor may enter in any privileged mode: start in SYS mode with both
  // interrupts masked, on the SYS stack, to see the switch to SVC.
  board().set_reg(Reg::Cpsr, 0xDF);
  const std::uint32_t entry_sp = board().reg(Reg::Sp);
  ASSERT_TRUE(run_sys_init_to_idle()) << "sys_init did not return";

  const std::uint32_t cpsr = board().reg(Reg::Cpsr);
  EXPECT_EQ(cpsr & 0x1F, 0x13u) << "supervisor mode";
  EXPECT_EQ(cpsr & 0x80, 0u) << "IRQ enabled in the core";
  EXPECT_EQ(cpsr & 0x40, 0x40u) << "FIQ disabled in the core";
  EXPECT_EQ(board().reg(Reg::Sp), entry_sp) << "the stack is carried across the mode switch";

  EXPECT_EQ(var32("mclk"), 64000000u);
  EXPECT_EQ(var32("clk_normal"), 64000000u);
  EXPECT_EQ(var32("clk_slow"), 500000u);
  EXPECT_EQ(board().clock().mclk_hz(), 64000000u);

  const struct {
    const char* reg;
    std::uint32_t addr, value;
  } regs[] = {
      {"WTCON", WTCON, 0x0},
      {"LOCKTIME", LOCKTIME, 0xFFF},
      {"PLLCON", PLLCON, 0x38021},
      {"CLKSLOW", CLKSLOW, 0x8},
      {"CLKCON", CLKCON, 0x7FF8},
      {"SBUSCON", SBUSCON, 0x8000001B},
      {"SYSCFG", SYSCFG, 0x0},
      {"I_PMST", I_PMST, 0x1F1B},
      {"I_PSLV", I_PSLV, 0x1B1B1B1B},
      {"INTMOD", INTMOD, 0x0},
      {"INTMSK", INTMSK, 0x07FFFFFF},  // every implemented bit, BIT_GLOBAL too
      // Only the console's request: its first byte left the FIFO for the shifter.
      {"INTCON", INTCON, 0x1},
      {"INTPND", INTPND, 1u << kIrqUtxd0},
  };
  for (const auto& r : regs) EXPECT_EQ(rd32(r.addr), r.value) << r.reg;
}

TEST_F(System, SysInitClearsRequestsRaisedBeforeStartUp) {
  boot_to_main();
  // Leftovers from before start-up: a timer request and a push-button line.
  board().request_irq(kIrqTimer2);
  board().request_irq(kIrqEint4567);
  board().ports().drive(Ports::G, 6, false);
  board().ports().drive(Ports::G, 6, true);
  call("sys_init", {}, sec(1));
  EXPECT_EQ(rd32(INTPND), 1u << kIrqUtxd0) << "only the console's own, raised after";
  EXPECT_EQ(rd32(EXTINTPND), 0u);
}

TEST_F(System, SysInitFillsEverySlotWithItsOwnDummy) {
  boot_to_main();
  // Marks in the whole table show which words sys_init writes.
  for (std::uint32_t a = kTable; a < kTable + 0x88; a += 4) wr32(a, 0xA5A50000 | (a & 0xFF));
  call("sys_init", {}, sec(1));
  for (const Slot& s : dummy_slots())
    EXPECT_EQ(rd32(s.addr), sym(dummy(s.name))) << "pISR_" << s.name;
  EXPECT_EQ(rd32(kTable), 0xA5A50000u) << "pISR_RESET is never written";
  EXPECT_EQ(rd32(kReserved), 0xA5A50014u) << "the reserved word is never written";
}

TEST_F(System, InstallDummyIsrWritesTheSlotsInItsOrder) {
  boot_and_init();
  std::vector<std::uint32_t> order;
  board().watch_writes(kTable, kTable + 0x100, [&](std::uint32_t a, unsigned size, std::uint64_t) {
    EXPECT_EQ(size, 4u);
    order.push_back(a);
  });
  call("install_dummy_isr");
  std::vector<std::uint32_t> expected;
  for (const Slot& s : dummy_slots()) expected.push_back(s.addr);
  EXPECT_EQ(order, expected);
}

// --- port_init ---

// The 21 registers of one pass, in the order written.
struct PortWrite {
  std::uint32_t offset, value;
};
std::vector<PortWrite> port_pass(bool second) {
  const std::uint32_t all = 0xFFFFFFFF;
  return {
      {0x04, all},  // PDATA
      {0x00, 0xFE},
      {0x0C, all},  // PDATB
      {0x08, 0x14F},
      {0x14, all},  // PDATC
      {0x10, second ? 0x5FF555FFu : 0x55555555u},
      {0x18, second ? 0x94FBu : all},
      {0x20, all},  // PDATD
      {0x1C, second ? 0xAAAAu : 0x5555u},
      {0x24, second ? 0xFFu : all},
      {0x2C, all},  // PDATE
      {0x28, second ? 0x255A9u : 0x15555u},
      {0x30, second ? 0x1FBu : all},
      {0x38, all},  // PDATF
      {0x34, second ? 0x251Au : 0x2555u},
      {0x3C, second ? 0x74u : all},
      {0x44, all},  // PDATG
      {0x40, second ? 0xF5FFu : 0x5555u},
      {0x48, second ? 0x30u : all},
      {0x4C, 0x7},  // SPUCR
      {0x50, second ? 0x22000220u : 0x22222222u},
  };
}

TEST_F(System, PortInitWritesTwoPassesDataBeforeControl) {
  boot_and_init();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  board().watch_writes(PORTS, PORTS_END, [&](std::uint32_t a, unsigned, std::uint64_t v) {
    writes.push_back({a - PORTS, std::uint32_t(v)});
  });
  call("port_init");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (bool second : {false, true})
    for (const PortWrite& w : port_pass(second)) expected.push_back({w.offset, w.value});
  EXPECT_EQ(writes, expected);
}

TEST_F(System, PortInitEndStateIsTheBoardConfigurationEveryTime) {
  boot_and_init();
  // Registers that read back what was written: every control and pull-up
  // register, SPUCR and EXTINT.
  auto check = [&](const char* when) {
    for (const PortWrite& w : port_pass(true)) {
      const bool data = w.value == 0xFFFFFFFF && w.offset != 0x18 && w.offset != 0x24 &&
                        w.offset != 0x30 && w.offset != 0x3C && w.offset != 0x48;
      if (data) continue;
      EXPECT_EQ(rd32(PORTS + w.offset), w.value) << when << ", offset 0x" << std::hex << w.offset;
    }
    // Plain outputs drive high; the LEDs are dark.
    EXPECT_TRUE(board().ports().level(Ports::B, 9));
    EXPECT_TRUE(board().ports().level(Ports::B, 10));
    EXPECT_EQ(board().ports().levels(Ports::G) & 0x30, 0x30u);
  };
  call("port_init");
  check("after port_init");
  call("port_init");
  check("after a second port_init");
}

// --- the dummies and the fatal-error exit ---

enum class Raise { UndefInsn, SwiInsn, PrefetchAbort, DataAbort, Fiq, NonVectoredIrq, Source };

struct DummyCase {
  const char* name;
  Raise how;
  int source;          // the interrupt source for Fiq, NonVectoredIrq and Source
  std::uint32_t mode;  // processor mode the dummy runs in
};

std::vector<DummyCase> dummy_cases() {
  std::vector<DummyCase> v = {
      {"UNDEF", Raise::UndefInsn, -1, 0x1B},      {"SWI", Raise::SwiInsn, -1, 0x13},
      {"PABORT", Raise::PrefetchAbort, -1, 0x17}, {"DABORT", Raise::DataAbort, -1, 0x17},
      {"FIQ", Raise::Fiq, kIrqTimer1, 0x11},      {"IRQ", Raise::NonVectoredIrq, kIrqTimer2, 0x12},
  };
  const auto& slots = dummy_slots();
  for (std::size_t i = 6; i < slots.size(); ++i) {
    int bit = int((slots[i].addr - slot_of_source(0)) / 4);
    v.push_back({slots[i].name, Raise::Source, bit, 0x12});
  }
  return v;
}

class Dummies : public System, public ::testing::WithParamInterface<DummyCase> {};

TEST_P(Dummies, EachReportsItsOwnNameAndBlinksForEver) {
  const DummyCase& c = GetParam();
  boot_and_init();
  ASSERT_FALSE(HasFailure());
  run(ms(2));  // the start-up report drains
  const std::size_t mark = console().size();

  std::vector<std::pair<Time, std::uint8_t>> segs;
  std::vector<std::pair<Time, std::uint32_t>> pdatb;
  board().segs().on_change([&](Time at, std::uint8_t, std::uint8_t v) { segs.push_back({at, v}); });
  board().watch_writes(PDATB, PDATB + 4, [&](std::uint32_t, unsigned, std::uint64_t v) {
    pdatb.push_back({board().now(), std::uint32_t(v)});
  });

  const std::uint32_t code = scratch(8);
  switch (c.how) {
    case Raise::UndefInsn:
      wr32(code, 0xE7F000F0);  // permanently undefined
      board().set_reg(Reg::Pc, code);
      break;
    case Raise::SwiInsn:
      wr32(code, 0xEF000000);  // swi 0
      board().set_reg(Reg::Pc, code);
      break;
    case Raise::PrefetchAbort:
      board().enter_exception(Exception::PrefetchAbort);
      break;
    case Raise::DataAbort:
      board().enter_exception(Exception::DataAbort);
      break;
    case Raise::Fiq:
      wr32(INTMOD, 1u << c.source);
      wr32(INTCON, 0x0);  // FIQ line on
      wr32(INTMSK, ~(BIT_GLOBAL | (1u << c.source)));
      board().set_reg(Reg::Cpsr, board().reg(Reg::Cpsr) & ~0x40u);
      board().request_irq(c.source);
      break;
    case Raise::NonVectoredIrq:
      wr32(INTCON, 0x5);  // every IRQ through 0x18
      [[fallthrough]];
    case Raise::Source:
      wr32(INTMSK, ~(BIT_GLOBAL | (1u << c.source)));
      board().request_irq(c.source);
      break;
  }

  const std::string report = "\n\n*** ERROR FATAL: ejecutando " + dummy(c.name);
  ASSERT_TRUE(wait_console(report, ms(20), mark)) << console().substr(mark);
  const Time t0 = board().now();
  run(ms(160));  // 47 ms on, 47 ms off: 100000 passes of 30 MCLK from SDRAM
  EXPECT_EQ(console().substr(mark), report) << "nothing but the report, no line feed";

  // Still inside fatalerror, in the exception's mode with IRQ off.
  const std::uint32_t pc = board().reg(Reg::Pc);
  EXPECT_GE(pc, sym("fatalerror"));
  EXPECT_LT(pc, sym("getmem"));
  EXPECT_EQ(board().reg(Reg::Cpsr) & 0x1F, c.mode);
  EXPECT_EQ(board().reg(Reg::Cpsr) & 0x80, 0x80u);

  // The letter E and dark in turn, both LEDs lit and dark with them.
  ASSERT_GE(segs.size(), 4u);
  ASSERT_EQ(pdatb.size(), segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].second, i % 2 ? 0xFF : 0x70) << "write " << i;
    EXPECT_EQ(pdatb[i].second, i % 2 ? 0x600u : 0u) << "write " << i;
    EXPECT_LT(pdatb[i].first - segs[i].first, ms(0.01)) << "LEDs follow the digit";
  }
  // The last characters of the report are still in the FIFO when it starts.
  EXPECT_NEAR(double(segs[0].first), double(t0), double(ms(2))) << "blinking starts at once";
  const Time on = segs[1].first - segs[0].first, off = segs[2].first - segs[1].first;
  EXPECT_NEAR(double(on), double(off), double(on) / 100) << "on and off for equal times";
  EXPECT_EQ(rd32(PCONB), 0x14Fu);
}

INSTANTIATE_TEST_SUITE_P(All32, Dummies, ::testing::ValuesIn(dummy_cases()),
                         [](const ::testing::TestParamInfo<DummyCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(System, FatalErrorPrintsExactlyItsMessageAndNeverReturns) {
  boot_and_init();
  run(ms(2));
  wr32(PCONB, 0x7FF);  // LED pins not outputs: fatalerror must set them
  const std::size_t mark = console().size();
  const std::uint32_t msg = put_string("ejecutando isr_TICK_dummy");
  EXPECT_FALSE(returns_within("fatalerror", {msg}, ms(200)));
  EXPECT_EQ(console().substr(mark), "\n\n*** ERROR FATAL: ejecutando isr_TICK_dummy");
  EXPECT_EQ(rd32(PCONB), 0x14Fu);
}

// --- getmem ---

class GetMem : public System {
 protected:
  void SetUp() override {
    System::SetUp();
    if (HasFatalFailure()) return;
    boot_to_main();
  }
  std::uint32_t getmem(std::uint32_t n) { return call("getmem", {n}); }
  std::uint32_t heap_base() { return var32("heap_base"); }
};

TEST_F(GetMem, BlocksAreWordAlignedAndFollowOneAnother) {
  const std::uint32_t end = sym("_image_end");
  const std::uint32_t first = (end + 3) & ~3u;
  EXPECT_EQ(heap_base(), end) << "the heap starts at the image's end";
  EXPECT_EQ(getmem(4), first);
  EXPECT_EQ(getmem(4), first + 4);
  const std::uint32_t five = getmem(5);
  EXPECT_EQ(five, first + 8);
  EXPECT_EQ(getmem(1), five + 8) << "after 5 bytes, the next multiple of 4";
  const std::uint32_t zero = getmem(0);
  EXPECT_EQ(zero % 4, 0u);
  EXPECT_EQ(getmem(0), zero) << "0 bytes reserve nothing";
  EXPECT_EQ(zero, five + 12);
}

TEST_F(GetMem, RefusesBlocksThatWouldReachThePictures) {
  const std::uint32_t first = (sym("_image_end") + 3) & ~3u;
  const struct {
    const char* what;
    std::uint32_t nbytes;
  } too_big[] = {
      {"one byte into the pictures", kPictures - first + 1},
      {"the whole RAM", 8u << 20},
      {"a size that wraps the address", 0xFFFFFFFF},
      {"a size that wraps to the first block", 0u - first},
  };
  for (const auto& c : too_big) {
    const std::uint32_t before = heap_base();
    EXPECT_EQ(getmem(c.nbytes), 0u) << c.what;
    EXPECT_EQ(heap_base(), before) << c.what << ": the heap does not move";
  }
  // Up to the pictures' first byte fits; then only empty blocks do.
  EXPECT_EQ(getmem(kPictures - first), first);
  EXPECT_EQ(heap_base(), kPictures);
  EXPECT_EQ(getmem(1), 0u);
  EXPECT_EQ(heap_base(), kPictures);
}

// --- sleep ---

class Sleep : public System {
 protected:
  void SetUp() override {
    System::SetUp();
    if (HasFatalFailure()) return;
    boot_and_init();
    run(ms(2));
  }
  // Timer 0 one-shot: 78 ticks of 256 x 32 / 64 MHz = 9.984 ms.
  void timer0_in_10ms() {
    wr32(TCFG0, 0xFF);
    wr32(TCFG1, 0x4);
    wr32(TCNTB0, 78);
    wr32(TCON, 0x2);
    wr32(TCON, 0x1);
  }
  // An IRQ handler in RAM that acknowledges timer 0 and returns.
  std::uint32_t timer0_ack_isr() {
    const std::uint32_t code[] = {
        0xE92D0003,  // stmfd sp!, {r0, r1}
        0xE59F000C,  // ldr r0, [pc, #12]   (I_ISPC)
        0xE3A01A02,  // mov r1, #0x2000     (BIT_TIMER0)
        0xE5801000,  // str r1, [r0]
        0xE8BD0003,  // ldmfd sp!, {r0, r1}
        0xE25EF004,  // subs pc, lr, #4
        I_ISPC,
    };
    return put(code, sizeof code);
  }
};

TEST_F(Sleep, CoreStopsUntilAnInterruptRequestWakesIt) {
  wr32(slot_of_source(kIrqTimer0), timer0_ack_isr());
  std::vector<Time> irqs;
  board().on_exception([&](Exception e, int source, Time at) {
    if (e == Exception::Irq && source == kIrqTimer0) irqs.push_back(at);
  });
  timer0_in_10ms();
  wr32(INTMSK, ~(BIT_GLOBAL | (1u << kIrqTimer0)));

  const Time t0 = board().now();
  const std::uint64_t i0 = board().instructions();
  ASSERT_TRUE(returns_within("sleep", {}, ms(50)));
  const Time took = board().now() - t0;
  EXPECT_GT(took, ms(9.9));
  EXPECT_LT(took, ms(10.1));
  EXPECT_LT(board().instructions() - i0, 200u) << "no instructions while asleep";
  ASSERT_EQ(irqs.size(), 1u);
  EXPECT_NEAR(double(irqs[0] - t0), double(ms(9.984)), double(ms(0.05)));
  EXPECT_EQ(rd32(CLKCON), 0x7FFCu) << "the IDLE bit is not cleared automatically";
}

TEST_F(Sleep, WithoutARequestTheCoreSleepsOn) {
  const std::uint64_t i0 = board().instructions();
  EXPECT_FALSE(returns_within("sleep", {}, ms(100)));
  EXPECT_LT(board().instructions() - i0, 100u);
  EXPECT_EQ(rd32(CLKCON), 0x7FFCu);
}

// --- watchdog ---

TEST_F(System, WatchdogResetsTheBoardIfTheFirmwareLeavesItOn) {
  boot_to_main();  // sys_init never runs: the core idles in the monitor
  // The watchdog from power-on: 0x8000 ticks of (128 + 1) x 16 cycles at
  // 51.2 MHz, after the lock time of the monitor's PLLCON write (0xFFF input
  // clocks, no clock for the watchdog either); main comes as long after the
  // reset as it came after power-on.
  const double lock = 0xFFF / 8e6, tick = 129 * 16 / 51.2e6;
  const double expected = double(board().now()) + (lock + 32768.0 * tick) * double(kPsPerSecond);
  board().add_breakpoint(sym("main"));
  EXPECT_EQ(board().run_for(sec(2)), Board::Stop::Breakpoint) << "main entered again";
  EXPECT_NEAR(double(board().now()), expected, double(ms(0.1)));
  EXPECT_EQ(rd32(WTCON), 0x8021u) << "the chip came out of reset";
}

TEST_F(System, WatchdogStaysOffAfterSysInit) {
  boot_and_init();
  board().add_breakpoint(sym("main"));
  // Well past the reset value's time-out at 64 MHz (1.06 s).
  EXPECT_EQ(board().run_for(sec(1.5)), Board::Stop::Time);
  EXPECT_EQ(rd32(WTCON), 0u);
  EXPECT_EQ(var32("mclk"), 64000000u) << "RAM was not reloaded";
}

}  // namespace
}  // namespace vb::test
