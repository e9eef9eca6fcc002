// Snapshots from the command line: a scenario that saves one after the date
// dialogue and another that resumes from it, --save-snapshot and --snapshot
// around a headless run, and the refusal of a file of another image.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "cli_test.h"

namespace {

using namespace cli_test;

class Snapshots : public InFolder {
 protected:
  Snapshots() : InFolder("snapshots") {}

  Result vboard(const std::string& args, const std::string& input = "") {
    write("in.txt", input);
    std::string cmd = "cd " + sh_quote(dir_.string()) + " && " + sh_quote(VBOARD) +
                      " --headless --fast --rtc 23-12-24-12:00:00 " + args +
                      " <in.txt >out.txt 2>err.txt";
    int w = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }
  std::string firmware() const {
    return "--firmware " + sh_quote(FIRMWARE_ELF) + " --assets " + sh_quote(DEFAULT_MAP);
  }
};

constexpr const char* kDialogue =
    "expect console \"  - Dia: \" within 1s\n"
    "type \"31\\n12\\n23\\n9\\n5\\n0\\n\"\n"
    "expect console \"  - Segundo: \" within 100ms\n"
    "wait 300ms\n";
constexpr const char* kAfter =
    "at 1.6s\n"
    "key 7\n"
    "expect console \"\\n(31/12/23 9:5:1)Esa caja no esta abierta\" within 100ms\n"
    "wait 500ms\n"
    "screenshot panel.png\n";

// The scenario in two halves gives what the whole scenario gives.
TEST_F(Snapshots, AScenarioResumesFromTheSnapshotAnotherSaved) {
  write("whole.vbs", std::string(kDialogue) + kAfter);
  write("first.vbs", std::string(kDialogue) + "snapshot booted.snap\n");
  write("second.vbs", std::string("resume booted.snap\n") + kAfter);
  Result whole = vboard(firmware() + " --script whole.vbs");
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::string want = slurp(dir_ / "panel.png");
  fs::remove(dir_ / "panel.png");
  Result first = vboard(firmware() + " --script first.vbs");
  ASSERT_EQ(first.status, 0) << first.err;
  Result second = vboard(firmware() + " --script second.vbs");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_HAS(second.out, "second.vbs: passed");
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(slurp(dir_ / "panel.png"), want);

  // resume goes before the first command, once.
  write("late.vbs", "wait 1ms\nresume booted.snap\n");
  Result late = vboard(firmware() + " --script late.vbs");
  EXPECT_EQ(late.status, 2);
  EXPECT_HAS(late.err, "put it before the first command");
}

TEST_F(Snapshots, HeadlessRunsSaveAndStartFromOne) {
  const std::string date = "31\n12\n23\n9\n5\n0\n";
  Result whole = vboard(firmware() + " --seconds 2", date);
  ASSERT_EQ(whole.status, 0) << whole.err;
  Result a = vboard(firmware() + " --seconds 1.2 --save-snapshot a.snap", date);
  ASSERT_EQ(a.status, 0) << a.err;
  Result b = vboard(firmware() + " --seconds 2 --snapshot a.snap");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out + b.out, whole.out);

  // Of another image: refused before anything runs, saying what to do.
  Result other = vboard("--boot entry --firmware " + sh_quote(FIRMWARE_ELF) +
                        " --seconds 1 --snapshot a.snap");
  EXPECT_EQ(other.status, 2);
  EXPECT_HAS(other.err, "a snapshot of another image or other assets");
  EXPECT_HAS(other.err, "start vboard with the --firmware, --assets");
  Result junk = vboard(firmware() + " --seconds 1 --snapshot in.txt");
  EXPECT_EQ(junk.status, 2);
  EXPECT_HAS(junk.err, "not a vboard snapshot");
}

}  // namespace
