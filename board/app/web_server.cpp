#include "app/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <httplib.h>
#include <list>
#include <map>
#include <mutex>
#include <png.h>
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

std::string panel_png(const PanelImage& panel, int y0, int y1) {
  y0 = std::clamp(y0, 0, kPanelHeight - 1);
  y1 = std::clamp(y1, y0 + 1, kPanelHeight);
  std::vector<std::uint8_t> grey(std::size_t(y1 - y0) * kPanelWidth);
  for (std::size_t i = 0; i < grey.size(); ++i)
    grey[i] = std::uint8_t(255 - 17 * std::min<int>(panel[std::size_t(y0) * kPanelWidth + i], 15));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kPanelWidth;
  image.height = png_uint_32(y1 - y0);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, grey.data(), 0, nullptr)) return {};
  out.resize(size);
  png_image_free(&image);
  return out;
}

std::string json_string(std::string_view bytes) { return quoted(bytes, "\\u", 4); }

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

}  // namespace web

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPushInterval = std::chrono::milliseconds(33);  // at most ~30 pushes a second
constexpr auto kKeepAlive = std::chrono::seconds(1);           // a page hears at least this often
constexpr auto kPageLinger = std::chrono::seconds(10);         // a page without its stream, at most
constexpr std::size_t kHistoryKeep = 256 * 1024;               // console history kept for new pages
constexpr std::size_t kHistoryFirst = 64 * 1024;               // what a new page gets of it
constexpr std::size_t kHistoryChunk = 16 * 1024;               // per push
constexpr std::size_t kAudioRing = 1 << 16;                    // frames, about 2 s
constexpr std::size_t kAudioChunk = 4096;                      // frames per write at most
constexpr std::size_t kMaxEarly = 256;  // inputs of a page waiting for an earlier one
// A stream writes nothing new while this much of what it wrote is still on
// its way: a slow client gets the latest picture late, never a queue of them.
constexpr int kEventsUnsent = 8 * 1024;
constexpr int kAudioUnsent = 64 * 1024;
constexpr int kWorkers = WebServer::kMaxStreams + 8;
constexpr std::size_t kMaxJobs = 256;  // whole requests waiting for a worker
constexpr int kMaxRequestsPerConnection = 100;
// A refused client may still be sending; this much more is read (and
// dropped) so that it sees the answer before the connection is reset.
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
// GET /state waits this long at most for the board thread's fresh status (it
// publishes one between two run chunks, a few ms apart), else answers the last.
constexpr auto kFreshStatus = std::chrono::milliseconds(20);

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string status_json(const WebStatus& s, std::uint64_t recordings) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"leds\":[%s,%s],\"segs\":%u,\"t\":%.6f,\"factor\":%.3f,\"paced\":%s,"
                "\"behind\":%s,\"halted\":%s,\"paused\":%s,\"speed\":%g,\"keys\":%u,"
                "\"buttons\":%u,\"recording\":%s,\"recordings\":%llu,\"backlog\":%zu,"
                "\"w\":%lld}",
                s.led_left ? "true" : "false", s.led_right ? "true" : "false", unsigned(s.segments),
                s.emulated_s, s.factor, s.paced ? "true" : "false", s.behind ? "true" : "false",
                s.halted ? "true" : "false", s.paused ? "true" : "false", s.speed,
                unsigned(s.keys_held), unsigned(s.buttons_held), s.recording ? "true" : "false",
                static_cast<unsigned long long>(recordings), s.uart_backlog,
                static_cast<long long>(wall_ms()));
  return buf;
}

