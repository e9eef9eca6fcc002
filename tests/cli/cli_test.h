// What the command-line tests share: a fresh folder for each test, files
// read back whole, and words quoted for the shell that starts vboard.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace cli_test {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // -1: killed by a signal (a crash) or the time limit
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A test in an empty folder of its own, CLI_WORK_DIR/<group>/<test name>,
// left behind afterwards to look at.
class InFolder : public ::testing::Test {
 protected:
  explicit InFolder(fs::path group) : group_(std::move(group)) {}

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::path(CLI_WORK_DIR) / group_ / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }

  fs::path dir_;

 private:
  fs::path group_;
};

}  // namespace cli_test

#define EXPECT_HAS(haystack, needle)                                                            \
  EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\nin:\n" \
                                                        << (haystack)
