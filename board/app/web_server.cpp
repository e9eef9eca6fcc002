/*
 * Serves the board to browsers over HTTP and WebSocket. An HttpSession reads a request, checks it
 * and answers it, or hands its socket to a PageSession when the request opens /ws. The two kinds
 * of session run on the network threads and meet the board's thread only in Impl, under its mutex:
 * the board publishes panel, console, sound and status there and collects queued commands with
 * take_commands(). Each page remembers how far it has seen each of these and sends the differences
 * at every tick. A request that needs the board's own answer waits on a timer, which the board's
 * callback cuts short.
 */
#include "app/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/values.h"
#include "core/hex.h"
#include "devices/audio_out.h"

namespace vb {

namespace web {

// The rows y0 up to but not including y1 as a greyscale PNG. The clamps leave at least one row
// whatever the arguments: a y0 past the end gives the last row, and y1 <= y0 gives the single row
// y0. Empty when libpng fails.
std::string panel_png(const PanelImage& panel, int y0, int y1) {
  y0 = std::clamp(y0, 0, kPanelHeight - 1);
  y1 = std::clamp(y1, y0 + 1, kPanelHeight);
  std::vector<std::uint8_t> grey(std::size_t(y1 - y0) * kPanelWidth);
  // Panel values run from 0 (white) to 15 (black), 17 grey steps apart: 0 gives 255, 8 gives 119,
  // 15 gives 0. A larger value counts as 15, without which the subtraction would wrap in the byte.
  for (std::size_t i = 0; i < grey.size(); ++i)
    grey[i] = std::uint8_t(255 - 17 * std::min<int>(panel[std::size_t(y0) * kPanelWidth + i], 15));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kPanelWidth;
  image.height = png_uint_32(y1 - y0);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no memory to write to, libpng only works out the size, so the image is encoded twice:
  // once to measure it, once into the buffer. The size is then set again from what the second call
  // wrote.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, grey.data(), 0, nullptr)) return {};
  out.resize(size);
  png_image_free(&image);
  return out;
}

// Takes each byte as the character of the same number, so any console byte becomes valid UTF-8:
// 0xE9 becomes 0xC3 0xA9. The JSON library throws on text that is not UTF-8, so raw board output
// must pass through here before it goes into a message.
std::string latin1_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool is_address(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

namespace {
// The casts to unsigned char are needed because std::tolower is undefined for a negative char, and
// a Host header can hold bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One spelling of an address, so that ::ffff:127.0.0.1 and 127.0.0.1 (or
// two ways of writing one IPv6 address) compare equal. Empty: not an address.
std::string canonical_address(std::string s) {
  // "[::1]" becomes "::1". The size test leaves a bare "[]" alone, which then fails to parse and
  // gives the empty result.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in_addr a4{};
  in6_addr a6{};
  char buf[INET6_ADDRSTRLEN] = "";
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return {};
  // A socket that listens on IPv6 and takes IPv4 clients too reports its own address in this
  // mapped form. The last four bytes are already in network order, as in_addr wants them, so they
  // are copied as they are.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return buf;
}
}  // namespace

// Whether a Host header names this board. With port 8080, "localhost:8080" and plain "localhost"
// pass while "localhost:81" does not. Beyond localhost, a name must be in `allowed`, or be the
// very address the connection arrived on (`local`).
bool host_allowed(std::string_view host, const std::string& local, int port,
                  const std::vector<std::string>& allowed) {
  // name, name:port, [v6], [v6]:port
  std::string_view name = host;
  std::size_t colon = host.rfind(':');
  bool bracketed = !host.empty() && host.front() == '[';
  // The last colon starts a port only outside brackets or right after the closing one. In "[::1]"
  // the character before it is another colon, so the whole text is the name; in "[::1]:8080" it is
  // ']' and 8080 is compared.
  if (colon != std::string_view::npos && (!bracketed || host[colon - 1] == ']')) {
    if (!bracketed && host.find(':') != colon) return false;  // an IPv6 address needs brackets
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    name = host.substr(0, colon);
  }
  // Refuses an empty Host and one like ":8080". The front() and back() calls below rely on the
  // name not being empty.
  if (name.empty()) return false;
  if (iequals(name, "localhost")) return true;
  for (const std::string& a : allowed)
    if (iequals(name, a)) return true;
  bool v6 = name.front() == '[';
  if (v6 != (name.back() == ']')) return false;
  std::string addr = canonical_address(std::string(name));
  // An IPv6 address only in brackets, as a URL writes it.
  if (addr.empty() || (!v6 && addr.find(':') != std::string::npos)) return false;
  // `local` is empty when the local endpoint could not be read. It then has no canonical form,
  // while addr is known to be non-empty here, so no address matches.
  return addr == canonical_address(local);
}

}  // namespace web

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPushInterval = std::chrono::milliseconds(33);  // at most ~30 pushes a second
constexpr auto kKeepAlive = std::chrono::seconds(1);           // a page hears at least this often
constexpr std::size_t kHistoryKeep = 256 * 1024;               // console history kept for new pages
constexpr std::size_t kHistoryFirst = 64 * 1024;               // what a new page gets of it
constexpr std::size_t kHistoryChunk = 16 * 1024;               // per push
constexpr std::size_t kAudioRing = 1 << 16;                    // frames, about 2 s
constexpr std::size_t kAudioChunk = 4096;                      // frames per push at most
constexpr int kThreads = 2;
constexpr int kMaxRequestsPerConnection = 100;
// A refused client may still be sending; this much more is read (and
// dropped), for a second at most, so that it sees the answer before the
// connection is reset.
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
constexpr auto kDrainPause = std::chrono::seconds(1);
// GET /state waits this long at most for the board thread's fresh status (it
// publishes one between two run chunks, a few ms apart), else answers the last.
constexpr auto kFreshStatus = std::chrono::milliseconds(20);
// GET /api/registers allows the board more time than /state does, then answers the last view it
// published.
constexpr auto kFreshRegisters = std::chrono::milliseconds(500);
// Binary messages to a page: a 4-byte head, then the payload.
constexpr std::uint8_t kPanelMessage = 1;  // head: 1, on, y (16 bits LE); a PNG of rows y..
constexpr std::uint8_t kSoundMessage = 2;  // head: 2, 0, 0, 0; 16-bit LE left/right frames

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One status for both the pushes to pages and GET /state. Times are rounded to keep the text
// short: 1.23456789 s goes out as 1.234568. The program counter and its place are null unless gdb
// has the board stopped. Callers hold mu, since the status is shared.
json status_json(const WebStatus& s, std::uint64_t recordings) {
  json parts = json::object();
  for (auto& [name, used] : s.parts) parts[name] = used;
  return {{"leds", {s.led_left, s.led_right}},
          {"segs", s.segments},
          {"t", std::round(s.emulated_s * 1e6) / 1e6},
          {"factor", std::round(s.factor * 1e3) / 1e3},
          {"paced", s.paced},
          {"behind", s.behind},
          {"halted", s.halted},
          {"paused", s.paused},
          {"back", s.can_back},
          {"history_bytes", s.history_bytes},
          {"speed", s.speed},
          {"keys", s.keys_held},
          {"buttons", s.buttons_held},
          {"recording", s.recording},
          {"recordings", recordings},
          {"backlog", s.uart_backlog},
          {"unread", s.uart_unread},
          {"parts", parts},
          {"debugger", s.debugger},
          {"pc", s.debugger == "stopped" ? json(hex(s.pc)) : json()},
          {"at", s.debugger == "stopped" ? json(s.at) : json()},
          {"w", wall_ms()}};
}

// Why binding failed, in words that say what to do.
std::string bind_error(const std::string& host, int port, const boost::system::error_code& ec) {
  std::string p = std::to_string(port);
  if (ec == asio::error::address_in_use)
    return "port " + p + " is in use: pass --port N, or --port 0 for a free one";
  if (ec == boost::system::errc::address_not_available)
    return host + " is not an address of this machine: pass --listen ADDRESS";
  if (ec == asio::error::access_denied)
    return "port " + p + " needs privileges: pass --port N with N above 1023, or --port 0";
  return "cannot listen on " + host + " port " + p + ": " + ec.message();
}

// At most 15 digits, so v stays below 10^15 and cannot overflow before it is compared with `hi`.
// Leading zeros count towards the 15. `out` is written only on success.
bool parse_uint(std::string_view s, std::uint64_t hi, std::uint64_t& out) {
  if (s.empty() || s.size() > 15) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v > hi) return false;
  out = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded (and '+' as a space where a form says so); false on a broken escape.
bool percent_decode(std::string_view in, std::string& out, bool plus_space) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // An escape needs two characters after the '%': "%4" ends too early and fails, "%41" gives
      // 'A'. What was decoded before a failure stays in `out`, so callers must look at the result.
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (in[i] == '+' && plus_space) {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return true;
}

// The parameters of a query string or a form body, in order.
using Params = std::vector<std::pair<std::string, std::string>>;
// Appends to `out` rather than replacing it, so the query and a form body end up in one list. An
// item with a broken escape is dropped whole, and a name without '=' gets an empty value.
void parse_params(std::string_view q, Params& out) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string k, v;
    if (!percent_decode(item.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !percent_decode(item.substr(eq + 1), v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
}

// The one value of parameter `name`, or false.
bool param(const Params& ps, std::string_view name, std::string& out) {
  // A parameter given twice is refused as well as a missing one: with key=1&key=2, or one in the
  // query and one in the form, there is no telling which was meant. `out` may have been written
  // even when the result is false.
  int n = 0;
  for (auto& [k, v] : ps)
    if (k == name) {
      out = v;
      ++n;
    }
  return n == 1;
}

// The extension is matched in lower case only; anything else is sent as plain bytes, without a
// type the browser could display.
std::string mime_type(const std::filesystem::path& p) {
  std::string e = p.extension().string();
  if (e == ".html") return "text/html; charset=utf-8";
  if (e == ".js" || e == ".mjs") return "text/javascript; charset=utf-8";
  if (e == ".css") return "text/css; charset=utf-8";
  if (e == ".png") return "image/png";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".json") return "application/json";
  if (e == ".txt" || e == ".md") return "text/plain; charset=utf-8";
  if (e == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string back_ms_error() {
  return "ms must be a number of milliseconds from 1 to " + std::to_string(WebServer::kMaxBackMs);
}

Response text_response(const Request& req, http::status status, const std::string& text) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = text + "\n";
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace

// --- The shared state ------------------------------------------------------

class PageSession;

// What the network threads and the board's thread share. `mu` guards it, except for the atomics,
// and for config, port, root and hello, which start() sets before any network thread runs. The
// mutex is not recursive, so a function that takes it must not be called with it held.
struct WebServer::Impl {
  Config config;
  int port = -1;
  std::filesystem::path root;  // canonical

  std::mutex mu;
  bool stopping = false;

  std::vector<WebCommand> commands;
  std::size_t command_text = 0;  // bytes of Type commands queued
  std::uint64_t applied = 0;     // commands the board thread took

  // Pages in the order they came: the oldest gives its slot to a new one.
  std::list<std::weak_ptr<PageSession>> pages;
  // Follows pages.size() so that page_connected() can answer without taking mu.
  std::atomic<int> page_count{0};
  // Ids start at 1; a PageSession holds 0 until join() gives it one.
  std::uint64_t next_page = 1;

  // HTTP connections still reading a request, oldest first.
  struct Reading {
    // Called with mu held, so it may only post the closing to the session's own executor.
    std::function<void()> cut;
    Clock::time_point since;
    bool started = false;
    // The session's own handle on this entry, cleared (under mu) when the
    // entry goes for it.
    std::optional<std::list<Reading>::iterator>* owner = nullptr;
  };
  std::list<Reading> reading;

  PanelImage panel{};
  bool showing = false;
  // Zero means that no panel was published yet. Pages start from 0 too, so the first published
  // panel reaches every page.
  std::uint64_t panel_version = 0;

  // Console history: output and input in the order they happened.
  struct Entry {
    std::uint64_t start;  // offset of text[0] in the whole history
    bool input;
    std::string from;
    std::string text;
  };
  std::deque<Entry> history;
  std::uint64_t history_end = 0;
  std::size_t history_bytes = 0;
  std::uint64_t history_epoch = 0;  // the board went back this many times

  std::atomic<bool> uploading{false};  // a snapshot upload is being read or loaded
  std::deque<std::string> reports;     // the latest, oldest first
  std::uint64_t reports_end = 0;       // reports published since start

  WebStatus status;
  std::uint64_t status_version = 0;
  std::atomic<bool> want_status{false};
  std::atomic<bool> want_registers{false};
  std::string registers = R"({"blocks":[]})";           // the register view, JSON
  std::vector<std::function<void()>> register_waiters;  // GET /api/registers
  std::vector<std::function<void()>> state_waiters;     // GET /state waiting for a fresh status
  std::string recording;
  std::uint64_t recordings = 0;

  // Left and right samples alternate. Frame n, counted from the start, lies at 2 * (n %
  // kAudioRing), so a reader more than kAudioRing frames behind would find newer sound in its
  // place.
  std::vector<std::int16_t> audio = std::vector<std::int16_t>(2 * kAudioRing);
  std::uint64_t audio_end = 0;  // frames published since start

  std::string hello;  // the static part of a page's first message

  // Last, so that it goes first: the sessions its handlers hold go with it
  // while what they point at is still there.
  asio::io_context ioc;
  // Declared after ioc and so destroyed before it: an acceptor must not outlive its io_context.
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  void accept();
  // Under mu.
  bool push(WebCommand c, std::string& why);
  // Run control while gdb owns the run is refused, not kept for later: it
  // would run the board behind the debugger's back once it lets go.
  bool owned_by_debugger(const WebCommand& c, std::string& why) const {
    using K = WebCommand::Kind;
    // Only these four kinds are refused. Keys, typed text, resets and the rest are still queued
    // while gdb has the run.
    if (status.debugger == "none" ||
        (c.kind != K::Pause && c.kind != K::Resume && c.kind != K::Step && c.kind != K::Back))
      return false;
    why = status.debugger == "waiting"
              ? "the board waits for gdb: run control is gdb's (target remote, then continue)"
              : "gdb owns the run: use continue, interrupt or stepi in gdb, or detach it";
    return true;
  }
  void add_history(bool input, std::string_view from, std::string_view bytes);
  // A page joined: it may take the oldest page's slot.
  std::uint64_t join(const std::shared_ptr<PageSession>& s);
  void leave(std::uint64_t id);
  std::string state_body();
};

// --- A page's WebSocket ------------------------------------------------------

class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  // The socket was accepted on a strand of its own, and the timer shares it, so no two handlers of
  // one page run at the same time. That is why the fields of this class need no lock, and why
  // other threads must post to the strand to reach them.
  PageSession(WebServer::Impl* m, tcp::socket&& socket)
      : m_(m), ws_(std::move(socket)), timer_(ws_.get_executor()) {}

  void start(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A page that went without a word is noticed by the pings.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(WebServer::kRequestSeconds);
    // With pings on, the stream sends one itself once part of this time has passed in silence, and
    // a live browser answers it. Only a peer that is really gone stays silent for 10 s, and then
    // the pending read fails and gone() runs.
    t.idle_timeout = std::chrono::seconds(10);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(WebServer::kMaxMessage);
    // HttpSession has already read the upgrade request from the socket, so it is passed in for the
    // handshake. The handler's shared pointer is what keeps the session alive, here and in the
    // other asynchronous calls.
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->opened();
    });
  }

  // From any thread: the page must go (a newer page took its slot, or the
  // server stops).
  void evict(std::string why) {
    // The caller is usually on another page's strand, so it posts instead of touching the queue
    // and flags itself.
    asio::post(ws_.get_executor(), [self = shared_from_this(), why = std::move(why)] {
      if (self->closing_) return;
      self->closing_ = true;
      self->out_.clear();
      if (!why.empty())
        self->out_.push_back({false, json::array({json{{"type", "taken"}, {"text", why}}}).dump()});
      self->close_after_ = true;
      self->write();
    });
  }

  std::uint64_t id() const { return id_; }

 private:
  struct Message {
    bool binary;
    std::string data;
  };

  void opened() {
    {
      std::lock_guard lk(m_->mu);
      if (m_->stopping) return;
      // A new page gets at most the last kHistoryFirst bytes of the console, and no more than is
      // still kept. With 300000 bytes so far and the oldest kept at 100000, it starts at 300000 -
      // 65536 = 234464. The inner min keeps the subtraction from wrapping while the history is
      // short.
      std::uint64_t first = m_->history.empty() ? m_->history_end : m_->history.front().start;
      seen_history_ = std::max(
          first, m_->history_end - std::min<std::uint64_t>(m_->history_end, kHistoryFirst));
      // Recordings and sound made before the page came count as seen. Panel, status and reports
      // are left at 0, so their present state goes out with the first push.
      seen_recordings_ = m_->recordings;
      seen_audio_ = m_->audio_end;
      seen_epoch_ = m_->history_epoch;
    }
    // join() takes mu itself, so the block above must have released it. It comes before tick()
    // because the first message carries the id.
    id_ = m_->join(shared_from_this());
    read();
    tick();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->gone();
      std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      // A closing page's messages are read but dropped. The reading goes on so that it fails once
      // the connection ends, which is how gone() gets called.
      if (!self->closing_) self->input(text);
      self->read();
    });
  }

