/*
 * Runs read_raw_loads on real files in a temporary directory, against a fixed map of two memories
 * and one reserved range. One test checks accepted placements; the other walks a table of refusals
 * and checks the message, the file it names and the output. SetUp has to create the directory
 * before file() writes into it.
 */
#include "core/loads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vb {
namespace {

namespace fs = std::filesystem;

struct LoadsTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("loads_test_" + std::to_string(::getpid()));
  // The second number is an exclusive end: 16 bytes at 0x0C7FFFF0 end at 0x0C800000 and still fit,
  // while 32 bytes there do not.
  const std::vector<Region> memories{{0x00000000, 0x00200000, "the flash"},
                                     {0x0C000000, 0x0C800000, "SDRAM"}};
  const std::vector<Region> reserved{{0x0C100000, 0x0C110000, "the image's .text"}};
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, std::size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    return (dir / name).string();
  }
};

TEST_F(LoadsTest, PlacesFilesInSdramAndFlash) {
  std::vector<RawLoad> out;
  std::string err;
  ASSERT_TRUE(read_raw_loads({{file("k.bin", 100), 0x0C008000},
                              {file("fs.bin", 4096), 0x00100000},
                              {file("end.bin", 16), 0x0C7FFFF0}},
                             memories, reserved, out, err))
      << err;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].addr, 0x00100000u);
  EXPECT_EQ(out[1].bytes.size(), 4096u);
}

TEST_F(LoadsTest, RefusesWithTheFileNamed) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> files;  // name, size
    // An address with no file at the same index makes the loop ask for missing.bin, which is never
    // created.
    std::vector<std::uint32_t> addrs;
    const char* message;
  };
  // The overlaps sit at the edge: 32 bytes at 0x0C0FFFF0 reach 16 bytes into the image, and b.bin
  // at 0x0C00001F shares one byte with a.bin.
  const Case cases[] = {
      {"outside every memory", {{"a.bin", 4}}, {0x02000000}, "is in no memory"},
      {"past the end of SDRAM", {{"a.bin", 32}}, {0x0C7FFFF0}, "more than"},
      {"straddles the flash's end", {{"a.bin", 32}}, {0x001FFFF0}, "more than"},
      {"over the image", {{"a.bin", 32}}, {0x0C0FFFF0}, "overlaps the image's .text"},
      {"over another load",
       {{"a.bin", 32}, {"b.bin", 8}},
       {0x0C000000, 0x0C00001F},
       "overlaps --load"},
      {"empty", {{"a.bin", 0}}, {0x0C000000}, "empty"},
      {"missing", {}, {0x0C000000}, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::uint32_t>> req;
    for (std::size_t i = 0; i < c.addrs.size(); ++i)
      req.push_back({i < c.files.size() ? file(c.files[i].first, c.files[i].second)
                                        : (dir / "missing.bin").string(),
                     c.addrs[i]});
    std::vector<RawLoad> out;
    std::string err;
    EXPECT_FALSE(read_raw_loads(req, memories, reserved, out, err));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(req.back().first.substr(dir.string().size() + 1)), std::string::npos) << err;
    // In the two-file case a.bin is valid by itself, yet it must not be left in out.
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace vb
