// The audio drivers on the board: IIS streaming by BDMA0 and by polling, WAV
// images, and the UDA1341TS codec over the L3 bus, called by name on the real
// image, with what the codec model decodes and plays as the evidence.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/audio_out.h"
#include "devices/indicators.h"
#include "devices/intc.h"
#include "devices/ports.h"
#include "devices/uda1341.h"
#include "firmware/driver_fixture.h"
#include "harness/harness.h"

namespace vb::test {
namespace {

// IIS and BDMA0 registers.
constexpr std::uint32_t kIiscon = 0x01D18000, kIisfif = 0x01D18010, kIisEnd = 0x01D18014;
constexpr std::uint32_t kBdisrc0 = 0x01F80004, kBdicnt0 = 0x01F8000C;
constexpr std::uint32_t kBdccnt0 = 0x01F80018, kBdmaBegin = 0x01F80000, kBdmaEnd = 0x01F80040;
// Ports, interrupt controller, timer 0.
constexpr std::uint32_t kPdatb = 0x01D2000C, kIntmsk = 0x01E0000C;
constexpr std::uint32_t kTcfg0 = 0x01D50000, kTcfg1 = 0x01D50004, kTcon = 0x01D50008;
constexpr std::uint32_t kTcntb0 = 0x01D5000C, kTcmpb0 = 0x01D50010;
constexpr std::uint32_t kSlotTimer0 = 0x0C7FFF54;
constexpr int kSrcBdma0 = 17;
constexpr std::uint32_t kBitGlobal = 1u << 26;

constexpr std::uint32_t kIisDma = 1, kIisPolling = 2;
constexpr std::uint32_t kOneShot = 0x44D00000, kLoop = 0x44300000;
constexpr std::uint32_t kUdaDac = 1, kUdaAdc = 2, kVolMax = 0x3F;

// Assets of the default map.
constexpr std::uint32_t kCaja3 = 0x0C475000, kCaja3Size = 160000;
constexpr std::uint32_t kTune = 0x0C58C000, kTuneSize = 3000000, kTuneLoop = 0xDC6C0;

constexpr Time kFrame = 32 * kPsPerUs;  // 31250 frames/s

// Frames with distinct, non-zero samples, so that silence, repeats and gaps
// show: left seed + 2k + 1, right its negative.
std::vector<std::int16_t> frames(std::size_t n, int seed) {
  std::vector<std::int16_t> v(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    v[2 * k] = std::int16_t(seed + 2 * int(k) + 1);
    v[2 * k + 1] = std::int16_t(-v[2 * k]);
  }
  return v;
}

std::uint32_t bytes_of(const std::vector<std::int16_t>& v) { return std::uint32_t(v.size() * 2); }

// Index of the first sample where `got` differs from `want`, or -1.
long first_mismatch(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want) {
  std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i)
    if (got[i] != want[i]) return long(i);
  return got.size() == want.size() ? -1 : long(n);
}

class Audio : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    board().on_exception([this](Exception e, int src, Time t) {
      if (e == Exception::Irq) irqs_.push_back({src, t});
    });
    boot_to_main();
    if (HasFatalFailure()) return;
    call("sys_init");
  }

  struct Irq {
    int source;
    Time at;
  };
  std::vector<Time> irq_times(int source) const {
    std::vector<Time> v;
    for (const Irq& i : irqs_)
      if (i.source == source) v.push_back(i.at);
    return v;
  }

  // The codec at full volume and IIS in DMA mode, as start-up leaves them.
  void init_audio(std::uint32_t mode = kIisDma) {
    call("uda1341ts_init");
    call("iis_init", {mode});
  }
  std::uint32_t put_pcm(const std::vector<std::int16_t>& v) { return put(v.data(), bytes_of(v)); }
  std::uint8_t flag() { return std::uint8_t(rd8(sym("flag"))); }
  // Runs until the BDMA0 handler has marked the driver idle.
  bool run_until_idle(Time limit) {
    board().run_for(limit, [&] { return flag() == 0; });
    return flag() == 0;
  }
  // A finished one-shot leaves its last four frames in the FIFO; a short
  // play pushes them out (its own four silent frames stay behind instead,
  // until iis_init switches the FIFO off).
  void flush() {
    if (!flush_buf_) flush_buf_ = scratch(16);
    call("iis_play", {flush_buf_, 16, 0});
    ASSERT_TRUE(run_until_idle(ms(5)));
  }
  std::vector<std::int16_t> captured() { return board().audio().captured(); }
  std::vector<std::int16_t> ram_pcm(std::uint32_t addr, std::uint32_t len) {
    std::vector<std::int16_t> v(len / 2);
    EXPECT_TRUE(board().read_block(addr, v.data(), len));
    return v;
  }

  // Counts writes to the IIS and BDMA registers while alive.
  struct RegisterWrites {
    Board& b;
    int iis, dma;
    std::vector<std::uint32_t> addrs;
    explicit RegisterWrites(Board& board) : b(board) {
      auto note = [this](std::uint32_t a, unsigned, std::uint64_t) { addrs.push_back(a); };
      iis = b.watch_writes(kIiscon, kIisEnd, note);
      dma = b.watch_writes(kBdmaBegin, kBdmaEnd, note);
    }
    ~RegisterWrites() {
      b.unwatch(iis);
      b.unwatch(dma);
    }
  };

  // L3 traffic as "A 0x16, D 0x60, ..."
  std::string l3_log() {
    std::string s;
    char buf[16];
    for (const L3Transaction& t : board().codec().transactions()) {
      std::snprintf(buf, sizeof buf, "%s%c 0x%02X", s.empty() ? "" : ", ", t.address ? 'A' : 'D',
                    t.byte);
      s += buf;
    }
    return s;
  }

  std::vector<Irq> irqs_;
  std::uint32_t flush_buf_ = 0;
};

