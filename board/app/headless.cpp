/*
 * Builds a board from the options and runs it with no page or terminal handling: console bytes go
 * to standard output, messages to standard error. make_board() returns a loaded board, or null
 * once the reason is printed; the interactive front-end calls it too. run_headless() then
 * alternates input polling with short runs until the end time or a quit signal, and both ways out
 * reach extras->finish().
 */
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/frontends.h"
#include "app/util.h"
#include "core/elf.h"
#include "devices/lcd.h"

namespace vb {

namespace {

// Whether the image at `path` is linked to run from the flash at 0, as a
// program for the chip's reset is.
bool linked_for_flash(const std::string& path) {
  ElfImage img;
  std::string err;
  if (!img.load(path, err)) return false;
  for (const auto& s : img.sections()) {
    // Zero-filled sections have no bytes to place in the flash, so only a section with contents
    // can match, judged by its load address.
    std::uint64_t at = s.zero ? s.addr : s.load_addr;
    if (!s.zero && at + s.size <= Board::kRomSize) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Board> make_board(const Options& o) {
  auto b = std::make_unique<Board>(o.board);
  std::string err;
  // The chain stops at the first loader that fails, so `err` holds that one's reason.
  if ((!o.flash_file.empty() && !b->use_flash_file(o.flash_file, err)) ||
      (!o.firmware.empty() && !b->load_firmware(o.firmware, err)) ||
      (!o.assets.empty() && !b->load_assets(o.assets, err)) ||
      (!o.flash_image.empty() && !b->load_flash_image(o.flash_image, err)) ||
      (!o.loads.empty() && !b->load_raw(o.loads, err)) ||
      (!o.snapshot.empty() && !b->load_snapshot(o.snapshot, err))) {
    if (o.board.boot != BootPath::kFlash && !o.firmware.empty() && linked_for_flash(o.firmware))
      err +=
          "\n  it is linked for the flash at 0: run it with --boot flash --firmware " + o.firmware;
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
  board->on_console([](std::uint8_t c, Time) {
    std::fputc(c, stdout);
    char ch = char(c);
    console_wrote(std::string_view(&ch, 1));
  });
  board->before_warning(end_console_line);
  StdinFeed in(*board);
  const Time chunk = 10 * kPsPerMs;
  Time end = run_end(o);
  auto start = std::chrono::steady_clock::now();
  Time t0 = board->now();
  catch_quit_signals();
  while (board->now() < end) {
    if (quit_signal()) {
      std::fflush(stdout);
      end_console_line();
      std::fprintf(stderr, "vboard: interrupted; the board stops\n");
      break;
    }
    in.poll();
    // The last chunk is cut short at `end`: with 25 ms to run, the chunks are 10, 10 and 5 ms.
    Time stop = std::min(end, board->now() + chunk);
    board->run_until(stop);
    std::fflush(stdout);
    if (o.realtime) {
      // Picoseconds to nanoseconds. Counting from the start, not from the last chunk, keeps sleep
      // errors from adding up; a late board does not sleep until it has caught up.
      auto due = start + std::chrono::nanoseconds((board->now() - t0) / 1000);
      std::this_thread::sleep_until(due);
    }
  }
  std::fflush(stdout);
  if (o.board.diagnostics) {
    end_console_line();
    double emulated = double(board->since_power_on()) / double(kPsPerSecond);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr,
                 "vboard: stopped at %.3f s of emulated time, after %.3f s of wall time (%.1fx "
                 "real time)%s\n",
                 emulated, wall, wall > 0 ? emulated / wall : 0.0,
                 board->halted() ? "; the core had stopped" : "");
  }
  // An interrupted run still returns 0 if the attachments finish well; 2 is kept for a failed
  // setup.
  return extras->finish() ? 0 : 1;
}

}  // namespace vb
