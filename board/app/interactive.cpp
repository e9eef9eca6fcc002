// The board as people use it: UART0 on the terminal, the rest in the
// browser, emulated time paced to the wall clock.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <thread>

#include "app/frontends.h"
#include "app/gdb.h"
#include "app/lines.h"
#include "app/recording.h"
#include "app/register_view.h"
#include "app/terminal.h"
#include "app/util.h"
#include "app/values.h"
#include "app/web_history.h"
#include "app/web_server.h"
#include "core/hex.h"
#include "devices/contacts.h"
#include "devices/indicators.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/pushbuttons.h"
#include "devices/rtc.h"
#include "devices/uart.h"
#include "devices/uda1341.h"

namespace vb {

namespace {

using Clock = std::chrono::steady_clock;

// Emulated time run between two looks at the inputs.
constexpr Time kInputChunk = 5 * kPsPerMs;
// A press shorter than the firmware's 30 ms debounce would be lost: a
// release takes effect at least this long after its press.
constexpr Time kMinHold = 40 * kPsPerMs;
// Further behind the wall clock than this, the board stops trying to catch
// up and says so.
constexpr auto kMaxLag = std::chrono::milliseconds(200);
constexpr auto kStatusEvery = std::chrono::milliseconds(200);

// A contact as the pages hold it: closed while any of them holds it.
struct Held {
  std::set<std::uint64_t> by;  // pages (0: the API without a page)
  Time pressed = 0;            // when the current press took effect
  Time released = 0;           // when the last release takes effect (may be ahead)
  bool down() const { return !by.empty(); }
};

// Applies a press or release of one page; returns the instant the contact
// changed, or kNever when it did not.
Time apply_contact(Contacts& c, Held& h, int id, bool down, std::uint64_t page, Time now) {
  bool was = h.down();
  if (down)
    h.by.insert(page);
  else
    h.by.erase(page);
  if (h.down() == was) return kNever;
  if (h.down()) {
    // Pressed again before the last release took effect: both edges fall at
    // one instant, so the contact stays closed.
    h.pressed = std::max(now, h.released);
    c.press(id, h.pressed);
    return h.pressed;
  }
  h.released = std::max(now, h.pressed + kMinHold);
  c.release(id, h.released);
  return h.released;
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
  void clear() { samples_.clear(); }

 private:
  struct Sample {
    Clock::time_point wall;
    Time emu;
  };
  std::deque<Sample> samples_;
};

// What the program has used of the board since power-on: a part of the page
// is shown as unused only while the program has never touched the device
// behind it, whatever the image is (an ELF with symbols or a raw bundle).
class PartsUsed {
 public:
  explicit PartsUsed(Board& b) : b_(b) {
    b.leds().on_change([this](bool, bool) { leds_ = true; });
    b.segs().on_change([this](Time, std::uint8_t, std::uint8_t) { segs_ = true; });
    b.codec().on_transaction([this](const L3Transaction&) { sound_ = true; });
  }
  void console() { console_ = true; }
  void power_on() {
    lcd_ = keypad_ = buttons_ = leds_ = segs_ = console_ = sound_ = false;
    keypad_reads_ = b_.keypad().reads();
  }
  std::vector<std::pair<std::string, bool>> look() {
    Ports& p = b_.ports();
    lcd_ = lcd_ || b_.lcd().showing();
    leds_ =
        leds_ || p.is_output(Ports::B, Leds::kLeftPin) || p.is_output(Ports::B, Leds::kRightPin);
    // PCONG: two bits a pin, 3 makes it an interrupt line.
    std::uint32_t pcong = 0;
    p.read(0x40, 4, pcong);
    auto eint = [&](int pin) { return ((pcong >> (2 * pin)) & 3) == 3; };
    keypad_ = keypad_ || eint(Keypad::kAnyKeyPin) || b_.keypad().reads() != keypad_reads_;
    buttons_ = buttons_ || eint(PushButtons::kPin[0]) || eint(PushButtons::kPin[1]);
    sound_ = sound_ || b_.iis().running();
    return {{"lcd", lcd_},   {"keypad", keypad_},   {"buttons", buttons_}, {"leds", leds_},
            {"segs", segs_}, {"console", console_}, {"sound", sound_}};
  }

