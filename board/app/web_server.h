// The browser board's server: static files of the page, one WebSocket per
// page (its inputs in order one way, what the board shows the other), and
// plain HTTP for /panel.png, /state and the API under /api/.
//
// Two sides meet here. The server's threads never touch the board: they
// enqueue commands and read snapshots. The board thread takes the commands
// between run chunks and publishes the snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device.h"
#include "devices/lcd.h"

namespace vb {

// One input or run-control request.
struct WebCommand {
  enum class Kind {
    Key,
    Button,
    Type,
    Reset,
    PowerCycle,
    Pause,
    Resume,
    Step,
    Back,  // `amount` before now, paused there; `done` gets a message for the page
    Speed,
    Record,
    SaveSnapshot,  // `done` gets the file's bytes
    LoadSnapshot,  // `text`: the file; `done` gets the reason it was refused
    Gone
  };
  Kind kind = Kind::Key;
  int id = 0;         // key code 0..15; button 0 left, 1 right
  bool down = false;  // pressed (true) or released; Record: start (true) or stop
  std::string text;   // bytes for UART0's receiver
  Time amount = 0;    // Step: emulated time to run; Back: to go back
  double speed = 1;   // Speed: emulated seconds per wall second; 0: as fast as possible
  // The page that sent it (0: a client of the API without a page). Gone: the
  // page went away, and the board lets go of what it held.
  std::uint64_t page = 0;
  // Snapshots, Back: called once on the board thread with the outcome.
  std::function<void(bool ok, std::string out)> done;
};

// The readouts the page shows beside the panel.
struct WebStatus {
  bool led_left = false;
  bool led_right = false;
  std::uint8_t segments = 0;  // lit segments, SevenSegment::Segment bits
  double emulated_s = 0;      // emulated time since power-on
  double factor = 0;          // emulated seconds per wall second, recently
  bool paced = true;          // paced to the wall clock (not --fast)
  bool behind = false;        // the host could not keep up recently
  bool halted = false;        // the core stopped
  bool paused = false;        // the board does not run (the page or gdb holds it)
  bool can_back = false;      // there is an instant before now to go back to
  // Who owns the run: "none" (the page), or gdb "waiting" to connect,
  // "stopped" or "running". While it is not "none" the page's run control
  // is refused.
  std::string debugger = "none";
  std::uint32_t pc = 0;  // stopped by gdb: where, and that as "SYMBOL (file:line)"
  std::string at;
  double speed = 1;                // asked-for pace (0: as fast as possible)
  std::uint32_t keys_held = 0;     // bit n: key n closed on the board
  std::uint32_t buttons_held = 0;  // bit 0 left, bit 1 right
  bool recording = false;
  std::size_t uart_backlog = 0;  // bytes waiting to enter UART0's receiver
  std::size_t uart_unread = 0;   // bytes typed that the program has not read yet
  // Page parts ("lcd", "keypad", ...) and whether the program has used the
  // device behind them since power-on.
  std::vector<std::pair<std::string, bool>> parts;
  // Memory the snapshots for going back hold.
  std::size_t history_bytes = 0;
};

class WebServer {
 public:
  struct Config {
    std::string host = "127.0.0.1";
    int port = 8040;   // 0: any free port
    std::string root;  // static files
    // Host names the board answers to besides its address and localhost.
    std::vector<std::string> allow_hosts;
  };

