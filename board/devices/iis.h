// IIS controller (IISCON, IISMOD, IISPSR, IISFCON, IISFIF) in master mode.
//
// Timing: the interface clock is mclk / (prescaler A + 1) and a frame lasts
// 256 or 384 of its cycles (IISMOD bit 2), so at 64 MHz with IISPSR 0x77 and
// 256 fs a frame is 32 us (31250 frames/s). While the interface runs (IISCON
// bits 0 and 1 set, master mode, CLKCON IIS gate on) frame k, counted from the
// instant it was started, falls at start + k periods, k >= 1; frames are
// computed from that grid, never stepped. A slave-mode interface gets no
// clocks on this board (the codec is a slave too) and stands still.
//
// At each frame the transmitter takes two half-words from the transmit FIFO,
// left then right (a set L/R polarity bit swaps what the codec hears as left
// and right). On underrun the missing half-words play as silence (0). The
// receiver puts the codec's two samples into the receive FIFO; what does not
// fit is lost. IISCON bit 3 idles the transmitter, bit 2 the receiver: the
// frame clock goes on, the idle channel moves nothing. Clearing a FIFO's
// enable bit in IISFCON empties that FIFO; CPU writes to a full or disabled
// transmit FIFO are dropped, reads of an empty receive FIFO give 0.
//
// DMA: with IISCON bit 5 and IISFCON bits 11 and 9 set the transmit FIFO asks
// BDMA0 for data while it has room, so the channel keeps it full (8 half-words
// at the start, two more after every frame); receive requests (IISCON bit 4,
// IISFCON bits 10 and 8) drain the receive FIFO as soon as it holds data. A
// stopped interface asks nothing. Frames are moved in batches at advance();
// a batch never runs past the frame at which the channel takes its last unit,
// so the channel's terminal count falls on that exact frame, which is also
// next_event(). Because the FIFO is kept full, a one-shot transfer's
// interrupt comes four frames before its last frame plays; a handler that
// stops the interface leaves those frames in the FIFO, and they play first
// when it starts again without the FIFO having been switched off.
//
// A change of the IIS clock gate or of mclk is seen at the next advance() and
// takes effect from there.
//
// IISCON read-only bits: 8 the channel being shifted (0 left, 1 right; 1
// while stopped), 7 the transmit FIFO is on and has room, 6 the receive FIFO
// is on and holds data. Samples are always
// 16-bit; the 8-bit mode, the data format bit and prescaler B (the codec
// clock) are kept but do not change what is moved.
//
// Transmitted frames go to the connected codec in blocks of kBlockFrames (and
// whenever the stream is interrupted, or on sync()); next_event() includes the
// instant a block is complete, so a listener is fed every ~10 ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace iis_reg {
// clang-format off
#define VB_IIS_REGS(R) \
  R(IISCON, 0x00) \
  R(IISMOD, 0x04) \
  R(IISPSR, 0x08) \
  R(IISFCON, 0x0C) \
  R(IISFIF, 0x10)
// clang-format on
VB_REGISTERS(VB_IIS_REGS)
// IISCON's, IISMOD's and IISFCON's fields.
enum : std::uint32_t {
  kIisconStart = 1u << 0,
  kIisconPrescaler = 1u << 1,
  kIisconRxIdle = 1u << 2,
  kIisconTxIdle = 1u << 3,
  kIisconRxDma = 1u << 4,
  kIisconTxDma = 1u << 5,
  kIisconRxReady = 1u << 6,
  kIisconTxReady = 1u << 7,
  kIisconRight = 1u << 8,
  kIismod384 = 1u << 2,
  kIismodPolarity = 1u << 5,
  kIismodRx = 1u << 6,
  kIismodTx = 1u << 7,
  kIismodSlave = 1u << 8,
  kIisfconRxOn = 1u << 8,
  kIisfconTxOn = 1u << 9,
  kIisfconRxDma = 1u << 10,
  kIisfconTxDma = 1u << 11,
};
inline constexpr RegField kIismodBits{3, 1}, kIismodSerialClock{0, 2}, kIispsrA{4, 4},
    kIispsrB{0, 4}, kIisfconRxCount{0, 4}, kIisfconTxCount{4, 4};
}  // namespace iis_reg

class Bdma;
class Iis;

