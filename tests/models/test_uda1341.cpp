/*
 * Drives the codec model through the same port writes a driver would make and checks the decoded
 * bytes, the register state and the sound that results. L3Driver toggles port A and B pins one
 * microsecond apart; the codec watches the ports and rebuilds address and data bytes from the
 * edges. An address byte selects a register group, and the data bytes after it change that group.
 * Audio tests then push frames in with iis_output, or pull them with iis_input, and look at what
 * the settings did to the samples. The last test adds the IIS and BDMA models to check timing
 * between the two paths.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "devices/bdma.h"
#include "devices/iis.h"
#include "devices/ports.h"
#include "devices/uda1341.h"
#include "models/iis_fixture.h"

namespace vb::test {
namespace {

using namespace iis_fixture;

// Data travels on PA9; on port B, bit 4 is the mode line and bit 5 the clock. The constants are
// register offsets within the ports block.
constexpr std::uint32_t kPcona = 0x00, kPdata = 0x04, kPconb = 0x08, kPdatb = 0x0C;
constexpr int kAddr = 0, kData = 1;  // L3_ADDR_MODE, L3_DATA_MODE

// The firmware's L3 routines, one port write per step, 1 us apart.
struct L3Driver {
  FakeEnv& env;
  Ports& ports;
  // These bits are merged into each PDATB write that init() and put() make, because such a write
  // replaces the whole port and would otherwise change the LEDs.
  std::uint32_t leds = 0x600;  // PB9/PB10 high: both LEDs dark

  // Time moves before the write, so successive edges get distinct, rising timestamps. The
  // transaction times checked later depend on this step of exactly 1 us.
  void w(std::uint32_t off, std::uint32_t v) {
    env.t += kPsPerUs;
    ports.advance(env.t);
    ASSERT_TRUE(ports.write(off, 4, v));
  }
  std::uint32_t r(std::uint32_t off) {
    std::uint32_t v = 0;
    ports.read(off, 4, v);
    return v;
  }
  // Clears the configuration bits of PA9, PB4 and PB5 to make them outputs, then leaves clock and
  // mode high as the idle level. It has to run before the first byte.
  void init() {
    w(kPcona, r(kPcona) & ~0x200u);
    w(kPconb, r(kPconb) & ~0x30u);
    w(kPdatb, leds | 0x30);
  }
  // Sends one byte, lowest bit first: the clock falls, the data bit is set, and the rising clock
  // edge latches it. For 0x14 the line carries 0, 0, 1, 0, 1, 0, 0, 0. The mode level stays fixed
  // for the eight bits and tells address (low) from data (high). A call makes 26 writes: one to
  // set up, 24 for the bits and one to return to idle.
  void put(std::uint8_t byte, int mode) {
    std::uint32_t m = std::uint32_t(mode) << 4;
    w(kPdatb, leds | 0x20 | m);
    for (int i = 0; i < 8; ++i) {
      w(kPdatb, leds | m);
      // The shift leaves higher bits of the byte above bit 9, but only PA9 carries data, so they
      // do not matter.
      w(kPdata, std::uint32_t(byte >> i) << 9);
      w(kPdatb, leds | 0x20 | m);
    }
    w(kPdatb, leds | 0x30);
  }
  void a(std::uint8_t b) { put(b, kAddr); }
  void d(std::uint8_t b) { put(b, kData); }
  // uda1341ts_init's traffic.
  void codec_init() {
    // After address 0x16, 0x60 sets the reset bit and 0x20 clears it while keeping 256 fs. After
    // 0x14, 0xC2 picks extended register 2, 0xE1 stores 1 there and 0x00 sets volume code 0, full
    // level. Finally 0xA1 turns the DAC on and 0xA3 the DAC and ADC together.
    init();
    a(0x16), d(0x60), d(0x20);
    a(0x14), d(0xC2), d(0xE1);
    a(0x14), d(0x00);
    a(0x16), d(0xA1);
    a(0x16), d(0xA3);
  }
};

class Uda1341Test : public ::testing::Test {
 protected:
  // Plays `samples` through the codec as one block at the current time.
  std::vector<std::int16_t> through(std::vector<std::int16_t> samples) {
    // The mark makes captured() return just this block. Samples are interleaved left and right, so
    // the frame count is half the size and the vector needs an even length.
    uda.audio().capture_mark();
    uda.iis_output(env.t, kFrame, samples.data(), samples.size() / 2);
    return uda.audio().captured();
  }

  // Declaration order matters: ports is built on env, uda on both, and bus keeps references to the
  // first two.
  FakeEnv env;
  Ports ports{env};
  Uda1341 uda{env, ports};
  L3Driver bus{env, ports};
};

TEST_F(Uda1341Test, InitSequenceDecodesToTheCodecState) {
  bus.codec_init();
  const std::pair<bool, std::uint8_t> want[] = {
      {true, 0x16}, {false, 0x60}, {false, 0x20}, {true, 0x14},  {false, 0xC2}, {false, 0xE1},
      {true, 0x14}, {false, 0x00}, {true, 0x16},  {false, 0xA1}, {true, 0x16},  {false, 0xA3},
  };
  const auto& got = uda.transactions();
  ASSERT_EQ(got.size(), std::size(want));
  Time prev = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].address, want[k].first) << k;
    EXPECT_EQ(got[k].byte, want[k].second) << k;
    EXPECT_GT(got[k].time, prev) << k;
    prev = got[k].time;
  }
  EXPECT_EQ(uda.status0(), 0x20);
  EXPECT_FALSE(uda.in_reset());
  EXPECT_EQ(uda.system_clock_fs(), 256u);
  EXPECT_EQ(uda.data_format(), 0u);  // IIS bus
  EXPECT_FALSE(uda.dc_filter());
  EXPECT_EQ(uda.status1(), 0x23);
  EXPECT_TRUE(uda.dac_on());
  EXPECT_TRUE(uda.adc_on());
  EXPECT_EQ(uda.extended_address(), 2u);
  EXPECT_EQ(uda.extended(2), 0x01);
  EXPECT_EQ(uda.volume(), 0u);
  EXPECT_FALSE(uda.muted());
  EXPECT_EQ(uda.selected(), Uda1341::kStatus);
  EXPECT_TRUE(uda.audible());
}

TEST_F(Uda1341Test, TransactionTimeIsTheLastRisingEdgeAndListenersHearEach) {
  std::vector<L3Transaction> heard;
  uda.on_transaction([&](const L3Transaction& t) { heard.push_back(t); });
  bus.init();
  const Time before = env.t;
  bus.a(0x16);
  // Mode/clock set-up, then 8 bits of three writes: the last edge is write 25.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (L3Transaction{before + 25 * kPsPerUs, true, 0x16}));
  EXPECT_EQ(uda.transactions(), heard);
}

// LED changes made through port B between bytes, or the LEDs' state carried in
// every write, never disturb the byte frame.
TEST_F(Uda1341Test, LedBitsAndForeignPortBWritesLeaveDecodingIntact) {
  bus.init();
  bus.leds = 0x400;  // left LED lit
  bus.a(0x14);
  // With the clock low, the next put() begins with a rising edge that belongs to no bit. If the
  // decoder counted it, 0x1F would arrive shifted by one place.
  bus.w(kPdatb, 0x000);  // someone writes PDATB whole: clock and mode drop
  bus.d(0x1F);
  bus.w(kPdatb, 0x600);  // the next address starts with a stray rising edge
  bus.a(0x16);
  bus.d(0xA1);
  ASSERT_EQ(uda.transactions().size(), 4u);
  EXPECT_EQ(uda.volume(), 0x1Fu);
  EXPECT_EQ(uda.status1(), 0x21);
}

// The cases share one codec and run in order. The last two depend on the volume of 63 set by the
// first: their data byte 0x00 would make it 0 if it reached the volume register.
TEST_F(Uda1341Test, RegistersByControlGroup) {
  bus.init();
  struct Case {
    std::uint8_t addr, data;
    const char* what;
    std::function<bool(const Uda1341&)> check;
  } cases[] = {
      {0x14, 0x3F, "volume", [](auto& u) { return u.volume() == 63; }},
      {0x14, 0x5B, "bass 6, treble 3",
       [](auto& u) { return u.bass_boost() == 6 && u.treble() == 3; }},
      {0x14, 0x84, "mute", [](auto& u) { return u.muted() && u.de_emphasis() == 0; }},
      {0x14, 0xB9, "peak, de-emphasis 3, mode 1",
       [](auto& u) {
         return u.peak_after_tone() && u.de_emphasis() == 3 && !u.muted() && u.mode() == 1;
       }},
      {0x14, 0xC5, "extended address 5", [](auto& u) { return u.extended_address() == 5; }},
      {0x14, 0xF7, "extended data into 5", [](auto& u) { return u.extended(5) == 0x17; }},
      {0x16, 0x1B, "status 0: 384 fs, format 5, DC filter",
       [](auto& u) { return u.system_clock_fs() == 384 && u.data_format() == 5 && u.dc_filter(); }},
      {0x16, 0xC2, "status 1: output gain, ADC only",
       [](auto& u) { return u.status1() == 0x42 && u.adc_on() && !u.dac_on(); }},
      {0x15, 0x00, "DATA1 is read-back only", [](auto& u) { return u.volume() == 63; }},
      {0x20, 0x00, "another device's address", [](auto& u) { return u.volume() == 63; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus.a(c.addr);
    bus.d(c.data);
    EXPECT_TRUE(c.check(uda));
  }
  EXPECT_EQ(uda.selected(), Uda1341::kNone);
}

// The address stays in force until another is sent. The top bits of each data byte still choose
// the group, so the mute between the two volume bytes changes neither volume nor selection.
TEST_F(Uda1341Test, ConsecutiveDataBytesGoToTheSameRegister) {
  bus.init();
  bus.a(0x14);
  bus.d(0x10);
  bus.d(0x84);
  bus.d(0x22);
  EXPECT_EQ(uda.volume(), 0x22u);
  EXPECT_TRUE(uda.muted());
}

TEST_F(Uda1341Test, VolumeScalesByTheDataSheetTable) {
  bus.codec_init();
  struct Case {
    std::uint8_t code;
    double db;  // NAN: silence
  } cases[] = {{0, 0},    {1, 0},    {2, -1},   {31, -30}, {51, -50}, {52, -52},
               {53, -54}, {54, -57}, {55, -60}, {56, -66}, {57, NAN}, {63, NAN}};
  const std::vector<std::int16_t> in = {32767, -32768, 1000, -1, 12345, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    bus.a(0x14);
    bus.d(c.code);
    auto out = through(in);
    ASSERT_EQ(out.size(), in.size());
    if (std::isnan(c.db)) {
      EXPECT_EQ(out, std::vector<std::int16_t>(in.size(), 0));
      EXPECT_TRUE(std::isinf(Uda1341::volume_db(c.code)));
      continue;
    }
    EXPECT_EQ(Uda1341::volume_db(c.code), c.db);
    if (c.db == 0) {
      EXPECT_EQ(out, in) << "0 dB is bit-exact";
      continue;
    }
    double g = std::pow(10.0, c.db / 20);
    // The tolerance of one unit leaves the rounding direction open. At -30 dB, 32767 becomes about
    // 1036.2, so either neighbouring integer passes.
    for (std::size_t k = 0; k < in.size(); ++k) EXPECT_NEAR(out[k], in[k] * g, 1.0) << k;
  }
}

TEST_F(Uda1341Test, SilentWhileMutedDacOffOrInReset) {
  bus.codec_init();
  const std::vector<std::int16_t> in = {1000, -2000};
  const std::vector<std::int16_t> silence(2, 0);
  struct Case {
    std::uint8_t addr, data;
    bool heard;
  } cases[] = {
      {0x14, 0x84, false},  // mute on
      {0x14, 0x80, true},   // mute off
      {0x16, 0xA2, false},  // DAC off, ADC on
      {0x16, 0xA1, true},   // DAC on
      {0x16, 0x60, false},  // reset
      {0x16, 0x20, true},   // out of reset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.data));
    bus.a(c.addr);
    bus.d(c.data);
    EXPECT_EQ(through(in), c.heard ? in : silence);
  }
}

TEST_F(Uda1341Test, PowerOnStateIsSilent) {
  EXPECT_FALSE(uda.dac_on());
  EXPECT_EQ(through({5, 5}), (std::vector<std::int16_t>{0, 0}));
}

TEST_F(Uda1341Test, RecordsTheMicrophoneOnlyWithTheAdcOn) {
  // The microphone keeps running with the ADC off, so the first two frames use up 1 to 4.
  // Recording then starts at 5, and zeros fill in once the samples run out.
  uda.audio().set_microphone({1, 2, 3, 4, 5, 6});
  std::int16_t lr[4];
  uda.iis_input(0, kFrame, lr, 2);  // ADC off: silence, the microphone goes on
  EXPECT_EQ(std::vector<std::int16_t>(lr, lr + 4), (std::vector<std::int16_t>{0, 0, 0, 0}));
  bus.codec_init();
  uda.iis_input(0, kFrame, lr, 2);
  EXPECT_EQ(std::vector<std::int16_t>(lr, lr + 4), (std::vector<std::int16_t>{5, 6, 0, 0}));
}

// A mute sent while the IIS plays takes effect at the instant of its last
// clock edge, although the interface hands over frames in blocks.
TEST_F(Uda1341Test, SettingsApplyFromTheirOwnInstant) {
  Iis iis(env);
  Bdma bdma(env, iis);
  iis.connect(&uda);
  // Identical samples throughout mean that the expected output depends only on a frame's time, not
  // on its place in the buffer.
  for (int h = 0; h < 200; ++h) {
    env.ram[0x400000 + 2 * h] = 0x10;  // 0x2710 = 10000
    env.ram[0x400000 + 2 * h + 1] = 0x27;
  }
  struct Heard {
    Time start;
    std::vector<std::int16_t> lr;
  };
  std::vector<Heard> heard;
  uda.audio().on_play([&](Time s, const std::int16_t* lr, std::size_t n) {
    // The count is in frames of two samples, hence 2 * n. The block is copied so that it can be
    // checked after the callback returns.
    heard.push_back({s, {lr, lr + 2 * n}});
  });
  bus.codec_init();
  wr(env, iis, IISPSR, 0x77);
  wr(env, iis, IISMOD, 0x89);
  wr(env, bdma, 0x04, 0x0C400000 | 0x50000000);
  wr(env, bdma, 0x08, 0x71D18010);
  wr(env, bdma, 0x0C, 400 | 0x44300000);
  wr(env, iis, IISFCON, 0xA00);
  wr(env, iis, IISCON, 0x23);
  const Time t0 = env.t;
  // Only the clock jumps; nothing here advances the IIS. Some 50 frames are therefore still due
  // when the mute is sent, and they must come out at the old level. The extra third keeps the
  // start of the sequence off a frame boundary.
  env.t = t0 + 50 * kFrame + kFrame / 3;  // the CPU gets there without touching the IIS
  bus.a(0x14);
  bus.d(0x84);
  const Time muted_at = uda.transactions().back().time;
  env.run(iis, t0 + 200 * kFrame);
  uda.audio().captured();  // syncs
  std::size_t loud = 0, quiet = 0;
  for (auto& h : heard)
    for (std::size_t k = 0; k < h.lr.size() / 2; ++k) {
      Time at = h.start + k * kFrame;
      std::int16_t want = at <= muted_at ? 10000 : 0;
      ASSERT_EQ(h.lr[2 * k], want) << "frame at " << at - t0;
      (want ? loud : quiet)++;
    }
  EXPECT_EQ(loud + quiet, 200u);
  // Whole frame times from the start to the mute are loud; the division drops the part of a frame
  // already begun.
  EXPECT_EQ(loud, (muted_at - t0) / kFrame);
}

}  // namespace
}  // namespace vb::test