// Why binding failed, in words that say what to do.
std::string bind_error(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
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

bool parse_uint(const std::string& s, std::uint64_t hi, std::uint64_t& out) {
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

// The one value of parameter `name`, or false.
bool param(const httplib::Request& req, const char* name, std::string& out) {
  if (req.get_param_value_count(name) != 1) return false;
  out = req.get_param_value(name);
  return true;
}

bool parse_down(const httplib::Request& req, bool& down) {
  std::string d;
  if (!param(req, "down", d) || (d != "0" && d != "1")) return false;
  down = d == "1";
  return true;
}

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string random_token() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (std::uint8_t v : b) {
    t += kHex[v >> 4];
    t += kHex[v & 15];
  }
  return t;
}

int unsent_bytes(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// --- Connections ---------------------------------------------------------

struct Conn {
  int fd = -1;
  std::string buf;               // read, not yet served (a pipelined request may follow)
  Clock::time_point since{};     // reading of the current request began
  Clock::time_point deadline{};  // it must be complete by then
  bool started = false;          // a byte of the current request has come
  bool closing = false;          // answered with an error: read until the client goes
  std::size_t drained = 0;       // bytes dropped since
  int served = 0;
};

// One request, whole, for httplib to serve; writes go to the socket.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, std::string_view request) : fd_(fd), in_(request) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override {
    if (broken_) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      broken_ = true;  // the client went
      return false;
    }
    pollfd w{fd_, POLLOUT, 0};
    if (::poll(&w, 1, WebServer::kRequestSeconds * 1000) <= 0 || (w.revents & POLLOUT) == 0) {
      broken_ = true;
      return false;
    }
    return true;
  }
  ssize_t read(char* ptr, std::size_t size) override {
    std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    std::size_t done = 0;
    while (done < size && !broken_) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += std::size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd w{fd_, POLLOUT, 0};
        if (::poll(&w, 1, WebServer::kRequestSeconds * 1000) <= 0) broken_ = true;
      } else {
        broken_ = true;
      }
    }
    return broken_ ? -1 : ssize_t(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    name_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    name_of(::getsockname, ip, port);
  }
  int socket() const override { return fd_; }

  bool broken() const { return broken_; }
  std::size_t consumed() const { return pos_; }

 private:
  void name_of(int (*fn)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (fn(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  int fd_;
  std::string_view in_;
  std::size_t pos_ = 0;
  mutable bool broken_ = false;
};

// The connection whose request this worker thread serves (a stream handler
// looks at its socket).
thread_local ConnStream* tl_stream = nullptr;

// httplib accepts and parses; the reading and the threads are ours.
class Server : public httplib::Server {
 public:
  std::function<void(int)> on_accept;
  bool serve(httplib::Stream& s, bool close, bool& closed) {
    return process_request(s, close, closed, nullptr);
  }
  // httplib listens with a backlog of 5: a burst of connections would wait
  // in SYN retries, seconds long, before anyone looked at them.
  void deepen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(int sock) override {
    on_accept(sock);
    return true;
  }
};

// Runs what the accepting thread hands over at once: handing over is all
// that on_accept does.
struct InlineQueue : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// What a request head says about how much more to read.
struct HeadCheck {
  enum { Incomplete, Complete, Refuse } what = Incomplete;
  std::size_t length = 0;  // Complete: head and body
  int status = 0;          // Refuse
  const char* message = "";
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

HeadCheck check_head(std::string_view buf) {
  HeadCheck r;
  std::size_t end = buf.find("\r\n\r\n");
  std::string_view head = buf.substr(0, std::min(end, buf.size()));
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2))
    ++lines;
  if (lines > WebServer::kMaxHeaders || head.size() > WebServer::kMaxHead ||
      (end == std::string_view::npos && buf.size() > WebServer::kMaxHead)) {
    r.what = HeadCheck::Refuse;
    r.status = 431;
    r.message = "Request Header Fields Too Large";
    return r;
  }
  if (end == std::string_view::npos) return r;
  std::size_t body = 0;
  bool have_length = false;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, (next == std::string_view::npos ? head.size() : next) - at - 2);
    at = next;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto refuse = [&](int status, const char* message) {
      r.what = HeadCheck::Refuse;
      r.status = status;
      r.message = message;
    };
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (have_length || !parse_uint(std::string(value), ~0ull >> 1, n)) {
        refuse(400, "Bad Request");
        return r;
      }
      if (n > WebServer::kMaxBody) {
        refuse(413, "Payload Too Large");
        return r;
      }
      body = std::size_t(n);
      have_length = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      refuse(501, "Not Implemented");  // bodies come with their length
      return r;
    } else if (iequals(name, "Range") && value.find(',') != std::string_view::npos) {
      refuse(416, "Range Not Satisfiable");  // one range at most
      return r;
    }
  }
  if (buf.size() < end + 4 + body) return r;
  r.what = HeadCheck::Complete;
  r.length = end + 4 + body;
  return r;
}

