#include "app/web_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/util.h"
#include "devices/audio_out.h"

namespace vb {

namespace web {

std::string base64(const std::uint8_t* data, std::size_t n) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < n) {
    std::uint32_t v =
        std::uint32_t(data[i]) << 16 | (i + 1 < n ? std::uint32_t(data[i + 1]) << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string pack_panel(const PanelImage& panel) {
  std::string packed(kPanelPixels / 2, '\0');
  for (int i = 0; i < kPanelPixels / 2; ++i)
    packed[i] = char((panel[2 * i] & 15) << 4 | (panel[2 * i + 1] & 15));
  return packed;
}

std::string json_string(std::string_view bytes) { return quoted(bytes, "\\u", 4); }

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace web

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPushInterval = std::chrono::milliseconds(33);  // at most ~30 pushes a second
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr std::size_t kConsoleKeep = 256 * 1024;  // console bytes kept for new pages
constexpr std::size_t kConsoleFirst = 64 * 1024;  // what a new page gets of them
constexpr std::size_t kAudioRing = 1 << 16;       // frames, about 2 s
constexpr std::size_t kAudioChunk = 4096;         // frames per write at most

std::string status_json(const WebStatus& s) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"leds\":[%s,%s],\"segs\":%u,\"t\":%.3f,\"factor\":%.3f,\"paced\":%s,"
                "\"behind\":%s,\"halted\":%s}",
                s.led_left ? "true" : "false", s.led_right ? "true" : "false", unsigned(s.segments),
                s.emulated_s, s.factor, s.paced ? "true" : "false", s.behind ? "true" : "false",
                s.halted ? "true" : "false");
  return buf;
}

// Why binding failed, in words that say what to do.
std::string bind_error(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  std::string p = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), p.c_str(), &hints, &res); rc != 0)
    return "cannot listen on " + host + " (" + gai_strerror(rc) +
           "): pass --listen ADDRESS with an address of this machine";
  int err = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    err = ::bind(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    ::close(s);
    if (err == 0) break;
  }
  freeaddrinfo(res);
  switch (err) {
    case EADDRINUSE:
      return "port " + p + " is in use: pass --port N, or --port 0 for a free one";
    case EADDRNOTAVAIL:
      return host + " is not an address of this machine: pass --listen ADDRESS";
    case EACCES:
      return "port " + p + " needs privileges: pass --port N with N above 1023, or --port 0";
    case 0:
      return "cannot listen on " + host + " port " + p + ": pass --port N, or --port 0";
    default:
      return "cannot listen on " + host + " port " + p + ": " + std::strerror(err);
  }
}

