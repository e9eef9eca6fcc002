// The image boots on the board and prints its start-up report, whose figures
// are what the image's own link symbols say.
#include <cstdio>
#include <sstream>

#include "harness/harness.h"

namespace vb::test {
namespace {

// Gives lower-case digits with no prefix or leading zeros, so 0x0C100000 becomes "c100000".
// Callers add the "0x" themselves, and eight digits plus the terminator fit well within the
// buffer.
std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

class Boot : public BoardTest {};

TEST_F(Boot, MonitorEntersMainInSupervisorModeWithItsStack) {
  boot_to_main();
  // The low five bits of CPSR are the processor mode, and 0x13 is supervisor.
  EXPECT_EQ(board().reg(Reg::Cpsr) & 0x1F, 0x13u);
  // Bits 7 and 6 mask IRQ and FIQ, so main must be entered with both disabled.
  EXPECT_EQ(board().reg(Reg::Cpsr) & 0xC0, 0xC0u);
  EXPECT_EQ(board().reg(Reg::Sp), 0x0C7FF000u);
}

TEST_F(Boot, StartupReportMatchesTheImageSymbols) {
  // The leading newline makes this match the closing row of stars: the opening row is the
  // console's first line, with no newline before it.
  ASSERT_TRUE(wait_console("\n*******************************************\n", sec(5), 10))
      << console();
  std::uint32_t code_start = sym("_code_start"), code_end = sym("_code_end");
  std::uint32_t data_start = sym("_data_start"), data_end = sym("_data_end");
  std::uint32_t code_size = sym("_code_size"), data_size = sym("_data_size");
  std::uint32_t total = sym("_total_size");
  // End symbols are exclusive, so data begins exactly where code ends. The report prints the last
  // byte instead, hence the "- 1" on both end addresses below.
  EXPECT_EQ(code_end, data_start);
  EXPECT_EQ(data_end, sym("_image_end"));
  EXPECT_EQ(code_size, code_end - code_start);
  EXPECT_EQ(total, code_size + data_size);
  EXPECT_EQ(code_start, 0x0C100000u);

  std::string stars(43, '*');
  // Entries are matched to console lines by index. The placeholders at 3, 5 and 6 are skipped by
  // number in the loop, so inserting a line above them means renumbering those cases.
  std::vector<std::string> expected = {
      stars,
      "",
      "Velkor Firmware 0.01",
      "",  // authorship notice, checked below
      "",
      "",  // "Compilado: ..." checked below
      "",  // toolchain line checked below
      "- Plataforma ......... Embest S3CEV40",
      "- CPU ................ S3C44B0X (ARM7TDMI)",
      "- Memoria ROM ........ 2 MB",
      "- Memoria RAM ........ 8 MB",
      "- Memoria Cache ...... desactivada",
      "- Reloj .............. 64 MHz",
      "",
      "Memoria total usada: " + std::to_string(total / 1024) + "KB (" + std::to_string(total) +
          " B, " + std::to_string(std::uint64_t(total) * 100 / (8u << 20)) + "%)",
      "- Programa ........... " + std::to_string(code_size / 1024) + "KB (" +
          std::to_string(code_size) + " B)",
      "    Dir. de inicio ... 0x" + hex(code_start),
      "    Dir. de fin ...... 0x" + hex(code_end - 1),
      "- Datos globales ..... " + std::to_string(data_size / 1024) + "KB (" +
          std::to_string(data_size) + " B)",
      "    Dir. de inicio ... 0x" + hex(data_start),
      "    Dir. de fin ...... 0x" + hex(data_end - 1),
      stars,
  };
  std::vector<std::string> lines;
  std::istringstream in(console());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Stops the test before the loop can index past a short report; extra lines after it are
  // accepted.
  ASSERT_GE(lines.size(), expected.size()) << console();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i == 3) {
      EXPECT_FALSE(lines[i].empty()) << "authorship notice";
    } else if (i == 5) {
      EXPECT_EQ(lines[i].rfind("Compilado: ", 0), 0u) << lines[i];
      // Only the length is compared, since date and time change with each build. A one-digit day
      // must therefore be padded to two columns.
      EXPECT_EQ(lines[i].size(), std::string("Compilado: Dec 22 2026 (04:37:00)").size()) << lines[i];
    } else if (i == 6) {
      EXPECT_EQ(lines[i].rfind("- Compilador ......... ", 0), 0u) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
  }
}

}  // namespace
}  // namespace vb::test
