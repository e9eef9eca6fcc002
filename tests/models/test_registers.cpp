// Every block's register table against its model: the names are the
// manual's, each once; every register the table names is one the model
// decodes, and the words between them that the table leaves out are refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "devices/adc.h"
#include "devices/bdma.h"
#include "devices/cache.h"
#include "devices/clock.h"
#include "devices/iis.h"
#include "devices/intc.h"
#include "devices/lcd.h"
#include "devices/ports.h"
#include "devices/rtc.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "devices/watchdog.h"
#include "models/fake_env.h"

namespace vb {
namespace {

using test::FakeEnv;

// Pairs a register table with a way to build the model it describes. The table is a span, which
// does not own its entries, so the array behind it must outlive kBlocks.
struct Block {
  const char* name;
  std::span<const RegName> table;
  std::function<std::unique_ptr<Device>(FakeEnv&)> make;
};

// Serves models whose constructor needs only the environment; the others in kBlocks bring their
// own lambda.
template <class T>
std::function<std::unique_ptr<Device>(FakeEnv&)> plain() {
  return [](FakeEnv& env) { return std::make_unique<T>(env); };
}

// Bdma takes a reference to an Iis, while the test holds a single Device. This wrapper owns both
// and passes reads and writes to the Bdma alone, so the IIS registers cannot answer for it.
struct IisAndBdma : Device {
  explicit IisAndBdma(FakeEnv& env) : Device(env), iis(env), bdma(env, iis) {}
  const char* name() const override { return "bdma"; }
  void reset() override {}
  bool read(std::uint32_t off, unsigned size, std::uint32_t& v) override {
    return bdma.read(off, size, v);
  }
  bool write(std::uint32_t off, unsigned size, std::uint32_t v) override {
    return bdma.write(off, size, v);
  }
  // Must stay declared before bdma: members are built in this order and destroyed in reverse, so
  // the Iis exists for the whole life of the Bdma that refers to it.
  Iis iis;
  Bdma bdma;
};

const Block kBlocks[] = {
    {"uart", uart_reg::kRegisters, [](FakeEnv& e) { return std::make_unique<Uart>(e, 0); }},
    {"intc", intc_reg::kRegisters, plain<Intc>()},
    {"clock", clock_reg::kRegisters, plain<ClockPower>()},
    {"timers", timers_reg::kRegisters, plain<Timers>()},
    {"watchdog", watchdog_reg::kRegisters, plain<Watchdog>()},
    {"rtc", rtc_reg::kRegisters,
     [](FakeEnv& e) {
       return std::make_unique<Rtc>(e, RtcTime{0, 0, 0, 1, 1, 1, 0});
     }},
    {"ports", ports_reg::kRegisters, plain<Ports>()},
    {"adc", adc_reg::kRegisters, plain<Adc>()},
    {"lcd", lcd_reg::kRegisters, plain<LcdController>()},
    {"iis", iis_reg::kRegisters, plain<Iis>()},
    {"cache", cache_reg::kRegisters, plain<Cache>()},
    {"bdma", bdma_reg::kRegisters, [](FakeEnv& e) { return std::make_unique<IisAndBdma>(e); }},
};

TEST(Registers, EachTableNamesWhatItsModelDecodes) {
  for (const Block& b : kBlocks) {
    SCOPED_TRACE(b.name);
    FakeEnv env;
    auto dev = b.make(env);
    std::set<std::string_view> names;
    std::set<std::uint32_t> offsets;
    std::uint32_t end = 0;
    for (const RegName& r : b.table) {
      EXPECT_TRUE(names.insert(r.name).second) << r.name << " twice";
      EXPECT_TRUE(offsets.insert(r.offset).second) << r.name << " shares its offset";
      EXPECT_EQ(r.offset % 4, 0u) << r.name;
      // Both lookups are checked, name to offset and back. The inserts above report a duplicate,
      // which would make one direction ambiguous.
      EXPECT_EQ(register_offset(b.table, r.name), r.offset) << r.name;
      EXPECT_EQ(register_name(b.table, r.offset), r.name);
      std::uint32_t v = 0;
      EXPECT_TRUE(dev->read(r.offset, 4, v)) << r.name << " not decoded";
      // Ends up one word past the highest register, whatever the order of the table.
      end = std::max(end, r.offset + 4);
    }
    // Goes one word beyond the last register. With offsets 0, 4 and 12, end is 16, and the words
    // at 8 and 16 must be refused.
    for (std::uint32_t off = 0; off < end + 4; off += 4) {
      if (offsets.count(off)) continue;
      std::uint32_t v = 0;
      EXPECT_FALSE(dev->read(off, 4, v))
          << "offset 0x" << std::hex << off << " is not in the table";
    }
    EXPECT_FALSE(register_offset(b.table, "NOSUCH").has_value());
  }
}

}  // namespace
}  // namespace vb