// What sits at the far end of the IIS serial lines: the codec. Frames are
// interleaved left/right samples; `start` is the emulated instant of the first
// frame and `period` the frame period in picoseconds (rounded).
class IisCodec {
 public:
  virtual ~IisCodec();
  // Frames the interface has transmitted.
  virtual void iis_output(Time start, Time period, const std::int16_t* lr, std::size_t frames) = 0;
  // Frames the interface receives now: fill `lr` (2 * frames samples).
  virtual void iis_input(Time start, Time period, std::int16_t* lr, std::size_t frames) = 0;

 protected:
  // Brings the interface up to the present and hands over what it has sent,
  // so that frames before a change of the codec's settings meet the old ones.
  void sync_interface();

 private:
  friend class Iis;
  Iis* iis_ = nullptr;
};

class Iis : public Device, public RegisterPeek {
 public:
  static constexpr std::uint32_t kFifoAddress = 0x01D18010;  // IISFIF as bus masters see it
  static constexpr unsigned kFifoDepth = 8;                  // half-words each way
  static constexpr std::uint64_t kBlockFrames = 320;         // frames per block to the codec

  explicit Iis(Env& env);
  ~Iis() override;
  const char* name() const override { return "iis"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // IISFIF shows the sample a read would take, leaving it in the FIFO.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;
  void advance(Time t) override;
  Time next_event() const override;

  // The codec on the serial lines (nullptr: nothing listens, the receiver
  // hears silence). The codec must outlive the connection.
  void connect(IisCodec* codec);
  // advance(now) and hand the frames sent so far to the codec.
  void sync();

  // Frames per second the current settings give (0 when the interface has no
  // usable clock).
  double frame_rate() const;
  // Frame period in picoseconds, rounded (0 when not running).
  Time frame_period() const;
  bool running() const { return running_; }
  unsigned tx_count() const { return tx_.count; }
  unsigned rx_count() const { return rx_.count; }
  // Frames transmitted since reset, and how many half-words of them were
  // missing from the FIFO.
  std::uint64_t frames_sent() const { return frames_sent_; }
  std::uint64_t underrun_samples() const { return underruns_; }

 private:
  friend class Bdma;
  friend class IisCodec;
  struct Fifo {
    std::array<std::uint16_t, kFifoDepth> d{};
    unsigned head = 0, count = 0;
    void clear() { head = count = 0; }
    bool push(std::uint16_t v);
    std::uint16_t pop();
    std::uint16_t at(unsigned i) const { return d[(head + i) % kFifoDepth]; }
  };
  using u128 = unsigned __int128;

  void attach_dma(Bdma* dma) { dma_ = dma; }
  void detach_dma() { dma_ = nullptr; }
  // The channel's set-up changed: serve pending requests now.
  void dma_changed();

  // Re-reads the clock set-up (registers, gate, mclk); a change of the frame
  // clock hands over the pending block and restarts the grid at `t`.
  void reclock(Time t);
  std::uint64_t frames_at(Time t) const;
  Time frame_time(std::uint64_t k) const;
  bool tx_dma_request() const;
  bool rx_dma_request() const;
  // Frames from frames_done_ to the one at which the DMA channel takes its
  // last unit, or 0 when no terminal count lies ahead.
  std::uint64_t frames_to_terminal() const;
  // Serves the DMA requests standing at this instant.
  void feed();
  void run_frames(std::uint64_t n);
  void deliver();

  IisCodec* codec_ = nullptr;
  Bdma* dma_ = nullptr;

  std::uint32_t con_ = 0, mod_ = 0, psr_ = 0, fcon_ = 0;
  Fifo tx_, rx_;

  // Frame clock.
  bool running_ = false;
  bool transmitting_ = false, receiving_ = false;
  std::uint32_t mclk_ = 0;
  u128 div_ = 0;            // ps * Hz per frame: (A + 1) * 256|384 * 1e12
  std::uint64_t step_ = 0;  // div_ / mclk_ when that is whole, else 0
  void set_step();
  Time anchor_ = 0;
  std::uint64_t frames_done_ = 0;  // frames of the grid already moved
  Time now_ = 0;
  bool in_advance_ = false, delivering_ = false;

  // Transmitted frames not yet handed to the codec.
  std::vector<std::int16_t> out_;
  std::uint64_t out_first_ = 0;  // grid index of its first frame
  std::vector<std::uint16_t> scratch_;
  std::vector<std::int16_t> mic_;

  std::uint64_t frames_sent_ = 0, underruns_ = 0;
};

}  // namespace vb
