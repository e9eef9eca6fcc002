/*
 * Decodes the L3 control bus from port B edges, keeps the codec settings it carries, and scales
 * the IIS samples by them before they reach the audio output. A clock or mode edge enters at
 * port_b_changed(), a finished byte goes to byte_done(), and a data byte for a selected register
 * changes a setting there or in write_data0(). The settings that affect loudness are folded into
 * one cached Q16 factor, gain_, and iis_output() looks at nothing else. Code that changes volume,
 * mute, codec reset or DAC power must therefore call update_gain() afterwards.
 */
#include "devices/uda1341.h"
#include "core/snapshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vb {
namespace {

constexpr int kDataPin = 9;                   // PA9
constexpr std::uint32_t kModeBit = 1u << 4;   // PB4
constexpr std::uint32_t kClockBit = 1u << 5;  // PB5
constexpr std::uint32_t kUnity = 65536;

// Volume code -> attenuation in dB (the data sheet's table); NaN for silence.
double table_db(unsigned code) {
  static constexpr double kTail[] = {-52, -54, -57, -60, -66};
  if (code <= 1) return 0;
  if (code <= 51) return -double(code - 1);
  if (code <= 56) return kTail[code - 52];
  return std::numeric_limits<double>::quiet_NaN();
}

// The result is a factor in 1/65536 steps: code 7 is -6 dB, and 65536 * 10^(-6/20) rounds to
// 32846. NaN is handled first because it compares unequal to 0 and would otherwise reach lround().
std::uint32_t gain_q16(unsigned code) {
  double db = table_db(code);
  if (std::isnan(db)) return 0;
  if (db == 0) return kUnity;
  return std::uint32_t(std::lround(kUnity * std::pow(10.0, db / 20.0)));
}

}  // namespace

Uda1341::Uda1341(Env& env, Ports& ports) : env_(env), ports_(ports), audio_(env) {
  ports_.on_change([this](Ports::Port p, std::uint32_t before, std::uint32_t after) {
    if (p == Ports::B) port_b_changed(before, after);
  });
  audio_.set_sync([this] { sync_interface(); });
  reset();
}

// edge_time_ may keep its old value: it is used only after eight address bits, and each of those
// sets it.
void Uda1341::reset() {
  transactions_.clear();
  bits_ = 0;
  shift_ = 0;
  selected_ = kNone;
  status0_ = status1_ = 0;
  volume_ = bass_ = treble_ = deemphasis_ = mode_ = 0;
  peak_ = mute_ = false;
  ext_addr_ = 0;
  ext_.fill(0);
  update_gain();
}

unsigned Uda1341::system_clock_fs() const {
  static constexpr unsigned kFs[] = {512, 384, 256, 0};
  return kFs[(status0_ >> 4) & 3];
}

double Uda1341::volume_db(unsigned code) {
  double db = table_db(code & 0x3F);
  // Minus infinity still orders below every other level, where NaN would make every comparison
  // false.
  return std::isnan(db) ? -std::numeric_limits<double>::infinity() : db;
}

void Uda1341::port_b_changed(std::uint32_t before, std::uint32_t after) {
  std::uint32_t changed = before ^ after;
  if (changed & kModeBit) {
    // The end of an address: its last eight bits count, so stray clock edges
    // before it (another writer of port B) do no harm.
    if ((after & kModeBit) && bits_ >= 8) byte_done(false, shift_, edge_time_);
    // A new byte begins; a clock edge in the same write is no bit.
    bits_ = 0;
    shift_ = 0;
    return;
  }
  if (!(changed & kClockBit) || !(after & kClockBit)) return;
  const bool bit = ports_.level(Ports::A, kDataPin);
  if (!(after & kModeBit)) {
    // Bits enter at the top and move down, so the first of the last eight ends in bit 0 and older
    // ones fall out. Clocking 0,0,1,0,1,0,0,0 gives 0x14, the address that selects DATA0.
    shift_ = std::uint8_t(shift_ >> 1 | bit << 7);
    ++bits_;
    edge_time_ = env_.now();
    return;
  }
  // Here the bit goes straight to its final place, which relies on shift_ being 0 and bits_ below
  // 8 when a data byte starts.
  if (bit) shift_ |= std::uint8_t(1u << bits_);
  if (++bits_ < 8) return;
  std::uint8_t byte = shift_;
  bits_ = 0;
  shift_ = 0;
  byte_done(true, byte, env_.now());
}

