// The board's UDA1341TS codec: its L3 control bus on PA9 (L3DATA), PB4
// (L3MODE) and PB5 (L3CLOCK), and the sound it makes of the IIS frames.
//
// L3: a bit is taken from L3DATA at each rising edge of L3CLOCK, least
// significant first. L3MODE low marks an address byte: it is taken when
// L3MODE rises again, from the last eight bits clocked in (at least eight are
// needed). L3MODE high carries data bytes, eight bits each, back to back.
// Every change of L3MODE starts a new byte, and a clock edge in the same port
// write as a change of L3MODE is not a bit, so the bus idling with both lines
// high, or another writer of port B pulling them low and high again, does not
// shift the byte frame. A transaction's time is that of its last rising
// clock edge. An address byte (0x05 << 2) | sel
// selects DATA0 (0), DATA1 (1) or STATUS (2); data bytes go to the selected
// register until the next address byte; another device address deselects.
//
// Registers: status 0 (bit 7 = 0: reset 6, system clock 5..4, format 3..1,
// DC filter 0), status 1 (bit 7 = 1: output gain 6, input gain 5, ADC polarity
// 4, DAC polarity 3, double speed 2, ADC power 1, DAC power 0); DATA0 by its
// top bits: 00 volume, 01 bass boost 5..2 and treble 1..0, 10 peak detection
// 5, de-emphasis 4..3, mute 2, mode 1..0, 11 extended address (110 + 3 bits)
// or extended data (111 + 5 bits). DATA1 is the codec's read-back direction;
// bytes written to it are recorded and otherwise ignored. Power-on state: all
// registers 0, so the converters are off until the firmware powers them.
//
// Sound: the IIS frames are silent while the DAC is off, muted or in reset;
// otherwise scaled by the volume code as the data sheet's table gives it
// (0 and 1: 0 dB, 2..51: -1..-50 dB, then -52, -54, -57, -60, -66 dB, 57 and
// above: silence), 0 dB passing the samples bit for bit. Tone controls,
// de-emphasis, polarity, the gain switches and the mixer are kept but not
// applied. Each settings change first brings the IIS up to the present, so
// every frame is heard with the settings in force at its instant.
// Recording: the microphone (AudioOut) while the ADC is on and the codec out
// of reset, silence otherwise.
//
// The codec must be created after, and destroyed with or after, the Ports it
// listens to; it registers a listener there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "devices/audio_out.h"
#include "devices/iis.h"
#include "devices/ports.h"

namespace vb {

struct L3Transaction {
  Time time;     // instant of the rising clock edge that completed the byte
  bool address;  // L3MODE low
  std::uint8_t byte;
  bool operator==(const L3Transaction&) const = default;
};

class Uda1341 : public IisCodec {
 public:
  static constexpr std::uint8_t kDeviceAddress = 0x05;
  enum Register : int { kNone = -1, kData0 = 0, kData1 = 1, kStatus = 2 };

  Uda1341(Env& env, Ports& ports);
  Uda1341(const Uda1341&) = delete;
  Uda1341& operator=(const Uda1341&) = delete;
  void reset();  // power-on state; forgets the recorded transactions
  void state(StateIo& io);

  // Every byte seen on the bus, in order.
  const std::vector<L3Transaction>& transactions() const { return transactions_; }
  void clear_transactions() { transactions_.clear(); }
  using Listener = std::function<void(const L3Transaction&)>;
  void on_transaction(Listener l) { listeners_.push_back(std::move(l)); }

  Register selected() const { return selected_; }
  std::uint8_t status0() const { return status0_; }  // low 7 bits as written
  std::uint8_t status1() const { return status1_; }
  bool in_reset() const { return status0_ & 0x40; }
  unsigned system_clock_fs() const;  // 512, 384, 256, or 0 for the unused code
  unsigned data_format() const { return (status0_ >> 1) & 7; }
  bool dc_filter() const { return status0_ & 1; }
  bool dac_on() const { return status1_ & 1; }
  bool adc_on() const { return status1_ & 2; }
  unsigned volume() const { return volume_; }  // 6-bit code, 0 loudest
  static double volume_db(unsigned code);      // -infinity for silence
  unsigned bass_boost() const { return bass_; }
  unsigned treble() const { return treble_; }
  bool peak_after_tone() const { return peak_; }
  unsigned de_emphasis() const { return deemphasis_; }
  bool muted() const { return mute_; }
  unsigned mode() const { return mode_; }
  unsigned extended_address() const { return ext_addr_; }
  std::uint8_t extended(unsigned addr) const { return ext_[addr & 7]; }
  // Whether the output is heard at all with the current settings.
  bool audible() const { return gain_ != 0; }

  AudioOut& audio() { return audio_; }

  void iis_output(Time start, Time period, const std::int16_t* lr, std::size_t frames) override;
  void iis_input(Time start, Time period, std::int16_t* lr, std::size_t frames) override;

 private:
  void port_b_changed(std::uint32_t before, std::uint32_t after);
  void byte_done(bool data, std::uint8_t byte, Time at);
  void write_data0(std::uint8_t b);
  void update_gain();

  Env& env_;
  Ports& ports_;
  AudioOut audio_;
  std::vector<L3Transaction> transactions_;
  std::vector<Listener> listeners_;

  // L3 receiver.
  unsigned bits_ = 0;
  std::uint8_t shift_ = 0;
  Time edge_time_ = 0;  // last rising edge in address mode
  Register selected_ = kNone;

  std::uint8_t status0_ = 0, status1_ = 0;
  unsigned volume_ = 0, bass_ = 0, treble_ = 0, deemphasis_ = 0, mode_ = 0;
  bool peak_ = false, mute_ = false;
  unsigned ext_addr_ = 0;
  std::array<std::uint8_t, 8> ext_{};

  std::uint32_t gain_ = 0;  // Q16; 0 silent, 65536 unity
  std::vector<std::int16_t> buf_;
};

}  // namespace vb
