// The board as people use it: UART0 on the terminal, the rest in the
// browser, emulated time paced to the wall clock.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

#include "app/frontends.h"
#include "app/gdb.h"
#include "app/terminal.h"
#include "app/util.h"
#include "app/web_server.h"
#include "devices/contacts.h"
#include "devices/indicators.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/pushbuttons.h"
#include "devices/uart.h"
#include "devices/uda1341.h"

namespace vb {

namespace {

using Clock = std::chrono::steady_clock;

// Emulated time run between two looks at the inputs.
constexpr Time kChunk = 5 * kPsPerMs;
// A click shorter than the firmware's 30 ms debounce would be lost: a
// release comes at least this long after its press.
constexpr Time kMinHold = 60 * kPsPerMs;
// Further behind the wall clock than this, the board stops trying to catch
// up and says so.
constexpr auto kMaxLag = std::chrono::milliseconds(200);
constexpr auto kStatusEvery = std::chrono::milliseconds(200);

// A contact as the page holds it.
struct Held {
  bool down = false;
  Time pressed = 0;   // when the current press took effect
  Time released = 0;  // when the last release takes effect (may be ahead)
};

void apply_contact(Contacts& c, Held& h, int id, bool down, Time now) {
  if (down == h.down) return;
  if (down) {
    // Pressed again before the last release took effect: both edges fall at
    // one instant, so the contact stays closed.
    h.pressed = std::max(now, h.released);
    c.press(id, h.pressed);
  } else {
    h.released = std::max(now, h.pressed + kMinHold);
    c.release(id, h.released);
  }
  h.down = down;
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Recent pace: emulated seconds per wall second over about the last second.
class PaceMeter {
 public:
  void sample(Clock::time_point wall, Time emu) {
    samples_.push_back({wall, emu});
    while (samples_.size() > 2 && wall - samples_[1].wall > std::chrono::seconds(1))
      samples_.pop_front();
  }
  double factor() const {
    if (samples_.size() < 2) return 0;
    double wall =
        std::chrono::duration<double>(samples_.back().wall - samples_.front().wall).count();
    double emu = double(samples_.back().emu - samples_.front().emu) / double(kPsPerSecond);
    return wall > 0 ? emu / wall : 0;
  }

 private:
  struct Sample {
    Clock::time_point wall;
    Time emu;
  };
  std::deque<Sample> samples_;
};

int run(const Options& o, Board& board, WebServer& web, Terminal& term, std::string& out,
        GdbServer* gdb) {
  WebServer::Config cfg;
  cfg.host = o.listen;
  cfg.port = o.web_port;
  cfg.root = o.web_root;
  // A part of the page is live when the firmware has the driver behind it.
  auto has = [&](const char* fn) { return board.symbol(fn).has_value(); };
  cfg.parts = {{"lcd", has("lcd_init")},
               {"keypad", has("keypad_init")},
               {"buttons", has("pbs_init")},
               {"leds", has("leds_init")},
               {"segs", has("segs_init")},
               {"console", has("uart0_init")},
               {"sound", has("iis_init") && has("uda1341ts_init")}};
  std::string err;
  if (!web.start(cfg, err)) {
    std::fprintf(stderr, "vboard: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "vboard: the board is at http://%s:%d/\n", url_host(o.listen).c_str(),
               web.port());
  if (!web::is_loopback(o.listen))
    std::fprintf(stderr,
                 "vboard: warning: listening on %s: the board is reachable from the network, and "
                 "anyone who reaches it can use it\n",
                 o.listen.c_str());
  std::fprintf(stderr, term.raw() ? "vboard: UART0 is on this terminal; Ctrl-C ends the board\n"
                                  : "vboard: UART0 is on standard input and output\n");
  if (gdb)
    std::fprintf(stderr,
                 "vboard: the board waits for gdb on 127.0.0.1:%d (gdb-multiarch %s, then: "
                 "target remote :%d)\n",
                 o.gdb_port, o.firmware.c_str(), o.gdb_port);
  std::fflush(stderr);

  LcdController& lcd = board.lcd();
  lcd.on_frame([&](const LcdController& l) { web.publish_panel(l.panel(), l.showing()); });
  web.publish_panel(lcd.panel(), lcd.showing());
  board.on_console([&](std::uint8_t c, Time) { out += char(c); });
  board.audio().on_play(
      [&](Time, const std::int16_t* lr, std::size_t frames) { web.publish_audio(lr, frames); });

  std::array<Held, Keypad::kKeys> keys{};
  std::array<Held, PushButtons::kButtons> buttons{};
  const Time end = run_end(o);
  // The debugger, when there is one, decides whether the board runs; held
  // by it, the page and the terminal are still served.
  auto advance = [&](Time until) {
    if (!gdb) {
      board.run_until(until);
      return true;
    }
    return gdb->advance(until, 5);
  };
  auto running = [&] {
    if (gdb && gdb->ended()) return false;
    return board.now() < end || (gdb && gdb->holding());
  };

  PaceMeter meter;
  auto wall0 = Clock::now();
  Time emu0 = board.now();
  auto next_status = wall0;
  auto behind_until = wall0;
  bool led_left = false, led_right = false;
  std::uint8_t segments = 0;

  while (running() && !term.quit_requested()) {
    for (WebCommand& c : web.take_commands()) {
      switch (c.kind) {
        case WebCommand::Kind::Key:
          apply_contact(board.keypad(), keys[c.id], c.id, c.down, board.now());
          break;
        case WebCommand::Kind::Button:
          apply_contact(board.buttons(), buttons[c.id], c.id, c.down, board.now());
          break;
        case WebCommand::Kind::Type:
          board.uart0().feed(c.text);
          break;
        case WebCommand::Kind::Reset:
          board.reset();
          break;
      }
    }
    // The terminal waits while UART0 has a backlog, as a line with flow
    // control would.
    if (board.uart0().host_backlog() < kUartBacklog) {
      std::string in = term.poll_input();
      if (!in.empty()) board.uart0().feed(in);
    }

    bool ran = advance(std::min(end, board.now() + kChunk));
    if (!out.empty()) {
      term.write(out);
      term.flush();
      web.publish_console(out);
      out.clear();
    }

    auto wall = Clock::now();
    if (!ran) {  // held: real time starts again when the board runs
      wall0 = wall;
      emu0 = board.now();
    } else if (o.realtime) {
      auto due = wall0 + std::chrono::nanoseconds((board.now() - emu0) / 1000);
      if (due > wall) {
        std::this_thread::sleep_until(due);
        wall = Clock::now();
      } else if (wall - due > kMaxLag) {
        // Catching up would only run flat out for a while: take the lag.
        wall0 = wall;
        emu0 = board.now();
        behind_until = wall + std::chrono::seconds(2);
      }
    }
    meter.sample(wall, board.now());
    bool changed = board.leds().left() != led_left || board.leds().right() != led_right ||
                   board.segs().segments() != segments;
    if (changed || wall >= next_status) {
      led_left = board.leds().left();
      led_right = board.leds().right();
      segments = board.segs().segments();
      WebStatus s;
      s.led_left = led_left;
      s.led_right = led_right;
      s.segments = segments;
      s.emulated_s = double(board.now()) / double(kPsPerSecond);
      s.factor = meter.factor();
      s.paced = o.realtime;
      s.behind = o.realtime && wall < behind_until;
      s.halted = board.halted();
      s.uart_backlog = board.uart0().host_backlog();
      web.publish_status(s);
      next_status = wall + kStatusEvery;
    }
  }
  web.stop();
  term.restore();
  std::fprintf(stderr, "\nvboard: stopped at %.3f s of emulated time\n",
               double(board.now()) / double(kPsPerSecond));
  return gdb ? gdb->exit_status() : 0;
}

}  // namespace

int run_interactive(const Options& o) {
  auto board = make_board(o);
  if (!board) return 2;
  // Made before the attachments: what they finish when they go (the WAV's
  // last frames) still passes the listeners that reach these.
  WebServer web;
  std::string out;  // console bytes of the current chunk
  auto extras = attach(*board, o);
  if (!extras) return 2;
  std::unique_ptr<GdbServer> gdb;
  if (o.gdb_port >= 0 && !(gdb = GdbServer::open(*board, o.gdb_port, run_end(o)))) return 1;
  Terminal term;
  try {
    int status = run(o, *board, web, term, out, gdb.get());
    if (!extras->finish() && status == 0) status = 1;
    return status;
  } catch (const std::exception& e) {
    term.restore();
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
}

}  // namespace vb
