// Counting the passes of polling and delay loops instead of running them
// changes nothing the firmware or anyone watching it can see: the same
// console bytes at the same instants, the same instruction count.
#include "harness/harness.h"

#include "devices/keypad.h"

namespace vb::test {
namespace {

struct Outcome {
  std::string console;
  std::uint64_t instructions;
  std::vector<Time> char_times;
  std::uint32_t loop_s;
};

Outcome drive(bool skip) {
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.skip_polling = skip;
  Board b(o);
  std::string err;
  EXPECT_TRUE(b.load_firmware(FIRMWARE_ELF, err)) << err;
  EXPECT_TRUE(b.load_assets(DEFAULT_MAP, err)) << err;
  Outcome r;
  b.on_console([&](std::uint8_t, Time t) { r.char_times.push_back(t); });
  b.run_for(sec(1.5));
  b.uart0().feed("31\n12\n23\n9\n5\n0\n");
  b.run_for(sec(2));
  b.keypad().tap(0xE, b.now() + ms(10), ms(80));  // customers wait: opening 3 calls one
  b.keypad().tap(0xA, b.now() + ms(400), ms(80));
  b.keypad().tap(0x3, b.now() + ms(800), ms(80));
  b.run_for(sec(6));  // the call: picture, announcement, two-second pause
  r.console = b.console();
  r.instructions = b.instructions();
  r.loop_s = b.read(*b.symbol("loop_s"), 4);
  return r;
}

TEST(Skip, SameConsoleAtTheSameInstantsWithAndWithout) {
  Outcome fast = drive(true), slow = drive(false);
  EXPECT_NE(fast.console.find("pase a la caja  numero 3"), std::string::npos) << fast.console;
  EXPECT_EQ(fast.console, slow.console);
  EXPECT_EQ(fast.char_times, slow.char_times);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.loop_s, slow.loop_s) << "the delay calibration measures the same";
}

}  // namespace
}  // namespace vb::test