 private:
  Board& b_;
  bool lcd_ = false, keypad_ = false, buttons_ = false, leds_ = false, segs_ = false,
       console_ = false, sound_ = false;
  std::uint64_t keypad_reads_ = 0;
};

const char* owner_name(GdbServer::Owner o) {
  switch (o) {
    case GdbServer::Owner::Waiting:
      return "waiting";
    case GdbServer::Owner::Stopped:
      return "stopped";
    case GdbServer::Owner::Running:
      return "running";
    case GdbServer::Owner::None:
      break;
  }
  return "none";
}

int run(const Options& o, Board& board, WebServer& web, Terminal& term, std::string& out,
        GdbServer* gdb) {
  WebServer::Config cfg;
  cfg.host = o.listen;
  cfg.port = o.web_port;
  cfg.root = o.web_root;
  cfg.allow_hosts = o.allow_hosts;
  std::string err;
  if (!web.start(cfg, err)) {
    std::fprintf(stderr, "vboard: %s\n", err.c_str());
    return 2;
  }
  std::fprintf(stderr, "vboard: the board is at http://%s:%d/ (listening on %s port %d)\n",
               url_host(o.listen).c_str(), web.port(), o.listen.c_str(), web.port());
  if (!web::is_loopback(o.listen))
    std::fprintf(stderr,
                 "vboard: warning: listening on %s: anyone on the network can then drive the "
                 "board (its keys, console and run control); pass --listen 127.0.0.1 to keep it "
                 "to this machine\n",
                 o.listen.c_str());
  std::fprintf(stderr, term.raw() ? "vboard: UART0 is on this terminal; Ctrl-C ends the board\n"
                                  : "vboard: UART0 is on standard input and output\n");
  if (gdb)
    std::fprintf(stderr,
                 "vboard: the board waits for gdb on 127.0.0.1:%d (gdb-multiarch %s, then: "
                 "target remote :%d)\n",
                 o.gdb_port, o.firmware.c_str(), o.gdb_port);
  std::fflush(stderr);

  board.before_warning(end_console_line);
  board.on_warning([&](const std::string& line) { web.publish_report(line); });
  PartsUsed parts(board);
  LcdController& lcd = board.lcd();
  lcd.on_frame([&](const LcdController& l) { web.publish_panel(l.panel(), l.showing()); });
  web.publish_panel(lcd.panel(), lcd.showing());
  // What a step back re-executes was heard before.
  board.audio().on_play([&](Time, const std::int16_t* lr, std::size_t frames) {
    if (!board.replaying()) web.publish_audio(lr, frames);
  });
  WebHistory back(board);

  std::array<Held, Keypad::kKeys> keys{};
  std::array<Held, PushButtons::kButtons> buttons{};
  Recorder rec(board.cycles_per_insn(), o.program);
  board.on_console(
      [&](std::uint8_t c, Time t) { rec.console(c, t - (board.now() - board.since_power_on())); });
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
  bool paused = false;
  Time step_end = kNever;                 // a step runs up to this instant, then pauses
  double speed = o.realtime ? 1.0 : 0.0;  // 0: as fast as possible
  bool force_status = true;
  // Where gdb stopped the board, as the page shows it.
  LineTable lines;
  if (gdb) lines.load(o.firmware);
  GdbServer::Owner owner = GdbServer::Owner::None;
  std::uint32_t stop_pc = 0;
  std::string stop_at;

  // Whatever reaches UART0's receiver goes into the recording once, whoever
  // typed it (the debugger's `monitor type` too), and into the history when
  // the program reads it: under the prompt that asked for it.
  const char* typing = nullptr;
  std::deque<const char*> origins;  // who typed each byte not yet read
  board.uart0().on_host_input([&](std::string_view text) {
    origins.insert(origins.end(), text.size(), typing ? typing : "gdb");
    rec.note(board.since_power_on(), "type " + quoted(text, "\\x", 2));
  });
  // A byte read is shown after what the program wrote before it read it,
  // some of which may still be on its way out of the transmitter.
  struct Echo {
    std::uint64_t after;  // console bytes sent by then
    char c;
    const char* from;
  };
  std::deque<Echo> echoes;
  std::uint64_t sent = 0;
  auto echo = [&] {
    while (!echoes.empty() && echoes.front().after <= sent) {
      if (!out.empty()) {
        term.write(out);
        web.publish_console(out);
        out.clear();
      }
      const Echo& e = echoes.front();
      back.mark(board.now(), web.console_end());
      web.publish_input(std::string_view(&e.c, 1), e.from);
      // The terminal echoes what is typed on it; what came from elsewhere is
      // shown there too.
      if (term.raw() && std::string_view(e.from) != "terminal")
        term.write(std::string_view(&e.c, 1));
      echoes.pop_front();
    }
  };
  board.on_console([&](std::uint8_t c, Time t) {
    back.mark(t, web.console_end() + out.size());
    out += char(c);
    ++sent;
    echo();
  });
  board.uart0().on_rx_read([&](std::uint8_t c) {
    if (board.replaying()) return;  // shown when it was read the first time
    const char* from = "gdb";
    if (!origins.empty()) {
      from = origins.front();
      origins.pop_front();
    }
    parts.console();
    echoes.push_back({sent + board.uart0().tx_pending(), char(c), from});
    echo();
  });
  auto type = [&](std::string_view text, const char* from) {
    typing = from;
    board.uart0().feed(text);
    typing = nullptr;
  };
  auto contact = [&](Contacts& c, Held& h, int id, bool down, std::uint64_t page,
                     const std::string& name) {
    Time t = apply_contact(c, h, id, down, page, board.now());
    if (t != kNever)
      rec.note(t - (board.now() - board.since_power_on()), name + (h.down() ? " down" : " up"));
  };
  auto repace = [&] {
    wall0 = Clock::now();
    emu0 = board.now();
    meter.clear();
    force_status = true;
  };

  while (running() && !term.quit_requested()) {
    for (WebCommand& c : web.take_commands()) {
      bool gdb_owns = gdb && gdb->owner() != GdbServer::Owner::None;
      if (gdb_owns && (c.kind == WebCommand::Kind::Pause || c.kind == WebCommand::Kind::Resume ||
                       c.kind == WebCommand::Kind::Step || c.kind == WebCommand::Kind::Back ||
                       c.kind == WebCommand::Kind::LoadSnapshot)) {
        if (c.done)
          c.done(false,
                 c.kind == WebCommand::Kind::Back
                     ? "gdb owns the run: go back with reverse-stepi or reverse-continue there"
                     : "gdb owns the run: load the snapshot with monitor snapshot load");
        continue;
      }
      switch (c.kind) {
        case WebCommand::Kind::Key:
          contact(board.keypad(), keys[c.id], c.id, c.down, c.page,
                  std::string("key ") + key_name(c.id));
          break;
        case WebCommand::Kind::Button:
          contact(board.buttons(), buttons[c.id], c.id, c.down, c.page,
                  std::string("button ") + button_name(c.id));
          break;
        case WebCommand::Kind::Type:
          type(c.text, c.page ? "page" : "api");
          break;
        case WebCommand::Kind::Gone:
          for (int k = 0; k < Keypad::kKeys; ++k)
            if (keys[k].by.count(c.page))
              contact(board.keypad(), keys[k], k, false, c.page, std::string("key ") + key_name(k));
          for (int b = 0; b < PushButtons::kButtons; ++b)
            if (buttons[b].by.count(c.page))
              contact(board.buttons(), buttons[b], b, false, c.page,
                      std::string("button ") + button_name(b));
          break;
        case WebCommand::Kind::Reset:  // the board's reset button: memory kept
          board.chip_reset();
          back.changed();
          // What the transmitter still held is gone, and so is its echo; the
          // oldest typed bytes went with the receiver's FIFO.
          echoes.clear();
          while (origins.size() > board.uart0().host_backlog()) origins.pop_front();
          if (rec.on()) rec.note(board.since_power_on(), "reset");
          break;
        case WebCommand::Kind::PowerCycle:
          board.power_cycle();
          back.changed();
          origins.clear();
          echoes.clear();
          parts.power_on();
          back.mark(board.now(), web.console_end());
          web.publish_power_on();
          if (rec.on()) rec.start(board.rtc().time());
          repace();
          break;
        case WebCommand::Kind::Pause:
          paused = true;
          step_end = kNever;
          force_status = true;
          break;
        case WebCommand::Kind::Resume:
          paused = false;
          step_end = kNever;
          repace();
          break;
        case WebCommand::Kind::Step:
          step_end = (step_end != kNever ? step_end : board.now()) + c.amount;
          paused = false;
          repace();
          break;
        case WebCommand::Kind::Back: {
          // A recording's inputs are timed from its start: they cannot go back.
          if (rec.on()) {
            c.done(false, "the board cannot go back while it records: stop the recording first");
            break;
          }
          WebHistory::Back r = back.back(c.amount);
          if (!r.ok) {
            c.done(false, r.message);
            break;
          }
          paused = true;
          step_end = kNever;
          // The echoes due then were not shown yet; who typed what the
          // receiver holds again is not known.
          echoes.clear();
          origins.assign(board.uart0().host_backlog(), "page");
          if (r.console_end) web.rewind_console(*r.console_end);
          web.publish_panel(lcd.panel(), lcd.showing());
          force_status = true;
          repace();
          c.done(true, r.earliest ? r.message : std::string());
          break;
        }
        case WebCommand::Kind::Speed:
          speed = c.speed;
          repace();
          break;
        case WebCommand::Kind::SaveSnapshot: {
          std::vector<std::uint8_t> bytes = encode_snapshot(board.identity(), board.capture());
          c.done(true, std::string(bytes.begin(), bytes.end()));
          break;
        }
        case WebCommand::Kind::LoadSnapshot: {
          BoardState st;
          std::string why;
          auto* p = reinterpret_cast<const std::uint8_t*>(c.text.data());
          if (!decode_snapshot(p, c.text.size(), board.identity(), st, why) ||
              !board.restore(st, why)) {
            c.done(false, "the snapshot was refused: " + why + "; the board is left as it was");
            break;
          }
          // What was on its way in or out belongs to the run left behind,
          // and so does the history.
          origins.clear();
          echoes.clear();
          back.restart();
          repace();
          c.done(true, {});
          break;
        }
        case WebCommand::Kind::Record:
          if (c.down) {
            // A recording replays from power-on: it starts with one.
            board.power_on();
            back.changed();
            origins.clear();
            echoes.clear();
            parts.power_on();
            back.mark(board.now(), web.console_end());
            web.publish_power_on();
            rec.start(board.rtc().time());
            repace();
          } else if (rec.on()) {
            web.publish_recording(rec.stop(board.since_power_on()));
          }
          force_status = true;
          break;
      }
    }
    // The terminal waits while UART0 has a backlog, as a line with flow
    // control would.
    if (board.uart0().host_backlog() < kUartBacklog) {
      std::string in = term.poll_input();
      if (!in.empty()) type(in, "terminal");
    }

    if (gdb && gdb->owner() != owner) {
      owner = gdb->owner();
      // gdb took the run: a pause or step of the page's does not outlive it,
      // or gdb would say "Continuing." to a board that sits still.
      if (owner != GdbServer::Owner::None) {
        paused = false;
        step_end = kNever;
      }
      stop_at.clear();
      force_status = true;
    }
    // Stopped, gdb may still step the board or write its PC.
    if (owner == GdbServer::Owner::Stopped && (stop_at.empty() || board.reg(Reg::Pc) != stop_pc)) {
      stop_pc = board.reg(Reg::Pc);
      stop_at = board.image().describe(stop_pc);
      if (stop_at.empty()) stop_at = hex(stop_pc);
      if (auto l = lines.find(stop_pc))
        stop_at += " (" + l->file + ":" + std::to_string(l->line) + ")";
      force_status = true;
    }

    // While gdb has the run it may change the board unseen: the page's
    // history starts again once gdb lets go.
    if (owner != GdbServer::Owner::None) back.restart();
    bool ran = false;
    // A step runs flat out: its time is not paced afterwards either.
    bool stepping = step_end != kNever;
    if (paused && gdb) gdb->idle(5);  // paused on the page: gdb is still answered
    if (!paused) {
      Time until = std::min({end, board.now() + kInputChunk, step_end});
      bool recorded = owner == GdbServer::Owner::None;
      if (recorded) back.before_run();
      auto t0 = Clock::now();
      ran = advance(until);
      if (recorded) back.after_run(Clock::now() - t0);
      if (board.now() >= step_end) {
        paused = true;
        step_end = kNever;
        force_status = true;
      }
    }
    if (!out.empty()) {
      parts.console();
      term.write(out);
      web.publish_console(out);
      out.clear();
    }
    term.flush();

    auto wall = Clock::now();
    if (!ran) {  // held: real time starts again when the board runs
      if (paused && !gdb) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      wall = Clock::now();
      wall0 = wall;
      emu0 = board.now();
    } else if (speed > 0 && !stepping) {
      auto due = wall0 + std::chrono::nanoseconds(Time(double(board.now() - emu0) / 1000 / speed));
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
    if (web.registers_wanted())
      web.publish_registers(register_view_json(board, paused || board.halted()));
    if (changed || force_status || wall >= next_status || web.status_wanted()) {
      led_left = board.leds().left();
      led_right = board.leds().right();
      segments = board.segs().segments();
      WebStatus s;
      s.led_left = led_left;
      s.led_right = led_right;
      s.segments = segments;
      s.emulated_s = double(board.since_power_on()) / double(kPsPerSecond);
      s.factor = paused || !ran ? 0 : meter.factor();
      s.paced = speed > 0;
      s.behind = speed > 0 && wall < behind_until;
      s.halted = board.halted();
      bool held = owner == GdbServer::Owner::Waiting || owner == GdbServer::Owner::Stopped;
      s.paused = paused || held;
      s.can_back = owner == GdbServer::Owner::None && back.can_go_back() && !rec.on();
      s.history_bytes = back.bytes();
      s.debugger = owner_name(owner);
      s.pc = stop_pc;
      s.at = stop_at;
      s.speed = speed;
      for (int k = 0; k < Keypad::kKeys; ++k)
        if (keys[k].down() || board.keypad().is_down(k)) s.keys_held |= 1u << k;
      for (int b = 0; b < PushButtons::kButtons; ++b)
        if (buttons[b].down() || board.buttons().is_down(b)) s.buttons_held |= 1u << b;
      s.recording = rec.on();
      s.uart_backlog = board.uart0().host_backlog();
      s.uart_unread = origins.size();
      s.parts = parts.look();
      web.publish_status(s);
      next_status = wall + kStatusEvery;
      force_status = false;
    }
  }
  web.stop();
  board.on_warning({});
  term.restore();
  end_console_line();
  std::fprintf(stderr, "vboard: stopped at %.3f s of emulated time\n",
               double(board.since_power_on()) / double(kPsPerSecond));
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