void Uda1341::byte_done(bool data, std::uint8_t byte, Time at) {
  L3Transaction tr{at, !data, byte};
  transactions_.push_back(tr);
  // Listeners run before the byte takes effect, so they still see the previous selection and
  // settings.
  for (auto& l : listeners_) l(tr);
  if (!data) {
    unsigned sel = byte & 3;
    selected_ = (byte >> 2) == kDeviceAddress && sel != 3 ? Register(sel) : kNone;
    return;
  }
  if (selected_ != kData0 && selected_ != kStatus) return;
  // Frames up to now are heard with the settings they met.
  sync_interface();
  if (selected_ == kStatus) {
    if (byte & 0x80)
      status1_ = byte & 0x7F;
    else
      status0_ = byte & 0x7F;
  } else {
    write_data0(byte);
  }
  update_gain();
}

void Uda1341::write_data0(std::uint8_t b) {
  switch (b >> 6) {
    case 0:
      volume_ = b & 0x3F;
      break;
    case 1:
      bass_ = (b >> 2) & 0xF;
      treble_ = b & 3;
      break;
    case 2:
      peak_ = b & 0x20;
      deemphasis_ = (b >> 3) & 3;
      mute_ = b & 0x04;
      mode_ = b & 3;
      break;
    // Extended writes take two bytes: 0xC2 sets the address to 2, then 0xE5 stores 5 there. The
    // address stays, so a further data byte overwrites the same entry.
    default:
      if (b & 0x20)
        ext_[ext_addr_] = b & 0x1F;
      else
        ext_addr_ = b & 7;
      break;
  }
}

void Uda1341::update_gain() { gain_ = (!dac_on() || mute_ || in_reset()) ? 0 : gain_q16(volume_); }

void Uda1341::iis_output(Time start, Time period, const std::int16_t* lr, std::size_t frames) {
  if (gain_ == kUnity) return audio_.play(start, period, lr, frames);
  // buf_ is reused by the next call, so the samples handed to play() stay there only until then.
  buf_.resize(2 * frames);
  if (gain_ == 0) {
    std::fill(buf_.begin(), buf_.end(), 0);
  } else {
    for (std::size_t i = 0; i < 2 * frames; ++i) {
      // The sample is widened first because gain_ is unsigned, and a 32-bit product would lose the
      // sign of a negative sample. Adding 0x8000 rounds to nearest: 1000 at gain 32846 becomes
      // 501.
      std::int32_t v = std::int32_t((std::int64_t(lr[i]) * gain_ + 0x8000) >> 16);
      buf_[i] = std::int16_t(std::clamp(v, -32768, 32767));
    }
  }
  audio_.play(start, period, buf_.data(), frames);
}

void Uda1341::iis_input(Time, Time, std::int16_t* lr, std::size_t frames) {
  audio_.microphone(lr, frames);
  if (!adc_on() || in_reset()) std::fill(lr, lr + 2 * frames, 0);
}

void Uda1341::state(StateIo& io) {
  io.tag("uda1341");
  io(bits_);
  io(shift_);
  io(edge_time_);
  int sel = selected_;
  io(sel);
  io.check(sel >= kNone && sel <= kStatus, "an unknown codec register");
  selected_ = Register(sel);
  io(status0_);
  io(status1_);
  io(volume_);
  io(bass_);
  io(treble_);
  io(deemphasis_);
  io(mode_);
  io(peak_);
  io(mute_);
  io(ext_addr_);
  io(ext_);
  io.check(bits_ < 8 && ext_addr_ < 8, "an L3 position past a byte");
  std::uint64_t n = transactions_.size();
  io.length(n, std::size_t(1) << 24, 8 + 1 + 1);
  if (io.loading()) transactions_.resize(n);
  for (auto& t : transactions_) {
    io(t.time);
    io(t.address);
    io(t.byte);
  }
  // gain_ is not stored, so it is derived again once the registers it depends on have been loaded.
  if (io.loading()) update_gain();
  audio_.state(io);
}

}  // namespace vb