// --- IIS by DMA ---------------------------------------------------------------

TEST_F(Audio, OneShotThenLoopWaitsForTheEndThenRepeatsTheSecondBuffer) {
  init_audio();
  const auto first = frames(300, 0), second = frames(50, 5000);
  const std::uint32_t a = put_pcm(first), b = put_pcm(second);
  board().audio().capture_mark();

  const Time t0 = board().now();
  ASSERT_TRUE(board().call("iis_play", {a, bytes_of(first), 0}, ms(1)).returned);
  EXPECT_EQ(flag(), 1);
  call("iis_play", {b, bytes_of(second), 1}, ms(100));
  const Time returned = board().now();

  // It waited for the terminal count of the first and its interrupt.
  auto ends = irq_times(kSrcBdma0);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_LE(ends[0], returned);
  EXPECT_GT(returned, t0 + 290 * kFrame);
  EXPECT_EQ(flag(), 1);
  EXPECT_EQ(rd32(kBdisrc0), b | 0x50000000);
  EXPECT_EQ(rd32(kBdicnt0), bytes_of(second) | kLoop);

  // The second repeats without end and without interrupts.
  run(ms(20));
  EXPECT_EQ(irq_times(kSrcBdma0).size(), 1u);
  EXPECT_EQ(flag(), 1);
  auto out = captured();
  ASSERT_GT(out.size(), first.size() + 4 * second.size());
  EXPECT_EQ(first_mismatch(std::vector<std::int16_t>(out.begin(), out.begin() + long(first.size())),
                           first),
            -1);
  for (std::size_t i = first.size(); i < out.size(); ++i)
    ASSERT_EQ(out[i], second[(i - first.size()) % second.size()]) << "sample " << i;
}