// Reads every connection on one thread until its request is whole, then
// hands it to a worker; the worker hands a kept-alive connection back.
class Gate {
 public:
  using Serve = std::function<void(Conn&)>;

  Gate() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Gate() { stop(); }

  void start(Serve serve) {
    serve_ = std::move(serve);
    thread_ = std::thread([this] { loop(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    for (Conn& c : reading_) ::close(c.fd);
    for (Conn& c : inbox_) ::close(c.fd);
    for (Conn& c : jobs_) ::close(c.fd);
    reading_.clear();
    inbox_.clear();
    jobs_.clear();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  // A new connection (from the accepting thread) or one kept alive (from a
  // worker).
  void add(Conn c) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(c.fd);
        return;
      }
      inbox_.push_back(std::move(c));
    }
    wake();
  }

  void accept(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Conn c;
    c.fd = fd;
    c.since = Clock::now();
    c.deadline = c.since + std::chrono::seconds(WebServer::kIdleSeconds);
    add(std::move(c));
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]]
      auto n = ::write(wake_, &one, sizeof one);
  }

  // Answers a refused request and keeps reading (and dropping) what the
  // client still sends for a moment, so that it sees the answer.
  void refuse(Conn& c, int status, const char* message) {
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                          "Connection: close\r\n\r\n%s\n",
                          status, message, std::strlen(message) + 1, message);
    [[maybe_unused]] auto w = ::send(c.fd, head, std::size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    c.closing = true;
    c.buf.clear();
    c.deadline = Clock::now() + std::chrono::seconds(1);
  }

  // Whole request: to a worker. Returns false when the connection is done.
  bool examine(Conn& c) {
    if (c.closing) {
      c.buf.clear();
      return true;
    }
    if (!c.started && !c.buf.empty()) {
      c.started = true;
      c.deadline = Clock::now() + std::chrono::seconds(WebServer::kRequestSeconds);
    }
    HeadCheck h = check_head(c.buf);
    if (h.what == HeadCheck::Refuse) {
      refuse(c, h.status, h.message);
      return true;
    }
    if (h.what == HeadCheck::Incomplete) return true;
    {
      std::lock_guard lk(mu_);
      if (jobs_.size() >= kMaxJobs) {
        refuse(c, 503, "Service Unavailable");
        return true;
      }
      jobs_.push_back(std::move(c));
    }
    cv_.notify_one();
    return false;
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        for (Conn& c : inbox_) reading_.push_back(std::move(c));
        inbox_.clear();
      }
      // Connections handed back may already hold their next request.
      for (auto it = reading_.begin(); it != reading_.end();)
        it = !it->buf.empty() && !it->started && !examine(*it) ? reading_.erase(it) : ++it;
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (Conn& c : reading_) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
      ::poll(fds.data(), fds.size(), std::max(ms, 0));
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      now = Clock::now();
      std::size_t i = 1;
      for (auto it = reading_.begin(); it != reading_.end(); ++i) {
        Conn& c = *it;
        bool keep = true;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          std::size_t room = WebServer::kMaxHead + WebServer::kMaxBody + 4 -
                             std::min(c.buf.size(), WebServer::kMaxHead + WebServer::kMaxBody);
          ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, std::max<std::size_t>(room, 1)), 0);
          if (n > 0) {
            if (!c.closing) c.buf.append(buf, std::size_t(n));
            c.drained += c.closing ? std::size_t(n) : 0;
            keep = examine(c);  // false: gone to a worker
            if (keep && c.drained >= kMaxDrain) {
              ::close(c.fd);
              keep = false;
            }
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(c.fd);
            it = reading_.erase(it);
            continue;
          }
        }
        if (keep && now >= c.deadline) {
          ::close(c.fd);  // too slow, or idle for too long
          keep = false;
        }
        it = keep ? ++it : reading_.erase(it);
      }
      // Too many at once, after every whole request has gone to a worker:
      // the one that has been sending a request for longest goes. One that
      // came in the last second may not have been read yet: it stays, up to
      // a hard cap.
      while (reading_.size() > WebServer::kMaxReading) {
        auto oldest =
            std::min_element(reading_.begin(), reading_.end(), [](const Conn& a, const Conn& b) {
              return a.started != b.started ? a.started : a.since < b.since;
            });
        if (now - oldest->since < std::chrono::seconds(1) &&
            reading_.size() < 4 * WebServer::kMaxReading)
          break;
        ::close(oldest->fd);
        reading_.erase(oldest);
      }
    }
  }

  void work() {
    for (;;) {
      Conn c;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        c = std::move(jobs_.front());
        jobs_.pop_front();
      }
      serve_(c);
      if (c.fd < 0) continue;
      c.started = false;
      c.since = Clock::now();
      c.deadline = c.since + std::chrono::seconds(WebServer::kIdleSeconds);
      add(std::move(c));
    }
  }

  int wake_;
  Serve serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Conn> reading_;  // the gate thread's own
  std::vector<Conn> inbox_;
  std::deque<Conn> jobs_;
};

}  // namespace

