#include "devices/uart.h"

namespace vb {

Uart::Uart(Env& env, int index) : Device(env), index_(index) { reset(); }

void Uart::reset() {
  ulcon_ = ucon_ = ufcon_ = umcon_ = ubrdiv_ = 0;
  tx_fifo_.clear();
  rx_fifo_.clear();
  tx_done_ = rx_done_ = kNever;
  // Host bytes not yet delivered survive a board reset: they are still on the wire.
  if (!host_in_.empty()) start_rx(env_.now());
}

bool Uart::running() const { return env_.clock_on(index_ ? kClkUart1 : kClkUart0); }

Time Uart::char_time() const {
  // 10 bits of 16 baud-clock periods each.
  unsigned __int128 ps = (unsigned __int128)160 * (ubrdiv_ + 1) * kPsPerSecond;
  return Time(ps / env_.mclk_hz());
}

void Uart::start_tx(Time at) {
  if (tx_done_ != kNever || tx_fifo_.empty()) return;
  tx_shift_ = tx_fifo_.front();
  tx_fifo_.pop_front();
  tx_done_ = at + char_time();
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
  return tx_done_ < rx_done_ ? tx_done_ : rx_done_;
}

void Uart::advance(Time t) {
  if (!running()) return;
  while (tx_done_ <= t) {
    Time done = tx_done_;
    tx_done_ = kNever;
    if (tx_listener_) tx_listener_(tx_shift_, done);
    start_tx(done);
    if (tx_fifo_.empty() && ((ucon_ >> 2) & 3) == 1)
      env_.request_irq(index_ ? kIrqUtxd1 : kIrqUtxd0);
  }
  while (rx_done_ <= t) {
    Time done = rx_done_;
    // Keep one place free: a full FIFO reads a count of 0 in UFSTAT.
    unsigned room = fifo_depth() == 16 ? (holds_back_ ? 15 : 16) : 1;
    if (rx_fifo_.size() >= room) {
      rx_done_ = kNever;  // the host waits until the firmware reads
      break;
    }
    rx_fifo_.push_back(host_in_.front());
    host_in_.pop_front();
    rx_done_ = kNever;
    if ((ucon_ & 3) == 1) env_.request_irq(index_ ? kIrqUrxd1 : kIrqUrxd0);
    start_rx(done);
  }
}

bool Uart::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  switch (off) {
    case 0x00:
      v = ulcon_;
      return true;
    case 0x04:
      v = ucon_;
      return true;
    case 0x08:
      v = ufcon_;
      return true;
    case 0x0C:
      v = umcon_;
      return true;
    case 0x10:  // UTRSTAT
      v = (rx_fifo_.empty() ? 0 : 1) | (tx_fifo_.empty() ? 2 : 0) |
          (tx_fifo_.empty() && tx_done_ == kNever ? 4 : 0);
      return true;
    case 0x14:
      v = 0;
      return true;  // no receive errors are modelled
    case 0x18: {    // UFSTAT
      unsigned rx = unsigned(rx_fifo_.size()), tx = unsigned(tx_fifo_.size());
      if (!(ufcon_ & 1)) {
        v = 0;
      } else {
        v = (rx & 0xF) | ((tx & 0xF) << 4) | (rx >= 16 ? 0x100 : 0) | (tx >= 16 ? 0x200 : 0);
      }
      return true;
    }
    case 0x1C:
      v = 0x1;
      return true;  // clear-to-send asserted
    case 0x20:
      v = 0;
      return true;
    case 0x24:
      if (rx_fifo_.empty()) {
        v = 0;
      } else {
        v = rx_fifo_.front();
        rx_fifo_.pop_front();
        if (rx_read_listener_) rx_read_listener_(std::uint8_t(v));
        if (rx_done_ == kNever) {
          start_rx(env_.now());
          env_.reschedule();
        }
      }
      return true;
    case 0x28:
      v = ubrdiv_;
      return true;
    default:
      return false;
  }
}

bool Uart::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case 0x00:
      ulcon_ = v & 0x7F;
      return true;
    case 0x04:
      ucon_ = v & 0x3FF;
      return true;
    case 0x08:
      if (v & 2) rx_fifo_.clear();
      if (v & 4) tx_fifo_.clear();
      ufcon_ = v & 0xF1;  // the reset bits clear themselves
      return true;
    case 0x0C:
      umcon_ = v & 0x11;
      return true;
    case 0x20:
      if (tx_fifo_.size() < fifo_depth()) tx_fifo_.push_back(std::uint8_t(v));
      start_tx(env_.now());
      env_.reschedule();
      return true;
    case 0x28:
      ubrdiv_ = v & 0xFFFF;
      return true;
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x24:
      return true;  // read only
    default:
      return false;
  }
}

}  // namespace vb