TEST_F(Audio, PlayAfterALoopingPlayNeverReturns) {
  init_audio();
  const auto tune = frames(64, 0), other = frames(16, 900);
  const std::uint32_t a = put_pcm(tune), b = put_pcm(other);
  call("iis_play", {a, bytes_of(tune), 1});
  for (std::uint32_t loop : {0u, 1u}) {
    SCOPED_TRACE(loop ? "looping" : "one-shot");
    RegisterWrites w(board());
    EXPECT_FALSE(returns_within("iis_play", {b, bytes_of(other), loop}, ms(200)));
    EXPECT_TRUE(w.addrs.empty());
    EXPECT_EQ(rd32(kBdisrc0), a | 0x50000000);
    EXPECT_EQ(flag(), 1);
  }
  EXPECT_TRUE(irq_times(kSrcBdma0).empty());
}

TEST_F(Audio, InitDuringALoopingPlayStopsTheSoundAtOnce) {
  init_audio();
  const auto tune = frames(100, 0);
  call("iis_play", {put_pcm(tune), bytes_of(tune), 1});
  run(ms(10));
  board().audio().capture_mark();
  call("iis_init", {kIisDma});
  const std::size_t heard = captured().size();
  EXPECT_LE(heard, 2u * 2);  // at most the frames of the call itself

  EXPECT_EQ(rd32(kIiscon) & 0x3F, 0u);
  EXPECT_EQ(rd32(kBdicnt0), 0u);
  EXPECT_EQ(call("iis_status"), 0u);
  run(ms(20));
  EXPECT_EQ(captured().size(), heard);
}

TEST_F(Audio, PauseAndContinueResumeAOneShotWhereItStopped) {
  init_audio();
  const auto sound = frames(1000, 0);
  const std::uint32_t buf = put_pcm(sound);
  board().audio().capture_mark();
  call("iis_play", {buf, bytes_of(sound), 0});
  run(ms(10));

  call("iis_pause");
  EXPECT_EQ(call("iis_status"), 0u);
  const std::size_t heard = captured().size();
  const std::uint32_t left = rd32(kBdccnt0) & 0xFFFFF;
  EXPECT_GT(heard, 0u);
  run(ms(10));
  EXPECT_EQ(captured().size(), heard);
  EXPECT_EQ(rd32(kBdccnt0) & 0xFFFFF, left);
  EXPECT_TRUE(irq_times(kSrcBdma0).empty());

  call("iis_continue");
  EXPECT_EQ(call("iis_status"), 1u);
  ASSERT_TRUE(run_until_idle(ms(40)));
  EXPECT_EQ(irq_times(kSrcBdma0).size(), 1u);
  flush();
  EXPECT_EQ(first_mismatch(captured(), sound), -1);
}

TEST_F(Audio, UnconfiguredDriverWritesNoRegister) {
  struct Case {
    const char* name;
    int mode;  // -1: no iis_init at all
  } cases[] = {{"before any iis_init", -1}, {"mode 3", 3}, {"mode 0", 0}, {"mode 255", 255}};
  const auto sound = frames(16, 0);
  const std::uint32_t buf = put_pcm(sound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode >= 0) call("iis_init", {std::uint32_t(c.mode)});
    RegisterWrites w(board());
    EXPECT_TRUE(board().call("iis_play", {buf, bytes_of(sound), 0}, ms(1)).returned);
    EXPECT_TRUE(board().call("iis_play", {buf, bytes_of(sound), 1}, ms(1)).returned);
    EXPECT_TRUE(board().call("iis_rec", {buf, bytes_of(sound)}, ms(1)).returned);
    EXPECT_TRUE(w.addrs.empty()) << std::hex << w.addrs.front();
    EXPECT_EQ(flag(), 0);
  }
}

