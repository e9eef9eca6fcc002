// Reading and writing files: the limits and what an output never replaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "harness/temp_files.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;

// Each test starts with an empty directory. The process id in its name keeps test processes
// running at the same time apart. Tests within one process share the path, so SetUp deletes what
// an aborted run may have left before creating it again.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vboard_files_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(Files, ReadsUpToTheLimitExactly) {
  std::ofstream(at("ten")) << "0123456789";
  // The unnamed stream is destroyed at the end of the statement, which leaves a closed file of
  // zero bytes.
  std::ofstream{at("empty")};
  std::string text, why;
  EXPECT_TRUE(read_file(at("ten"), 10, text, why)) << why;
  EXPECT_EQ(text, "0123456789");
  EXPECT_FALSE(read_file(at("ten"), 9, text, why));
  EXPECT_EQ(why, "it is 10 bytes, more than the 9 bytes such a file may have");
  // Filled beforehand, so the check below shows that reading an empty file clears old content
  // instead of leaving it.
  std::vector<std::uint8_t> bytes{1, 2};
  EXPECT_TRUE(read_file(at("empty"), 10, bytes, why)) << why;
  EXPECT_TRUE(bytes.empty());
}

TEST_F(Files, AnOutputAppearsOnlyWhenCommitted) {
  std::string err;
  {
    OutputFile f;
    ASSERT_TRUE(f.open(at("out.txt"), err)) << err;
    std::fputs("partial", f.stream());
    EXPECT_FALSE(fs::exists(at("out.txt")));
  }  // dropped: nothing stays
  // Counts every entry, so a leftover temporary file fails the test whatever its name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);

  std::ofstream(at("out.txt")) << "old";
  OutputFile f;
  ASSERT_TRUE(f.open(at("out.txt"), err)) << err;
  std::fputs("new", f.stream());
  EXPECT_EQ(std::ifstream(at("out.txt")).rdbuf()->sgetc(), 'o') << "the old file until commit";
  ASSERT_TRUE(f.commit(err)) << err;
  std::string text, why;
  ASSERT_TRUE(read_file(at("out.txt"), 100, text, why));
  EXPECT_EQ(text, "new");
  EXPECT_FALSE(temp_file_left(at("out.txt")));
}

TEST_F(Files, ACommitNeverReplacesAFolder) {
  // The name became a folder while the file was being written.
  std::string err;
  OutputFile f;
  ASSERT_TRUE(f.open(at("late"), err)) << err;
  // Made after open has succeeded, so only commit can notice the clash.
  fs::create_directories(at("late"));
  EXPECT_FALSE(f.commit(err));
  EXPECT_NE(err.find("'" + at("late") + "': it is a folder"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(at("late")));
  EXPECT_FALSE(temp_file_left(at("late")));
}

}  // namespace
}  // namespace vb::test
