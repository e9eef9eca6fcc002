/*
 * Drives the flash model through its bus: unlock cycles followed by a command put it into
 * identification, query, program or erase, and reads then return identity data or status bits
 * instead of the array. FlashBench builds these sequences and owns the fake environment whose time
 * the tests advance by hand, so a started operation stays busy until run passes its end or the
 * model is reset. The array is checked both by bus reads, which depend on the current mode, and
 * directly through the data pointer, which does not. The last tests save and load the content as a
 * file and check that failures leave it unchanged.
 */
#include "devices/flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "models/fake_env.h"
#include "harness/temp_files.h"

namespace vb {
namespace {

using test::FakeEnv;

// Byte offsets of the command addresses on the 16-bit bus.
constexpr std::uint32_t k5555 = 0x5555 * 2, k2AAA = 0x2AAA * 2;

struct FlashBench {
  FakeEnv env;
  Flash f{env};
  int mode_changes = 0;
  FlashBench() {
    // The callback holds a pointer to this bench, so a bench must stay where it was built; a copy
    // would still count into the original.
    f.on_mode_change = [this] { ++mode_changes; };
  }
  bool wr(std::uint32_t off, std::uint32_t v, unsigned size = 2) { return f.write(off, size, v); }
  std::uint32_t rd(std::uint32_t off, unsigned size = 2) {
    std::uint32_t v = 0;
    EXPECT_TRUE(f.read(off, size, v));
    return v;
  }
  // The two cycles that precede every command. Each must be accepted on its own, so a broken
  // sequence fails here and not at a later read.
  void unlock() {
    EXPECT_TRUE(wr(k5555, 0xAA));
    EXPECT_TRUE(wr(k2AAA, 0x55));
  }
  void command(std::uint8_t c) {
    unlock();
    EXPECT_TRUE(wr(k5555, c));
  }
  // Four cycles in all, the last carrying the data to its target address. No time passes here, so
  // the model is still busy on return and the caller has to call run.
  void program(std::uint32_t off, std::uint16_t v) {
    command(0xA0);
    EXPECT_TRUE(wr(off, v));
  }
  // Six cycles: 0x80 only announces an erase, and a second unlock must follow. The last write
  // picks the kind by its value and the place by its address, as in 0x30 at 0x3000 for one sector;
  // chip erase needs k5555 as the address.
  void erase(std::uint32_t off, std::uint8_t c) {
    command(0x80);
    unlock();
    EXPECT_TRUE(wr(off, c));
  }
  void run(Time d) { env.run(f, env.t + d); }
  // Looks at the array behind the bus, so it works while the model is busy and does not disturb
  // the toggling status bit.
  std::uint16_t word(std::uint32_t off) const {
    std::uint16_t w;
    std::memcpy(&w, f.data() + off, 2);
    return w;
  }
};

TEST(Flash, ReadsTheArrayErasedAtFirst) {
  FlashBench b;
  EXPECT_TRUE(b.f.array_mode());
  EXPECT_EQ(b.rd(0), 0xFFFFu);
  b.f.data()[0x10] = 0x12, b.f.data()[0x11] = 0x34, b.f.data()[0x12] = 0x56,
  b.f.data()[0x13] = 0x78;
  // The lowest address holds the lowest byte: 12 34 56 78 in memory reads as 0x78563412.
  EXPECT_EQ(b.rd(0x10, 4), 0x78563412u);
  EXPECT_EQ(b.rd(0x11, 1), 0x34u);
  EXPECT_EQ(b.rd(0x12), 0x7856u);
}

TEST(Flash, SoftwareIdAndCfiModesAndBothExits) {
  struct Case {
    std::uint8_t entry;
    bool long_exit;
  };
  for (Case c : {Case{0x90, false}, Case{0x90, true}, Case{0x98, false}, Case{0x98, true}}) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << int(c.entry) << (c.long_exit ? " long" : " short"));
    FlashBench b;
    b.f.data()[0] = 0x5A;
    b.command(c.entry);
    EXPECT_FALSE(b.f.array_mode());
    if (c.entry == 0x90) {
      EXPECT_EQ(b.rd(0), 0x00BFu);
      EXPECT_EQ(b.rd(2), 0x2782u);
      // A 32-bit read joins two 16-bit cycles, the lower address in the low half.
      EXPECT_EQ(b.rd(0, 4), 0x278200BFu);
    } else {
      EXPECT_EQ(b.rd(0x10 * 2), 'Q');
      EXPECT_EQ(b.rd(0x11 * 2), 'R');
      EXPECT_EQ(b.rd(0x12 * 2), 'Y');
      EXPECT_EQ(b.rd(0x27 * 2), 0x15u);  // 2^21 bytes
      EXPECT_EQ(b.rd(0x2C * 2), 2u);     // two erase regions
      // 512 sectors of 16 x 256 bytes, 32 blocks of 256 x 256 bytes
      std::vector<std::uint32_t> regions;
      // Query addresses count 16-bit units, so each is doubled into a byte offset.
      for (std::uint32_t a = 0x2D; a <= 0x34; ++a) regions.push_back(b.rd(a * 2));
      // Each region takes four bytes, low byte first: the block count less one, then the block
      // size in units of 256 bytes. FF 01 is 511, so 512 sectors, and 10 00 is 16 x 256 = 4096
      // bytes; both regions describe the same 2 MB.
      EXPECT_EQ(regions,
                (std::vector<std::uint32_t>{0xFF, 0x01, 0x10, 0x00, 0x1F, 0x00, 0x00, 0x01}));
      EXPECT_EQ(b.rd(0x1F * 2), 3u);  // 2^3 us typical word program
      EXPECT_EQ(b.rd(0x40 * 2), 0u);
    }
    if (c.long_exit)
      b.command(0xF0);
    else
      EXPECT_TRUE(b.wr(0x12344, 0xF0));
    EXPECT_TRUE(b.f.array_mode());
    // Only the low byte was set; the high byte still reads as erased, 0xFF.
    EXPECT_EQ(b.rd(0) & 0xFF, 0x5Au);
    // One change on entering the mode and one on leaving it.
    EXPECT_EQ(b.mode_changes, 2);
  }
}

