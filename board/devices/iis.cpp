/*
 * Moves stereo frames between two small FIFOs, a DMA channel and a codec, on a grid of frame times
 * computed from the master clock. A call to advance() works out how many frames are due and
 * run_frames() moves them in batches, with feed() serving the DMA channel around each batch. Sent
 * frames gather in out_ until deliver() hands them to the codec. Register writes first advance to
 * the present, then let reclock() derive the new running state. The flags in_advance_ and
 * delivering_ stop callbacks from re-entering this path.
 */
#include "devices/iis.h"
#include "core/snapshot.h"

#include <algorithm>
#include <cstring>

#include "devices/bdma.h"

namespace vb {
namespace {

using namespace iis_reg;

// Frames per inner step of advance(), to bound the scratch buffers.
constexpr std::uint64_t kMaxBatch = 4096;

}  // namespace

IisCodec::~IisCodec() {
  // Each side clears the other's pointer when it goes, so neither is left calling a destroyed
  // object.
  if (iis_) iis_->codec_ = nullptr;
}

void IisCodec::sync_interface() {
  if (iis_) iis_->sync();
}

bool Iis::Fifo::push(std::uint16_t v) {
  if (count == kFifoDepth) return false;
  // The ring wraps: with head 6 and count 3 the value lands in slot (6 + 3) % 8 = 1.
  d[(head + count++) % kFifoDepth] = v;
  return true;
}

std::uint16_t Iis::Fifo::pop() {
  if (count == 0) return 0;
  std::uint16_t v = d[head];
  head = (head + 1) % kFifoDepth;
  --count;
  return v;
}

Iis::Iis(Env& env) : Device(env) { reset(); }

Iis::~Iis() {
  if (codec_) codec_->iis_ = nullptr;
}

// Frames still waiting in out_ are dropped, not delivered. The links to the codec and the DMA
// channel survive a reset.
void Iis::reset() {
  con_ = mod_ = psr_ = fcon_ = 0;
  tx_.clear();
  rx_.clear();
  running_ = transmitting_ = receiving_ = false;
  mclk_ = 0;
  div_ = 0;
  step_ = 0;
  now_ = anchor_ = env_.now();
  frames_done_ = 0;
  out_.clear();
  out_first_ = 0;
  frames_sent_ = underruns_ = 0;
}

void Iis::connect(IisCodec* codec) {
  if (codec == codec_) return;
  // Pending frames belong to the old codec, so they go out before the link changes.
  deliver();
  if (codec_) codec_->iis_ = nullptr;
  codec_ = codec;
  if (codec_) {
    // A codec serves one interface at a time; taking it over unlinks the previous one.
    if (codec_->iis_) codec_->iis_->codec_ = nullptr;
    codec_->iis_ = this;
  }
}

void Iis::sync() {
  if (in_advance_ || delivering_) return;  // called back from a listener
  advance(env_.now());
  deliver();
}

// Works from the registers and the present mclk, so it gives a rate even while the interface is
// stopped.
double Iis::frame_rate() const {
  std::uint32_t mclk = env_.mclk_hz();
  double per_frame = double((psr_ >> 4) + 1) * ((mod_ & kIismod384) ? 384 : 256);
  return mclk ? mclk / per_frame : 0.0;
}

Time Iis::frame_period() const {
  if (!running_) return 0;
  // Adding half the divisor rounds to the nearest picosecond. While running_ holds, mclk_ is not
  // zero.
  return step_ ? step_ : Time((div_ + mclk_ / 2) / mclk_);
}

// The caller must already have moved the frames due by `t`, because a restarted grid counts again
// from 0.
void Iis::reclock(Time t) {
  bool run = env_.clock_on(kClkIis) &&
             (con_ & (kIisconStart | kIisconPrescaler)) == (kIisconStart | kIisconPrescaler) &&
             !(mod_ & kIismodSlave) && env_.mclk_hz() != 0;
  std::uint32_t mclk = run ? env_.mclk_hz() : 0;
  // The period is kept as the exact fraction div_ / mclk_, so rounding never builds up over a long
  // run.
  u128 div = run ? u128((psr_ >> 4) + 1) * ((mod_ & kIismod384) ? 384 : 256) * kPsPerSecond : 0;
  bool tx = run && (mod_ & kIismodTx) && !(con_ & kIisconTxIdle);
  bool rx = run && (mod_ & kIismodRx) && !(con_ & kIisconRxIdle);
  // Writes that leave the clock as it was keep the grid and its phase.
  if (run != running_ || mclk != mclk_ || div != div_) {
    deliver();  // the grid changes: the pending block ends here
    running_ = run;
    mclk_ = mclk;
    div_ = div;
    set_step();
    anchor_ = t;
    frames_done_ = 0;
  }
  // A block is timed from its first frame alone, so it must hold consecutive frames; it ends
  // wherever transmission starts or stops.
  if (tx != transmitting_) deliver();
  transmitting_ = tx;
  receiving_ = rx;
}

std::uint64_t Iis::frames_at(Time t) const {
  if (!running_ || t <= anchor_) return frames_done_;
  if (step_) return (t - anchor_) / step_;
  return std::uint64_t(u128(t - anchor_) * mclk_ / div_);
}

Time Iis::frame_time(std::uint64_t k) const {
  // The 64-bit product is used only if it cannot overflow.
  if (step_ && k <= ~std::uint64_t(0) / step_) return anchor_ + k * step_;
  // Rounds up so that frames_at(frame_time(k)) gives k. With div_ 10 and mclk_ 3, frame 1 falls at
  // 4, where 4 * 3 / 10 = 1; at 3 the result would still be 0.
  return anchor_ + Time((u128(k) * div_ + mclk_ - 1) / mclk_);
}

// At 64 MHz with 8 * 256 cycles a frame is exactly 32,000,000 ps. At 66 MHz it is not whole, so
// step_ is 0 and the 128-bit fraction is used.
void Iis::set_step() {
  // A frame of whole picoseconds (div_ = step_ * mclk_): the grid in 64 bits.
  step_ = mclk_ && div_ % mclk_ == 0 && div_ / mclk_ <= ~std::uint64_t(0)
              ? std::uint64_t(div_ / mclk_)
              : 0;
}

// Being true implies dma_ is set, which callers rely on before using it.
bool Iis::tx_dma_request() const {
  return transmitting_ && dma_ && (con_ & kIisconTxDma) &&
         (fcon_ & (kIisfconTxDma | kIisfconTxOn)) == (kIisfconTxDma | kIisfconTxOn) &&
         dma_->iis_flow() == Bdma::Flow::kToIis;
}

bool Iis::rx_dma_request() const {
  return receiving_ && dma_ && (con_ & kIisconRxDma) &&
         (fcon_ & (kIisfconRxDma | kIisfconRxOn)) == (kIisfconRxDma | kIisfconRxOn) &&
         dma_->iis_flow() == Bdma::Flow::kFromIis;
}

std::uint64_t Iis::frames_to_terminal() const {
  if (!running_) return 0;
  // Each frame makes room for (transmit) or brings (receive) two half-words.
  if (tx_dma_request()) {
    std::uint64_t e = dma_->iis_entries_to_terminal();
    if (e == 0) return 0;
    std::uint64_t room = kFifoDepth - tx_.count;
    // The FIFO takes `room` units at once and two more per frame, rounded up: 13 units with a full
    // FIFO need (13 + 1) / 2 = 7 frames.
    return e > room ? std::max<std::uint64_t>(1, (e - room + 1) / 2) : 1;
  }
  if (rx_dma_request()) {
    std::uint64_t e = dma_->iis_entries_to_terminal();
    if (e == 0) return 0;
    return e > rx_.count ? std::max<std::uint64_t>(1, (e - rx_.count + 1) / 2) : 1;
  }
  return 0;
}

void Iis::feed() {
  if (!running_ || !dma_) return;
  if (tx_dma_request() && tx_.count < kFifoDepth) {
    std::uint16_t buf[kFifoDepth];
    std::size_t got = dma_->iis_pull(buf, kFifoDepth - tx_.count);
    for (std::size_t i = 0; i < got; ++i) tx_.push(buf[i]);
  }
  if (rx_dma_request() && rx_.count) {
    std::uint16_t buf[kFifoDepth];
    unsigned n = rx_.count;
    // Copied without popping, as the channel may accept fewer; what it refuses stays queued in
    // order.
    for (unsigned i = 0; i < n; ++i) buf[i] = rx_.at(i);
    std::size_t put = dma_->iis_push(buf, n);
    for (std::size_t i = 0; i < put; ++i) rx_.pop();
  }
}

void Iis::run_frames(std::uint64_t n) {
  const std::size_t need = 2 * n;
  // advance() raises frames_done_ after this call, so the batch starts one past it.
  const std::uint64_t first = frames_done_ + 1;
  const bool swap = mod_ & kIismodPolarity;
  if (transmitting_) {
    // The line takes the FIFO's content, then what the channel brings as
    // room appears; what is left after n frames stays in the FIFO.
    scratch_.resize(need + kFifoDepth);
    std::size_t have = 0;
    while (tx_.count) scratch_[have++] = tx_.pop();
    // At most `need` units join the FIFO's old content, so the leftover never exceeds what the
    // FIFO held and fits back. A full FIFO and n = 4 give 16 units: 8 play and 8 return.
    if (tx_dma_request()) have += dma_->iis_pull(scratch_.data() + have, need);
    if (out_.empty()) out_first_ = first;
    std::size_t base = out_.size();
    out_.resize(base + need);
    std::size_t take = std::min(have, need);
    std::int16_t* out = out_.data() + base;
    if (!swap) {
      std::memcpy(out, scratch_.data(), take * 2);
      std::fill(out + take, out + need, std::int16_t(0));
    } else {
      // i ^ 1 exchanges the two samples of a frame: 0 with 1, 2 with 3.
      for (std::size_t i = 0; i < take; ++i) out[i ^ 1] = std::int16_t(scratch_[i]);
      for (std::size_t i = take; i < need; ++i) out[i ^ 1] = 0;
    }
    underruns_ += need - take;
    for (std::size_t i = need; i < have; ++i) tx_.push(scratch_[i]);
    frames_sent_ += n;
  }
  if (receiving_) {
    mic_.resize(need);
    if (codec_)
      codec_->iis_input(frame_time(first), frame_period(), mic_.data(), n);
    else
      std::fill(mic_.begin(), mic_.end(), 0);
    // FIFO content first, then the new samples; the channel drains from the
    // front and the FIFO keeps the oldest of the rest.
    scratch_.resize(need + kFifoDepth);
    std::size_t have = 0;
    while (rx_.count) scratch_[have++] = rx_.pop();
    for (std::size_t i = 0; i < need; ++i)
      scratch_[have + i] = std::uint16_t(mic_[swap ? i ^ 1 : i]);
    have += need;
    std::size_t put = 0;
    if (rx_dma_request()) put = dma_->iis_push(scratch_.data(), have);
    // The FIFO was emptied above, so it refills from the oldest sample left; the loop stops when
    // it is full and the newest are lost.
    if (fcon_ & kIisfconRxOn)
      for (std::size_t i = put; i < have && rx_.push(scratch_[i]); ++i) {
      }
  }
}

// Start times come from the current grid, so this must run before anchor_ or div_ change. Without
// a codec the frames are discarded.
void Iis::deliver() {
  if (out_.empty() || delivering_) return;
  delivering_ = true;
  if (codec_)
    codec_->iis_output(frame_time(out_first_), frame_period(), out_.data(), out_.size() / 2);
  out_.clear();
  delivering_ = false;
}

void Iis::dma_changed() {
  // A running advance() calls feed() itself.
  if (in_advance_) return;
  feed();
  env_.reschedule();
}

void Iis::advance(Time t) {
  if (in_advance_) return;
  in_advance_ = true;
  if (t > now_) {
    if (running_) {
      // Fills the FIFO first, since the batch size below depends on its count.
      feed();
      const std::uint64_t target = frames_at(t);
      while (frames_done_ < target) {
        // 10000 frames due with no terminal count ahead run as 4096, 4096 and 1808.
        std::uint64_t n = std::min(target - frames_done_, kMaxBatch);
        // Stop the batch on the frame that takes the channel's last unit.
        if (std::uint64_t tc = frames_to_terminal()) n = std::min(n, tc);
        run_frames(n);
        frames_done_ += n;
        feed();
      }
    }
    now_ = t;
  }
  // The gate or mclk may have changed since the last look.
  reclock(now_);
  feed();
  if (out_.size() >= 2 * kBlockFrames) deliver();
  in_advance_ = false;
}

Time Iis::next_event() const {
  if (!running_) return kNever;
  Time e = kNever;
  if (std::uint64_t tc = frames_to_terminal()) e = frame_time(frames_done_ + tc);
  if (transmitting_ && codec_) {
    std::uint64_t first = out_.empty() ? frames_done_ + 1 : out_first_;
    // A block starting at frame 1 is complete at frame 320. The event is never put before the next
    // frame, even if the block is already full.
    e = std::min(e, frame_time(std::max(first + kBlockFrames - 1, frames_done_ + 1)));
  }
  if (rx_dma_request()) e = std::min(e, frame_time(frames_done_ + kBlockFrames));
  return e;
}

bool Iis::peek(std::uint32_t off, std::uint32_t& v) const {
  switch (off) {
    case IISCON:
      // Doubling the elapsed frames counts half frames, and an odd count means right. With a 32 us
      // frame, 20 us gives 1 (right) and 40 us gives 2 (left).
      v = con_;
      // Stopped, the channel index rests at 1 (the reset value 0x100); the
      // FIFO flags speak only for a FIFO that is switched on. The index is
      // LRCK's at the present instant, which a read would advance to.
      if (!running_ || u128(std::max(env_.now(), now_) - anchor_) * mclk_ * 2 / div_ % 2)
        v |= kIisconRight;
      if ((fcon_ & kIisfconTxOn) && tx_.count < kFifoDepth) v |= kIisconTxReady;
      if ((fcon_ & kIisfconRxOn) && rx_.count) v |= kIisconRxReady;
      return true;
    case IISMOD:
      return v = mod_, true;
    case IISPSR:
      return v = psr_, true;
    case IISFCON:
      // Transmit count in bits 4 to 7, receive count in bits 0 to 3.
      return v = fcon_ | (tx_.count << 4) | rx_.count, true;
    case IISFIF:
      v = (fcon_ & kIisfconRxOn) && rx_.count ? rx_.at(0) : 0;
      return true;
    default:
      return false;
  }
}

bool Iis::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  if (off != IISFIF) return peek(off, v);
  v = (fcon_ & kIisfconRxOn) ? rx_.pop() : 0;
  return true;
}

