// The browser board's HTTP side: static files of the page, a server-sent
// event stream of what the board shows, the sound as a raw PCM stream, and
// POSTs for the inputs.
//
// Two sides meet here. HTTP handlers run on the server's threads; they never
// touch the board: they enqueue commands and read snapshots. The board thread
// takes the commands between run chunks and publishes the snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/lcd.h"

namespace vb {

// One input from the page.
struct WebCommand {
  enum class Kind { Key, Button, Type, Reset };
  Kind kind = Kind::Key;
  int id = 0;         // key code 0..15; button 0 left, 1 right
  bool down = false;  // pressed (true) or released
  std::string text;   // bytes for UART0's receiver
};

// The readouts the page shows beside the panel.
struct WebStatus {
  bool led_left = false;
  bool led_right = false;
  std::uint8_t segments = 0;     // lit segments, SevenSegment::Segment bits
  double emulated_s = 0;         // emulated time since power-on
  double factor = 0;             // emulated seconds per wall second, recently
  bool paced = true;             // paced to the wall clock (not --fast)
  bool behind = false;           // the host could not keep up recently
  bool halted = false;           // the core stopped
  std::size_t uart_backlog = 0;  // bytes waiting to enter UART0's receiver
};

class WebServer {
 public:
  struct Config {
    std::string host = "127.0.0.1";
    int port = 8040;   // 0: any free port
    std::string root;  // static files
    // Page parts ("lcd", "keypad", ...) and whether the firmware drives them.
    std::vector<std::pair<std::string, bool>> parts;
  };

  // Bounds on what a request may ask for.
  static constexpr std::size_t kMaxBody = 4096;         // any request body
  static constexpr std::size_t kMaxTypeText = 1024;     // one POST /type
  static constexpr std::size_t kMaxTypeBacklog = 8192;  // UART0 input not yet taken
  static constexpr std::size_t kMaxCommands = 1024;     // commands not yet taken
  static constexpr int kMaxStreams = 8;                 // event and audio streams open at once

  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the port and serves from a thread of its own. On failure returns
  // false with a message for the user in `error`.
  bool start(const Config& config, std::string& error);
  int port() const;
  // Ends the streams and the server; called by the destructor too.
  void stop();

  // --- Board thread ---
  // The commands posted since the last call, in order.
  std::vector<WebCommand> take_commands();
  // The panel after a frame (or when it goes blank): kept only when it differs
  // from the last one published.
  void publish_panel(const PanelImage& panel, bool showing);
  void publish_console(std::string_view bytes);
  // Interleaved left/right frames at the codec's rate.
  void publish_audio(const std::int16_t* lr, std::size_t frames);
  void publish_status(const WebStatus& status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pieces of the wire format, shared with nothing else but kept apart so that
// they can be read on their own.
namespace web {
std::string base64(const std::uint8_t* data, std::size_t n);
// Two pixels per byte, the even x in the high nibble: 38400 bytes.
std::string pack_panel(const PanelImage& panel);
// A JSON string literal of `bytes`, each byte one character (U+0000..U+00FF).
std::string json_string(std::string_view bytes);
// Whether `host` names this machine only (127.x.y.z, ::1, localhost).
bool is_loopback(const std::string& host);
}  // namespace web

}  // namespace vb
