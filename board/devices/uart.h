// UART with 16-byte FIFOs: characters leave and arrive at the bit rate that
// UBRDIV and MCLK give, one frame each: a start bit, ULCON's 5 to 8 data
// bits, its parity bit if any and its one or two stop bits (8N1: ten bits).
//
// Loop-back (UCON bit 5) turns the transmitter back into the receiver: each
// character sent lands in the receive FIFO (its data bits only) instead of
// on the line. A character that finds no room there is lost and sets the
// overrun bit of UERSTAT, which a read of UERSTAT clears; with UCON bit 6
// set the overrun also requests the error interrupt. A break (UCON bit 4)
// holds the line for one frame after the character in the shifter, and the
// bit clears itself when it is done.
//
// The Tx and Rx requests follow UCON's interrupt types. The Tx condition is
// the transmit FIFO at or below its trigger level (without the FIFO: the
// holding register empty); the Rx condition is the receive FIFO holding at
// least its trigger level (without the FIFO: a byte unread), or the receive
// time-out: data in the FIFO and none received for three character times.
// A pulse-type request is made the instant its condition becomes true; a
// level-type one is held for as long as the condition holds.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace uart_reg {
// clang-format off
#define VB_UART_REGS(R) \
  R(ULCON, 0x00) \
  R(UCON, 0x04) \
  R(UFCON, 0x08) \
  R(UMCON, 0x0C) \
  R(UTRSTAT, 0x10) \
  R(UERSTAT, 0x14) \
  R(UFSTAT, 0x18) \
  R(UMSTAT, 0x1C) \
  R(UTXH, 0x20) \
  R(URXH, 0x24) \
  R(UBRDIV, 0x28)
// clang-format on
VB_REGISTERS(VB_UART_REGS)
// UCON's interrupt fields.
enum : std::uint32_t {
  kUconBreak = 1u << 4,
  kUconLoopback = 1u << 5,
  kUconRxError = 1u << 6,
  kUconRxTimeout = 1u << 7,
  kUconRxLevel = 1u << 8,
  kUconTxLevel = 1u << 9,
};
enum : std::uint32_t { kUerstatOverrun = 1u << 0 };
}  // namespace uart_reg

class Uart : public Device, public RegisterPeek {
 public:
  Uart(Env& env, int index);
  const char* name() const override { return index_ ? "uart1" : "uart0"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // URXH shows the byte a read would take, leaving it in the FIFO.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;
  // The status registers change only at character events and CPU accesses.
  bool steady(std::uint32_t off) const override {
    using namespace uart_reg;
    return off == UTRSTAT || off == UERSTAT || off == UFSTAT || off == UMSTAT;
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
  // Every character sent, with the instant its stop bit ends.
  void on_tx(std::function<void(std::uint8_t, Time)> f) { tx_listener_ = std::move(f); }
  // Every byte the program takes from the receive FIFO (a read of URXH).
  void on_rx_read(std::function<void(std::uint8_t)> f) { rx_read_listener_ = std::move(f); }
  // Characters written by the program and not yet sent (FIFO and shifter).
  std::size_t tx_pending() const { return tx_fifo_.size() + (tx_done_ != kNever ? 1 : 0); }
  // Duration of one character (one frame) at the current settings.
  Time char_time() const;
  // Bits in one frame at ULCON's settings.
  unsigned frame_bits() const;

 private:
  bool running() const;
  unsigned fifo_depth() const { return (ufcon_ & 1) ? 16 : 1; }
  void start_tx(Time at);
  // A character leaves the shifter: onto the line, or back into the receiver.
  void sent(std::uint8_t c, Time at);
  void start_rx(Time at);
  bool tx_condition() const;
  bool rx_condition() const;
  // Requests what the conditions ask for after any change of them.
  void update_requests();
  Time rx_timeout_at() const;

  int index_;
  std::uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, ubrdiv_ = 0;
  std::deque<std::uint8_t> tx_fifo_, rx_fifo_, host_in_;
  Time tx_done_ = kNever;  // end of the character in the shifter
  std::uint8_t tx_shift_ = 0;
  bool tx_break_ = false;  // the shifter holds a break, not a character
  std::uint32_t uerstat_ = 0;
  Time rx_done_ = kNever;  // end of the character arriving
  Time rx_last_ = 0;       // when the last byte entered the receive FIFO
  bool rx_timed_out_ = false;
  bool tx_cond_ = false, rx_cond_ = false;    // as last seen by update_requests()
  bool tx_level_ = false, rx_level_ = false;  // level-type requests held
  bool holds_back_ = true;
  std::function<void(std::uint8_t, Time)> tx_listener_;
  std::function<void(std::string_view)> input_listener_;
  std::function<void(std::uint8_t)> rx_read_listener_;
};

}  // namespace vb
