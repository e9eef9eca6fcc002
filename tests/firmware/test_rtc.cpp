// The real-time clock driver on the board: the default date and its double
// read, BCD conversion both ways, the calendar running in emulated time, and
// the tick interrupt opened and closed.
#include <array>
#include <cstdio>

#include "devices/intc.h"
#include "devices/rtc.h"
#include "firmware/driver_fixture.h"

namespace vb::test {
namespace {

constexpr int kSrcTick = 20;

// rtc_time_t: sec, min, hour, mday, wday, mon, year, plain numbers.
using Record = std::array<std::uint8_t, 7>;

RtcTime to_model(const Record& r) { return RtcTime{r[0], r[1], r[2], r[3], r[4], r[5], r[6]}; }

class RtcDrv : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    call("rtc_init");
  }
  Record gettime() {
    std::uint32_t at = scratch(8);
    call("rtc_gettime", {at});
    Record r{};
    board().read_block(at, r.data(), 7);
    return r;
  }
  void puttime(const Record& r) { call("rtc_puttime", {put(r.data(), 7)}); }
  // Offsets from BCDSEC of the calendar registers read during `f`.
  template <class F>
  std::vector<std::uint32_t> bcd_reads(F f) {
    std::vector<std::uint32_t> v;
    int w = board().watch_reads(
        r::BCDSEC, r::BCDYEAR + 4,
        [&](std::uint32_t a, unsigned, std::uint64_t) { v.push_back(a - r::BCDSEC); });
    f();
    board().unwatch(w);
    return v;
  }
  Isr tick_isr() { return counting_isr({{r::I_ISPC, BIT_TICK}}); }
};

// Year, month, day, date, hour, minute, second: slowest first.
const std::vector<std::uint32_t> kOnePass = {0x18, 0x14, 0x0C, 0x10, 0x08, 0x04, 0x00};

TEST_F(RtcDrv, InitLoadsTheDefaultDateAndLeavesAccessOff) {
  EXPECT_EQ(rd8(r::RTCCON) & 1, 0u);
  EXPECT_EQ(rd8(r::TICNT), 0u);
  EXPECT_EQ(rd8(r::RTCALM), 0u);
  EXPECT_EQ(rd8(r::RTCRST), 0u);
  for (std::uint32_t a = 0x01D70054; a <= 0x01D70068; a += 4)
    EXPECT_EQ(rd8(a), 0u) << std::hex << a;
  Record got{};
  auto reads = bcd_reads([&] { got = gettime(); });
  EXPECT_EQ(got, (Record{0, 0, 0, 1, 3, 1, 13}));
  // Seconds read 0 both times: two full passes and no third.
  std::vector<std::uint32_t> twice = kOnePass;
  twice.insert(twice.end(), kOnePass.begin(), kOnePass.end());
  EXPECT_EQ(reads, twice);
  EXPECT_EQ(rd8(r::RTCCON) & 1, 0u);
}

TEST_F(RtcDrv, ReadsOncePassWhenSecondsAreNotZero) {
  puttime({30, 15, 10, 5, 2, 6, 24});
  Record got{};
  auto reads = bcd_reads([&] { got = gettime(); });
  EXPECT_EQ(got, (Record{30, 15, 10, 5, 2, 6, 24}));
  EXPECT_EQ(reads, kOnePass);
}

// A carry between the reads of the minutes and of the seconds leaves a torn
// first pass (seconds 0); the second pass reads the clock after the carry.
TEST_F(RtcDrv, SecondPassMendsACarryDuringTheRead) {
  puttime({59, 59, 12, 9, 4, 3, 21});
  bool carried = false;
  int w =
      board().watch_reads(r::BCDMIN, r::BCDMIN + 4, [&](std::uint32_t, unsigned, std::uint64_t) {
        if (!carried) board().rtc().set_time(RtcTime{0, 0, 13, 9, 4, 3, 21});
        carried = true;
      });
  Record got = gettime();
  board().unwatch(w);
  EXPECT_EQ(got, (Record{0, 0, 13, 9, 4, 3, 21}));
}

struct PutCase {
  Record in;
  std::array<std::uint8_t, 7> bcd;  // BCDYEAR, BCDMON, BCDDAY, BCDDATE, BCDHOUR, BCDMIN, BCDSEC
};

class PutTime : public RtcDrv, public ::testing::WithParamInterface<PutCase> {};

TEST_P(PutTime, WritesEachFieldAsBcdSlowestFirst) {
  const PutCase& c = GetParam();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  int w = board().watch_writes(r::BCDSEC, r::BCDYEAR + 4,
                               [&](std::uint32_t a, unsigned, std::uint64_t v) {
                                 writes.push_back({a, std::uint32_t(v & 0xFF)});
                               });
  bool access_on = false;
  int wc =
      board().watch_writes(r::RTCCON, r::RTCCON + 4, [&](std::uint32_t, unsigned, std::uint64_t v) {
        if (writes.empty()) access_on = v & 1;
      });
  puttime(c.in);
  board().unwatch(w);
  board().unwatch(wc);
  EXPECT_TRUE(access_on) << "BCD registers written without access enabled";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {r::BCDYEAR, c.bcd[0]}, {r::BCDMON, c.bcd[1]}, {r::BCDDAY, c.bcd[2]}, {r::BCDDATE, c.bcd[3]},
      {r::BCDHOUR, c.bcd[4]}, {r::BCDMIN, c.bcd[5]}, {r::BCDSEC, c.bcd[6]}};
  EXPECT_EQ(writes, want);
  EXPECT_EQ(rd8(r::RTCCON) & 1, 0u);
  EXPECT_EQ(board().rtc().time(), to_model(c.in));
  EXPECT_EQ(gettime(), c.in);
}