  // Both a failed read and a failed write end up here; the flag makes sure that leave() runs once
  // and queues a single Gone for the page. Cancelling the timer lets go of the reference that
  // tick() holds.
  void gone() {
    if (gone_) return;
    gone_ = true;
    closing_ = true;
    timer_.cancel();
    m_->leave(id_);
  }

  // Tells this page alone, at once, without waiting for the next tick. It touches the queue, so it
  // must run on the page's strand.
  void error(std::string text) {
    out_.push_back({false, json::array({{{"type", "error"}, {"text", std::move(text)}}}).dump()});
    write();
  }

  // One input of the page, in the order it sent them.
  void input(const std::string& text) {
    // The false turns exceptions off: text that is not JSON gives a discarded value, which is no
    // object and so gets the error below.
    json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
      return error("not an input of the board's page");
    std::string t = j["type"];
    WebCommand c;
    // Takes only a JSON true or false; 1 or "true" is refused. `out` keeps its value when the
    // result is false.
    auto flag = [&](const char* name, bool& out) {
      if (!j.contains(name) || !j[name].is_boolean()) return false;
      out = j[name];
      return true;
    };
    if (t == "key") {
      c.kind = WebCommand::Kind::Key;
      if (!j.contains("key") || !j["key"].is_number_unsigned() || j["key"].get<unsigned>() > 15)
        return error("key must be a key code from 0 to 15");
      c.id = j["key"];
      if (!flag("down", c.down)) return error("down must be true or false");
    } else if (t == "button") {
      c.kind = WebCommand::Kind::Button;
      auto b = j.contains("button") && j["button"].is_string()
                   ? parse_button(j["button"].get<std::string>())
                   : std::nullopt;
      if (!b) return error(std::string("button must be ") + kButtonNames);
      c.id = *b;
      if (!flag("down", c.down)) return error("down must be true or false");
    } else if (t == "type") {
      c.kind = WebCommand::Kind::Type;
      if (!j.contains("text") || !j["text"].is_string()) return error("nothing to type");
      c.text = j["text"];
      if (c.text.empty()) return error("nothing to type");
      if (c.text.size() > WebServer::kMaxTypeText)
        return error("at most " + std::to_string(WebServer::kMaxTypeText) + " bytes at a time");
    } else if (t == "reset") {
      c.kind = WebCommand::Kind::Reset;
    } else if (t == "power-cycle") {
      c.kind = WebCommand::Kind::PowerCycle;
    } else if (t == "pause") {
      c.kind = WebCommand::Kind::Pause;
    } else if (t == "resume") {
      c.kind = WebCommand::Kind::Resume;
    } else if (t == "step") {
      c.kind = WebCommand::Kind::Step;
      // Only a whole, non-negative number passes the first test, so -5, 2.5 and "10" are refused
      // before the range is looked at. 1500 becomes 1500 * kPsPerMs of emulated time.
      if (!j.contains("ms") || !j["ms"].is_number_unsigned() || j["ms"].get<std::uint64_t>() == 0 ||
          j["ms"].get<std::uint64_t>() > 60000)
        return error("ms must be a number of milliseconds from 1 to 60000");
      c.amount = j["ms"].get<std::uint64_t>() * kPsPerMs;
    } else if (t == "back") {
      c.kind = WebCommand::Kind::Back;
      if (!j.contains("ms") || !j["ms"].is_number_unsigned() || j["ms"].get<std::uint64_t>() == 0 ||
          j["ms"].get<std::uint64_t>() > WebServer::kMaxBackMs)
        return error(back_ms_error());
      c.amount = j["ms"].get<std::uint64_t>() * kPsPerMs;
      // The outcome for this page alone: where the board went, or why not.
      std::weak_ptr<PageSession> weak = shared_from_this();
      // May be called from another thread, so it only posts to the page's strand. The weak pointer
      // lets a page that left in the meantime be freed while its command still waits; its answer
      // is then dropped.
      c.done = [weak](bool ok, std::string text) {
        if (auto self = weak.lock())
          asio::post(self->ws_.get_executor(), [self, ok, text = std::move(text)] {
            if (!ok) return self->error(text);
            self->out_.push_back({false, json::array({{{"type", "back"}, {"text", text}}}).dump()});
            self->write();
          });
      };
    } else if (t == "speed") {
      c.kind = WebCommand::Kind::Speed;
      // A speed of 0 stands for "max", which is why 0 itself is refused as a factor.
      if (j.contains("x") && j["x"] == "max")
        c.speed = 0;
      else if (j.contains("x") && j["x"].is_number_unsigned() && j["x"].get<unsigned>() >= 1 &&
               j["x"].get<unsigned>() <= 1000)
        c.speed = j["x"].get<unsigned>();
      else
        return error("x must be a whole factor from 1 to 1000, or max");
    } else if (t == "record") {
      c.kind = WebCommand::Kind::Record;
      if (!j.contains("do") || (j["do"] != "start" && j["do"] != "stop"))
        return error("do must be start or stop");
      // Record borrows the `down` field: true starts a recording, false stops it.
      c.down = j["do"] == "start";
    } else if (t == "sound") {
      // Sound is a setting of this session alone, so no command goes to the board.
      if (!flag("on", sound_)) return error("on must be true or false");
      std::lock_guard lk(m_->mu);
      seen_audio_ = m_->audio_end;  // live: what plays from now on
      return;
    } else {
      return error("unknown input '" + t + "'");
    }
    // The id tells the board whose input this is, so that the Gone command leave() queues later
    // can release what this page held and nothing else.
    c.page = id_;
    std::string why;
    std::lock_guard lk(m_->mu);
    if (!m_->push(std::move(c), why)) {
      // Posted rather than called, so that the answer is queued and written after this handler has
      // returned and released mu.
      asio::post(ws_.get_executor(), [self = shared_from_this(), why] { self->error(why); });
    }
  }

