/*
 * Helpers for text escapes, standard input as UART0's source, console line endings and quit
 * signals. The console pair shares one flag: console_wrote() records whether the last byte left a
 * line unfinished, and end_console_line() acts on it and clears it. The signal pair works alike:
 * the handler that catch_quit_signals() installs stores the number that quit_signal() returns.
 */
#include "app/util.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "devices/uart.h"

namespace vb {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_escape(std::string_view in, std::size_t& i, std::string& out) {
  if (i >= in.size()) return false;
  switch (in[i]) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case '\\':
      out += '\\';
      break;
    case '"':
      out += '"';
      break;
    case 'x': {
      // Both digits are checked before `out` or `i` changes. With "x41" and `i` at 0, 'A' is
      // appended and `i` ends at 3: two steps here and one after the switch.
      int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += char(hi << 4 | lo);
      i += 2;
      break;
    }
    default:
      return false;
  }
  ++i;
  return true;
}

std::string quoted(std::string_view s, std::string_view hex_escape, int hex_digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up compare above 0x7f instead of as negative
  // numbers.
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += hex_escape;
          // Highest digit first: 0x1b gives "1b" with two digits and "001b" with four.
          for (int i = hex_digits - 1; i >= 0; --i) out += kHex[(c >> (4 * i)) & 15];
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

Time run_end(const Options& o) { return o.stop_after ? *o.stop_after : kNever; }

void StdinFeed::poll() {
  if (!open_ || board_.uart0().host_backlog() >= kUartBacklog) return;
  pollfd p{0, POLLIN, 0};
  // The descriptor is not made non-blocking here, so a poll with zero timeout must come before the
  // read. A hang-up is reported as well, which lets the read find the end of input.
  if (::poll(&p, 1, 0) <= 0) return;
  char buf[256];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n > 0)
    board_.uart0().feed(std::string_view(buf, std::size_t(n)));
  else if (n == 0 || errno != EINTR)
    open_ = false;
}

namespace {
bool g_line_open = false;

// Compares the device numbers of the two streams. The answer is worked out once and kept, so a
// later redirection goes unnoticed.
bool same_terminal() {
  static const bool same = [] {
    struct stat out {
    }, err{};
    return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
  }();
  return same;
}
}  // namespace

void console_wrote(std::string_view bytes) {
  // An empty write leaves the flag as the previous write set it.
  if (!bytes.empty()) g_line_open = bytes.back() != '\n';
}

void end_console_line() {
  if (!g_line_open || !same_terminal()) return;
  std::fputc('\n', stdout);
  std::fflush(stdout);
  g_line_open = false;
}

namespace {
// The type a signal handler may write to; if several signals arrive, the latest number stays.
volatile std::sig_atomic_t g_quit_signal = 0;
extern "C" void note_quit_signal(int s) { g_quit_signal = s; }
}  // namespace

void catch_quit_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_quit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int quit_signal() { return g_quit_signal; }

}  // namespace vb
