// Programs that go wrong, run by vboard as a user would: each wrong turn the
// board can see is named once, with where it happened, and once more with
// its count when the run ends; the run itself goes on to its end.
#include "cli_test.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace cli_test;

// How many lines of `text` contain `part` (and `also`).
int lines_with(const std::string& text, const std::string& part, const std::string& also = "") {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);)
    n += l.find(part) != std::string::npos && l.find(also) != std::string::npos;
  return n;
}

struct Wild {
  const char* program;  // tests/wild/<program>.S
  // Said once when first seen, and (when repeated) once more with the count.
  std::vector<std::string> once;
  bool repeats;  // the fault recurs: a count line follows
  std::vector<std::string> never;
};
void PrintTo(const Wild& c, std::ostream* os) { *os << c.program; }

class WildProgram : public ::testing::TestWithParam<Wild> {};

TEST_P(WildProgram, IsReportedOnceWithWhereAndHowOften) {
  const Wild& c = GetParam();
  fs::path dir = fs::path(CLI_WORK_DIR) / "wild" / c.program;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "none.map") << "# no assets\n";
  std::string cmd = "cd '" + dir.string() + "' && timeout -s KILL 120 '" VBOARD "' --firmware '" +
                    std::string(WILD_DIR) + "/" + c.program +
                    ".elf' --assets none.map --headless --fast --seconds 0.5 </dev/null "
                    ">/dev/null 2>err.txt";
  int w = std::system(cmd.c_str());
  std::string err = slurp(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(w)) << "killed or crashed\n" << err;
  EXPECT_EQ(WEXITSTATUS(w), 0) << err;
  for (const std::string& s : c.once) {
    EXPECT_EQ(lines_with(err, s), c.repeats ? 2 : 1) << s << "\nin:\n" << err;
    if (c.repeats) {
      EXPECT_EQ(lines_with(err, s, "times in all)"), 1) << "the count\n" << err;
    }
  }
  if (c.repeats) {
    EXPECT_GT(lines_with(err, "times in all)"), 0) << err;
  }
  for (const std::string& s : c.never) EXPECT_EQ(lines_with(err, s), 0) << s << "\nin:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WildProgram,
    ::testing::Values(
        Wild{
            "undef",
            {"undefined instruction 0xe7f000f0 at 0x0c000004 (main+0x4)",
             "ms] an undefined instruction at 0x0c000004 (main+0x4) taken to an empty handler: the "
             "monitor's slot 0x0c7fff04 holds 0",
             "reset loop: the core came back to the reset vector again, each time after an "
             "undefined instruction at 0x0c000004 (main+0x4)"},
            true,
            {"storm"}},
        Wild{"undef_handled",
             {"undefined instruction 0xe7f000f0 at 0x0c00000c (main+0xc)"},
             true,
             {"empty handler", "reset loop", "storm"}},
        Wild{"irq_empty_slot",
             {"an IRQ of TIMER0 (source 13) at 0x0c000044 (main+0x44) taken to an empty handler: "
              "the monitor's slot 0x0c7fff54 holds 0"},
             false,
             {"storm", "undefined"}},
        Wild{"storm",
             {"interrupt storm: EINT0 (source 25) was taken",
              "without the code it interrupted at 0x0c000048 (main+0x48) running once"},
             true,
             {"empty handler", "reset loop"}},
        // Busy, with a one-instruction main loop, but every handler returns to it.
        Wild{"busy_timer", {}, false, {"storm", "empty", "reset loop", "undefined"}},
        // The store itself, and the address it wrote, not the block it lies in.
        Wild{"rom_store",
             {"write32 at 0x00000204 (flash refuses it), PC 0x0c00000c (main+0xc)"},
             false,
             {"the core stopped", "storm", "reset loop"}},
        // A register block's hole: the block named, for the page to link to.
        Wild{"bad_register",
             {"read32 at 0x01d50050 (timers refuses it), PC 0x0c000010 (main+0x10)"},
             false,
             {"storm", "reset loop"}},
        // A reset every 25 ms: the line once, then its count.
        Wild{"wdt_loop", {"] watchdog reset"}, true, {"storm", "empty handler"}},
        Wild{"jump_zero",
             {"reset loop: the core came back to the reset vector again, each time a jump to "
              "address 0 (LR 0x0c00000c (main+0xc))"},
             true,
             {"storm", "empty handler"}}),
    [](const auto& info) { return std::string(info.param.program); });

}  // namespace