TEST_F(Audio, PollingPlaySendsEveryFrameThroughTheFifo) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::vector<std::int16_t> heard;
  } cases[] = {
      {"two frames", 8, {0x1111, -0x2222, 0x3333, -0x4444}},
      {"nothing", 0, {}},
  };
  init_audio(kIisPolling);
  const std::vector<std::int16_t> buf = {0x1111, -0x2222, 0x3333, -0x4444, 0x5555, -0x6666};
  const std::uint32_t a = put_pcm(buf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> pushed;
    int id = board().watch_writes(
        kIisfif, kIisfif + 4,
        [&](std::uint32_t, unsigned, std::uint64_t v) { pushed.push_back(std::int16_t(v)); });
    board().audio().capture_mark();
    call("iis_play", {a, c.length, 0}, ms(5));
    run(ms(2));
    board().unwatch(id);
    EXPECT_EQ(pushed, c.heard);  // one iis_putSample per frame, left then right

    // The interface runs on and plays silence around them.
    auto out = captured();
    std::vector<std::int16_t> sound;
    long at = -1;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i] != 0) {
        if (at < 0) at = long(i);
        sound.push_back(out[i]);
      }
    EXPECT_EQ(sound, c.heard);
    if (at >= 0) {
      EXPECT_EQ(at % 2, 0) << "first sample not in the left slot";
    }
  }
}

// A WAV image: "RIFF" header, a filler chunk so that the data tag lands at
// `tag_at`, the samples, and bytes after them that must not play.
std::vector<std::uint8_t> wav_image(std::size_t tag_at, const std::vector<std::int16_t>& pcm) {
  auto le32 = [](std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
  };
  const std::uint32_t n = bytes_of(pcm);
  std::vector<std::uint8_t> f(tag_at + 8 + n + 64, 0x5A);
  std::memcpy(f.data(), "RIFF", 4);
  le32(&f[4], std::uint32_t(f.size() - 8));
  std::memcpy(&f[8], "WAVEfmt ", 8);
  const std::uint8_t fmt[16] = {1, 0, 2, 0, 0x12, 0x7A, 0, 0, 0x48, 0xE8, 1, 0, 4, 0, 16, 0};
  std::memcpy(&f[20], fmt, 16);
  le32(&f[16], 16);
  if (tag_at > 36) {
    std::memcpy(&f[36], "JUNK", 4);
    le32(&f[40], std::uint32_t(tag_at - 44));
    std::fill(f.begin() + 44, f.begin() + long(tag_at), 0);
  }
  std::memcpy(&f[tag_at], "data", 4);
  le32(&f[tag_at + 4], n);
  std::memcpy(&f[tag_at + 8], pcm.data(), n);
  return f;
}

TEST_F(Audio, PlayWavFindsTheDataTagWithinTheFirst4096Bytes) {
  struct Case {
    const char* name;
    std::size_t tag_at;
    bool plays;
  } cases[] = {
      {"canonical 44-byte header", 36, true},
      {"tag ending at byte 4096", 4092, true},
      {"tag crossing byte 4096", 4093, false},
      {"tag beyond the scan", 5000, false},
  };
  init_audio();
  const auto pcm = frames(64, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("iis_init", {kIisDma});
    irqs_.clear();
    const auto image = wav_image(c.tag_at, pcm);
    const std::uint32_t base = put(image.data(), std::uint32_t(image.size()));
    board().audio().capture_mark();
    RegisterWrites w(board());
    call("iis_playwawFile", {base}, ms(5));
    if (!c.plays) {
      EXPECT_TRUE(w.addrs.empty());
      EXPECT_EQ(flag(), 0);
      run(ms(5));
      EXPECT_TRUE(captured().empty());
      continue;
    }
    EXPECT_EQ(rd32(kBdisrc0), (base + std::uint32_t(c.tag_at) + 8) | 0x50000000);
    EXPECT_EQ(rd32(kBdicnt0), bytes_of(pcm) | kOneShot);
    ASSERT_TRUE(run_until_idle(ms(10)));
    EXPECT_EQ(irq_times(kSrcBdma0).size(), 1u);
    flush();
    EXPECT_EQ(first_mismatch(captured(), pcm), -1);
  }
}