// --- The board's side of the server ---------------------------------------

struct WebServer::Impl {
  Config config;
  int port = -1;
  Server svr;
  Gate gate;
  std::thread thread;
  std::atomic<int> streams{0};
  std::atomic<int> event_streams{0};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  std::vector<WebCommand> commands;
  std::size_t command_text = 0;  // bytes of Type commands queued
  std::uint64_t applied = 0;     // commands the board thread took

  // A page of the board: its inputs come numbered and are taken in that
  // order, whatever order the requests arrive in.
  struct Page {
    std::uint64_t id = 0;
    std::uint64_t next_seq = 1;
    std::map<std::uint64_t, WebCommand> early;
    bool events = false;
    int audio_gen = 0;
    Clock::time_point idle_since{};
  };
  std::map<std::string, Page> pages;  // by token
  std::uint64_t next_page = 1;

  PanelImage panel{};
  bool showing = false;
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

  WebStatus status;
  std::uint64_t status_version = 0;
  std::atomic<bool> want_status{false};
  std::string recording;
  std::uint64_t recordings = 0;

  std::vector<std::int16_t> audio = std::vector<std::int16_t>(2 * kAudioRing);
  std::uint64_t audio_end = 0;  // frames published since start

  std::string hello;

  void routes();
  void serve(Conn& c);
  bool host_ok(const httplib::Request& req) const;
  bool push(WebCommand c, httplib::Response& res);
  void queue(const httplib::Request& req, WebCommand c, httplib::Response& res);
  void add_history(bool input, std::string_view from, std::string_view bytes);
  void end_page(const std::string& token);
  void prune_pages();
  Page* page_of(const httplib::Request& req, std::string& token);
  void events(const httplib::Request& req, httplib::Response& res);
  void sound(const httplib::Request& req, httplib::Response& res);
};

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}
WebServer::~WebServer() { stop(); }

int WebServer::port() const { return impl_->port; }

bool WebServer::page_connected() const { return impl_->event_streams.load() > 0; }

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
  m.svr.new_task_queue = [] { return new InlineQueue; };
  m.svr.on_accept = [&m](int fd) { m.gate.accept(fd); };
  // SO_REUSEADDR only: with SO_REUSEPORT a second board could share the port.
  m.svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  m.svr.set_payload_max_length(kMaxBody);
  m.routes();

  int port = config.port;
  bool bound = config.port == 0 ? (port = m.svr.bind_to_any_port(config.host)) > 0
                                : m.svr.bind_to_port(config.host, config.port);
  if (!bound) {
    error = bind_error(config.host, config.port);
    return false;
  }
  m.port = port;
  m.svr.deepen_backlog();
  m.gate.start([&m](Conn& c) { m.serve(c); });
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
  m.gate.stop();
}