INSTANTIATE_TEST_SUITE_P(RtcDrv, PutTime,
                         ::testing::Values(PutCase{{59, 59, 23, 31, 7, 12, 99},
                                                   {0x99, 0x12, 0x31, 0x07, 0x23, 0x59, 0x59}},
                                           PutCase{{1, 0, 0, 1, 1, 1, 0},
                                                   {0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01}},
                                           PutCase{{9, 10, 19, 20, 5, 9, 45},
                                                   {0x45, 0x09, 0x20, 0x05, 0x19, 0x10, 0x09}}),
                         [](const auto& info) {
                           // The date written, as BCD shows it: Y99M12D31.
                           char name[16];
                           std::snprintf(name, sizeof name, "Y%02xM%02xD%02x", info.param.bcd[0],
                                         info.param.bcd[1], info.param.bcd[2]);
                           return std::string(name);
                         });

// Set a second before the turn of the century, the clock carries through
// every field as it runs; what the driver reads back is what the clock holds.
TEST_F(RtcDrv, ClockRunsInEmulatedTimeAndReadsBack) {
  puttime({58, 59, 23, 31, 7, 12, 99});
  run(sec(2.5));
  Record got = gettime();
  EXPECT_EQ(to_model(got), board().rtc().time());
  EXPECT_TRUE(got[0] == 0 || got[0] == 1) << int(got[0]);
  EXPECT_EQ((Record{0, 0, 0, 1, 1, 1, 0}),
            (Record{0, got[1], got[2], got[3], got[4], got[5], got[6]}));
  run(sec(1));
  Record later = gettime();
  EXPECT_EQ(later[0], got[0] + 1);
  EXPECT_EQ(to_model(later), board().rtc().time());
}

struct RtcTickCase {
  std::uint32_t tick_count;
  double period_ms;
};

class RtcTick : public RtcDrv, public ::testing::WithParamInterface<RtcTickCase> {};

TEST_P(RtcTick, InterruptsEveryTickCountPlusOneOver128Seconds) {
  const RtcTickCase& c = GetParam();
  Isr h = tick_isr();
  board().intc().request(kSrcTick);  // a stale request, which rtc_open clears
  clear_irqs();
  call("rtc_open", {h.addr, c.tick_count});
  Time opened = now();
  EXPECT_EQ(rd32(r::slot(kSrcTick)), h.addr);
  EXPECT_EQ(rd32(r::INTMSK) & (BIT_GLOBAL | BIT_TICK), 0u);
  EXPECT_EQ(rd8(r::TICNT), (c.tick_count & 0x7F) | 0x80);
  run(sec(2.1));
  auto at = irq_times(kSrcTick);
  ASSERT_EQ(at.size(), std::size_t(2100 / c.period_ms));
  EXPECT_EQ(runs(h), at.size());
  EXPECT_NEAR(to_ms(at[0] - opened), c.period_ms, 0.01);
  for (std::size_t i = 1; i < at.size(); ++i)
    EXPECT_NEAR(to_ms(at[i] - at[i - 1]), c.period_ms, 0.01);
}

INSTANTIATE_TEST_SUITE_P(RtcDrv, RtcTick,
                         ::testing::Values(RtcTickCase{127, 1000}, RtcTickCase{63, 500},
                                           RtcTickCase{15, 125}, RtcTickCase{255, 1000}),
                         [](const auto& info) {
                           return "TickCount" + std::to_string(info.param.tick_count);
                         });

TEST_F(RtcDrv, CloseStopsTheTickAndKeepsAPendingOneFromTheHandler) {
  Isr h = tick_isr();
  call("rtc_open", {h.addr, 63});
  run(sec(1.2));
  ASSERT_EQ(runs(h), 2u);
  std::uint32_t global = rd32(r::INTMSK) & BIT_GLOBAL;
  call("rtc_close");
  EXPECT_EQ(rd8(r::TICNT), 0u);
  EXPECT_EQ(rd32(r::INTMSK) & BIT_TICK, BIT_TICK);
  EXPECT_EQ(rd32(r::INTMSK) & BIT_GLOBAL, global);
  EXPECT_EQ(rd32(r::slot(kSrcTick)), sym("isr_TICK_dummy"));
  clear_irqs();
  board().intc().request(kSrcTick);
  run(sec(2));
  EXPECT_EQ(runs(h), 2u);
  EXPECT_TRUE(irq_times(kSrcTick).empty());
}

}  // namespace
}  // namespace vb::test