TEST_F(Audio, TooLongOneShotPlaysNothingAndWritesNoRegister) {
  init_audio();
  for (std::uint32_t length : {0x100000u, kTuneSize, 0xFFFFFFFCu}) {
    SCOPED_TRACE(length);
    board().audio().capture_mark();
    RegisterWrites w(board());
    EXPECT_TRUE(board().call("iis_play", {kCaja3, length, 0}, ms(1)).returned);
    EXPECT_TRUE(w.addrs.empty());
    EXPECT_EQ(flag(), 0);
    run(ms(5));
    EXPECT_TRUE(captured().empty());
  }
  // The longest count the channel takes is still played.
  call("iis_play", {0x0C400000, 0xFFFFC, 0});
  EXPECT_EQ(rd32(kBdicnt0), 0xFFFFCu | kOneShot);
  EXPECT_EQ(flag(), 1);
  call("iis_init", {kIisDma});
}

TEST_F(Audio, BackgroundTuneLoopsOverTheLow20BitsOfItsLength) {
  init_audio();
  const auto tune = ram_pcm(kTune, kTuneLoop);
  board().audio().capture_mark();
  call("iis_play", {kTune, kTuneSize, 1});
  EXPECT_EQ(rd32(kBdicnt0), kTuneSize | kLoop);  // 0x443DC6C0: bits 20, 21 are set anyway
  EXPECT_EQ(rd32(kBdisrc0), kTune | 0x50000000);
  run(Time(kTuneLoop / 4) * kFrame + sec(1));

  const auto out = captured();
  ASSERT_GE(out.size(), tune.size() + 2 * 31250);
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], tune[i % tune.size()]) << "sample " << i;
  EXPECT_EQ(flag(), 1);
  EXPECT_TRUE(irq_times(kSrcBdma0).empty());
}

// --- What the codec makes of a one-shot play ----------------------------------

// The sample as the codec plays it at volume code `code` (0 loudest).
std::int16_t attenuated(std::int16_t s, unsigned code) {
  double db = Uda1341::volume_db(code);
  if (std::isinf(db)) return 0;
  if (db == 0) return s;
  auto g = std::int64_t(std::lround(65536 * std::pow(10.0, db / 20)));
  return std::int16_t(std::clamp<std::int64_t>((s * g + 0x8000) >> 16, -32768, 32767));
}

TEST_F(Audio, AnnouncementPlaysAsTheCodecIsSet) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::uint32_t>> steps;
    unsigned code;  // the volume code the codec ends up with
    bool silent;
  } cases[] = {
      {"VOL_MAX", {{"uda1341ts_setvol", kVolMax}}, 0, false},
      {"VOL_MED", {{"uda1341ts_setvol", 0x20}}, 31, false},
      {"volume 10", {{"uda1341ts_setvol", 10}}, 53, false},
      {"volume 104 wraps to 40", {{"uda1341ts_setvol", 104}}, 23, false},
      {"VOL_MIN", {{"uda1341ts_setvol", 0}}, 63, true},
      {"muted", {{"uda1341ts_mute", 1}}, 0, true},
      {"unmuted again", {{"uda1341ts_mute", 1}, {"uda1341ts_mute", 0}}, 0, false},
      {"DAC off", {{"uda1341ts_off", kUdaDac}}, 0, true},
      {"ADC off", {{"uda1341ts_off", kUdaAdc}}, 0, false},
  };
  init_audio();
  const auto voice = ram_pcm(kCaja3, kCaja3Size);
  ASSERT_GT(std::count_if(voice.begin(), voice.end(), [](std::int16_t s) { return s > 1000; }),
            1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("iis_init", {kIisDma});
    call("uda1341ts_init");
    call("uda1341ts_mute", {0});
    for (auto& [fn, arg] : c.steps) call(fn, {arg});
    EXPECT_EQ(board().codec().volume(), c.code);

    board().audio().capture_mark();
    call("iis_play", {kCaja3, kCaja3Size, 0});
    ASSERT_TRUE(run_until_idle(sec(2)));
    flush();
    std::vector<std::int16_t> want(voice.size());
    for (std::size_t i = 0; i < voice.size(); ++i)
      want[i] = c.silent ? 0 : attenuated(voice[i], c.code);
    EXPECT_EQ(first_mismatch(captured(), want), -1);
  }
}