  // Every push interval: what changed since the last look goes out, unless
  // the page has not taken the last push yet (a slow page gets the latest
  // picture late, never a queue of them).
  void tick() {
    // This ends the loop: once the page is closing, the timer is not set again.
    if (closing_) return;
    if (!writing_ && out_.empty()) compose();
    write();
    timer_.expires_after(kPushInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
    });
  }

  // Collects under mu what changed since the page's last look, then compares and encodes outside
  // it, so that making a PNG never holds up the board's thread. The queue gets the events first,
  // as one JSON array, then the panel, then the sound.
  void compose() {
    json events = json::array();
    PanelImage now_panel;
    bool now_on = false, look = false;
    std::string sound;
    {
      std::lock_guard lk(m_->mu);
      // The hello goes out once, ahead of everything else, so a page knows its id and the sound
      // rate before the first status or sound.
      if (!hello_) {
        json h = json::parse(m_->hello);
        h["type"] = "hello";
        h["page"] = id_;
        events.push_back(h);
        hello_ = true;
      }
      if (seen_panel_ != m_->panel_version) {
        now_panel = m_->panel;
        now_on = m_->showing;
        look = true;
        seen_panel_ = m_->panel_version;
      }
      if (seen_status_ != m_->status_version) {
        json s = status_json(m_->status, m_->recordings);
        s["type"] = "status";
        events.push_back(s);
        seen_status_ = m_->status_version;
      }
      if (seen_recordings_ != m_->recordings) {
        events.push_back({{"type", "recording"}, {"script", web::latin1_utf8(m_->recording)}});
        seen_recordings_ = m_->recordings;
      }
      // Reports are numbered from the start although only the latest are kept. With 12 published
      // and 5 kept, first is 7: a page that had seen 3 misses the dropped ones and gets 7 to 11,
      // shown as 8 to 12.
      std::uint64_t first = m_->reports_end - m_->reports.size();
      for (std::uint64_t n = std::max(seen_reports_, first); n < m_->reports_end; ++n)
        events.push_back({{"type", "report"},
                          {"n", n + 1},
                          {"text", web::latin1_utf8(m_->reports[std::size_t(n - first)])}});
      seen_reports_ = m_->reports_end;
      // Must come before the console text is collected: after going back, seen_history_ may lie
      // past the new end. The reset event also has to precede the text that refills the page's
      // console in the same array.
      if (seen_epoch_ != m_->history_epoch) {
        // The board went back: the console as it was then, from the start.
        seen_epoch_ = m_->history_epoch;
        events.push_back({{"type", "console-reset"}});
        seen_history_ = m_->history_end - std::min<std::uint64_t>(m_->history_end, kHistoryFirst);
      }
      // If text the page had not seen was already trimmed, it carries on from the oldest byte
      // kept.
      std::uint64_t from = std::max(
          seen_history_, m_->history.empty() ? m_->history_end : m_->history.front().start);
      std::size_t budget = kHistoryChunk;
      for (const auto& e : m_->history) {
        std::uint64_t end = e.start + e.text.size();
        if (end <= from || budget == 0) continue;
        // Entries follow each other without gaps and `from` is never before the first, so this
        // cannot wrap. For an entry at 100 with 50 bytes and from = 120, off is 20 and n is 30,
        // which leaves `from` at 150, the start of the next entry.
        std::size_t off = std::size_t(from - e.start);
        std::size_t n = std::min(e.text.size() - off, budget);
        // Cut in raw bytes and converted afterwards, so that no character is split at the end of a
        // push and the offsets keep counting the board's bytes.
        std::string text = web::latin1_utf8(std::string_view(e.text).substr(off, n));
        if (e.input)
          events.push_back({{"type", "input"}, {"from", e.from}, {"text", text}});
        else
          events.push_back({{"type", "console"}, {"text", text}});
        from += n;
        budget -= n;
      }
      seen_history_ = from;
      if (sound_ && seen_audio_ != m_->audio_end) {
        // Behind by more than the ring: what plays now.
        if (m_->audio_end - seen_audio_ > kAudioRing) seen_audio_ = m_->audio_end - kAudioRing;
        // A page that is behind catches up by kAudioChunk frames at a time; what is left waits for
        // the next push.
        std::size_t n =
            std::size_t(std::min<std::uint64_t>(m_->audio_end - seen_audio_, kAudioChunk));
        sound.assign(4 + 4 * n, '\0');
        sound[0] = char(kSoundMessage);
        for (std::size_t i = 0; i < n; ++i) {
          std::size_t at = (seen_audio_ + i) % kAudioRing;
          for (int ch = 0; ch < 2; ++ch) {
            // Made unsigned first so that both bytes come out as their bit pattern: -2 is 0xFFFE
            // and is sent as FE FF.
            auto v = std::uint16_t(m_->audio[2 * at + std::size_t(ch)]);
            sound[4 + 4 * i + 2 * std::size_t(ch)] = char(v & 0xff);
            sound[4 + 4 * i + 2 * std::size_t(ch) + 1] = char(v >> 8);
          }
        }
        seen_audio_ += n;
      } else if (!sound_) {
        // While the sound is off, the page keeps up with the end, so that no old sound is waiting
        // when it is turned on.
        seen_audio_ = m_->audio_end;
      }
    }
    auto now = Clock::now();
    // With nothing new, the page is left alone until kKeepAlive has passed since the last push;
    // then an "alive" message with the clock goes out instead.
    if (events.empty() && !look && sound.empty() && now - last_sent_ < kKeepAlive) return;
    if (events.empty() && !look && sound.empty())
      events.push_back({{"type", "alive"}, {"w", wall_ms()}});
    if (!events.empty()) out_.push_back({false, events.dump()});
    if (look) {
      // Finds the first and last rows that differ from what the page has. If only rows 10 and 20
      // changed, y0 is 10 and y1 is 21: one PNG covers them and the rows between.
      int y0 = kPanelHeight, y1 = 0;
      for (int y = 0; y < kPanelHeight; ++y) {
        auto row = now_panel.begin() + y * kPanelWidth;
        if (!drawn_ || !std::equal(row, row + kPanelWidth, have_.begin() + y * kPanelWidth)) {
          y0 = std::min(y0, y);
          y1 = y + 1;
        }
      }
      if (y1 > y0 || now_on != have_on_ || !drawn_) {
        // Only the on/off state changed, so no row differs. One row is sent all the same, because
        // the state travels in the head of a panel message.
        if (y1 <= y0) y0 = 0, y1 = 1;
        std::string png = web::panel_png(now_panel, y0, y1);
        std::string msg(4, '\0');
        msg[0] = char(kPanelMessage);
        msg[1] = char(now_on ? 1 : 0);
        msg[2] = char(y0 & 0xff);
        msg[3] = char(y0 >> 8);
        out_.push_back({true, msg + png});
        // From here on the page counts as having this picture, and the next comparison is made
        // against it. That holds because messages are delivered in order or the connection ends.
        have_ = now_panel;
        have_on_ = now_on;
        drawn_ = true;
      }
    }
    if (!sound.empty()) out_.push_back({true, std::move(sound)});
    last_sent_ = now;
  }

  // Sends the front of the queue, and its handler sends the next: a WebSocket stream allows one
  // write at a time, which writing_ enforces. It can be called at any moment on the strand and
  // does nothing when a write is under way.
  void write() {
    if (writing_ || gone_) return;
    if (out_.empty()) {
      // The close waits for an empty queue, so that messages still queued go out first. Setting
      // writing_ keeps a later call from starting a second close.
      if (close_after_) {
        writing_ = true;
        ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(4000), "taken over"),
            [self = shared_from_this()](beast::error_code) {
              self->writing_ = false;
              self->gone();
            });
      }
      return;
    }
    writing_ = true;
    // The write refers to the message's own bytes, so it stays at the front until the handler pops
    // it. Adding to the end of a deque leaves references to its elements valid, so new messages
    // may be queued meanwhile.
    ws_.binary(out_.front().binary);
    ws_.async_write(asio::buffer(out_.front().data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->out_.pop_front();
                      if (ec) return self->gone();
                      self->write();
                    });
  }

  WebServer::Impl* m_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  std::deque<Message> out_;
  bool writing_ = false, closing_ = false, close_after_ = false, gone_ = false;
  std::uint64_t id_ = 0;
  bool hello_ = false, sound_ = false;
  // The picture the page was last sent, the base for finding changed rows. It means nothing until
  // drawn_ is set, and the first push therefore sends all rows.
  PanelImage have_{};
  bool have_on_ = false, drawn_ = false;
  // How far this page has been served in each of Impl's counters. compose() moves them forward;
  // only a rewound console sets one back.
  std::uint64_t seen_panel_ = 0, seen_status_ = 0, seen_history_ = 0, seen_recordings_ = 0;
  std::uint64_t seen_audio_ = 0, seen_reports_ = 0, seen_epoch_ = 0;
  Clock::time_point last_sent_{};
};