TEST(Flash, WordProgramShowsDataPollingAndToggleUntilDone) {
  FlashBench b;
  b.program(0x1000, 0x1234);
  EXPECT_TRUE(b.f.busy());
  EXPECT_EQ(b.f.next_event(), 7 * kUs);
  EXPECT_EQ(b.mode_changes, 1);
  // DQ7 the complement of bit 7 of 0x34 (0), so 1; DQ6 toggles from 1; at any address.
  EXPECT_EQ(b.rd(0x1000), 0xC0u);
  // Each status read flips DQ6, so an extra read anywhere in this group would shift the values
  // expected after it.
  EXPECT_EQ(b.rd(0x1000), 0x80u);
  EXPECT_EQ(b.rd(0x5000), 0xC0u);
  EXPECT_EQ(b.word(0x1000), 0xFFFFu);  // the array changes at the end
  b.run(7 * kUs - 1);
  EXPECT_TRUE(b.f.busy());
  b.run(1);
  EXPECT_FALSE(b.f.busy());
  EXPECT_EQ(b.mode_changes, 2);
  EXPECT_EQ(b.rd(0x1000), 0x1234u);
  EXPECT_EQ(b.rd(0x1000), 0x1234u);  // no more toggling
  std::uint32_t lo, hi;
  // The range is half open, so one 16-bit word at 0x1000 gives 0x1000 to 0x1002. Taking it clears
  // it, which is why the second call returns false.
  ASSERT_TRUE(b.f.take_changed(lo, hi));
  EXPECT_EQ(lo, 0x1000u);
  EXPECT_EQ(hi, 0x1002u);
  EXPECT_FALSE(b.f.take_changed(lo, hi));
  EXPECT_TRUE(b.f.modified());
}

TEST(Flash, ProgrammingClearsBitsOnly) {
  FlashBench b;
  b.program(0x20, 0xFF0F);
  b.run(10 * kUs);
  b.program(0x20, 0x0FFF);
  // Data# polling on bit 7 of 0xFF: reads 0 while busy.
  EXPECT_EQ(b.rd(0x20) & 0x80, 0u);
  b.run(10 * kUs);
  // Programming can turn a 1 into a 0 but not back, so the result is the AND of both values:
  // 0xFF0F & 0x0FFF = 0x0F0F.
  EXPECT_EQ(b.rd(0x20), 0x0F0Fu);
}

