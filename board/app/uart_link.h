// UART1's host side: a TCP port on the loopback interface (one client at a
// time: a second one gets a line saying so and is closed) or a
// pseudo-terminal. Bytes from the host go to the receiver at the
// line rate; what the board sends goes to the host as it leaves the line,
// and is dropped while no client is connected.
#pragma once

#include <memory>
#include <string>

namespace vb {

class Uart;

class UartLink {
 public:
  virtual ~UartLink() = default;
  // "tcp:PORT" or "pty". Returns null and sets `error` when the setting is
  // malformed or the port or terminal cannot be opened.
  static std::unique_ptr<UartLink> open(Uart& uart, const std::string& spec, std::string& error);
  // Takes what the host sent (without waiting) and accepts a new client.
  virtual void poll() = 0;
  // Where the host finds the line ("127.0.0.1:5001", "/dev/pts/3").
  virtual std::string where() const = 0;
};

}  // namespace vb