// --- A plain HTTP connection ---------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(WebServer::Impl* m, tcp::socket&& socket)
      : m_(m), stream_(std::move(socket)), state_timer_(stream_.get_executor()) {
    // Room for the largest ordinary request and one more read. on_head() raises it when a snapshot
    // is to follow.
    buffer_.max_size(WebServer::kMaxHead + WebServer::kMaxBody + 4096);
  }

  // The entry in the reading list points back at it_, so it must not outlive this object. The
  // upload slot is given up here as well, for a session that ended without an answer.
  ~HttpSession() {
    release_upload();
    if (!it_) return;
    std::lock_guard lk(m_->mu);
    m_->reading.erase(*it_);
  }

  // The address the client reached is kept for the Host check. If it cannot be read, it stays
  // empty and only localhost and the allowed names are accepted. no_delay sends small answers at
  // once instead of holding them to fill a packet.
  void start() {
    beast::error_code ec;
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = local.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    wait();
  }

  // Cut off (too many connections being read): from any thread.
  void cut() {
    // Closing the socket makes the pending read or write fail, and its handler then ends the
    // session as for any lost connection.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().close(ec);
    });
  }

 private:
  // Puts this connection on the list of those being read, replacing its earlier entry, or takes it
  // off. A new entry also restarts its clock, so idling and sending a request are timed apart. It
  // takes mu itself.
  void reading(bool on, bool started) {
    std::lock_guard lk(m_->mu);
    if (it_) {
      m_->reading.erase(*it_);
      it_.reset();
    }
    if (!on) return;
    std::weak_ptr<HttpSession> weak = shared_from_this();
    m_->reading.push_back({[weak] {
                             if (auto s = weak.lock()) s->cut();
                           },
                           Clock::now(), started, &it_});
    it_ = std::prev(m_->reading.end());
    // Too many at once: the one that has been sending a request for longest
    // goes, then the one idle for longest. One that came in the last second
    // may not have sent its first bytes yet: it stays, up to a hard cap.
    auto now = Clock::now();
    while (m_->reading.size() > WebServer::kMaxReading) {
      auto oldest = std::min_element(
          m_->reading.begin(), m_->reading.end(), [](const auto& a, const auto& b) {
            // Entries with a started request sort before idle ones, and the older comes first
            // within each group, so the minimum is the one to cut.
            return a.started != b.started ? a.started : a.since < b.since;
          });
      if (now - oldest->since < std::chrono::seconds(1) &&
          m_->reading.size() < 4 * WebServer::kMaxReading)
        break;
      // The other session's handle must be cleared before the entry is erased, or that session
      // would later erase an iterator that is no longer valid. Both happen under mu, which guards
      // the handle too.
      oldest->owner->reset();
      oldest->cut();
      m_->reading.erase(oldest);
    }
  }

  // A kept-alive (or new) connection waits for its next request.
  void wait() {
    // A client may send its next request without waiting for the answer, and those bytes came in
    // with the last read. Waiting for more could then last until the idle limit.
    if (buffer_.size() > 0) return read_head();
    reading(true, false);
    stream_.expires_after(std::chrono::seconds(WebServer::kIdleSeconds));
    // The first bytes are read by hand so that two limits apply: a connection may idle for
    // kIdleSeconds, but once a request has begun it must be complete within kRequestSeconds.
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  void read_head() {
    reading(true, true);
    stream_.expires_after(std::chrono::seconds(WebServer::kRequestSeconds));
    // A parser reads one message only, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(std::uint32_t(WebServer::kMaxHead));
    // The parser refuses a longer length as it reads the head; which route
    // may have a snapshot's is known only after it (see on_head).
    parser_->body_limit(WebServer::kMaxSnapshot);
    // The head alone is read first, so that on_head() can set the limits for the body before any
    // of it is taken.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return refuse(http::status::request_header_fields_too_large,
                    "Request Header Fields Too Large");
    if (ec == http::error::body_limit)
      return refuse(http::status::payload_too_large, "Payload Too Large");
    // The client is gone or sent nothing in time, so there is nobody to answer. Other errors mean
    // a malformed request and get a 400.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return close();
    if (ec) return refuse(http::status::bad_request, "Bad Request");
    auto& h = parser_->get();
    if (std::size_t(std::distance(h.begin(), h.end())) > WebServer::kMaxHeaders)
      return refuse(http::status::request_header_fields_too_large,
                    "Request Header Fields Too Large");
    if (parser_->chunked())
      return refuse(http::status::not_implemented,
                    "Not Implemented");  // bodies come with their length
    std::size_t limit = WebServer::kMaxBody;
    // Compares the whole target: with a query added, the request keeps the ordinary body limit.
    if (h.method() == http::verb::post && h.target() == "/api/snapshot/load") {
      // Larger than any other body: one at a time, each with longer to come.
      if (m_->uploading.exchange(true))
        return refuse(http::status::service_unavailable, "Service Unavailable");
      upload_ = true;
      limit = WebServer::kMaxSnapshot;
      buffer_.max_size(WebServer::kMaxHead + limit + 4096);
      stream_.expires_after(std::chrono::seconds(WebServer::kSnapshotSeconds));
    }
    // Lowers the wide limit set in read_head() to that of this route. A declared length above it
    // is refused below, before any of the body is waited for.
    parser_->body_limit(limit);
    if (auto n = parser_->content_length(); n && *n > limit)
      return refuse(http::status::payload_too_large, "Payload Too Large");
    if (h.find(http::field::range) != h.end() &&
        h[http::field::range].find(',') != beast::string_view::npos)
      return refuse(http::status::range_not_satisfiable, "Range Not Satisfiable");  // one at most
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit)
                         return self->refuse(http::status::payload_too_large, "Payload Too Large");
                       if (ec) return self->close();
                       self->reading(false, false);
                       // Serving may have to wait for the board, which has its own time limit.
                       // send() sets a new deadline for writing the answer.
                       self->stream_.expires_never();
                       self->serve(self->parser_->release());
                     });
  }

  // Answers a refused request and reads (and drops) what the client still
  // sends for a moment, so that it sees the answer.
  void refuse(http::status status, const char* message) {
    release_upload();
    // Still counted among the connections being read: a flood of refused
    // requests is cut as any other.
    reading(true, true);
    auto res = std::make_shared<Response>(status, 11);
    res->set(http::field::content_type, "text/plain");
    res->set(http::field::connection, "close");
    res->body() = std::string(message) + "\n";
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(1));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        beast::error_code e;
                        // Shows the client that the answer is complete while this side can still
                        // read. Closing at once with unread data would reset the connection, and
                        // the client could lose the answer.
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, e);
                        // Nothing read for a second: a client still sending is held by
                        // its full buffers until it has seen the answer; then what it
                        // sent is read and dropped, for a second more at most.
                        self->state_timer_.expires_after(kDrainPause);
                        self->state_timer_.async_wait([self](beast::error_code) {
                          // Set once for the whole draining: drain() does not renew it, so a
                          // client that keeps sending slowly cannot hold the connection longer.
                          self->stream_.expires_after(std::chrono::seconds(1));
                          self->drain();
                        });
                      });
  }

  void drain() {
    drain_buf_.resize(16 * 1024);
    stream_.async_read_some(asio::buffer(drain_buf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kMaxDrain) return self->close();
                              self->drain();
                            });
  }

  // Ends the connection and takes it off the list. Errors are ignored because the other side may
  // have closed first. The session itself goes when its last handler lets go of it.
  void close() {
    reading(false, false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // The way out for every answered request, called once for each. The response is held by a shared
  // pointer because the write refers to it until it completes; then the connection waits for its
  // next request or is closed.
  void send(Response res) {
    release_upload();  // answered: the upload, if this was one, is over
    // The hundredth answer on a connection is its last, even if the client asked to keep it.
    // Clearing keep_alive tells the client so in the header.
    bool last = ++served_ >= kMaxRequestsPerConnection || !res.keep_alive();
    if (last) res.keep_alive(false);
    auto sp = std::make_shared<Response>(std::move(res));
    stream_.expires_after(std::chrono::seconds(WebServer::kRequestSeconds));
    http::async_write(stream_, *sp,
                      [self = shared_from_this(), sp, last](beast::error_code ec, std::size_t) {
                        if (ec || last) return self->close();
                        self->wait();
                      });
  }

  void release_upload() {
    // Only the session that holds the slot may free it, so calling this again, or from another
    // session, changes nothing.
    if (upload_) m_->uploading = false;
    upload_ = false;
  }

  void serve(Request req);
  void serve_snapshot(Request& req, bool load);
  void serve_back(Request& req, Params& params);
  // Hands `c` to the board thread and gives `then` its answer (ok, text) on
  // this session; the timer keeps the session alive meanwhile. Refused (gdb
  // owns the run, the queue is full) or unanswered in time, the request is
  // answered here.
  using Then = std::function<void(HttpSession&, bool ok, std::string& out)>;
  void await_board(std::shared_ptr<Request> req, WebCommand c, Then then);
  void serve_file(const Request& req, const std::string& path);
  void serve_state(const Request& req, bool registers = false);
  bool checks(const Request& req);

  WebServer::Impl* m_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Besides waiting for a fresh status or register view, this timer makes the pause in refuse().
  asio::steady_timer state_timer_;
  // Made anew for each request that waits for the board, going back included.
  std::optional<asio::steady_timer> snapshot_timer_;
  bool upload_ = false;  // this connection reads the one snapshot upload
  std::string local_;
  // This session's entry in the reading list, if it has one. Other sessions clear it when they cut
  // this one, so it is changed under mu.
  std::optional<std::list<WebServer::Impl::Reading>::iterator> it_;
  std::vector<char> drain_buf_;
  std::size_t drained_ = 0;
  int served_ = 0;
};

// Requests must name this board as the browser reached it, whatever address
// it listens on: a page of another site that had its name point at this
// machine cannot reach the board. Inputs need a custom header too: a browser
// asks before a page of another origin may send it, and nothing here answers
// that question.
bool HttpSession::checks(const Request& req) {
  std::string host(req[http::field::host]);
  if (!web::host_allowed(host, local_, m_->port, m_->config.allow_hosts)) {
    std::string names = "its address";
    if (web::is_loopback(m_->config.host)) names = "127.0.0.1 and localhost";
    send(text_response(req, http::status::forbidden,
                       "this board answers to " + names +
                           " only: start it with --allow-host NAME to use another name"));
    return false;
  }
  // An upgrade counts as an input because a page sends its inputs over the socket. A browser gives
  // pages no way to add a header to a WebSocket request, so the header is asked of POST alone,
  // while the origin is compared for both.
  bool upgrade = websocket::is_upgrade(req);
  if (req.method() == http::verb::post || upgrade) {
    if (!upgrade && req["X-Vboard"] != "1") {
      send(text_response(req, http::status::forbidden, "inputs need the header X-Vboard: 1"));
      return false;
    }
    if (req.find(http::field::origin) != req.end() &&
        req[http::field::origin] != "http://" + host) {
      send(text_response(req, http::status::forbidden, "inputs from another origin are refused"));
      return false;
    }
  }
  return true;
}

// The checks come before any route, so none can be reached without them. Reading requests are
// tried first and end in the file lookup; after that only POST is left. Every path answers once or
// gives the socket away.
void HttpSession::serve(Request req) {
  if (!checks(req)) return;
  std::string target(req.target());
  std::size_t q = target.find('?');
  std::string path = target.substr(0, q);
  Params params;
  if (q != std::string::npos) parse_params(std::string_view(target).substr(q + 1), params);
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  bool post = req.method() == http::verb::post;

  // The socket leaves this session for good, so nothing may be sent here afterwards. The
  // HttpSession ends when this handler returns.
  if (path == "/ws" && get && websocket::is_upgrade(req)) {
    // The connection becomes the page's.
    auto page = std::make_shared<PageSession>(m_, stream_.release_socket());
    page->start(std::move(req));
    return;
  }
  if (get && path == "/state") return serve_state(req);
  if (get && path == "/api/registers") return serve_state(req, true);
  if (get && path == "/panel.png") {
    // Copied under the lock and encoded outside it, so that a slow PNG does not hold up the board.
    PanelImage copy;
    {
      std::lock_guard lk(m_->mu);
      copy = m_->panel;
    }
    std::string png = web::panel_png(copy, 0, kPanelHeight);
    if (png.empty())
      return send(text_response(req, http::status::internal_server_error,
                                "the panel could not be encoded"));
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "image/png");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(png);
    res.prepare_payload();
    return send(std::move(res));
  }
  if (get && path == "/api/recording") {
    std::lock_guard lk(m_->mu);
    if (!m_->recordings)
      return send(text_response(req, http::status::not_found,
                                "nothing recorded yet: POST /api/record?do=start"));
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_disposition, "attachment; filename=\"session.vbs\"");
    res.keep_alive(req.keep_alive());
    res.body() = m_->recording;
    res.prepare_payload();
    return send(std::move(res));
  }
  if (get) return serve_file(req, path);
  if (!post) return send(text_response(req, http::status::not_found, "not found"));

  if (path == "/api/snapshot" || path == "/api/snapshot/load")
    return serve_snapshot(req, path == "/api/snapshot/load");

  // Inputs: the query, or a form in the body; typed text is the body itself.
  std::string api = path.rfind("/api/", 0) == 0 ? path.substr(4) : path;
  // "/api/key" and "/key" both give "/key" here, but only the second is plain. The branches for
  // key, button, type, reset and power-cycle come before the test of this flag and take both
  // spellings; those after it need the /api/ prefix.
  bool plain = api == path;  // the short forms of the first inputs
  // Typed text is taken byte for byte, even when the client labels it as a form, as some do by
  // default; parsing it would eat '&', '+' and '%'.
  if (api != "/type" &&
      req[http::field::content_type].starts_with("application/x-www-form-urlencoded"))
    parse_params(req.body(), params);
  if (api == "/back") return serve_back(req, params);
  auto bad = [&](const std::string& why) {
    return send(text_response(req, http::status::bad_request, why));
  };
  // `down` must be given exactly once, as 0 or 1. There is no default, so a forgotten release is
  // reported instead of being taken for a press.
  auto parse_down = [&](WebCommand& c) {
    std::string d;
    if (!param(params, "down", d) || (d != "0" && d != "1")) return false;
    c.down = d == "1";
    return true;
  };
  WebCommand c;
  std::string s;
  std::uint64_t v = 0;
  if (api == "/key") {
    c.kind = WebCommand::Kind::Key;
    auto key = param(params, "key", s) ? parse_key(s) : std::nullopt;
    if (!key) return bad(std::string("key must be ") + kKeyNames);
    c.id = *key;
    if (!parse_down(c)) return bad("down must be 1 or 0");
  } else if (api == "/button") {
    c.kind = WebCommand::Kind::Button;
    auto button = param(params, "button", s) ? parse_button(s) : std::nullopt;
    if (!button) return bad(std::string("button must be ") + kButtonNames);
    c.id = *button;
    if (!parse_down(c)) return bad("down must be 1 or 0");
  } else if (api == "/type") {
    if (req.body().size() > WebServer::kMaxTypeText)
      return send(
          text_response(req, http::status::payload_too_large,
                        "at most " + std::to_string(WebServer::kMaxTypeText) + " bytes at a time"));
    if (req.body().empty()) return bad("nothing to type");
    c.kind = WebCommand::Kind::Type;
    c.text = req.body();
  } else if (api == "/reset") {
    c.kind = WebCommand::Kind::Reset;
  } else if (api == "/power-cycle") {
    c.kind = WebCommand::Kind::PowerCycle;
  } else if (plain) {
    return send(text_response(req, http::status::not_found, "not found"));
  } else if (api == "/pause") {
    c.kind = WebCommand::Kind::Pause;
  } else if (api == "/resume") {
    c.kind = WebCommand::Kind::Resume;
  } else if (api == "/step") {
    if (!param(params, "ms", s) || !parse_uint(s, 60000, v) || v == 0)
      return bad("ms must be a number of milliseconds from 1 to 60000");
    c.kind = WebCommand::Kind::Step;
    c.amount = v * kPsPerMs;
  } else if (api == "/speed") {
    c.kind = WebCommand::Kind::Speed;
    if (param(params, "x", s) && s == "max")
      c.speed = 0;
    else if (param(params, "x", s) && parse_uint(s, 1000, v) && v > 0)
      c.speed = double(v);
    else
      return bad("x must be a whole factor from 1 to 1000, or max");
  } else if (api == "/record") {
    if (!param(params, "do", s) || (s != "start" && s != "stop"))
      return bad("do must be start or stop");
    c.kind = WebCommand::Kind::Record;
    c.down = s == "start";
  } else {
    return send(text_response(req, http::status::not_found, "not found"));
  }
  std::string why;
  bool ok, debugger;
  {
    std::lock_guard lk(m_->mu);
    // push() makes this test as well; asking first is what tells a 409 (gdb has the run) from a
    // 503 (no room). Both calls are under one lock, so the answer cannot change between them.
    debugger = m_->owned_by_debugger(c, why);
    ok = !debugger && m_->push(std::move(c), why);
  }
  if (!ok)
    return send(text_response(
        req, debugger ? http::status::conflict : http::status::service_unavailable, why));
  // 204 says that the input is queued, not that the board has acted on it. A script can watch
  // `applied` and `queued` in GET /state for that.
  Response res{http::status::no_content, req.version()};
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  send(std::move(res));
}

