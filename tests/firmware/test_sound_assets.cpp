// The board's loader and the sounds of an asset map: what it refuses (with
// the file named), how it places a WAV, and how it cuts a tune that does not
// fit below the monitor's stacks.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace vb::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Low byte first, as RIFF stores numbers. The casts drop everything above bit 15, so put32 can
// pass its whole value for the low half and then the value shifted by 16 for the high half.
void put16(Bytes& f, std::uint32_t v) {
  f.push_back(std::uint8_t(v));
  f.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& f, std::uint32_t v) {
  put16(f, v);
  put16(f, v >> 16);
}
// Writes exactly four characters with no terminator, so a shorter tag needs padding, as the
// trailing space in "fmt " shows.
void put_tag(Bytes& f, const char* tag) {
  for (int i = 0; i < 4; ++i) f.push_back(std::uint8_t(tag[i]));
}

// Bytes 1, 2, 3, ... so that a misplaced or missing byte shows.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The values run 1, 8, 15 and so on, wrapping from 253 to 4. Since 7 shares no factor with 256,
  // a value comes back after 256 bytes, so data shifted by less than that cannot compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 1);
  return b;
}

// The defaults are the format the loader takes; each refusal case changes one field.
struct WavFormat {
  unsigned channels = 2, rate = 31250, bits = 16;
};

// A RIFF/WAVE file: fmt, an optional LIST chunk, then the data chunk.
Bytes wav(const Bytes& data, WavFormat w = {}, bool list_chunk = false) {
  Bytes body;
  put_tag(body, "WAVE");
  put_tag(body, "fmt ");
  // The length of the fmt fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes. The 1 after it means
  // uncompressed PCM.
  put32(body, 16);
  put16(body, 1);
  put16(body, w.channels);
  put32(body, w.rate);
  // Bytes per second, then bytes per frame: with the defaults 31250 * 2 * 16 / 8 = 125000, and 4.
  put32(body, w.rate * w.channels * w.bits / 8);
  put16(body, w.channels * w.bits / 8);
  put16(body, w.bits);
  if (list_chunk) {
    put_tag(body, "LIST");
    // "INFO" and six more characters; the length is even, so the chunk needs no pad byte before
    // the data chunk.
    put32(body, 10);
    for (char c : std::string("INFOabcdef")) body.push_back(std::uint8_t(c));
  }
  put_tag(body, "data");
  put32(body, std::uint32_t(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  Bytes f;
  put_tag(f, "RIFF");
  // The RIFF size leaves out its own tag and length field, 8 bytes. For 64 bytes of samples
  // without LIST it is 4 + 24 + 8 + 64 = 100.
  put32(f, std::uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

class SoundAssets : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("vb-sounds-") + info->name());
    // A run that was broken off may have left files here under the same test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const Bytes& b) {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the loader opens it.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return (dir_ / name).string();
  }
  // Writes the map (lines "<address> <kind> <file>") and loads it.
  bool load(const std::string& lines, std::string& error) {
    std::ofstream(dir_ / "test.map") << lines;
    return board().load_assets((dir_ / "test.map").string(), error);
  }
  Bytes ram(std::uint32_t addr, std::uint32_t len) {
    Bytes b(len);
    EXPECT_TRUE(board().read_block(addr, b.data(), len));
    return b;
  }

  fs::path dir_;
};

TEST_F(SoundAssets, BadSoundsAreRefusedWithTheFileNamed) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;
    // In the overlap case a.pcm ends at 0x0c401004, 4 bytes into b.pcm, and b.pcm is listed first:
    // the overlap has to be found by address, not by line order.
    const char* map;
    const char* culprit;  // the file the message must name
    const char* why;
  } cases[] = {
      {"odd address", {{"a.pcm", pattern(16)}}, "0x0c400001 pcm a.pcm\n", "a.pcm", "even address"},
      {"not whole frames",
       {{"a.pcm", pattern(18)}},
       "0x0c400000 pcm a.pcm\n",
       "a.pcm",
       "multiple of 4 bytes"},
      {"runs into the next asset",
       {{"a.pcm", pattern(0x1004)}, {"b.pcm", pattern(16)}},
       "0x0c401000 pcm b.pcm\n0x0c400000 pcm a.pcm\n",
       "a.pcm",
       "runs into '"},
      {"WAV in mono",
       {{"a.wav", wav(pattern(16), {1, 31250, 16})}},
       "0x0c400000 wav a.wav\n",
       "a.wav",
       "16-bit PCM stereo at 31250 Hz"},
      {"WAV at 44100 Hz",
       {{"a.wav", wav(pattern(16), {2, 44100, 16})}},
       "0x0c400000 wav a.wav\n",
       "a.wav",
       "16-bit PCM stereo at 31250 Hz"},
      {"WAV of 8-bit samples",
       {{"a.wav", wav(pattern(16), {2, 31250, 8})}},
       "0x0c400000 wav a.wav\n",
       "a.wav",
       "16-bit PCM stereo at 31250 Hz"},
      {"WAV data not whole frames",
       {{"a.wav", wav(pattern(6))}},
       "0x0c400000 wav a.wav\n",
       "a.wav",
       "multiple of 4 bytes"},
      {"not a WAV at all",
       {{"a.wav", pattern(64)}},
       "0x0c400000 wav a.wav\n",
       "a.wav",
       "not a RIFF/WAVE file"},
  };
  // Taken before the first load, so each refused map is compared with the same untouched contents.
  const Bytes before = ram(0x0C475000, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [name, bytes] : c.files) file(name, bytes);
    std::string error;
    EXPECT_FALSE(load(c.map, error));
    EXPECT_NE(error.find((dir_ / c.culprit).string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    // Nothing of a refused map is placed: the default sounds stay.
    EXPECT_EQ(ram(0x0C475000, 64), before);
  }
}