void WebServer::Impl::serve(Conn& c) {
  HeadCheck h = check_head(c.buf);
  ConnStream s(c.fd, std::string_view(c.buf).substr(0, h.length));
  tl_stream = &s;
  bool closed = false;
  bool last = ++c.served >= kMaxRequestsPerConnection;
  bool ok = svr.serve(s, last, closed);
  tl_stream = nullptr;
  if (!ok || closed || last || s.broken()) {
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  c.buf.erase(0, h.length);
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

void WebServer::Impl::add_history(bool input, std::string_view from, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!input && !history.empty() && !history.back().input) {
    history.back().text.append(bytes);
  } else {
    history.push_back({history_end, input, std::string(from), std::string(bytes)});
  }
  history_end += bytes.size();
  history_bytes += bytes.size();
  while (history_bytes > kHistoryKeep && history.size() > 1) {
    history_bytes -= history.front().text.size();
    history.pop_front();
  }
}

void WebServer::publish_console(std::string_view bytes) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.add_history(false, {}, bytes);
  }
  m.cv.notify_all();
}

void WebServer::publish_input(std::string_view bytes, std::string_view from) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.add_history(true, from, bytes);
  }
  m.cv.notify_all();
}

void WebServer::publish_power_on() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.add_history(true, "power-on", "power-on");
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

bool WebServer::status_wanted() { return impl_->want_status.exchange(false); }

void WebServer::publish_recording(std::string script) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    m.recording = std::move(script);
    ++m.recordings;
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

// Under mu.
bool WebServer::Impl::push(WebCommand c, httplib::Response& res) {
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
  return true;
}

WebServer::Impl::Page* WebServer::Impl::page_of(const httplib::Request& req, std::string& token) {
  if (!param(req, "page", token)) return nullptr;
  auto it = pages.find(token);
  return it == pages.end() ? nullptr : &it->second;
}

void WebServer::Impl::queue(const httplib::Request& req, WebCommand c, httplib::Response& res) {
  std::lock_guard lk(mu);
  if (!req.has_param("page")) {
    // A client of the API: one request at a time is its order.
    if (push(std::move(c), res)) res.status = 204;
    return;
  }
  std::string token, s;
  Page* p = page_of(req, token);
  if (!p) return reply(res, 409, "this page is no longer connected to the board: reload it");
  std::uint64_t seq = 0;
  if (!param(req, "seq", s) || !parse_uint(s, 1ull << 50, seq) || seq == 0)
    return reply(res, 400, "seq must be the input's number, from 1");
  c.page = p->id;
  res.status = 204;
  if (seq < p->next_seq) return;  // sent again: taken already
  if (seq > p->next_seq) {
    if (p->early.size() >= kMaxEarly) return reply(res, 503, "too many inputs out of order");
    p->early.emplace(seq, std::move(c));
    return;
  }
  if (!push(std::move(c), res)) return;
  ++p->next_seq;
  for (auto it = p->early.find(p->next_seq); it != p->early.end();
       it = p->early.find(p->next_seq)) {
    if (!push(std::move(it->second), res)) break;
    p->early.erase(it);
    ++p->next_seq;
  }
}

// Under mu. The board lets go of what the page held.
void WebServer::Impl::end_page(const std::string& token) {
  auto it = pages.find(token);
  if (it == pages.end()) return;
  WebCommand c;
  c.kind = WebCommand::Kind::Gone;
  c.page = it->second.id;
  commands.push_back(std::move(c));
  pages.erase(it);
  cv.notify_all();
}

// Under mu: pages that opened no stream, or lost it, for a while are gone.
void WebServer::Impl::prune_pages() {
  auto now = Clock::now();
  for (auto it = pages.begin(); it != pages.end();) {
    auto next = std::next(it);
    if (!it->second.events && now - it->second.idle_since > kPageLinger) end_page(it->first);
    it = next;
  }
}

