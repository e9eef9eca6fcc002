/*
 * Carries UART1's bytes between the board and one host descriptor, which is either the master end
 * of a pseudo-terminal or an accepted TCP client. open() chooses the kind and hands the descriptor
 * to the link. From then on, board output leaves through the transmit callback as it is sent,
 * while host input and new clients are handled only when poll() is called. Both directions treat
 * io_ below zero as no client, and lost() returns a TCP link to that state so that a later poll()
 * can accept another.
 */
#include "app/uart_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/util.h"
#include "app/values.h"
#include "devices/uart.h"

namespace vb {
namespace {

class FdLink : public UartLink {
 public:
  explicit FdLink(Uart& u) : uart_(u) {
    uart_.on_tx([this](std::uint8_t c, Time) {
      if (io_ < 0) return;
      // A host that does not read loses bytes rather than stalling the board.
      if (::write(io_, &c, 1) < 0 && errno != EAGAIN && errno != EINTR) lost();
    });
  }
  ~FdLink() override {
    // The callback holds `this`, so it is taken out before the descriptors close and the object
    // goes.
    uart_.on_tx({});
    if (io_ >= 0) ::close(io_);
    if (listen_ >= 0) ::close(listen_);
  }
  void poll() override {
    if (listen_ >= 0) accept_new();
    // Bytes left unread stay in the kernel's buffer, so a fast sender is held up instead of losing
    // data. Accepting comes first, so a second client is refused even while the backlog is full.
    if (io_ < 0 || uart_.host_backlog() >= kUartBacklog) return;
    char buf[256];
    ssize_t n = ::read(io_, buf, sizeof buf);
    // Zero means the client closed its end. EIO is what Linux gives on a pseudo-terminal's master
    // while nobody has the other side open, so it does not count as a loss.
    if (n > 0)
      uart_.feed(std::string_view(buf, std::size_t(n)));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO))
      lost();
  }
  std::string where() const override { return where_; }

  Uart& uart_;
  int listen_ = -1, io_ = -1;
  bool pty_ = false;
  std::string where_;

 private:
  // One client at a time, as the line has one other end: a second is told
  // why and closed at once, rather than left waiting with its typing queued
  // for when the first leaves.
  void accept_new() {
    // Runs until the non-blocking listener has nobody waiting. If two clients are queued and io_
    // is free, the first is kept and the second refused in the same pass.
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      if (io_ < 0) {
        io_ = c;
        continue;
      }
      static constexpr char kBusy[] =
          "vboard: UART1 has a client already (one at a time); this connection is closed, try "
          "again when the other one has left\r\n";
      // The length leaves out the terminating zero, and MSG_NOSIGNAL keeps a client that has
      // already left from raising SIGPIPE here.
      ssize_t n = ::send(c, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
      (void)n;  // a client that is gone already needs no answer
      ::shutdown(c, SHUT_WR);
      ::close(c);
      std::fprintf(stderr, "vboard: refused a second UART1 client on %s: one is connected\n",
                   where_.c_str());
    }
  }
  void lost() {
    if (pty_) return;  // the terminal stays; a new client opens it again
    ::close(io_);
    io_ = -1;
  }
};

}  // namespace

std::unique_ptr<UartLink> UartLink::open(Uart& uart, const std::string& spec, std::string& error) {
  // The link owns no descriptor until the setup has succeeded, so the failure paths below close
  // theirs by hand.
  auto link = std::make_unique<FdLink>(uart);
  if (spec == "pty") {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
      if (m >= 0) ::close(m);
      error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
      return nullptr;
    }
    termios t{};
    // Raw mode stops the terminal layer from echoing or translating bytes before a client has set
    // its own modes.
    if (::tcgetattr(m, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(m, TCSANOW, &t);
    }
    link->io_ = m;
    link->pty_ = true;
    link->where_ = ::ptsname(m);
    return link;
  }
  if (spec.rfind("tcp:", 0) != 0) {
    error = "bad --uart1 '" + spec + "': give tcp:PORT (loopback) or pty";
    return nullptr;
  }
  // Skips the four characters of "tcp:", so "tcp:5001" gives 5001, while "tcp:" and "tcp:0" are
  // refused.
  auto port = parse_integer(spec.c_str() + 4, 1, 65535);
  if (!port) {
    error = "bad --uart1 '" + spec + "': the port is a number from 1 to 65535";
    return nullptr;
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() is caught here too: `s` is tested before bind() uses it.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
    error = "--uart1: cannot listen on 127.0.0.1:" + std::to_string(*port) + ": " +
            std::strerror(errno) + " (is the port in use? pick another)";
    if (s >= 0) ::close(s);
    return nullptr;
  }
  link->listen_ = s;
  link->where_ = "127.0.0.1:" + std::to_string(*port);
  return link;
}

}  // namespace vb