TEST_F(SoundAssets, WavInTheRightFormatIsPlacedWithoutItsHeader) {
  struct Case {
    const char* name;
    bool list_chunk;
  } cases[] = {{"canonical header", false}, {"LIST chunk before the data", true}};
  const Bytes samples = pattern(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file("a.wav", wav(samples, {}, c.list_chunk));
    std::string error;
    ASSERT_TRUE(load("0x0c400000 wav a.wav\n", error)) << error;
    // Both passes load into the same board, so a count of 1 in the second shows that a load
    // replaces the asset list instead of adding to it.
    ASSERT_EQ(board().assets().size(), 1u);
    EXPECT_EQ(board().assets()[0].bytes, samples);
    EXPECT_EQ(ram(0x0C400000, 64), samples);
    // The 8 bytes right after the 64 samples must still be zero, so nothing beyond the data chunk
    // was copied.
    EXPECT_EQ(ram(0x0C400040, 8), Bytes(8, 0));
  }
}

TEST_F(SoundAssets, TuneBeyondTheStacksIsCutThereWithAWarning) {
  // The tune is 0x20000 bytes but has 0x10000 up to the stacks, hence the 65536 in the warning.
  const std::uint32_t at = 0x0C7E0000, stacks = Board::kStackRegion;
  const Bytes bytes = pattern(0x20000);
  const std::string path = file("tune.pcm", bytes);
  file("a.pcm", pattern(16));
  std::string error;
  ::testing::internal::CaptureStderr();
  const bool ok = load("0x0c400000 pcm a.pcm\n0x0c7e0000 pcm tune.pcm\n", error);
  // The capture ends before the assertion, which would otherwise return from the test with stderr
  // still redirected.
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_NE(warnings.find("'" + path + "' is cut to 65536 bytes"), std::string::npos) << warnings;

  const LoadedAsset& tune = board().assets().back();
  EXPECT_TRUE(tune.truncated);
  EXPECT_EQ(tune.bytes.size(), stacks - at);
  EXPECT_EQ(ram(at, stacks - at), Bytes(bytes.begin(), bytes.begin() + (stacks - at)));
  EXPECT_EQ(ram(stacks, 64), Bytes(64, 0));

  // Anything but the last sound is refused instead of cut.
  file("b.pcm", pattern(0x20000));
  // Here b.pcm would reach 0x0c800000, past both a.pcm at 0x0c7e8000 and the stacks; having a
  // sound above it decides for refusal.
  EXPECT_FALSE(load("0x0c7e0000 pcm b.pcm\n0x0c7e8000 pcm a.pcm\n", error));
  EXPECT_NE(error.find("runs into"), std::string::npos) << error;
}

}  // namespace
}  // namespace vb::test