bool Iis::write(std::uint32_t off, unsigned, std::uint32_t v) {
  // Frames due until now still move under the old settings.
  advance(env_.now());
  switch (off) {
    case IISCON:
      con_ = v & 0x3F;
      break;
    case IISMOD:
      mod_ = v & 0x1FF;
      break;
    case IISPSR:
      psr_ = v & 0xFF;
      break;
    case IISFCON:
      // Counts are read-only; switching a FIFO off empties it.
      fcon_ = v & 0xF00;
      if (!(fcon_ & kIisfconTxOn)) tx_.clear();
      if (!(fcon_ & kIisfconRxOn)) rx_.clear();
      break;
    case IISFIF:
      // A full FIFO drops the write.
      if (fcon_ & kIisfconTxOn) tx_.push(std::uint16_t(v));
      return true;
    default:
      return false;
  }
  // Must precede feed(), whose request tests read the flags set here.
  reclock(now_);
  feed();
  env_.reschedule();
  return true;
}

void Iis::state(StateIo& io) {
  io.tag("iis");
  io(con_);
  io(mod_);
  io(psr_);
  io(fcon_);
  for (Fifo* f : {&tx_, &rx_}) {
    io(f->d);
    io(f->head);
    io(f->count);
    io.check(f->head < kFifoDepth && f->count <= kFifoDepth, "a FIFO position past its depth");
  }
  io(running_);
  io(transmitting_);
  io(receiving_);
  io(mclk_);
  // The 128-bit value travels as two 64-bit halves. step_ is not stored but derived again from it.
  std::uint64_t lo = std::uint64_t(div_), hi = std::uint64_t(div_ >> 64);
  io(lo);
  io(hi);
  div_ = (u128(hi) << 64) | lo;
  io.check(!running_ || div_ != 0, "a running interface without a frame clock");
  set_step();
  io(anchor_);
  io(frames_done_);
  io(now_);
  io.vec(out_, std::size_t(1) << 24);
  io.check(out_.size() % 2 == 0, "half a stereo frame");
  io(out_first_);
  io(frames_sent_);
  io(underruns_);
}

}  // namespace vb
