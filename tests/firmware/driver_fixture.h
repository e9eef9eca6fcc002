// Shared by the driver tests: the image parked at main after sys_init (64 MHz,
// vectored IRQ on in the core, every source masked), register addresses, a
// counting interrupt handler assembled into RAM, and a log of the IRQs the
// core takes with their instants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/contacts.h"
#include "harness/harness.h"

namespace vb::test {

// Registers the drivers touch.
namespace r {
constexpr std::uint32_t TCFG0 = 0x01D50000, TCFG1 = 0x01D50004, TCON = 0x01D50008;
constexpr std::uint32_t TCNTB(int n) { return 0x01D5000C + 12 * n; }
constexpr std::uint32_t TCMPB(int n) { return 0x01D50010 + 12 * n; }
constexpr std::uint32_t TCNTO(int n) { return n == 5 ? 0x01D5004C : 0x01D50014 + 12 * n; }
constexpr std::uint32_t INTPND = 0x01E00004, INTMSK = 0x01E0000C, I_ISPC = 0x01E00024;
constexpr std::uint32_t CLKCON = 0x01D80004;
constexpr std::uint32_t PCONB = 0x01D20008, PDATB = 0x01D2000C;
constexpr std::uint32_t PCONG = 0x01D20040, PDATG = 0x01D20044, PUPG = 0x01D20048;
constexpr std::uint32_t EXTINT = 0x01D20050, EXTINTPND = 0x01D20054;
constexpr std::uint32_t RTCCON = 0x01D70040, RTCALM = 0x01D70050, RTCRST = 0x01D7006C;
constexpr std::uint32_t BCDSEC = 0x01D70070, BCDMIN = 0x01D70074, BCDHOUR = 0x01D70078;
constexpr std::uint32_t BCDDAY = 0x01D7007C, BCDDATE = 0x01D70080, BCDMON = 0x01D70084;
constexpr std::uint32_t BCDYEAR = 0x01D70088, TICNT = 0x01D7008C;
constexpr std::uint32_t KEYPAD = 0x06000000, SEGS = 0x02140000;
constexpr std::uint32_t slot(int source) { return 0x0C7FFF20 + 4 * source; }
}  // namespace r

constexpr std::uint32_t BIT_GLOBAL = 1u << 26, BIT_TIMER0 = 1u << 13, BIT_TICK = 1u << 20;
constexpr std::uint32_t BIT_PB = 1u << 21, BIT_KEYPAD = 1u << 24;
constexpr int kSrcTimer0 = 13;
// The LED driver's masks, and what the key and button readers return.
constexpr std::uint32_t kLeftLed = 1, kRightLed = 2;
constexpr std::uint32_t kFailure = 0xFF, kTimeout = 0xFE;

class DriverTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    boot_and_init();
    board().on_exception([this](Exception e, int source, Time at) {
      if (e == Exception::Irq) irqs_.push_back({source, at});
    });
  }

  Time now() { return board().now(); }

  // Emulated time a call takes, from its start to its return.
  Time timed_call(const std::string& fn, const std::vector<std::uint32_t>& args = {},
                  std::uint32_t* result = nullptr, Time limit = sec(30)) {
    Time t0 = now();
    std::uint32_t r0 = call(fn, args, limit);
    if (result) *result = r0;
    return now() - t0;
  }

  // An IRQ handler in RAM: counts its runs in a word and acknowledges by
  // writing each (register, value) pair, then returns from the exception.
  struct Isr {
    std::uint32_t addr, counter;
  };
  Isr counting_isr(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& acks) {
    std::uint32_t counter = scratch(4);
    std::vector<std::uint32_t> code, pool;
    std::vector<std::size_t> fixups;  // (index of an ldr, its pool entry) resolved below
    std::vector<std::size_t> entry;
    auto ldr_lit = [&](int rd, std::uint32_t value) {
      fixups.push_back(code.size());
      entry.push_back(pool.size());
      pool.push_back(value);
      code.push_back(0xE59F0000u | std::uint32_t(rd) << 12);  // ldr rd, [pc, #off]
    };
    code.push_back(0xE92D0003u);  // stmfd sp!, {r0, r1}
    ldr_lit(0, counter);
    code.push_back(0xE5901000u);  // ldr r1, [r0]
    code.push_back(0xE2811001u);  // add r1, r1, #1
    code.push_back(0xE5801000u);  // str r1, [r0]
    for (auto [reg, value] : acks) {
      ldr_lit(0, reg);
      ldr_lit(1, value);
      code.push_back(0xE5801000u);  // str r1, [r0]
    }
    code.push_back(0xE8BD0003u);  // ldmfd sp!, {r0, r1}
    code.push_back(0xE25EF004u);  // subs pc, lr, #4
    for (std::size_t i = 0; i < fixups.size(); ++i) {
      std::uint32_t at = 4 * std::uint32_t(fixups[i]);
      std::uint32_t lit = 4 * std::uint32_t(code.size() + entry[i]);
      code[fixups[i]] |= lit - (at + 8);
    }
    code.insert(code.end(), pool.begin(), pool.end());
    std::uint32_t addr = put(code.data(), std::uint32_t(4 * code.size()));
    return {addr, counter};
  }
  std::uint32_t runs(const Isr& isr) { return rd32(isr.counter); }

  // Instants at which the core took an IRQ of `source`.
  std::vector<Time> irq_times(int source) const {
    std::vector<Time> v;
    for (auto [s, t] : irqs_)
      if (s == source) v.push_back(t);
    return v;
  }
  void clear_irqs() { irqs_.clear(); }

  // The file-local variable `name` that function `user` refers to: several
  // objects share some plain names, so pick the one whose address sits in the
  // function's literal pool.
  std::uint32_t local_of(const std::string& name, const std::string& user) {
    std::optional<std::uint32_t> fn_addr, fn_size;
    for (const auto& s : board().image().symbols())
      if (s.name == user && s.function) fn_addr = s.value, fn_size = s.size;
    EXPECT_TRUE(fn_addr && fn_size && *fn_size > 0) << "no function " << user;
    if (!fn_addr || !fn_size) return 0;
    std::vector<std::uint32_t> found;
    for (const auto& s : board().image().symbols()) {
      if (s.name != name || s.function) continue;
      for (std::uint32_t a = *fn_addr; a + 4 <= *fn_addr + *fn_size; a += 4)
        if (rd32(a) == s.value) {
          found.push_back(s.value);
          break;
        }
    }
    EXPECT_EQ(found.size(), 1u) << name << " as used by " << user;
    return found.empty() ? 0 : found.front();
  }

 private:
  std::vector<std::pair<int, Time>> irqs_;
};