bool parse_small(const std::string& s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_down(const httplib::Request& req, bool& down) {
  if (!req.has_param("down") || req.get_param_value_count("down") != 1) return false;
  std::string d = req.get_param_value("down");
  if (d != "0" && d != "1") return false;
  down = d == "1";
  return true;
}

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct WebServer::Impl {
  Config config;
  int port = -1;
  httplib::Server svr;
  std::thread thread;
  std::string tmpdir;
  std::atomic<int> streams{0};
  std::atomic<std::uint64_t> png_count{0};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  std::vector<WebCommand> commands;
  std::size_t command_text = 0;  // bytes of Type commands queued
  std::uint64_t applied = 0;     // commands the board thread took

  PanelImage panel{};
  bool showing = false;
  std::uint64_t panel_version = 0;
  std::string panel_b64;  // of panel_version, made when first asked for
  std::uint64_t panel_b64_version = ~0ull;

  std::string console;
  std::uint64_t console_base = 0;  // absolute offset of console[0]

  WebStatus status;
  std::uint64_t status_version = 0;

  std::vector<std::int16_t> audio = std::vector<std::int16_t>(2 * kAudioRing);
  std::uint64_t audio_end = 0;  // frames published since start

  std::string hello;

  void routes();
  bool host_ok(const httplib::Request& req) const;
  bool queue(WebCommand c, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void sound(const httplib::Request& req, httplib::Response& res);
  void panel_png(httplib::Response& res);
  bool open_stream(httplib::Response& res);
};

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}
WebServer::~WebServer() { stop(); }

int WebServer::port() const { return impl_->port; }

bool WebServer::start(const Config& config, std::string& error) {
  Impl& m = *impl_;
  m.config = config;
  std::string parts;
  for (auto& [name, present] : config.parts)
    parts +=
        (parts.empty() ? "" : ",") + web::json_string(name) + ":" + (present ? "true" : "false");
  m.hello = "{\"parts\":{" + parts + "},\"rate\":" + std::to_string(AudioOut::kRate) + "}";

  httplib::Headers file_headers = {{"Cache-Control", "no-cache"}};
  if (!m.svr.set_mount_point("/", config.root, file_headers)) {
    error = "the browser board's files are not at " + config.root +
            ": pass --web-root DIR (the repository's web/)";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vboard-web-XXXXXX";
  if (!mkdtemp(templ.data())) {
    error = "cannot make a temporary directory under " + templ.substr(0, templ.rfind('/')) + ": " +
            std::strerror(errno) + " (set TMPDIR to a writable directory)";
    return false;
  }
  m.tmpdir = templ;

  // Each open stream holds a worker for as long as the page is open.
  m.svr.new_task_queue = [] { return new httplib::ThreadPool(2 * kMaxStreams + 8); };
  // SO_REUSEADDR only: with SO_REUSEPORT a second board could share the port.
  m.svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  m.svr.set_payload_max_length(kMaxBody);
  m.svr.set_keep_alive_timeout(1);
  m.svr.set_read_timeout(5);
  m.svr.set_write_timeout(5);
  m.routes();

  int port = config.port;
  bool bound = config.port == 0 ? (port = m.svr.bind_to_any_port(config.host)) > 0
                                : m.svr.bind_to_port(config.host, config.port);
  if (!bound) {
    error = bind_error(config.host, config.port);
    return false;
  }
  m.port = port;
  m.thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  // stop() only reaches a server that has started accepting.
  for (int i = 0; i < 2000 && !m.svr.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void WebServer::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.stopping = true;
  }
  m.cv.notify_all();
  if (m.thread.joinable()) {
    m.svr.stop();
    m.thread.join();
  }
  if (!m.tmpdir.empty()) {
    ::rmdir(m.tmpdir.c_str());
    m.tmpdir.clear();
  }
}

// --- Board thread ---

std::vector<WebCommand> WebServer::take_commands() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  std::vector<WebCommand> out;
  out.swap(m.commands);
  m.command_text = 0;
  m.applied += out.size();
  return out;
}

void WebServer::publish_panel(const PanelImage& panel, bool showing) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (showing == m.showing && panel == m.panel && m.panel_version) return;
    m.panel = panel;
    m.showing = showing;
    ++m.panel_version;
  }
  m.cv.notify_all();
}

void WebServer::publish_console(std::string_view bytes) {
  if (bytes.empty()) return;
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.console.append(bytes);
    if (m.console.size() > 2 * kConsoleKeep) {
      std::size_t drop = m.console.size() - kConsoleKeep;
      m.console.erase(0, drop);
      m.console_base += drop;
    }
  }
  m.cv.notify_all();
}

void WebServer::publish_audio(const std::int16_t* lr, std::size_t frames) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    for (std::size_t i = 0; i < frames; ++i) {
      std::size_t at = (m.audio_end + i) % kAudioRing;
      m.audio[2 * at] = lr[2 * i];
      m.audio[2 * at + 1] = lr[2 * i + 1];
    }
    m.audio_end += frames;
  }
  m.cv.notify_all();
}

void WebServer::publish_status(const WebStatus& status) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.status = status;
    ++m.status_version;
  }
  m.cv.notify_all();
}

// --- HTTP side ---

// Requests must name this server as the browser reached it: a page of another
// site that had its name resolve to 127.0.0.1 cannot read the board.
bool WebServer::Impl::host_ok(const httplib::Request& req) const {
  if (!web::is_loopback(config.host)) return true;
  std::string h = req.get_header_value("Host");
  std::string p = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (h == name || h == name + p) return true;
  // Any other 127.x.y.z the server was asked to listen on.
  return h == config.host || h == config.host + p;
}

bool WebServer::Impl::queue(WebCommand c, httplib::Response& res) {
  {
    std::lock_guard lk(mu);
    if (commands.size() >= kMaxCommands) {
      reply(res, 503, "too many inputs waiting for the board");
      return false;
    }
    if (c.kind == WebCommand::Kind::Type) {
      if (command_text + status.uart_backlog + c.text.size() > kMaxTypeBacklog) {
        reply(res, 503, "the console input is full: wait for the board to take it");
        return false;
      }
      command_text += c.text.size();
    }
    commands.push_back(std::move(c));
  }
  res.status = 204;
  return true;
}

