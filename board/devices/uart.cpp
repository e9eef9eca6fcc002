#include "devices/uart.h"
#include "devices/tick_grid.h"
#include "core/snapshot.h"

namespace vb {
namespace {

using namespace uart_reg;

constexpr unsigned kTxTrigger[4] = {0, 4, 8, 12};   // UFCON[7:6]: at or below
constexpr unsigned kRxTrigger[4] = {4, 8, 12, 16};  // UFCON[5:4]: at least

}  // namespace

Uart::Uart(Env& env, int index) : Device(env), index_(index) { reset(); }

void Uart::reset() {
  ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = 0;
  tx_fifo_.clear();
  rx_fifo_.clear();
  tx_done_ = rx_done_ = kNever;
  tx_break_ = false;
  uerstat_ = 0;
  rx_last_ = env_.now();
  rx_timed_out_ = false;
  if (tx_level_) env_.set_irq_level(index_ ? kIrqUtxd1 : kIrqUtxd0, false);
  if (rx_level_) env_.set_irq_level(index_ ? kIrqUrxd1 : kIrqUrxd0, false);
  tx_level_ = rx_level_ = false;
  tx_cond_ = tx_condition();
  rx_cond_ = rx_condition();
  // Host bytes not yet delivered survive a board reset: they are still on the wire.
  if (!host_in_.empty()) start_rx(env_.now());
}

bool Uart::running() const { return env_.clock_on(index_ ? kClkUart1 : kClkUart0); }

unsigned Uart::frame_bits() const {
  // Start bit, 5 + ULCON[1:0] data bits, a parity bit when ULCON[5] is set
  // (parity modes 1xx), then one stop bit or, with ULCON[2], two.
  return 1 + (5 + (ulcon_ & 3)) + ((ulcon_ >> 5) & 1) + ((ulcon_ & 4) ? 2 : 1);
}

Time Uart::char_time() const {
  // Each bit lasts 16 baud-clock periods.
  return tick_grid::period(16 * frame_bits() * (std::uint64_t(ubrdiv_) + 1), env_.mclk_hz());
}

bool Uart::tx_condition() const {
  if (!(ufcon_ & 1)) return tx_fifo_.empty();
  return tx_fifo_.size() <= kTxTrigger[(ufcon_ >> 6) & 3];
}

bool Uart::rx_condition() const {
  if (!(ufcon_ & 1)) return !rx_fifo_.empty();
  return rx_fifo_.size() >= kRxTrigger[(ufcon_ >> 4) & 3] || rx_timed_out_;
}

Time Uart::rx_timeout_at() const {
  if (!(ufcon_ & 1) || !(ucon_ & kUconRxTimeout) || rx_fifo_.empty() || rx_timed_out_)
    return kNever;
  return rx_last_ + 3 * char_time();
}

void Uart::update_requests() {
  const bool tx = tx_condition(), rx = rx_condition();
  const bool tx_on = ((ucon_ >> 2) & 3) == 1, rx_on = (ucon_ & 3) == 1;
  const int tx_src = index_ ? kIrqUtxd1 : kIrqUtxd0, rx_src = index_ ? kIrqUrxd1 : kIrqUrxd0;
  // Pulse type: the instant the condition becomes true.
  if (tx && !tx_cond_ && tx_on && !(ucon_ & kUconTxLevel)) env_.request_irq(tx_src);
  if (rx && !rx_cond_ && rx_on && !(ucon_ & kUconRxLevel)) env_.request_irq(rx_src);
  tx_cond_ = tx;
  rx_cond_ = rx;
  // Level type: for as long as it holds.
  const bool tx_hold = tx && tx_on && (ucon_ & kUconTxLevel);
  const bool rx_hold = rx && rx_on && (ucon_ & kUconRxLevel);
  if (tx_hold != tx_level_) env_.set_irq_level(tx_src, tx_level_ = tx_hold);
  if (rx_hold != rx_level_) env_.set_irq_level(rx_src, rx_level_ = rx_hold);
}

void Uart::start_tx(Time at) {
  if (tx_done_ != kNever) return;
  if (ucon_ & kUconBreak) {
    // The break goes out before any character still queued.
    tx_break_ = true;
    tx_done_ = at + char_time();
    return;
  }
  if (tx_fifo_.empty()) return;
  tx_shift_ = tx_fifo_.front();
  tx_fifo_.pop_front();
  tx_done_ = at + char_time();
  update_requests();
}

void Uart::sent(std::uint8_t c, Time at) {
  if (!(ucon_ & kUconLoopback)) {
    if (tx_listener_) tx_listener_(c, at);
    return;
  }
  if (rx_fifo_.size() >= fifo_depth()) {
    // No room for it: the character is lost, as on any receive overrun.
    uerstat_ |= kUerstatOverrun;
    if (ucon_ & kUconRxError) env_.request_irq(kIrqUerr01);
    return;
  }
  rx_fifo_.push_back(std::uint8_t(c & ((1u << (5 + (ulcon_ & 3))) - 1)));
  rx_last_ = at;
  rx_timed_out_ = false;
  update_requests();
}

void Uart::start_rx(Time at) {
  if (rx_done_ == kNever && !host_in_.empty()) rx_done_ = at + char_time();
}

void Uart::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (input_listener_) input_listener_(bytes);
  host_in_.insert(host_in_.end(), bytes.begin(), bytes.end());
  start_rx(env_.now());
  env_.reschedule();
}