// --- The codec over L3 --------------------------------------------------------

TEST_F(Audio, CodecInitSendsItsSequenceAndLeavesTheCodecRunning) {
  call("uda1341ts_init");
  EXPECT_EQ(l3_log(),
            "A 0x16, D 0x60, D 0x20, A 0x14, D 0xC2, D 0xE1, A 0x14, D 0x00, A 0x16, D 0xA1, "
            "A 0x16, D 0xA3");
  EXPECT_EQ(var8("volume"), 63u);
  EXPECT_EQ(call("uda1341ts_getvol"), 63u);
  EXPECT_EQ(call("uda1341ts_status", {kUdaDac}), 1u);
  EXPECT_EQ(call("uda1341ts_status", {kUdaAdc}), 1u);
  const Uda1341& u = board().codec();
  EXPECT_FALSE(u.in_reset());
  EXPECT_EQ(u.system_clock_fs(), 256u);
  EXPECT_EQ(u.data_format(), 0u);
  EXPECT_FALSE(u.dc_filter());
  EXPECT_EQ(u.extended(2), 1u);
  EXPECT_EQ(u.volume(), 0u);
  EXPECT_TRUE(u.dac_on());
  EXPECT_TRUE(u.adc_on());
  EXPECT_EQ(u.status1(), 0x23);
}