void HttpSession::serve_file(const Request& req, const std::string& target) {
  namespace fs = std::filesystem;
  auto not_found = [&] { send(text_response(req, http::status::not_found, "not found")); };
  std::string path;
  // Decoded once; no segment may climb, and the file must lie in the root.
  if (!percent_decode(target, path, false) || path.empty() || path[0] != '/') return not_found();
  // A zero byte would end the path early in the system's file calls, so that a different file is
  // opened than the one checked here.
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return not_found();
  // Looks at each part between slashes. For "/a/b" the first is "a" and the second "b"; there
  // `next` is npos, and substr cuts the overlong length to what is left.
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t next = path.find('/', at + 1);
    std::string_view seg = std::string_view(path).substr(at + 1, next - at - 1);
    if (seg == ".." || seg == ".") return not_found();
    at = next;
  }
  if (path.back() == '/') path += "index.html";
  std::error_code ec;
  // Links are resolved, so one that leads out of the root shows its real place to the test below.
  // relative_path() drops the leading slash; joined with an absolute path, the root would be
  // replaced altogether.
  fs::path file = fs::weakly_canonical(m_->root / fs::path(path).relative_path(), ec);
  if (ec) return not_found();
  // Compares whole path components: the file is inside only if the root was used up completely. A
  // root of /srv/web does not match /srv/web2/x, which a comparison of plain text would let
  // through.
  auto [end, _] = std::mismatch(m_->root.begin(), m_->root.end(), file.begin(), file.end());
  if (end != m_->root.end() || !fs::is_regular_file(file, ec)) return not_found();
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return not_found();

  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, mime_type(file));
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::accept_ranges, "bytes");
  res.keep_alive(req.keep_alive());
  if (auto r = req.find(http::field::range); r != req.end()) {
    // bytes=A-B, bytes=A- or bytes=-N
    std::string_view spec(r->value().data(), r->value().size());
    // a and b are the first and last byte, both included. For a file of 1000 bytes, 0-99 gives 100
    // bytes, 900- gives 900 to 999, -100 gives the same 900 to 999, and 500-5000 ends at 999.
    std::uint64_t a = 0, b = 0, size = body.size();
    bool ok = spec.starts_with("bytes=");
    std::string_view rest = ok ? spec.substr(6) : "";
    std::size_t dash = rest.find('-');
    ok = ok && dash != std::string_view::npos;
    if (ok) {
      std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1);
      if (first.empty()) {
        // The last N bytes: a count above the size gives the whole file, and 0 is refused because
        // it names no byte.
        ok = parse_uint(last, ~0ull >> 1, b) && b > 0;
        a = size - std::min(size, b);
        b = size ? size - 1 : 0;
      } else {
        ok = parse_uint(first, ~0ull >> 1, a) &&
             (last.empty() ? (b = size ? size - 1 : 0, true) : parse_uint(last, ~0ull >> 1, b));
        b = std::min(b, size ? size - 1 : 0);
      }
      // Refuses a range that ends before it starts or begins past the end. An empty file has no
      // byte to name, so any range on it is refused too.
      ok = ok && a <= b && a < size;
    }
    if (!ok) {
      Response bad =
          text_response(req, http::status::range_not_satisfiable, "range not satisfiable");
      bad.set(http::field::content_range, "bytes */" + std::to_string(size));
      return send(std::move(bad));
    }
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
    body = body.substr(std::size_t(a), std::size_t(b - a + 1));
  }
  // HEAD gets the length the body would have but no body. prepare_payload() would count the empty
  // body and announce 0, so the length is set by hand.
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  send(std::move(res));
}

