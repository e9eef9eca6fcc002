// UART with 16-byte FIFOs: characters leave and arrive at the bit rate that
// UBRDIV and MCLK give, ten bit times each (8N1).
#pragma once

#include <deque>
#include <functional>
#include <string_view>

#include "core/device.h"

namespace vb {

class Uart : public Device {
 public:
  Uart(Env& env, int index);
  const char* name() const override { return index_ ? "uart1" : "uart0"; }
  void reset() override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // The status registers change only at character events and CPU accesses.
  bool steady(std::uint32_t off) const override {
    return off == 0x10 || off == 0x14 || off == 0x18 || off == 0x1C;
  }
  void advance(Time t) override;
  Time next_event() const override;

  // Bytes from the host side of the line. They arrive one character time
  // apart; the host holds back while the receive FIFO is nearly full instead
  // of overrunning it (a host that waits, as a terminal with flow control).
  void feed(std::string_view bytes);
  std::size_t host_backlog() const { return host_in_.size(); }
  // The host's bytes not yet on the line are dropped (a power cycle).
  void drop_host_input() { host_in_.clear(); }
  // Told of every feed(), as it is made (the console history of the front-ends).
  void on_host_input(std::function<void(std::string_view)> f) { input_listener_ = std::move(f); }
  // Off: the host fills the receive FIFO to its 16 places, as a line
  // without flow control would.
  void set_host_holds_back(bool on) { holds_back_ = on; }
  // Every byte the program takes from the receive FIFO (a read of URXH).
  void on_rx_read(std::function<void(std::uint8_t)> f) { rx_read_listener_ = std::move(f); }
  // Every character sent, with the instant its stop bit ends.
  void on_tx(std::function<void(std::uint8_t, Time)> f) { tx_listener_ = std::move(f); }
  // Characters written by the program and not yet sent (FIFO and shifter).
  std::size_t tx_pending() const { return tx_fifo_.size() + (tx_done_ != kNever ? 1 : 0); }
  // Duration of one character at the current settings.
  Time char_time() const;

 private:
  bool running() const;
  unsigned fifo_depth() const { return (ufcon_ & 1) ? 16 : 1; }
  void start_tx(Time at);
  void start_rx(Time at);

  int index_;
  std::uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0;
  std::deque<std::uint8_t> tx_fifo_, rx_fifo_, host_in_;
  Time tx_done_ = kNever;  // end of the character in the shifter
  std::uint8_t tx_shift_ = 0;
  Time rx_done_ = kNever;  // end of the character arriving
  bool holds_back_ = true;
  std::function<void(std::uint8_t, Time)> tx_listener_;
  std::function<void(std::string_view)> input_listener_;
  std::function<void(std::uint8_t)> rx_read_listener_;
};

}  // namespace vb