bool WebServer::Impl::open_stream(httplib::Response& res) {
  if (++streams > kMaxStreams) {
    --streams;
    reply(res, 503, "too many pages open on this board");
    return false;
  }
  res.set_header("Cache-Control", "no-store");
  return true;
}

void WebServer::Impl::events(const httplib::Request&, httplib::Response& res) {
  if (!open_stream(res)) return;
  struct Seen {
    bool hello = false;
    std::uint64_t panel = 0, status = 0, console = 0;
    Clock::time_point next{}, keepalive{};
  };
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard lk(mu);
    std::uint64_t end = console_base + console.size();
    seen->console = end - std::min<std::uint64_t>(console.size(), kConsoleFirst);
  }
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, seen](std::size_t, httplib::DataSink& sink) {
        std::string out;
        {
          std::unique_lock lk(mu);
          if (cv.wait_until(lk, seen->next, [&] { return stopping; })) return false;
          auto changed = [&] {
            return stopping || !seen->hello || seen->panel != panel_version ||
                   seen->status != status_version || seen->console != console_base + console.size();
          };
          if (!cv.wait_until(lk, seen->keepalive, changed)) {
            out = ": still here\n\n";
          } else {
            if (stopping) return false;
            if (!seen->hello) {
              out += "event: hello\ndata: " + hello + "\n\n";
              seen->hello = true;
            }
            if (seen->panel != panel_version) {
              if (panel_b64_version != panel_version) {
                std::string packed = web::pack_panel(panel);
                panel_b64 = web::base64(reinterpret_cast<const std::uint8_t*>(packed.data()),
                                        packed.size());
                panel_b64_version = panel_version;
              }
              out += "event: panel\ndata: {\"on\":";
              out += showing ? "true" : "false";
              out += ",\"px\":\"" + panel_b64 + "\"}\n\n";
              seen->panel = panel_version;
            }
            if (seen->status != status_version) {
              out += "event: status\ndata: " + status_json(status) + "\n\n";
              seen->status = status_version;
            }
            std::uint64_t end = console_base + console.size();
            if (seen->console != end) {
              std::uint64_t from = std::max(seen->console, console_base);
              std::size_t n = std::size_t(std::min<std::uint64_t>(end - from, kConsoleFirst));
              std::string_view text(console.data() + (from - console_base), n);
              out += "event: console\ndata: " + web::json_string(text) + "\n\n";
              seen->console = from + n;
            }
          }
        }
        auto now = Clock::now();
        seen->next = now + kPushInterval;
        seen->keepalive = now + kKeepAlive;
        return sink.write(out.data(), out.size());
      },
      [this](bool) { --streams; });
}

void WebServer::Impl::sound(const httplib::Request&, httplib::Response& res) {
  if (!open_stream(res)) return;
  struct Seen {
    std::uint64_t pos = 0;
    Clock::time_point last_write = Clock::now();
    std::vector<std::int16_t> buf;
  };
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard lk(mu);
    seen->pos = audio_end;  // live: what plays from now on
  }
  res.set_chunked_content_provider(
      "application/octet-stream",
      [this, seen](std::size_t, httplib::DataSink& sink) {
        std::size_t n = 0;
        {
          std::unique_lock lk(mu);
          cv.wait_for(lk, std::chrono::milliseconds(500),
                      [&] { return stopping || audio_end != seen->pos; });
          if (stopping) return false;
          if (audio_end - seen->pos > kAudioRing) seen->pos = audio_end - kAudioRing;
          n = std::size_t(std::min<std::uint64_t>(audio_end - seen->pos, kAudioChunk));
          seen->buf.resize(2 * std::max<std::size_t>(n, 1));
          for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = (seen->pos + i) % kAudioRing;
            seen->buf[2 * i] = audio[2 * at];
            seen->buf[2 * i + 1] = audio[2 * at + 1];
          }
          seen->pos += n;
        }
        auto now = Clock::now();
        if (n == 0) {
          // Silence: one silent frame now and then tells a page that went
          // away from one that listens.
          if (now - seen->last_write < std::chrono::seconds(2)) return true;
          seen->buf.assign(2, 0);
          n = 1;
        }
        seen->last_write = now;
        // Little-endian, as the page reads it.
        std::string bytes(4 * n, '\0');
        for (std::size_t i = 0; i < 2 * n; ++i) {
          auto v = std::uint16_t(seen->buf[i]);
          bytes[2 * i] = char(v & 0xff);
          bytes[2 * i + 1] = char(v >> 8);
        }
        return sink.write(bytes.data(), bytes.size());
      },
      [this](bool) { --streams; });
}

