/*
 * Checks how AudioOut treats sound in both directions: frames played into it go to a WAV file, a
 * capture buffer and listeners, and frames read from it come from a microphone source. Time stands
 * still unless a test sets `env.t`, while each block played carries its own start time; the WAV
 * tests depend on both. Files are built or read back byte by byte, so the expected layout does not
 * lean on the code under test. Samples are interleaved left and right, two per frame.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "devices/audio_out.h"
#include "models/fake_env.h"
#include "harness/temp_files.h"

namespace vb::test {
namespace {

constexpr Time kFrame = AudioOut::kPeriod;

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "audio_out_test_" + name;
}

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, low byte first; the caller must make sure they exist. The top byte is widened
// before the shift because a value of 0x80 or more would not fit a signed int.
std::uint32_t le32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | std::uint32_t(f[at + 3]) << 24;
}

// A WAV image: RIFF header, optional extra chunk, fmt, data.
std::vector<std::uint8_t> make_wav(unsigned format, unsigned channels, unsigned rate, unsigned bits,
                                   const std::vector<std::int16_t>& samples, bool extra_chunk,
                                   bool with_data = true) {
  std::vector<std::uint8_t> f;
  auto u16 = [&](unsigned v) {
    f.push_back(std::uint8_t(v));
    f.push_back(std::uint8_t(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) f.push_back(std::uint8_t(t[i]));
  };
  tag("RIFF");
  // Placeholder for the RIFF size, filled in once the whole image is built.
  u32(0);
  tag("WAVE");
  if (extra_chunk) {
    tag("LIST");
    // The size says 3 although four bytes follow: the pad byte is not counted, and a reader that
    // does not skip it would miss the "fmt " tag.
    u32(3);
    tag("abc");  // odd length, padded
  }
  tag("fmt ");
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  if (with_data) {
    tag("data");
    u32(std::uint32_t(samples.size() * 2));
    // Samples are written as 16 bits whatever `bits` says, so the 8-bit case passes none.
    for (std::int16_t s : samples) u16(std::uint16_t(s));
  }
  // The RIFF size leaves out its own tag and size field, hence the 8.
  std::uint32_t riff = std::uint32_t(f.size() - 8);
  for (int i = 0; i < 4; ++i) f[4 + i] = std::uint8_t(riff >> (8 * i));
  return f;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // test loads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class AudioOutTest : public ::testing::Test {
 protected:
  void play(Time start, std::vector<std::int16_t> lr) {
    out.play(start, kFrame, lr.data(), lr.size() / 2);
  }
  std::vector<std::int16_t> mic(std::size_t frames) {
    std::vector<std::int16_t> lr(2 * frames);
    out.microphone(lr.data(), frames);
    return lr;
  }

  // Must stay ahead of `out`, which is constructed with a reference to it.
  FakeEnv env;
  AudioOut out{env};
};

TEST_F(AudioOutTest, WavHoldsTheSoundOverTimeWithSilenceWhereNothingPlayed) {
  const std::string path = temp_path("timeline.wav");
  std::string err;
  // Recording starts at 1000 us. With 32 us frames the first block's frames begin at 990, 1022,
  // 1054 and 1086 us, so three are kept and the block ends at 1118 us.
  env.t = 1000 * kPsPerUs;
  ASSERT_TRUE(out.start_wav(path, err)) << err;
  EXPECT_TRUE(out.saving_wav());
  // Its first frame is from before the recording: left out.
  play(990 * kPsPerUs, {9, 9, 1, -1, 2, -2, 3, -3});
  // Five frame periods with nothing sent, then two frames.
  play(1118 * kPsPerUs + 5 * kFrame, {4, -4, 5, -5});
  env.t = 1400 * kPsPerUs;  // two more periods of silence up to the stop
  // The last frame played ends at 1118 + 7 * 32 = 1342 us. The 58 us left are a little under two
  // periods, yet two silent frames are expected.
  ASSERT_TRUE(out.stop_wav(err)) << err;
  EXPECT_FALSE(out.saving_wav());

  auto f = slurp(path);
  // 44 header bytes, then 3 + 5 + 2 + 2 frames of 4 bytes each.
  ASSERT_EQ(f.size(), 44u + 12 * 4);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
  EXPECT_EQ(le32(f, 4), 36u + 48);
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(f, 16), 16u);
  EXPECT_EQ(le32(f, 20), 1u | 2u << 16);  // PCM, stereo
  EXPECT_EQ(le32(f, 24), 31250u);
  EXPECT_EQ(le32(f, 28), 125000u);
  EXPECT_EQ(le32(f, 32), 4u | 16u << 16);
  EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
  EXPECT_EQ(le32(f, 40), 48u);
  std::vector<std::int16_t> data;
  for (std::size_t i = 44; i < f.size(); i += 2) data.push_back(std::int16_t(f[i] | f[i + 1] << 8));
  std::vector<std::int16_t> want = {1, -1, 2, -2, 3, -3};
  want.resize(want.size() + 10, 0);
  want.insert(want.end(), {4, -4, 5, -5, 0, 0, 0, 0});
  EXPECT_EQ(data, want);
  EXPECT_FALSE(temp_file_left(path)) << "the temp file is renamed";
  std::remove(path.c_str());
}

TEST_F(AudioOutTest, WavErrorsSayWhatIsWrong) {
  std::string err;
  EXPECT_FALSE(out.stop_wav(err));
  EXPECT_NE(err.find("no audio recording"), std::string::npos) << err;
  const std::string bad = temp_path("no/such/dir/x.wav");
  EXPECT_FALSE(out.start_wav(bad, err));
  EXPECT_NE(err.find("'" + bad + "'"), std::string::npos) << err;
  EXPECT_NE(err.find("folder exists"), std::string::npos) << err;
  const std::string path = temp_path("twice.wav");
  // Succeeds only if the failed start above did not leave a recording open.
  ASSERT_TRUE(out.start_wav(path, err)) << err;
  EXPECT_FALSE(out.start_wav(temp_path("other.wav"), err));
  EXPECT_NE(err.find("already saving audio to '" + path + "'"), std::string::npos) << err;
  ASSERT_TRUE(out.stop_wav(err)) << err;
  // No time passed and nothing was played, so the file is a bare header.
  EXPECT_EQ(slurp(path).size(), 44u);
  std::remove(path.c_str());
}

TEST_F(AudioOutTest, CaptureKeepsTheFramesBackToBackAndListenersGetTimes) {
  std::vector<Time> starts;
  out.on_play([&](Time s, const std::int16_t*, std::size_t) { starts.push_back(s); });
  // Played before the mark: listeners hear of it, the capture does not hold it.
  play(0, {7, 7});
  out.capture_mark();
  play(100 * kFrame, {1, 2});
  // The gap of hundreds of frames adds no silence to the capture, unlike in a WAV recording.
  play(900 * kFrame, {3, 4, 5, 6});
  EXPECT_EQ(out.captured(), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
  out.capture_stop();
  play(1000 * kFrame, {8, 8});
  EXPECT_EQ(out.captured().size(), 6u);
  EXPECT_EQ(starts, (std::vector<Time>{0, 100 * kFrame, 900 * kFrame, 1000 * kFrame}));
}

TEST_F(AudioOutTest, MicrophoneFromWav) {
  struct Case {
    const char* what;
    unsigned channels, rate;
    std::vector<std::int16_t> samples;
    bool extra_chunk;
    std::vector<std::int16_t> heard;  // then silence
  } cases[] = {
      {"mono at the frame rate", 1, 31250, {1, -2, 3}, true, {1, 1, -2, -2, 3, 3}},
      {"stereo at half the rate: interpolated",
       2,
       15625,
       {0, 0, 100, -100},
       false,
       {0, 0, 50, -50, 100, -100, 100, -100}},
      {"stereo at the frame rate", 2, 31250, {5, 6, 7, 8}, false, {5, 6, 7, 8}},
  };
  // A mono sample goes to both sides. At half the rate each source frame covers two output frames:
  // 50, -50 lies midway between 0, 0 and 100, -100, and the last frame is repeated because nothing
  // follows it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path("mic.wav");
    write_file(path, make_wav(1, c.channels, c.rate, 16, c.samples, c.extra_chunk));
    std::string err;
    ASSERT_TRUE(out.set_microphone_wav(path, err)) << err;
    auto want = c.heard;
    // Asks for two frames beyond the end of the file, which must be silent.
    want.resize(want.size() + 4, 0);
    EXPECT_EQ(mic(want.size() / 2), want);
    std::remove(path.c_str());
  }
  out.set_microphone_silent();
  EXPECT_EQ(mic(2), std::vector<std::int16_t>(4, 0));
}

TEST_F(AudioOutTest, MicrophoneRoundTripsWhatWasSaved) {
  const std::string path = temp_path("roundtrip.wav");
  std::string err;
  ASSERT_TRUE(out.start_wav(path, err)) << err;
  play(0, {100, -100, 200, -200, 300, -300});
  // Exactly the end of the third frame, so no silence is due before the stop.
  env.t = 3 * kFrame;
  ASSERT_TRUE(out.stop_wav(err)) << err;
  ASSERT_TRUE(out.set_microphone_wav(path, err)) << err;
  EXPECT_EQ(mic(4), (std::vector<std::int16_t>{100, -100, 200, -200, 300, -300, 0, 0}));
  std::remove(path.c_str());
}

TEST_F(AudioOutTest, MicrophoneFileErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"not a WAV", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, "not a WAV file"},
      {"8-bit", make_wav(1, 1, 8000, 8, {}, false), "not 16-bit PCM"},
      {"float", make_wav(3, 1, 8000, 16, {}, false), "not 16-bit PCM"},
      {"three channels", make_wav(1, 3, 8000, 16, {}, false), "3 channels"},
      {"no data", make_wav(1, 1, 8000, 16, {}, false, false), "no data chunk"},
  };
  // A one-frame source that the last check reads back, to show that none of the failed loads
  // replaced it.
  out.set_microphone({1, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_path("bad.wav");
    write_file(path, c.bytes);
    std::string err;
    EXPECT_FALSE(out.set_microphone_wav(path, err));
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    std::remove(path.c_str());
  }
  std::string err;
  EXPECT_FALSE(out.set_microphone_wav(temp_path("missing.wav"), err));
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
  EXPECT_EQ(mic(1), (std::vector<std::int16_t>{1, 2})) << "a failed load keeps the old source";
}

}  // namespace
}  // namespace vb::test