TEST(Flash, EraseSectorBlockAndChipTakeTheirTimesAndCoverTheirRange) {
  struct Case {
    const char* what;
    std::uint32_t addr;
    std::uint8_t cmd;
    Time time;
    std::uint32_t begin, end;
  };
  const Case cases[] = {
      {"sector", 0x12346, 0x30, 3 * kMs, 0x12000, 0x13000},
      {"block", 0x12346, 0x50, 7 * kMs, 0x10000, 0x20000},
      {"chip", k5555, 0x10, 15 * kMs, 0, Flash::kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlashBench b;
    // Starting from zeros makes the erased range visible as 0xFFFF, while its neighbours must stay
    // 0.
    std::memset(b.f.data(), 0, Flash::kSize);
    // The address lies inside the unit and is rounded down to its start: 0x12346 gives 0x12000 for
    // a 4 KB sector and 0x10000 for a 64 KB block.
    b.erase(c.addr, c.cmd);
    EXPECT_TRUE(b.f.busy());
    EXPECT_EQ(b.rd(c.begin) & 0xC0, 0x40u);  // DQ7 0 while erasing, DQ6 from 1
    EXPECT_EQ(b.rd(c.begin) & 0xC0, 0x00u);
    b.run(c.time - 1);
    EXPECT_TRUE(b.f.busy());
    b.run(1);
    EXPECT_FALSE(b.f.busy());
    EXPECT_EQ(b.word(c.begin), 0xFFFFu);
    EXPECT_EQ(b.word(c.end - 2), 0xFFFFu);
    // The chip case starts at 0 and ends at the array's size, so it has no neighbours; without
    // these two conditions the check would read outside the array.
    if (c.begin > 0) {
      EXPECT_EQ(b.word(c.begin - 2), 0u);
    }
    if (c.end < Flash::kSize) {
      EXPECT_EQ(b.word(c.end), 0u);
    }
    std::uint32_t lo, hi;
    ASSERT_TRUE(b.f.take_changed(lo, hi));
    EXPECT_EQ(lo, c.begin);
    EXPECT_EQ(hi, c.end);
  }
}

TEST(Flash, CommandsDuringAnOperationAreIgnored) {
  FlashBench b;
  b.erase(0x3000, 0x30);
  EXPECT_FALSE(b.wr(k5555, 0xAA));
  EXPECT_FALSE(b.wr(0, 0xF0));
  EXPECT_FALSE(b.wr(0x3000, 0x0000));
  EXPECT_TRUE(b.f.busy());
  b.run(3 * kMs);
  EXPECT_FALSE(b.f.busy());
  // The sequence cut by the erase does not go on after it.
  EXPECT_FALSE(b.wr(k2AAA, 0x55));
  EXPECT_EQ(b.word(0x3000), 0xFFFFu);
}

TEST(Flash, WritesOutsideASequenceAreRefusedAndAbortIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> writes;  // the last one is refused
  };
  const Case cases[] = {
      {"stray data", {{0x100, 0x1234}}},
      {"wrong first address", {{k2AAA, 0xAA}}},
      {"wrong second cycle", {{k5555, 0xAA}, {k2AAA, 0x54}}},
      {"unknown command", {{k5555, 0xAA}, {k2AAA, 0x55}, {k5555, 0x77}}},
      {"command at the wrong address", {{k5555, 0xAA}, {k2AAA, 0x55}, {k2AAA, 0xA0}}},
      {"chip erase elsewhere",
       {{k5555, 0xAA}, {k2AAA, 0x55}, {k5555, 0x80}, {k5555, 0xAA}, {k2AAA, 0x55}, {0x100, 0x10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlashBench b;
    // Every write but the last must be accepted, which shows that the refusal comes from the last
    // one. A case with a single write skips the loop.
    for (std::size_t i = 0; i + 1 < c.writes.size(); ++i)
      EXPECT_TRUE(b.wr(c.writes[i].first, c.writes[i].second));
    EXPECT_FALSE(b.wr(c.writes.back().first, c.writes.back().second));
    EXPECT_FALSE(b.f.busy());
    EXPECT_TRUE(b.f.array_mode());
    // Back at the start: a data write is not taken as a program.
    EXPECT_FALSE(b.wr(0x100, 0x0000));
    EXPECT_EQ(b.word(0x100), 0xFFFFu);
  }
}

TEST(Flash, CommandsByByteAndWordWrites) {
  FlashBench b;
  // Byte cycles at the command addresses, then a word write programs two half-words.
  EXPECT_TRUE(b.wr(k5555, 0xAA, 1));
  EXPECT_TRUE(b.wr(k2AAA, 0x55, 1));
  EXPECT_TRUE(b.wr(k5555, 0x90, 1));
  EXPECT_EQ(b.rd(0, 4), 0x278200BFu);
  EXPECT_TRUE(b.wr(0, 0xF0, 1));
  b.program(0x40, 0xBEEF);
  b.run(7 * kUs);
  EXPECT_EQ(b.rd(0x40), 0xBEEFu);
  // One word write carries two cycles: AA to 5555 then 55 to 5556 (not 2AAA): refused.
  EXPECT_FALSE(b.wr(k5555 - 1, 0x00AA0000u, 4));
}

TEST(Flash, ResetReturnsToTheArrayAndCompletesAnOperation) {
  FlashBench b;
  b.program(0x80, 0x0001);
  // No time has passed since the program started, so the value read below was put in the array by
  // the reset itself.
  b.f.reset();
  EXPECT_TRUE(b.f.array_mode());
  EXPECT_EQ(b.rd(0x80), 1u);
  b.command(0x90);
  b.f.reset();
  // Erased data instead of the identity value 0x00BF shows that reset also leaves the
  // identification mode.
  EXPECT_EQ(b.rd(0), 0xFFFFu);
}

// Declare it before anything that uses the directory: it is then destroyed last and removes the
// files after their users are gone.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    dir = std::filesystem::temp_directory_path() / ("flash_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
};

TEST(Flash, ContentPersistsInAFile) {
  TempDir t;
  std::string path = (t.dir / "flash.bin").string(), err;
  {
    FlashBench b;
    b.program(0x3FFE, 0x1357);
    b.run(7 * kUs);
    ASSERT_TRUE(b.f.save_file(path, err)) << err;
    EXPECT_FALSE(b.f.modified());
  }
  // The file holds the whole array, however little of it was programmed.
  EXPECT_EQ(std::filesystem::file_size(path), Flash::kSize);
  EXPECT_FALSE(test::temp_file_left(path));
  // A fresh bench starts erased, so 0x1357 can come only from the file.
  FlashBench b;
  ASSERT_TRUE(b.f.load_file(path, err)) << err;
  EXPECT_EQ(b.rd(0x3FFE), 0x1357u);
  EXPECT_FALSE(b.f.modified());
  // A short file fills the start; the rest reads erased.
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "AB"; }
  // Loads over a bench that still holds 0x1357 at 0x3FFE, so reading 0xFFFF there shows that the
  // old content is not kept past the end of a short file.
  ASSERT_TRUE(b.f.load_file(path, err)) << err;
  EXPECT_EQ(b.rd(0), 0x4241u);
  EXPECT_EQ(b.rd(0x3FFE), 0xFFFFu);
}

TEST(Flash, FileErrorsNameTheFileAndKeepTheContent) {
  TempDir t;
  std::string big = (t.dir / "big.bin").string(), err;
  {
    std::ofstream f(big, std::ios::binary);
    // One byte over the size is the smallest file that must be refused. Its bytes are zero, so
    // even a partial load would overwrite the 0x11 checked at the end.
    std::vector<char> bytes(Flash::kSize + 1);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  FlashBench b;
  b.f.data()[0] = 0x11;
  EXPECT_FALSE(b.f.load_file(big, err));
  EXPECT_NE(err.find("big.bin"), std::string::npos) << err;
  EXPECT_FALSE(b.f.load_file((t.dir / "missing.bin").string(), err));
  EXPECT_NE(err.find("missing.bin"), std::string::npos) << err;
  EXPECT_FALSE(b.f.save_file((t.dir / "no" / "such" / "dir.bin").string(), err));
  EXPECT_NE(err.find("dir.bin"), std::string::npos) << err;
  EXPECT_EQ(b.f.data()[0], 0x11);
}

}  // namespace
}  // namespace vb