void WebServer::Impl::panel_png(httplib::Response& res) {
  PanelImage copy;
  {
    std::lock_guard lk(mu);
    copy = panel;
  }
  std::string path = tmpdir + "/panel-" + std::to_string(png_count++) + ".png";
  std::string err;
  if (!save_grey_png(path, copy.data(), kPanelWidth, kPanelHeight, 1, &err)) {
    reply(res, 500, err);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  res.set_header("Cache-Control", "no-store");
  res.set_content(png, "image/png");
}

void WebServer::Impl::routes() {
  using httplib::Request;
  using httplib::Response;
  using HR = httplib::Server::HandlerResponse;

  svr.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (!host_ok(req)) {
      reply(res, 403, "this board answers to 127.0.0.1 and localhost only");
      return HR::Handled;
    }
    if (req.method == "POST") {
      // A custom header makes browsers ask before a page of another origin
      // may send it, and nothing here answers that question: other sites
      // cannot press the board's keys.
      if (req.get_header_value("X-Vboard") != "1") {
        reply(res, 403, "inputs need the header X-Vboard: 1");
        return HR::Handled;
      }
      if (req.has_header("Origin") &&
          req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
        reply(res, 403, "inputs from another origin are refused");
        return HR::Handled;
      }
    }
    return HR::Unhandled;
  });
  svr.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) {
      const char* what = res.status == 404   ? "not found"
                         : res.status == 413 ? "request too large"
                         : res.status == 405 ? "method not allowed"
                                             : "bad request";
      reply(res, res.status, what);
    }
  });

  svr.Get("/events", [this](const Request& req, Response& res) { events(req, res); });
  svr.Get("/audio", [this](const Request& req, Response& res) { sound(req, res); });
  svr.Get("/panel.png", [this](const Request&, Response& res) { panel_png(res); });
  svr.Get("/state", [this](const Request&, Response& res) {
    std::string body;
    {
      std::lock_guard lk(mu);
      body = "{\"status\":" + status_json(status) + ",\"applied\":" + std::to_string(applied) +
             ",\"queued\":" + std::to_string(commands.size()) +
             ",\"console_bytes\":" + std::to_string(console_base + console.size()) +
             ",\"panel_version\":" + std::to_string(panel_version) +
             ",\"showing\":" + (showing ? "true" : "false") + ",\"hello\":" + hello + "}";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
  });

  svr.Post("/key", [this](const Request& req, Response& res) {
    WebCommand c;
    c.kind = WebCommand::Kind::Key;
    if (req.get_param_value_count("key") != 1 ||
        !parse_small(req.get_param_value("key"), 0, 15, c.id))
      return reply(res, 400, "key must be a key code from 0 to 15");
    if (!parse_down(req, c.down)) return reply(res, 400, "down must be 1 or 0");
    queue(std::move(c), res);
  });
  svr.Post("/button", [this](const Request& req, Response& res) {
    WebCommand c;
    c.kind = WebCommand::Kind::Button;
    std::string b = req.get_param_value_count("button") == 1 ? req.get_param_value("button") : "";
    if (b == "left")
      c.id = 0;
    else if (b == "right")
      c.id = 1;
    else
      return reply(res, 400, "button must be left or right");
    if (!parse_down(req, c.down)) return reply(res, 400, "down must be 1 or 0");
    queue(std::move(c), res);
  });
  svr.Post("/type", [this](const Request& req, Response& res) {
    if (req.body.size() > kMaxTypeText)
      return reply(res, 413, "at most " + std::to_string(kMaxTypeText) + " bytes at a time");
    if (req.body.empty()) return reply(res, 400, "nothing to type");
    WebCommand c;
    c.kind = WebCommand::Kind::Type;
    c.text = req.body;
    queue(std::move(c), res);
  });
  svr.Post("/reset", [this](const Request&, Response& res) {
    WebCommand c;
    c.kind = WebCommand::Kind::Reset;
    queue(std::move(c), res);
  });
}

}  // namespace vb
