/*
 * Puts the terminal on standard input into raw mode, polls it for keystrokes without blocking, and
 * gives the saved settings back on restore or on a crash. The constructor saves state in
 * file-level globals because the signal handlers can reach nothing else. Quit signals only set a
 * flag, so the caller has to keep polling input and asking whether to quit.
 */
#include "app/terminal.h"

#include "app/util.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace vb {

namespace {

// The signal handlers reach these; a process has one standard input.
termios g_saved;
volatile std::sig_atomic_t g_have_saved = 0;
volatile std::sig_atomic_t g_quit = 0;

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_old_quit[3], g_old_crash[5], g_old_pipe;

void on_quit(int) { g_quit = 1; }

// The raised signal stays blocked while this handler runs, so it takes effect on return, after the
// terminal is restored.
void on_crash(int sig) {
  if (g_have_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  // SA_RESETHAND put the default action back: die of the same signal.
  std::raise(sig);
}

}  // namespace

Terminal::Terminal() {
  g_quit = 0;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_quit;
  for (int i = 0; i < 3; ++i) sigaction(kQuitSignals[i], &sa, &g_old_quit[i]);
  // A browser or a reader of standard output that goes away is not an error.
  struct sigaction ign {};
  sigemptyset(&ign.sa_mask);
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &g_old_pipe);

  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  termios t = g_saved;
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without ISIG, Ctrl-C raises no signal but arrives as byte 0x03, which poll_input() must read
  // to notice.
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
  t.c_oflag |= OPOST | ONLCR;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Set only once g_saved is filled and before the crash handlers go in, since on_crash trusts it.
  g_have_saved = 1;
  struct sigaction crash {};
  sigemptyset(&crash.sa_mask);
  crash.sa_handler = on_crash;
  crash.sa_flags = SA_RESETHAND;
  for (int i = 0; i < 5; ++i) sigaction(kCrashSignals[i], &crash, &g_old_crash[i]);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) raw_ = true;
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
  flush();
  // Clearing the flag makes a second call harmless, such as the destructor after an explicit
  // restore.
  if (g_have_saved) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_have_saved = 0;
    for (int i = 0; i < 5; ++i) sigaction(kCrashSignals[i], &g_old_crash[i], nullptr);
    for (int i = 0; i < 3; ++i) sigaction(kQuitSignals[i], &g_old_quit[i], nullptr);
    sigaction(SIGPIPE, &g_old_pipe, nullptr);
  }
  raw_ = false;
}

bool Terminal::quit_requested() const { return ctrl_c_ || g_quit; }

std::string Terminal::poll_input() {
  std::string out;
  if (!input_open_ || ctrl_c_) return out;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return out;
  char buf[256];
  ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return out;
  // End of file or a hard error closes input for good; later calls return empty.
  if (n <= 0) {
    input_open_ = false;
    return out;
  }
  if (!raw_) return std::string(buf, std::size_t(n));
  std::string echo;
  for (ssize_t i = 0; i < n; ++i) {
    char c = buf[i];
    // Typing "ab", Ctrl-C, "cd" in one read returns "ab"; the rest is dropped.
    if (c == 0x03) {  // Ctrl-C
      ctrl_c_ = true;
      break;
    }
    if (c == '\r') c = '\n';
    out += c;
    // Control bytes and bytes from 0x7f up are returned but not echoed.
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) echo += c;
  }
  if (!echo.empty() && isatty(STDOUT_FILENO)) {
    write(echo);
    flush();
  }
  return out;
}

void Terminal::write(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  console_wrote(bytes);
}

void Terminal::flush() { std::fflush(stdout); }

}  // namespace vb