  // Bounds on what a client may ask for or hold.
  static constexpr std::size_t kMaxHead = 8192;         // request line and headers
  static constexpr std::size_t kMaxHeaders = 64;        // header lines
  static constexpr std::size_t kMaxBody = 4096;         // any request body
  static constexpr std::size_t kMaxTypeText = 1024;     // one typed text
  static constexpr std::size_t kMaxTypeBacklog = 8192;  // UART0 input not yet taken
  static constexpr std::size_t kMaxCommands = 1024;     // commands not yet taken
  static constexpr std::size_t kMaxMessage = 8192;      // one message of a page
  // A snapshot to load (the board's own files are this size at most); one
  // such upload is read at a time.
  static constexpr std::size_t kMaxSnapshot = 64u << 20;
  static constexpr int kSnapshotSeconds = 30;         // to send it, and for the board to answer
  static constexpr std::uint64_t kMaxBackMs = 60000;  // one step back at most
  static constexpr int kMaxPages = 8;                 // pages at once; a new one takes the oldest's
  static constexpr int kRequestSeconds = 5;        // to send a whole request, from its first byte
  static constexpr int kIdleSeconds = 5;           // a kept-alive connection waiting for a request
  static constexpr std::size_t kMaxReading = 128;  // connections being read at once

  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the port and serves from threads of its own. On failure returns
  // false with a message for the user in `error`.
  bool start(const Config& config, std::string& error);
  int port() const;
  // Ends the pages and the server; called by the destructor too.
  void stop();

  // Whether a page is connected (someone looks at the board).
  bool page_connected() const;

  // --- Board thread ---
  // The commands posted since the last call, in order.
  std::vector<WebCommand> take_commands();
  // The panel after a frame (or when it goes blank): kept only when it differs
  // from the last one published.
  void publish_panel(const PanelImage& panel, bool showing);
  // What UART0 sent, and what the firmware read of what was typed into it
  // (`from`: "terminal", "page", "api", "gdb", ...): one history for every page.
  void publish_console(std::string_view bytes);
  void publish_input(std::string_view bytes, std::string_view from);
  // A power cycle, marked in the history: what follows is a new run.
  void publish_power_on();
  // Where the console history ends: the next byte's offset in it.
  std::uint64_t console_end();
  // The board went back: the history ends at `end` again, and every page
  // shows it anew.
  void rewind_console(std::uint64_t end);
  // Interleaved left/right frames at the codec's rate.
  void publish_audio(const std::int16_t* lr, std::size_t frames);
  void publish_status(const WebStatus& status);
  // One of the board's reports (a bad access, a reset loop, ...), its line
  // as stderr has it; the pages keep the latest kMaxReports.
  void publish_report(std::string_view line);
  static constexpr std::size_t kMaxReports = 200;
  // True once after GET /state asked for the board as it is now: the board
  // thread then publishes a status without waiting for the next periodic one.
  bool status_wanted();
  // GET /api/registers asks for the register view: true once, and the board
  // thread publishes one before its next status.
  bool registers_wanted();
  void publish_registers(std::string json);
  // The scenario script of a recording that just ended, for the page to fetch.
  void publish_recording(std::string script);

  struct Impl;  // the server's own, shared with its connections

 private:
  std::unique_ptr<Impl> impl_;
};

// Pieces of the wire format and the checks, kept apart so that they can be
// read (and tested) on their own.
namespace web {
// Rows y0..y1-1 of the panel as an 8-bit greyscale PNG, drawn as the board's
// screenshots are (255 - 17 * level).
std::string panel_png(const PanelImage& panel, int y0, int y1);
// `bytes` as UTF-8, each byte one character (U+0000..U+00FF): the console's
// bytes in a JSON string whatever they are.
std::string latin1_utf8(std::string_view bytes);
// Whether `host` names this machine only (127.x.y.z, ::1, localhost).
bool is_loopback(const std::string& host);
// Whether `s` is a numeric IPv4 or IPv6 address (what --listen takes).
bool is_address(const std::string& s);
// Whether a request's Host header may reach a board on `port` that took the
// connection at `local` (the address it listens on, or the one a wildcard
// listener was reached at): that address, localhost, or a name of `allowed`,
// each with the port or without it. Any other name may be a site's that
// had its name point at this machine.
bool host_allowed(std::string_view host, const std::string& local, int port,
                  const std::vector<std::string>& allowed);
}  // namespace web

}  // namespace vb