TEST_F(Audio, CodecOperationsSendTheirBytesAndKeepTheirState) {
  using Steps = std::vector<std::pair<const char*, std::uint32_t>>;
  const Steps all_off = {{"uda1341ts_off", kUdaDac | kUdaAdc}};
  struct Case {
    const char* name;
    Steps setup, steps;
    const char* bus;
    const char* driver;  // what getvol and status answer
    const char* codec;   // what the codec took
  } cases[] = {
      {"setvol 64 wraps to 0",
       {},
       {{"uda1341ts_setvol", 64}},
       "A 0x14, D 0x3F",
       "vol 0, DAC 1, ADC 1",
       "code 63, unmuted"},
      {"setvol VOL_MED",
       {},
       {{"uda1341ts_setvol", 0x20}},
       "A 0x14, D 0x1F",
       "vol 32, DAC 1, ADC 1",
       "code 31, unmuted"},
      {"setvol VOL_MIN",
       {},
       {{"uda1341ts_setvol", 0}},
       "A 0x14, D 0x3F",
       "vol 0, DAC 1, ADC 1",
       "code 63, unmuted"},
      {"setvol 0xFF",
       {},
       {{"uda1341ts_setvol", 0xFF}},
       "A 0x14, D 0x00",
       "vol 63, DAC 1, ADC 1",
       "code 0, unmuted"},
      {"mute on",
       {},
       {{"uda1341ts_mute", 1}},
       "A 0x14, D 0x84",
       "vol 63, DAC 1, ADC 1",
       "code 0, muted"},
      {"mute 0x80",
       {},
       {{"uda1341ts_mute", 0x80}},
       "A 0x14, D 0x84",
       "vol 63, DAC 1, ADC 1",
       "code 0, muted"},
      {"mute off",
       {{"uda1341ts_mute", 1}},
       {{"uda1341ts_mute", 0}},
       "A 0x14, D 0x80",
       "vol 63, DAC 1, ADC 1",
       "code 0, unmuted"},
      {"DAC on then ADC off from all off",
       all_off,
       {{"uda1341ts_on", kUdaDac}, {"uda1341ts_off", kUdaAdc}},
       "A 0x16, D 0xA1, A 0x16, D 0xA1",
       "vol 63, DAC 1, ADC 0",
       "code 0, unmuted"},
      {"DAC off",
       {},
       {{"uda1341ts_off", kUdaDac}},
       "A 0x16, D 0xA2",
       "vol 63, DAC 0, ADC 1",
       "code 0, unmuted"},
      {"both on from all off",
       all_off,
       {{"uda1341ts_on", kUdaDac | kUdaAdc}},
       "A 0x16, D 0xA3",
       "vol 63, DAC 1, ADC 1",
       "code 0, unmuted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("uda1341ts_init");
    call("uda1341ts_mute", {0});
    for (auto& [fn, arg] : c.setup) call(fn, {arg});
    board().codec().clear_transactions();
    for (auto& [fn, arg] : c.steps) call(fn, {arg});
    // The questions are answered without bus traffic.
    const std::uint32_t dac = call("uda1341ts_status", {kUdaDac});
    const std::uint32_t adc = call("uda1341ts_status", {kUdaAdc});
    EXPECT_EQ("vol " + std::to_string(call("uda1341ts_getvol")) + ", DAC " + std::to_string(dac) +
                  ", ADC " + std::to_string(adc),
              c.driver);
    EXPECT_EQ(l3_log(), c.bus);
    const Uda1341& u = board().codec();
    EXPECT_EQ("code " + std::to_string(u.volume()) + (u.muted() ? ", muted" : ", unmuted"),
              c.codec);
    EXPECT_EQ(u.dac_on(), dac == 1);
    EXPECT_EQ(u.adc_on(), adc == 1);
  }
}

TEST_F(Audio, AddressByteGoesOutLeastSignificantBitFirstWithModeLow) {
  call("L3_init");
  // One entry per change of L3MODE and per rising edge of L3CLOCK with the
  // level of L3DATA then; the listener stays with the board, so it owns its
  // record.
  auto wire = std::make_shared<std::string>();
  auto recording = std::make_shared<bool>(true);
  Ports& ports = board().ports();
  ports.on_change(
      [wire, recording, &ports](Ports::Port p, std::uint32_t before, std::uint32_t after) {
        if (!*recording || p != Ports::B) return;
        if ((before ^ after) & 0x10) *wire += (after & 0x10) ? "M1 " : "M0 ";
        if ((before ^ after) & 0x20 && (after & 0x20)) {
          *wire += ports.level(Ports::A, 9) ? '1' : '0';
          *wire += (after & 0x10) ? "! " : " ";  // a clock with L3MODE high would show
        }
      });
  call("L3_putByte", {0x16, 0});
  *recording = false;
  EXPECT_EQ(*wire, "M0 0 1 1 0 1 0 0 0 M1 ");
  EXPECT_EQ(l3_log(), "A 0x16");
}

TEST_F(Audio, L3TransfersKeepTheLedsAsTheyAre) {
  struct Case {
    const char* name;
    std::uint32_t on;  // LED mask
  } cases[] = {{"left on", kLeftLed}, {"right on", kRightLed}, {"both", 3}, {"none", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("leds_init");
    if (c.on) call("led_on", {c.on});
    const std::uint32_t want = (c.on & kLeftLed ? 0 : 1u << 9) | (c.on & kRightLed ? 0 : 1u << 10);
    std::vector<std::uint32_t> written;
    int id = board().watch_writes(
        kPdatb, kPdatb + 4,
        [&](std::uint32_t, unsigned, std::uint64_t v) { written.push_back(std::uint32_t(v)); });
    board().codec().clear_transactions();
    call("uda1341ts_init");
    board().unwatch(id);
    EXPECT_EQ(board().codec().transactions().size(), 12u);
    ASSERT_FALSE(written.empty());
    for (std::uint32_t v : written) {
      ASSERT_EQ(v & 0x600, want) << std::hex << v;
      ASSERT_EQ(v & ~0x630u, 0u) << std::hex << v;
    }
    EXPECT_EQ(board().leds().left(), bool(c.on & kLeftLed));
    EXPECT_EQ(board().leds().right(), bool(c.on & kRightLed));
  }
}

// An IRQ handler in RAM, as a keypad handler would be: toggles the left LED
// with led_toggle and acknowledges timer 0.
std::vector<std::uint32_t> toggle_handler(std::uint32_t led_toggle) {
  return {
      0xE92D500F,  // stmfd sp!, {r0-r3, r12, lr}
      0xE3A00001,  // mov   r0, #LEFT_LED
      0xE59FC018,  // ldr   r12, =led_toggle
      0xE1A0E00F,  // mov   lr, pc
      0xE12FFF1C,  // bx    r12
      0xE59F0010,  // ldr   r0, =I_ISPC
      0xE3A01A02,  // mov   r1, #BIT_TIMER0
      0xE5801000,  // str   r1, [r0]
      0xE8BD500F,  // ldmfd sp!, {r0-r3, r12, lr}
      0xE25EF004,  // subs  pc, lr, #4
      led_toggle, 0x01E00024,
  };
}

TEST_F(Audio, LedToggledByAnInterruptDuringAByteIsNotUndone) {
  call("leds_init");
  call("L3_init");
  const auto code = toggle_handler(sym("led_toggle"));
  wr32(kSlotTimer0, put(code.data(), std::uint32_t(code.size() * 4)));
  wr32(kIntmsk, rd32(kIntmsk) & ~(kBitGlobal | (1u << kSrcTimer0)));
  wr32(kTcfg0, 0);  // timer 0 at mclk / 2: 31.25 ns a tick
  wr32(kTcfg1, 0);
  wr32(kTcmpb0, 0);
  constexpr Time kTick = kPsPerSecond / 32000000;

  // The port B writes of one byte, timed from the start of the call: the
  // byte runs from the first to the last of them.
  std::vector<Time> writes;
  int id = board().watch_writes(kPdatb, kPdatb + 4, [&](std::uint32_t, unsigned, std::uint64_t) {
    writes.push_back(board().now());
  });
  Time t0 = board().now();
  call("L3_putByte", {0xA5, 1});
  ASSERT_EQ(writes.size(), 18u);
  const Time first = writes.front() - t0, last = writes.back() - t0;

  // The interrupt request falls before, inside and after the byte.
  int inside = 0;
  const std::uint32_t steps = 24, span = std::uint32_t(last / kTick) + 40;
  for (std::uint32_t k = 1; k <= steps; ++k) {
    const std::uint32_t n = span * k / steps;
    SCOPED_TRACE(n);
    call("led_off", {kLeftLed});
    irqs_.clear();
    writes.clear();
    wr32(kTcntb0, n);
    wr32(kTcon, (rd32(kTcon) & ~0xFu) | 0x2);  // load the count
    t0 = board().now();
    wr32(kTcon, (rd32(kTcon) & ~0xFu) | 0x1);  // start, one-shot
    call("L3_putByte", {0xA5, 1});
    run(ms(1));
    const Time fire = t0 + n * kTick;
    const bool mid = fire > t0 + first && fire < t0 + last;
    inside += mid;
    EXPECT_EQ(writes.size(), 19u);  // the byte's and the handler's
    ASSERT_EQ(irq_times(kSrcTimer0).size(), 1u);
    if (mid) {
      EXPECT_GE(irq_times(kSrcTimer0)[0], t0 + last) << "taken inside the byte";
    }
    EXPECT_EQ(call("led_status", {kLeftLed}), 1u);
    EXPECT_TRUE(board().leds().left()) << "the toggle was undone";
  }
  board().unwatch(id);
  EXPECT_GE(inside, steps / 3);
  EXPECT_EQ(board().codec().transactions().size(), 1u + steps);
}

}  // namespace
}  // namespace vb::test