inline double to_ms(Time t) { return double(t) / double(kPsPerMs); }

// One case of a blocking keypad or push-button routine: the contacts pressed
// (milliseconds from the call), what it returns and when, what it stores.
struct WaitTap {
  int contact;
  double at_ms, hold_ms;
  bool bounce = false;
};

struct WaitCase {
  const char* name;
  const char* fn;
  std::optional<std::uint32_t> arg;
  std::vector<WaitTap> taps;
  std::optional<std::uint32_t> result;
  double return_ms;                    // from the call
  std::optional<double> held_ms = {};  // what a _getchartime routine stores
};

// Runs `c` against `contacts` (the keypad or the push-buttons).
class WaitTest : public DriverTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  void check(Contacts& contacts) {
    const WaitCase& c = GetParam();
    Time t0 = now();
    for (const WaitTap& t : c.taps)
      contacts.tap(t.contact, t0 + ms(t.at_ms), ms(t.hold_ms), t.bounce);
    std::vector<std::uint32_t> args;
    std::uint32_t held_at = 0;
    if (c.held_ms) {
      held_at = scratch(4);
      wr32(held_at, 0xFFFFFFFF);
      args.push_back(held_at);
    }
    if (c.arg) args.push_back(*c.arg);
    std::uint32_t got = call(c.fn, args, sec(5));
    EXPECT_NEAR(to_ms(now() - t0), c.return_ms, 1.0);
    if (c.result) {
      EXPECT_EQ(got & 0xFF, *c.result);
    }
    if (c.held_ms) {
      EXPECT_NEAR(double(rd16(held_at)), *c.held_ms, 1.0);
      EXPECT_EQ(rd16(held_at + 2), 0xFFFFu) << "more than the uint16 was written";
    }
  }
};

}  // namespace vb::test