Time Uart::next_event() const {
  if (!running()) return kNever;
  return std::min({tx_done_, rx_done_, rx_timeout_at()});
}

void Uart::advance(Time t) {
  if (!running()) return;
  // The events due by t, in the order they happen.
  for (;;) {
    const Time timeout = rx_timeout_at();
    const Time first = std::min({tx_done_, rx_done_, timeout});
    if (first > t) break;
    if (first == tx_done_) {
      tx_done_ = kNever;
      if (tx_break_) {
        tx_break_ = false;
        ucon_ &= ~kUconBreak;  // the bit clears itself once the break is sent
      } else {
        sent(tx_shift_, first);
      }
      start_tx(first);
    } else if (first == rx_done_) {
      // Keep one place free: a full FIFO reads a count of 0 in UFSTAT.
      unsigned room = fifo_depth() == 16 ? (holds_back_ ? 15 : 16) : 1;
      rx_done_ = kNever;  // at a full FIFO the host waits until the firmware reads
      if (rx_fifo_.size() >= room) continue;
      rx_fifo_.push_back(host_in_.front());
      host_in_.pop_front();
      rx_last_ = first;
      rx_timed_out_ = false;
      update_requests();
      start_rx(first);
    } else {
      rx_timed_out_ = true;
      update_requests();
    }
  }
}

bool Uart::peek(std::uint32_t off, std::uint32_t& v) const {
  switch (off) {
    case ULCON:
      v = ulcon_;
      return true;
    case UCON:
      v = ucon_;
      return true;
    case UFCON:
      v = ufcon_;
      return true;
    case UMCON:
      v = umcon_;
      return true;
    case UTRSTAT:
      v = (rx_fifo_.empty() ? 0 : 1) | (tx_fifo_.empty() ? 2 : 0) |
          (tx_fifo_.empty() && tx_done_ == kNever ? 4 : 0);
      return true;
    case UERSTAT:
      v = uerstat_;  // only the overrun a loop-back can make is modelled
      return true;
    case UFSTAT: {
      unsigned rx = unsigned(rx_fifo_.size()), tx = unsigned(tx_fifo_.size());
      if (!(ufcon_ & 1)) {
        v = 0;
      } else {
        v = (rx & 0xF) | ((tx & 0xF) << 4) | (rx >= 16 ? 0x100 : 0) | (tx >= 16 ? 0x200 : 0);
      }
      return true;
    }
    case UMSTAT:
      v = 0;
      return true;  // UMSTAT: nCTS is not wired on the S3CEV40
    case UTXH:
      v = 0;
      return true;
    case URXH:
      v = rx_fifo_.empty() ? 0 : rx_fifo_.front();
      return true;
    case UBRDIV:
      v = ubrdiv_;
      return true;
    default:
      return false;
  }
}

bool Uart::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  if (off == UERSTAT) {
    v = uerstat_;
    uerstat_ = 0;  // reading the error bits clears them
    return true;
  }
  if (off != URXH) return peek(off, v);
  if (rx_fifo_.empty()) {
    v = 0;
  } else {
    v = rx_fifo_.front();
    rx_fifo_.pop_front();
    if (rx_read_listener_) rx_read_listener_(std::uint8_t(v));
    if (rx_fifo_.empty()) rx_timed_out_ = false;
    update_requests();
    if (rx_done_ == kNever) start_rx(env_.now());
    env_.reschedule();
  }
  return true;
}

bool Uart::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case ULCON:
      ulcon_ = v & 0x7F;
      return true;
    case UCON:
      ucon_ = v & 0x3FF;
      if (ucon_ & kUconBreak) start_tx(env_.now());
      update_requests();
      env_.reschedule();  // the receive time-out may now be due
      return true;
    case UFCON:
      if (v & 2) rx_fifo_.clear();
      if (v & 4) tx_fifo_.clear();
      ufcon_ = v & 0xF1;  // the reset bits clear themselves
      if (rx_fifo_.empty()) rx_timed_out_ = false;
      update_requests();
      env_.reschedule();
      return true;
    case UMCON:
      umcon_ = v & 0x11;
      return true;
    case UTXH:
      if (tx_fifo_.size() < fifo_depth()) tx_fifo_.push_back(std::uint8_t(v));
      update_requests();
      start_tx(env_.now());
      env_.reschedule();
      return true;
    case UBRDIV:
      ubrdiv_ = v & 0xFFFF;
      return true;
    case UTRSTAT:
    case UERSTAT:
    case UFSTAT:
    case UMSTAT:
    case URXH:
      return true;  // read only
    default:
      return false;
  }
}

void Uart::state(StateIo& io) {
  io.tag(name());
  io(ulcon_);
  io(ucon_);
  io(ufcon_);
  io(umcon_);
  io(ubrdiv_);
  io.bytes_queue(tx_fifo_, 16);
  io.bytes_queue(rx_fifo_, 16);
  io.bytes_queue(host_in_, std::size_t(1) << 30);
  io(tx_done_);
  io(tx_shift_);
  io(tx_break_);
  io(uerstat_);
  io(rx_done_);
  io(rx_last_);
  io(rx_timed_out_);
  io(tx_cond_);
  io(rx_cond_);
  io(tx_level_);
  io(rx_level_);
}

}  // namespace vb