// The periodic status may be 200 ms old (seconds of emulated time at speed):
// a script pacing itself by the board needs the board as it is.
void HttpSession::serve_state(const Request& req, bool registers) {
  // The caller's request is gone by the time the timer fires, so the answer works from a copy.
  auto req_sp = std::make_shared<Request>(req);
  std::weak_ptr<HttpSession> weak = shared_from_this();
  {
    std::lock_guard lk(m_->mu);
    (registers ? m_->want_registers : m_->want_status) = true;
    (registers ? m_->register_waiters : m_->state_waiters).push_back([weak] {
      // Called from the publishing thread, so it only posts. The cancel then runs on this
      // session's strand after the present function has returned, when the wait below is already
      // pending, even if the board publishes at once.
      if (auto s = weak.lock())
        asio::post(s->state_timer_.get_executor(), [s] { s->state_timer_.cancel(); });
    });
  }
  // The register view is built between run chunks; a board held by gdb may
  // take longer to get there, and the last view stands in.
  state_timer_.expires_after(registers ? kFreshRegisters : kFreshStatus);
  // Runs both when the board published and when time ran out. The error code is ignored because
  // the answer is the same: the latest there is.
  state_timer_.async_wait([self = shared_from_this(), req_sp, registers](beast::error_code) {
    Response res{http::status::ok, req_sp->version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req_sp->keep_alive());
    if (registers) {
      // Only this branch locks: state_body() takes mu itself.
      std::lock_guard lk(self->m_->mu);
      res.body() = self->m_->registers;
    } else {
      res.body() = self->m_->state_body();
    }
    res.prepare_payload();
    self->send(std::move(res));
  });
}

