#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/frontends.h"
#include "devices/uart.h"

namespace vb {

std::unique_ptr<Board> make_board(const Options& o) {
  auto b = std::make_unique<Board>(o.board);
  std::string err;
  if (!b->load_firmware(o.firmware, err) || (!o.assets.empty() && !b->load_assets(o.assets, err))) {
    std::fprintf(stderr, "vboard: %s\n", err.c_str());
    return nullptr;
  }
  return b;
}

int run_headless(const Options& o) {
  auto board = make_board(o);
  if (!board) return 1;
  bool ok = true;
  auto extras = attach(*board, o, ok);
  if (!ok) return 1;
  board->on_console([](std::uint8_t c, Time) { std::fputc(c, stdout); });
  bool input_open = true;
  const Time chunk = 10 * kPsPerMs;
  Time end = o.seconds < 0 ? kNever : Time(o.seconds * double(kPsPerSecond));
  auto start = std::chrono::steady_clock::now();
  Time t0 = board->now();
  while (board->now() < end) {
    if (input_open && board->uart0().host_backlog() < 64) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buf[256];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0)
          board->uart0().feed(std::string_view(buf, std::size_t(n)));
        else
          input_open = false;
      }
    }
    Time stop = std::min(end, board->now() + chunk);
    board->run_until(stop);
    std::fflush(stdout);
    if (o.realtime) {
      auto due = start + std::chrono::nanoseconds((board->now() - t0) / 1000);
      std::this_thread::sleep_until(due);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace vb