void WebServer::Impl::events(const httplib::Request& req, httplib::Response& res) {
  std::string token;
  struct Seen {
    bool hello = false;
    PanelImage have{};
    bool have_on = false, drawn = false;
    std::uint64_t panel = 0, status = 0, history = 0, recordings = 0;
    Clock::time_point next{}, keepalive{};
    int fd = -1;
  };
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard lk(mu);
    Page* p = page_of(req, token);
    if (!p)
      return reply(res, 403, "event streams are for the board's pages: open the board's page");
    if (p->events) return reply(res, 409, "this page has its event stream already");
    p->events = true;
    std::uint64_t first = history.empty() ? history_end : history.front().start;
    seen->history =
        std::max(first, history_end - std::min<std::uint64_t>(history_end, kHistoryFirst));
    seen->recordings = recordings;
  }
  ++streams;
  ++event_streams;
  if (tl_stream) {
    seen->fd = tl_stream->socket();
    int size = 16 * 1024;
    setsockopt(seen->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, seen, token](std::size_t, httplib::DataSink& sink) {
        std::string out;
        PanelImage now_panel;
        bool now_on = false, look = false;
        {
          std::unique_lock lk(mu);
          auto gone = [&] { return stopping || !pages.count(token); };
          if (cv.wait_until(lk, seen->next, gone)) return false;
          auto changed = [&] {
            return gone() || !seen->hello || seen->panel != panel_version ||
                   seen->status != status_version || seen->history != history_end;
          };
          if (!cv.wait_until(lk, seen->keepalive, changed)) {
            out = ": still here\n\n";
          } else if (gone()) {
            return false;
          } else if (seen->fd >= 0 && unsent_bytes(seen->fd) > kEventsUnsent) {
            // The client is behind: nothing new until it has caught up.
            seen->next = Clock::now() + kPushInterval;
            return true;
          } else {
            if (!seen->hello) {
              out += "event: hello\ndata: " + hello.substr(0, hello.size() - 1) +
                     ",\"w\":" + std::to_string(wall_ms()) + "}\n\n";
              seen->hello = true;
            }
            if (seen->panel != panel_version) {
              now_panel = panel;
              now_on = showing;
              look = true;
              seen->panel = panel_version;
            }
            if (seen->status != status_version) {
              out += "event: status\ndata: " + status_json(status, recordings) + "\n\n";
              seen->status = status_version;
            }
            if (seen->recordings != recordings) {
              out += "event: recording\ndata: " + web::json_string(recording) + "\n\n";
              seen->recordings = recordings;
            }
            std::uint64_t from =
                std::max(seen->history, history.empty() ? history_end : history.front().start);
            std::size_t budget = kHistoryChunk;
            for (const Entry& e : history) {
              std::uint64_t end = e.start + e.text.size();
              if (end <= from || budget == 0) continue;
              std::size_t off = std::size_t(from - e.start);
              std::size_t n = std::min(e.text.size() - off, budget);
              std::string_view text(e.text.data() + off, n);
              if (e.input)
                out += "event: input\ndata: {\"from\":" + web::json_string(e.from) +
                       ",\"text\":" + web::json_string(text) + "}\n\n";
              else
                out += "event: console\ndata: " + web::json_string(text) + "\n\n";
              from += n;
              budget -= n;
            }
            seen->history = from;
          }
        }
        if (look) {
          int y0 = kPanelHeight, y1 = 0;
          for (int y = 0; y < kPanelHeight; ++y) {
            auto row = now_panel.begin() + y * kPanelWidth;
            if (!seen->drawn ||
                !std::equal(row, row + kPanelWidth, seen->have.begin() + y * kPanelWidth)) {
              y0 = std::min(y0, y);
              y1 = y + 1;
            }
          }
          if (y1 > y0 || now_on != seen->have_on || !seen->drawn) {
            if (y1 <= y0) y0 = 0, y1 = 1;
            std::string png = web::panel_png(now_panel, y0, y1);
            out += "event: panel\ndata: {\"on\":";
            out += now_on ? "true" : "false";
            out += ",\"y\":" + std::to_string(y0) + ",\"png\":\"" +
                   web::base64(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()) +
                   "\"}\n\n";
            seen->have = now_panel;
            seen->have_on = now_on;
            seen->drawn = true;
          }
        }
        auto now = Clock::now();
        seen->next = now + kPushInterval;
        seen->keepalive = now + kKeepAlive;
        if (out.empty()) return true;
        return sink.write(out.data(), out.size());
      },
      [this, token](bool) {
        --streams;
        --event_streams;
        std::lock_guard lk(mu);
        end_page(token);
      });
}