// The board thread saves or loads; the answer waits for it (the timer
// keeps the session alive meanwhile).
void HttpSession::serve_snapshot(Request& req, bool load) {
  auto req_sp = std::make_shared<Request>(std::move(req));
  WebCommand c;
  c.kind = load ? WebCommand::Kind::LoadSnapshot : WebCommand::Kind::SaveSnapshot;
  if (load) {
    if (req_sp->body().empty()) {
      release_upload();
      return send(
          text_response(*req_sp, http::status::bad_request, "the body must be a snapshot file"));
    }
    // Moved, not copied, because a snapshot can be large. The request is still needed for its
    // version and keep-alive setting.
    c.text = std::move(req_sp->body());
  }
  // A refused or failed snapshot gives 422 with the board's words. A load succeeds with an empty
  // 204, while a save returns the file itself in `out`.
  await_board(req_sp, std::move(c), [req_sp, load](HttpSession& self, bool ok, std::string& out) {
    if (!ok) return self.send(text_response(*req_sp, http::status::unprocessable_entity, out));
    if (load) {
      Response res{http::status::no_content, req_sp->version()};
      res.keep_alive(req_sp->keep_alive());
      res.prepare_payload();
      return self.send(std::move(res));
    }
    Response res{http::status::ok, req_sp->version()};
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_disposition, "attachment; filename=\"board.vbsnap\"");
    res.keep_alive(req_sp->keep_alive());
    res.body() = std::move(out);
    res.prepare_payload();
    self.send(std::move(res));
  });
}

void HttpSession::await_board(std::shared_ptr<Request> req_sp, WebCommand c, Then then) {
  // Filled in by the board's answer and read by the timer's handler. It stays empty as long as
  // there is none, which is how a timeout is told from an answer.
  auto result = std::make_shared<std::optional<std::pair<bool, std::string>>>();
  snapshot_timer_.emplace(stream_.get_executor());
  std::weak_ptr<HttpSession> weak = shared_from_this();
  // Comes from the board's side, so it posts to this session's strand, where it stores the answer
  // and cancels the timer to end the wait early. Holding only a weak pointer, a queued command
  // does not keep a closed session alive.
  c.done = [weak, result](bool ok, std::string out) {
    if (auto s = weak.lock())
      asio::post(s->stream_.get_executor(), [s, result, ok, out = std::move(out)]() mutable {
        *result = std::pair(ok, std::move(out));
        s->snapshot_timer_->cancel();
      });
  };
  std::string why;
  bool debugger, ok;
  {
    std::lock_guard lk(m_->mu);
    debugger = m_->owned_by_debugger(c, why);
    ok = !debugger && m_->push(std::move(c), why);
  }
  if (!ok)
    return send(text_response(
        *req_sp, debugger ? http::status::conflict : http::status::service_unavailable, why));
  snapshot_timer_->expires_after(std::chrono::seconds(WebServer::kSnapshotSeconds));
  snapshot_timer_->async_wait(
      [self = shared_from_this(), req_sp, result, then = std::move(then)](beast::error_code) {
        // Looks at the result and not at the error code, so an answer that arrived just as the
        // time ran out still counts.
        if (!*result)
          return self->send(text_response(*req_sp, http::status::service_unavailable,
                                          "the board did not answer in time"));
        auto& [ok, out] = **result;
        then(*self, ok, out);
      });
}

// The answer waits for the board to have gone back: 204, or 200 with a line
// when it stopped at the earliest instant it holds; 409 when it cannot.
void HttpSession::serve_back(Request& req, Params& params) {
  // Checks `ms` while the request is still whole, because the error answer needs it; only then is
  // it moved into shared ownership for the wait.
  std::string s;
  std::uint64_t v = 0;
  if (!param(params, "ms", s) || !parse_uint(s, WebServer::kMaxBackMs, v) || v == 0)
    return send(text_response(req, http::status::bad_request, back_ms_error()));
  auto req_sp = std::make_shared<Request>(std::move(req));
  WebCommand c;
  c.kind = WebCommand::Kind::Back;
  c.amount = v * kPsPerMs;
  await_board(req_sp, std::move(c), [req_sp](HttpSession& self, bool ok, std::string& out) {
    if (!ok || !out.empty())
      return self.send(text_response(*req_sp, ok ? http::status::ok : http::status::conflict, out));
    Response res{http::status::no_content, req_sp->version()};
    res.keep_alive(req_sp->keep_alive());
    res.prepare_payload();
    self.send(std::move(res));
  });
}

// --- The board's side of the server ---------------------------------------

std::string WebServer::Impl::state_body() {
  // Takes mu, so callers must not hold it. All values come from one moment: once `queued` is 0,
  // the board has taken every command counted in `applied`.
  std::lock_guard lk(mu);
  json j = {{"status", status_json(status, recordings)},
            {"applied", applied},
            {"queued", commands.size()},
            {"console_bytes", history_end},
            {"panel_version", panel_version},
            {"showing", showing},
            {"pages", page_count.load()},
            {"hello", json::parse(hello)}};
  return j.dump();
}

void WebServer::Impl::accept() {
  // Each connection gets its own strand, which keeps its handlers from overlapping although
  // several threads run the context.
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    {
      std::lock_guard lk(mu);
      // Returning without another accept() ends the loop. A failed accept, in contrast, is passed
      // over and the loop goes on.
      if (stopping) return;
    }
    if (!ec) std::make_shared<HttpSession>(this, std::move(socket))->start();
    accept();
  });
}

// Queues a command for the board's thread, or says why not. A refused command's `done` is never
// called, so the caller has to answer for it.
bool WebServer::Impl::push(WebCommand c, std::string& why) {
  if (owned_by_debugger(c, why)) return false;
  if (commands.size() >= kMaxCommands) {
    why = "too many inputs waiting for the board";
    return false;
  }
  if (c.kind == WebCommand::Kind::Type) {
    // Counts typed text in both places where it waits: queued here, and in the board's own backlog
    // as of its last status. Text larger than the room left is refused whole, never cut.
    if (command_text + status.uart_backlog + c.text.size() > kMaxTypeBacklog) {
      why = "the console input is full: wait for the board to take it";
      return false;
    }
    command_text += c.text.size();
  }
  commands.push_back(std::move(c));
  return true;
}

