#include <chrono>
#include <cstdio>
#include <thread>

#include "app/frontends.h"
#include "app/util.h"
#include "devices/lcd.h"

namespace vb {

std::unique_ptr<Board> make_board(const Options& o) {
  auto b = std::make_unique<Board>(o.board);
  std::string err;
  if ((!o.flash_file.empty() && !b->use_flash_file(o.flash_file, err)) ||
      (!o.firmware.empty() && !b->load_firmware(o.firmware, err)) ||
      (!o.assets.empty() && !b->load_assets(o.assets, err)) ||
      (!o.flash_image.empty() && !b->load_flash_image(o.flash_image, err)) ||
      (!o.loads.empty() && !b->load_raw(o.loads, err)) ||
      (!o.snapshot.empty() && !b->load_snapshot(o.snapshot, err))) {
    std::fprintf(stderr, "vboard: %s\n", err.c_str());
    return nullptr;
  }
  return b;
}

int run_headless(const Options& o) {
  auto board = make_board(o);
  if (!board) return 2;
  auto extras = attach(*board, o);
  if (!extras) return 2;
  board->lcd().set_watched(false);  // no one can see the panel here
  board->on_console([](std::uint8_t c, Time) { std::fputc(c, stdout); });
  StdinFeed in(*board);
  const Time chunk = 10 * kPsPerMs;
  Time end = run_end(o);
  auto start = std::chrono::steady_clock::now();
  Time t0 = board->now();
  while (board->now() < end) {
    in.poll();
    Time stop = std::min(end, board->now() + chunk);
    board->run_until(stop);
    std::fflush(stdout);
    if (o.realtime) {
      auto due = start + std::chrono::nanoseconds((board->now() - t0) / 1000);
      std::this_thread::sleep_until(due);
    }
  }
  std::fflush(stdout);
  return extras->finish() ? 0 : 1;
}

}  // namespace vb