void WebServer::Impl::sound(const httplib::Request& req, httplib::Response& res) {
  std::string token;
  struct Seen {
    std::uint64_t pos = 0;
    int gen = 0;
    int fd = -1;
    Clock::time_point last_write = Clock::now();
    std::vector<std::int16_t> buf;
  };
  auto seen = std::make_shared<Seen>();
  {
    std::lock_guard lk(mu);
    Page* p = page_of(req, token);
    if (!p) return reply(res, 403, "the sound is for the board's pages: open the board's page");
    seen->gen = ++p->audio_gen;  // a page plays one stream: a new one ends the last
    seen->pos = audio_end;       // live: what plays from now on
  }
  ++streams;
  if (tl_stream) {
    seen->fd = tl_stream->socket();
    int size = 64 * 1024;
    setsockopt(seen->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "application/octet-stream",
      [this, seen, token](std::size_t, httplib::DataSink& sink) {
        std::size_t n = 0;
        {
          std::unique_lock lk(mu);
          auto gone = [&] {
            auto it = pages.find(token);
            return stopping || it == pages.end() || it->second.audio_gen != seen->gen;
          };
          cv.wait_for(lk, std::chrono::milliseconds(500),
                      [&] { return gone() || audio_end != seen->pos; });
          if (gone()) return false;
          if (seen->fd >= 0 && unsent_bytes(seen->fd) > kAudioUnsent) {
            // Behind: skip to what plays now rather than fall further back.
            seen->pos = audio_end;
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return true;
          }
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
          if (now - seen->last_write < std::chrono::seconds(1)) return true;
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
                         : res.status == 416 ? "range not satisfiable"
                                             : "bad request";
      reply(res, res.status, what);
    }
  });

  svr.Get("/events", [this](const Request& req, Response& res) { events(req, res); });
  svr.Get("/audio", [this](const Request& req, Response& res) { sound(req, res); });
  svr.Get("/panel.png", [this](const Request&, Response& res) {
    PanelImage copy;
    {
      std::lock_guard lk(mu);
      copy = panel;
    }
    std::string png = web::panel_png(copy, 0, kPanelHeight);
    if (png.empty()) return reply(res, 500, "the panel could not be encoded");
    res.set_header("Cache-Control", "no-store");
    res.set_content(png, "image/png");
  });
  svr.Get("/state", [this](const Request&, Response& res) {
    std::string body;
    {
      // The periodic status may be 200 ms old (seconds of emulated time at
      // speed): a script pacing itself by the board needs the board as it is.
      std::unique_lock lk(mu);
      std::uint64_t seen = status_version;
      want_status = true;
      cv.wait_for(lk, kFreshStatus, [&] { return stopping || status_version != seen; });
      body = "{\"status\":" + status_json(status, recordings) +
             ",\"applied\":" + std::to_string(applied) +
             ",\"queued\":" + std::to_string(commands.size()) +
             ",\"console_bytes\":" + std::to_string(history_end) +
             ",\"panel_version\":" + std::to_string(panel_version) +
             ",\"showing\":" + (showing ? "true" : "false") +
             ",\"pages\":" + std::to_string(event_streams.load()) + ",\"hello\":" + hello + "}";
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
  });
  svr.Get("/api/recording", [this](const Request&, Response& res) {
    std::lock_guard lk(mu);
    if (!recordings) return reply(res, 404, "nothing recorded yet: POST /api/record?do=start");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"session.vbs\"");
    res.set_content(recording, "text/plain; charset=utf-8");
  });

  svr.Post("/api/page", [this](const Request&, Response& res) {
    std::lock_guard lk(mu);
    prune_pages();
    if (pages.size() >= std::size_t(kMaxPages))
      return reply(res, 503, "too many pages open on this board: close one");
    std::string token = random_token();
    Page& p = pages[token];
    p.id = next_page++;
    p.idle_since = Clock::now();
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"page\":\"" + token + "\"}", "application/json");
  });
  svr.Post("/api/bye", [this](const Request& req, Response& res) {
    std::lock_guard lk(mu);
    std::string token;
    if (page_of(req, token)) end_page(token);
    res.status = 204;
  });

  auto key = [this](const Request& req, Response& res) {
    WebCommand c;
    c.kind = WebCommand::Kind::Key;
    std::string k;
    std::uint64_t v = 0;
    if (!param(req, "key", k) || !parse_uint(k, 15, v))
      return reply(res, 400, "key must be a key code from 0 to 15");
    c.id = int(v);
    if (!parse_down(req, c.down)) return reply(res, 400, "down must be 1 or 0");
    queue(req, std::move(c), res);
  };
  auto button = [this](const Request& req, Response& res) {
    WebCommand c;
    c.kind = WebCommand::Kind::Button;
    std::string b;
    param(req, "button", b);
    if (b == "left")
      c.id = 0;
    else if (b == "right")
      c.id = 1;
    else
      return reply(res, 400, "button must be left or right");
    if (!parse_down(req, c.down)) return reply(res, 400, "down must be 1 or 0");
    queue(req, std::move(c), res);
  };
  auto type = [this](const Request& req, Response& res) {
    if (req.body.size() > kMaxTypeText)
      return reply(res, 413, "at most " + std::to_string(kMaxTypeText) + " bytes at a time");
    if (req.body.empty()) return reply(res, 400, "nothing to type");
    WebCommand c;
    c.kind = WebCommand::Kind::Type;
    c.text = req.body;
    queue(req, std::move(c), res);
  };
  auto simple = [this](WebCommand::Kind kind) {
    return [this, kind](const Request& req, Response& res) {
      WebCommand c;
      c.kind = kind;
      queue(req, std::move(c), res);
    };
  };
  for (const char* base : {"/api", ""}) {
    std::string b = base;
    svr.Post(b + "/key", key);
    svr.Post(b + "/button", button);
    svr.Post(b + "/type", type);
    svr.Post(b + "/reset", simple(WebCommand::Kind::Reset));
    svr.Post(b + "/power-cycle", simple(WebCommand::Kind::PowerCycle));
  }
  svr.Post("/api/pause", simple(WebCommand::Kind::Pause));
  svr.Post("/api/resume", simple(WebCommand::Kind::Resume));
  svr.Post("/api/step", [this](const Request& req, Response& res) {
    std::string s;
    std::uint64_t ms = 0;
    if (!param(req, "ms", s) || !parse_uint(s, 60000, ms) || ms == 0)
      return reply(res, 400, "ms must be a number of milliseconds from 1 to 60000");
    WebCommand c;
    c.kind = WebCommand::Kind::Step;
    c.amount = ms * kPsPerMs;
    queue(req, std::move(c), res);
  });
  svr.Post("/api/speed", [this](const Request& req, Response& res) {
    std::string s;
    std::uint64_t x = 0;
    WebCommand c;
    c.kind = WebCommand::Kind::Speed;
    if (param(req, "x", s) && s == "max")
      c.speed = 0;
    else if (param(req, "x", s) && parse_uint(s, 1000, x) && x > 0)
      c.speed = double(x);
    else
      return reply(res, 400, "x must be a whole factor from 1 to 1000, or max");
    queue(req, std::move(c), res);
  });
  svr.Post("/api/record", [this](const Request& req, Response& res) {
    std::string s;
    if (!param(req, "do", s) || (s != "start" && s != "stop"))
      return reply(res, 400, "do must be start or stop");
    WebCommand c;
    c.kind = WebCommand::Kind::Record;
    c.down = s == "start";
    queue(req, std::move(c), res);
  });
}

}  // namespace vb