std::uint64_t WebServer::Impl::join(const std::shared_ptr<PageSession>& s) {
  std::shared_ptr<PageSession> oldest;
  std::uint64_t id;
  {
    std::lock_guard lk(mu);
    id = next_page++;
    // Pages that have already gone are dropped first, so that they do not cost a live page its
    // slot.
    pages.remove_if([](const auto& w) { return w.expired(); });
    if (pages.size() >= std::size_t(kMaxPages)) {
      oldest = pages.front().lock();
      pages.pop_front();
    }
    pages.push_back(s);
    page_count = int(pages.size());
  }
  // Outside the lock, because only the list needs it. The evicted page still calls leave() when it
  // closes; it is no longer listed by then, but its Gone command is queued all the same.
  if (oldest)
    oldest->evict("a newer page of this board took this one's place (at most " +
                  std::to_string(kMaxPages) + " pages at once)");
  return id;
}

void WebServer::Impl::leave(std::uint64_t id) {
  std::lock_guard lk(mu);
  pages.remove_if([id](const auto& w) {
    auto s = w.lock();
    return !s || s->id() == id;
  });
  page_count = int(pages.size());
  // The board lets go of what the page held.
  WebCommand c;
  // Put in the queue directly and not through push(): a full queue must not refuse it, or keys the
  // page held would stay down.
  c.kind = WebCommand::Kind::Gone;
  c.page = id;
  commands.push_back(std::move(c));
}

// Text of the same kind and source joins the last entry, so steady output does not make an entry
// per call. A power-on always gets its own, so that two in a row are not run together.
void WebServer::Impl::add_history(bool input, std::string_view from, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!history.empty() && history.back().input == input && history.back().from == from &&
      from != "power-on") {
    history.back().text.append(bytes);
  } else {
    history.push_back({history_end, input, std::string(from), std::string(bytes)});
  }
  // Counts every byte ever added and is not lowered by trimming, so an offset keeps naming the
  // same byte.
  history_end += bytes.size();
  history_bytes += bytes.size();
  // Whole entries go, oldest first, and the newest stays whatever its length. The kept text
  // therefore always begins at front().start, which compose() and opened() rely on.
  while (history_bytes > kHistoryKeep && history.size() > 1) {
    history_bytes -= history.front().text.size();
    history.pop_front();
  }
}

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}
// The threads use Impl, so they must have ended before it is destroyed. stop() may have been
// called before; a second call does nothing.
WebServer::~WebServer() { stop(); }

int WebServer::port() const { return impl_->port; }

bool WebServer::page_connected() const { return impl_->page_count.load() > 0; }

bool WebServer::start(const Config& config, std::string& error) {
  Impl& m = *impl_;
  m.config = config;
  if (!web::is_address(config.host)) {
    error =
        "--listen takes a numeric address of this machine (127.0.0.1, ::1, 0.0.0.0, ...), "
        "not '" +
        config.host + "'";
    return false;
  }
  // serve_file() compares resolved paths with this root, so links in it have to be resolved here
  // too. Looking for index.html reports a wrong directory at startup instead of as a 404 later.
  std::error_code fec;
  m.root = std::filesystem::canonical(config.root, fec);
  if (fec || !std::filesystem::is_regular_file(m.root / "index.html", fec)) {
    error = "the browser board's files are not at " + config.root +
            ": pass --web-root DIR (the repository's web/)";
    return false;
  }
  m.hello = json{{"rate", AudioOut::kRate}}.dump();

  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.host, ec);
  tcp::endpoint ep(address, std::uint16_t(config.port));
  m.acceptor.emplace(m.ioc);
  // SO_REUSEADDR only: with SO_REUSEPORT a second board could share the port.
  if (!m.acceptor->open(ep.protocol(), ec))
    m.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  // Lets an IPv6 listener such as :: take IPv4 clients as well. Their addresses then arrive in the
  // mapped form that canonical_address() undoes.
  if (!ec && ep.address().is_v6()) m.acceptor->set_option(asio::ip::v6_only(false), ec);
  ec = {};
  if (!ec) m.acceptor->bind(ep, ec);
  if (!ec) m.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = bind_error(config.host, config.port, ec);
    m.acceptor.reset();
    return false;
  }
  // With port 0 the system picks one, so the real number is read back. It must be known before the
  // first request, because the Host check compares it.
  m.port = m.acceptor->local_endpoint().port();
  // The first accept is set up before the threads start: run() returns at once when a context has
  // nothing to do.
  m.accept();
  for (int i = 0; i < kThreads; ++i) m.threads.emplace_back([&m] { m.ioc.run(); });
  return true;
}

void WebServer::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stopping) return;
    m.stopping = true;
  }
  if (m.acceptor) {
    asio::post(m.ioc, [&m] {
      boost::system::error_code ec;
      m.acceptor->close(ec);
    });
  }
  // run() returns without finishing what is pending. Those handlers, and the sessions they hold,
  // are destroyed later with the context. The threads are joined here, so this must not be called
  // from one of them.
  m.ioc.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
}

// --- Board thread ---

std::vector<WebCommand> WebServer::take_commands() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  std::vector<WebCommand> out;
  // The swap keeps the lock short and hands over the commands in the order they came.
  out.swap(m.commands);
  // Typed text handed over no longer counts as queued; from the next status on, the board's own
  // backlog accounts for what it has not taken yet.
  m.command_text = 0;
  m.applied += out.size();
  return out;
}

void WebServer::publish_panel(const PanelImage& panel, bool showing) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  // An unchanged picture is not counted as new, so pages do no work for it. The version test lets
  // the first one through even if it equals the blank initial state.
  if (showing == m.showing && panel == m.panel && m.panel_version) return;
  m.panel = panel;
  m.showing = showing;
  ++m.panel_version;
}

void WebServer::publish_console(std::string_view bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->add_history(false, {}, bytes);
}

void WebServer::publish_input(std::string_view bytes, std::string_view from) {
  std::lock_guard lk(impl_->mu);
  impl_->add_history(true, from, bytes);
}

void WebServer::publish_power_on() {
  std::lock_guard lk(impl_->mu);
  // The event is stored as input with the source "power-on", and its 8 bytes of text take up
  // offsets like any other.
  impl_->add_history(true, "power-on", "power-on");
}

// The offset the next byte will get; given to rewind_console() later, it cuts off everything added
// since.
std::uint64_t WebServer::console_end() {
  std::lock_guard lk(impl_->mu);
  return impl_->history_end;
}

void WebServer::rewind_console(std::uint64_t end) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (end >= m.history_end) return;
  // With entries at 0, 100 and 150 and an end of 200, going back to 120 drops the third entry and
  // then cuts the second to its first 20 bytes. An end before the oldest text kept leaves the
  // history empty.
  while (!m.history.empty() && m.history.back().start >= end) {
    m.history_bytes -= m.history.back().text.size();
    m.history.pop_back();
  }
  if (!m.history.empty()) {
    Impl::Entry& e = m.history.back();
    std::size_t keep = std::size_t(end - e.start);
    m.history_bytes -= e.text.size() - std::min(keep, e.text.size());
    if (keep < e.text.size()) e.text.resize(keep);
  }
  m.history_end = end;
  // Tells every page to clear its console and take it again. Offsets are reused after this, so a
  // page could not notice the cut from history_end alone.
  ++m.history_epoch;
}

void WebServer::publish_audio(const std::int16_t* lr, std::size_t frames) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  // Overwrites the oldest frames once the ring is full. The index wraps by itself: with 65530
  // frames so far, the frame at i = 10 goes to 65540 % 65536 = 4.
  for (std::size_t i = 0; i < frames; ++i) {
    std::size_t at = (m.audio_end + i) % kAudioRing;
    m.audio[2 * at] = lr[2 * i];
    m.audio[2 * at + 1] = lr[2 * i + 1];
  }
  m.audio_end += frames;
}

void WebServer::publish_status(const WebStatus& status) {
  Impl& m = *impl_;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(m.mu);
    m.status = status;
    ++m.status_version;
    waiters.swap(m.state_waiters);
  }
  // Called after mu is released: a waiter holds its session for a moment, and if that was the last
  // reference, the session's destructor may need mu.
  for (auto& w : waiters) w();
}

void WebServer::publish_report(std::string_view line) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  m.reports.emplace_back(line);
  if (m.reports.size() > kMaxReports) m.reports.pop_front();
  // Goes on counting when old reports are dropped, so a report keeps its number and each page
  // knows which it has seen.
  ++m.reports_end;
}

// Reads and clears the wish in one step, so a request that comes right after is kept for the next
// call.
bool WebServer::status_wanted() { return impl_->want_status.exchange(false); }

bool WebServer::registers_wanted() { return impl_->want_registers.exchange(false); }

// Register views have no version because they are not pushed to pages; they go only to those who
// asked with GET /api/registers.
void WebServer::publish_registers(std::string json) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(impl_->mu);
    impl_->registers = std::move(json);
    waiters.swap(impl_->register_waiters);
  }
  for (auto& w : waiters) w();
}

void WebServer::publish_recording(std::string script) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  m.recording = std::move(script);
  ++m.recordings;
  // The status carries the number of recordings, so pages need a new one although the board's own
  // status is unchanged.
  ++m.status_version;
}

}  // namespace vb
