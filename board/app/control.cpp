// The control channel (see control.h). One request per line, one answer per
// request, in order:
//   -> {"id": 7, "cmd": "run_for", "ps": 1000000000000}
//   <- {"id": 7, "ok": true, "time": 1000000000000, "result": {...}, "diagnostics": [...]}
//   <- {"id": 7, "ok": false, "kind": "timeout", "error": "...", "time": ...}
// Times are integer picoseconds of emulated time since power-on; byte
// strings (console text, typed text) carry one byte per code point 0-255.
// The board's diagnostics (what it would print on stderr) come back as
// structured events with the answer to the request during which they arose.
#include "app/control.h"

#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/frontends.h"
#include "app/script.h"
#include "app/util.h"
#include "core/hex.h"
#include "core/snapshot.h"
#include "devices/audio_out.h"
#include "devices/indicators.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/pushbuttons.h"
#include "devices/uart.h"

namespace vb {
namespace {

using nlohmann::json;

// Longest request line: a memory write of a few megabytes in hex.
constexpr std::size_t kMaxRequest = 64u << 20;
// Longest single run one request may ask for: 100 days, as --seconds.
constexpr Time kMaxRun = 100ull * 24 * 3600 * kPsPerSecond;

// A request the board cannot carry out; `kind` lets the client pick the
// exception to raise.
struct Refusal {
  // The kinds in use are "request" (the default), "protocol", "version", "board", "halted" and
  // "timeout"; answer() passes both fields to the client unchanged.
  std::string kind, message;
};

// Gives up a request from any depth: answer() catches the exception and turns it into the reply.
// Nothing is rolled back, so a run that timed out leaves the board at the later instant.
[[noreturn]] void refuse(const std::string& message, const std::string& kind = "request") {
  throw Refusal{kind, message};
}

// Bytes as code points 0-255 (JSON strings must be UTF-8).
std::string bytes_to_json(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      // The two-byte UTF-8 form, top two bits first: 0xE9 becomes 0xC3 0xA9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The inverse of bytes_to_json(); `what` names the text in the error message.
std::string json_to_bytes(const std::string& s, const char* what) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(c);
    } else if ((c & 0xE0) == 0xC0 && (c & 0x1F) <= 3 && i + 1 < s.size()) {
      // A lead byte with a payload of at most 3 cannot give more than 0xFF: 0xC3 0xA9 gives 3 << 6
      // | 0x29 = 0xE9. The JSON parser has already refused malformed UTF-8, so the second byte is
      // a continuation byte.
      out += char(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
    } else {
      refuse(std::string(what) +
             " holds a character beyond U+00FF; send bytes as the characters U+0000 to U+00FF");
    }
  }
  return out;
}

// Packs three bytes into 24 bits and writes them as four characters. Absent bytes count as zero
// and their places become "=": the single byte 0x41 gives v = 0x410000, the indexes 16 and 16, and
// so "QQ==".
std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= std::uint8_t(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = k[p[i] >> 4];
    out[2 * i + 1] = k[p[i] & 15];
  }
  return out;
}

// Takes digits of either case, the high half of each byte first: "4aF0" gives 0x4A, 0xF0. An empty
// string gives no bytes; an odd length or any other character is refused.
std::vector<std::uint8_t> from_hex(const std::string& s) {
  if (s.size() % 2) refuse("hex data needs an even number of digits");
  std::vector<std::uint8_t> out(s.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    refuse(std::string("'") + c + "' is no hexadecimal digit");
  };
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::uint8_t(digit(s[2 * i]) << 4 | digit(s[2 * i + 1]));
  return out;
}

// The panel as the board's screenshots write it: 8-bit grey, 255 - 17 * level.
std::string panel_png(const PanelImage& panel) {
  std::vector<std::uint8_t> grey(panel.size());
  for (std::size_t i = 0; i < grey.size(); ++i)
    grey[i] = std::uint8_t(255 - 17 * std::min<int>(panel[i], 15));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kPanelWidth;
  image.height = kPanelHeight;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  std::string out;
  // The first call has no buffer and only works out the size; the second encodes into the buffer
  // and sets `size` to the bytes really written. A row stride of 0 means rows packed without gaps.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr)) {
    out.resize(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, grey.data(), 0, nullptr))
      out.clear();
    out.resize(size);
  }
  png_image_free(&image);
  if (out.empty()) refuse("the panel could not be encoded as PNG", "board");
  return out;
}

// What the board writes on stderr, kept in memory and handed out with the
// answers as events, while still reaching the real stderr.
class Diagnostics {
 public:
  // Points descriptor 2 at a file in memory, so that text reaches take() however it is written to
  // stderr. The flush sends text buffered earlier to the real stderr first. If the file cannot be
  // made, stderr stays as it was and take() returns nothing.
  Diagnostics() {
    fd_ = ::memfd_create("vboard-diagnostics", 0);
    if (fd_ < 0) return;
    std::fflush(stderr);
    real_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~Diagnostics() {
    if (real_ >= 0) ::dup2(real_, 2);
  }

  // The complete lines written since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    if (fd_ < 0) return lines;
    std::fflush(stderr);
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // pread() carries its own offset, so reading does not move the one that descriptor 2 writes
    // at.
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      at += n;
      partial_.append(buf, std::size_t(n));
      // A failed write to the real stderr is ignored on purpose: the client still gets the text.
      if (real_ >= 0 && ::write(real_, buf, std::size_t(n)) < 0) {
      }
    }
    // Start the file afresh (fd 2 shares its offset).
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
    std::size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
      lines.push_back(partial_.substr(start, nl - start));
      start = nl + 1;
    }
    // An unfinished last line waits here for the call that sees its end: "ab\ncd" returns "ab" and
    // keeps "cd".
    partial_.erase(0, start);
    return lines;
  }

 private:
  int fd_ = -1, real_ = -1;
  std::string partial_;
};

// "vboard [12.345 ms] bad access: ..." as {"ps": 12345000000, "text": "bad access: ..."};
// anything else with its text only.
json diagnostic(const std::string& line) {
  json e = {{"text", line}, {"ps", nullptr}};
  unsigned long long whole = 0;
  unsigned frac = 0;
  int used = 0;
  // %n is not counted in the result, so two conversions alone do not prove that " ms]" matched.
  // `used` leaves 0 only when the whole prefix was there, and is then the length to cut off.
  if (std::sscanf(line.c_str(), "vboard [%llu.%3u ms] %n", &whole, &frac, &used) == 2 && used > 0) {
    e["ps"] = whole * kPsPerMs + Time(frac) * kPsPerUs;
    e["text"] = line.substr(std::size_t(used));
  } else if (line.rfind("vboard: ", 0) == 0) {
    e["text"] = line.substr(8);
  }
  return e;
}

// One client's session with one board. answer() parses a request, dispatch() carries it out, and
// the callbacks set in the constructor collect what the board's own state lacks: the instant of
// each console line and UART1's output. Those callbacks hold `this`, so the board must not run
// once the server has gone.
class Server {
 public:
  Server(Board& b, const Options& o) : b_(b), opts_(o) {
    b_.on_console([this](std::uint8_t c, Time t) {
      // Counts on the byte being in the console text already, hence size() - 1 as its offset. The
      // subtraction turns the board's clock into time since power-on: with the clock at 12 s and 5
      // s since power-on, a byte at 11.9 s is stamped 4.9 s. "ab\nc" records lines at offsets 0
      // and 3.
      if (line_start_)
        starts_.push_back({b_.console().size() - 1, t - (b_.now() - b_.since_power_on())});
      line_start_ = c == '\n';
    });
    // With a host link on UART1 its output is not collected, and the "uart1" command is refused.
    if (o.uart1.empty()) b_.uart1().on_tx([this](std::uint8_t c, Time) { uart1_out_ += char(c); });
  }

  // Answers one request line.
  json answer(const std::string& line, Diagnostics& diag) {
    // Stays null if the line cannot be parsed or has no id of its own.
    json reply = {{"id", nullptr}};
    try {
      // The last argument turns exceptions off: malformed text comes back as a discarded value and
      // meets the same refusal as a request that is no object.
      json req = json::parse(line, nullptr, false);
      if (req.is_discarded() || !req.is_object())
        refuse("a request is one JSON object per line, as in {\"id\": 1, \"cmd\": \"time\"}",
               "protocol");
      if (req.contains("id")) reply["id"] = req["id"];
      std::string cmd = str(req, "cmd");
      // Until a hello with the right version has succeeded, every other command is refused, quit
      // included.
      if (!greeted_ && cmd != "hello")
        refuse("say hello first: {\"cmd\": \"hello\", \"version\": " +
                   std::to_string(kControlVersion) + "}",
               "protocol");
      reply["result"] = dispatch(cmd, req);
      reply["ok"] = true;
    } catch (const Refusal& r) {
      reply["ok"] = false;
      reply["kind"] = r.kind;
      reply["error"] = r.message;
    } catch (const std::exception& e) {
      // From the board itself (a symbol it does not know, say).
      reply["ok"] = false;
      reply["kind"] = "board";
      reply["error"] = e.what();
    }
    // Read after the command and on failures too, so the client learns where a run that timed out
    // has stopped.
    reply["time"] = b_.since_power_on();
    json events = json::array();
    for (const std::string& l : diag.take()) events.push_back(diagnostic(l));
    reply["diagnostics"] = events;
    return reply;
  }

  bool quitting() const { return quit_; }

 private:
  // A value that is no object has no keys, so a request such as "reg": 5 ends in this refusal as
  // well.
  static std::string str(const json& req, const char* key) {
    auto it = req.find(key);
    if (it == req.end() || !it->is_string())
      refuse(std::string("the request needs \"") + key + "\" as a string");
    return it->get<std::string>();
  }
  // `hi` is inclusive, and it is what makes the callers' casts to narrower types lossless. The
  // default stands in for an absent key only; a key that is present but wrong is refused.
  static std::uint64_t num(const json& req, const char* key, std::uint64_t hi,
                           std::optional<std::uint64_t> dflt = std::nullopt) {
    auto it = req.find(key);
    if (it == req.end()) {
      if (dflt) return *dflt;
      refuse(std::string("the request needs \"") + key + "\" as a whole number");
    }
    // Negative numbers, strings and fractions fail here, and so does 1.0, which JSON parsing
    // stores as floating point.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      refuse(std::string("\"") + key + "\" must be a whole number from 0 to " + std::to_string(hi));
    std::uint64_t v = it->get<std::uint64_t>();
    if (v > hi)
      refuse(std::string("\"") + key + "\" is " + std::to_string(v) + ", more than " +
             std::to_string(hi));
    return v;
  }
  // Anything but a JSON true counts as false, without a refusal: 1 and "true" do too.
  static bool flag(const json& req, const char* key) {
    auto it = req.find(key);
    return it != req.end() && it->is_boolean() && it->get<bool>();
  }

  // Case does not matter, and the aliases meet: "PC", "pc" and "r15" all give the same register.
  static Reg reg_of(const std::string& name) {
    static const std::pair<const char*, Reg> names[] = {
        {"r0", Reg::R0},    {"r1", Reg::R1},  {"r2", Reg::R2},   {"r3", Reg::R3},
        {"r4", Reg::R4},    {"r5", Reg::R5},  {"r6", Reg::R6},   {"r7", Reg::R7},
        {"r8", Reg::R8},    {"r9", Reg::R9},  {"r10", Reg::R10}, {"r11", Reg::R11},
        {"r12", Reg::R12},  {"r13", Reg::Sp}, {"sp", Reg::Sp},   {"r14", Reg::Lr},
        {"lr", Reg::Lr},    {"r15", Reg::Pc}, {"pc", Reg::Pc},   {"cpsr", Reg::Cpsr},
        {"spsr", Reg::Spsr}};
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto& [k, r] : names)
      if (n == k) return r;
    refuse("no core register '" + name + "': r0 to r15, sp, lr, pc, cpsr or spsr");
  }

  // Four bytes unless the request says otherwise. The result is never 0, which the callers' `addr
  // % size` needs.
  static unsigned size_of(const json& req) {
    auto s = num(req, "size", 4, 4);
    if (s != 1 && s != 2 && s != 4) refuse("\"size\" is 1, 2 or 4 bytes");
    return unsigned(s);
  }

  // A comparison of `v` with the request's "value" under its "mask".
  static std::function<bool(std::uint32_t)> comparison(const json& c) {
    std::uint32_t want = std::uint32_t(num(c, "value", 0xFFFFFFFFu));
    std::uint32_t mask = std::uint32_t(num(c, "mask", 0xFFFFFFFFu, 0xFFFFFFFFu));
    std::string op = c.contains("op") ? str(c, "op") : "==";
    // Bits outside the mask are dropped from the wanted value too; otherwise value 0x1F under mask
    // 0x0F could never be equal. The comparisons are unsigned, and the returned functions hold
    // copies, so they do not depend on the request.
    want &= mask;
    if (op == "==") return [=](std::uint32_t v) { return (v & mask) == want; };
    if (op == "!=") return [=](std::uint32_t v) { return (v & mask) != want; };
    if (op == "<") return [=](std::uint32_t v) { return (v & mask) < want; };
    if (op == "<=") return [=](std::uint32_t v) { return (v & mask) <= want; };
    if (op == ">") return [=](std::uint32_t v) { return (v & mask) > want; };
    if (op == ">=") return [=](std::uint32_t v) { return (v & mask) >= want; };
    refuse("unknown comparison '" + op + "': ==, !=, <, <=, > or >=");
  }

  static std::string seconds(Time t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f s", double(t) / double(kPsPerSecond));
    return buf;
  }

  // Runs to `end` (since power-on) or until `done`; true if `done` held.
  bool run(Time end, const std::function<bool()>& done = {}) {
    // `end` counts from power-on while run_until() takes the board's own clock; the difference of
    // the two clocks converts one to the other.
    Time abs = end + (b_.now() - b_.since_power_on());
    bool met = false;
    // Goes round again if run_until() comes back early with the condition not met and the core
    // still running.
    while (b_.now() < abs && !met && !b_.halted()) {
      b_.run_until(abs, [&] {
        met = done && done();
        return met || b_.halted();
      });
    }
    // One more look after the limit, and the first one if the loop never ran: a condition that
    // already holds succeeds even with a timeout of 0.
    if (!met && done) met = done();
    // Tested last, so a stopped core is refused even if the condition held.
    if (b_.halted())
      refuse("the core stopped at " + seconds(b_.since_power_on()) +
                 " (the diagnostics say why); power_on starts it again",
             "halted");
    return met;
  }

  json console_from(std::size_t from) const {
    const std::string& c = b_.console();
    // An offset past the end gives empty text rather than an error.
    from = std::min(from, c.size());
    json stamps = json::array();
    // The line that holds `from`, and every one starting after it.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), from,
                               [](std::size_t v, const auto& s) { return v < s.first; });
    // The search finds the first line starting after `from`; one step back is the line that holds
    // it. With lines at 0, 10 and 25 and `from` 12, it finds 25 and steps back to 10. An instant
    // of kNever, from a snapshot file, goes out as null.
    if (it != starts_.begin()) --it;
    for (; it != starts_.end(); ++it)
      stamps.push_back({it->first, it->second == kNever ? json(nullptr) : json(it->second)});
    return {{"text", bytes_to_json(std::string_view(c).substr(from))},
            {"from", from},
            {"size", c.size()},
            {"lines", stamps}};
  }

  // Returns the device and, through `id`, which of its contacts the request names.
  Contacts& contacts(const json& req, int& id) {
    std::string dev = str(req, "device");
    if (dev == "key") {
      id = int(num(req, "key", Keypad::kKeys - 1));
      return b_.keypad();
    }
    if (dev == "button") {
      std::string which = str(req, "button");
      if (which == "left")
        id = PushButtons::kLeft;
      else if (which == "right")
        id = PushButtons::kRight;
      else
        refuse("unknown button '" + which + "': left or right");
      return b_.buttons();
    }
    refuse("unknown device '" + dev + "': key or button");
  }

  // Carries out one command and returns its "result". Each branch reads its arguments before it
  // acts, so a refused argument leaves the board as it was. A command that matches no branch falls
  // through to the refusal at the end, whose list has to be kept in step with the branches.
  json dispatch(const std::string& cmd, const json& req) {
    if (cmd == "hello") {
      auto v = num(req, "version", 1000000);
      if (v != std::uint64_t(kControlVersion))
        refuse("this board speaks control protocol version " + std::to_string(kControlVersion) +
                   ", not " + std::to_string(v) + "; use the vboard package of the same build",
               "version");
      greeted_ = true;
      return {{"version", kControlVersion},
              {"firmware", opts_.firmware},
              {"assets", opts_.assets},
              {"mclk_hz", b_.mclk_hz()},
              {"snapshots", true}};
    }
    if (cmd == "time") return {{"ps", b_.since_power_on()}, {"instructions", b_.instructions()}};
    if (cmd == "run_for") {
      Time d = num(req, "ps", kMaxRun);
      run(b_.since_power_on() + d);
      return json::object();
    }
    if (cmd == "run_until") return run_until(req);
    if (cmd == "press" || cmd == "release" || cmd == "tap") {
      int id = 0;
      Contacts& c = contacts(req, id);
      bool bounce = flag(req, "bounce");
      // The board's own clock, not the time since power-on that the answers carry.
      Time at = b_.now();
      // "hold" is read for a tap alone: 100 ms by default and at least 1 ps, so that the release
      // never falls on the instant of the press.
      bool ok =
          cmd == "press" ? c.press(id, at, bounce)
          : cmd == "release"
              ? c.release(id, at, bounce)
              : c.tap(id, at, std::max<Time>(1, num(req, "hold", kMaxRun, 100 * kPsPerMs)), bounce);
      if (!ok) refuse("the board has no such contact");
      return json::object();
    }
    if (cmd == "type") {
      auto uart = num(req, "uart", 1, 0);
      std::string bytes = json_to_bytes(str(req, "text"), "the text");
      (uart ? b_.uart1() : b_.uart0()).feed(bytes);
      return json::object();
    }
    // The bound is the largest signed 64-bit number, in effect no limit. A client that sends the
    // last answer's "size" back as "from" gets just the new text, along with the stamp of the line
    // it continues.
    if (cmd == "console") return console_from(num(req, "from", ~0ull >> 1, 0));
    if (cmd == "uart1") {
      std::size_t from = std::min<std::size_t>(num(req, "from", ~0ull >> 1, 0), uart1_out_.size());
      if (!opts_.uart1.empty()) refuse("UART1 is on " + opts_.uart1 + ", not on this channel");
      return {{"text", bytes_to_json(std::string_view(uart1_out_).substr(from))},
              {"size", uart1_out_.size()}};
    }
    if (cmd == "read") {
      std::uint32_t addr = std::uint32_t(num(req, "addr", 0xFFFFFFFFu));
      if (req.contains("length")) {
        // At most 16 MB, which bounds the buffer; the hex text in the answer is twice as long.
        std::uint32_t n = std::uint32_t(num(req, "length", 16u << 20));
        std::vector<std::uint8_t> buf(n);
        if (!b_.read_block(addr, buf.data(), n))
          refuse("no memory holds " + std::to_string(n) + " bytes from " + hex(addr), "board");
        return {{"hex", to_hex(buf.data(), n)}};
      }
      // Without "length", one aligned value is read with b_.read(), the same access run_until()
      // uses for a device register.
      unsigned size = size_of(req);
      if (addr % size) refuse("the address " + hex(addr) + " is not aligned to its size");
      return {{"value", b_.read(addr, size)}};
    }
    if (cmd == "write") {
      std::uint32_t addr = std::uint32_t(num(req, "addr", 0xFFFFFFFFu));
      if (req.contains("hex")) {
        auto data = from_hex(str(req, "hex"));
        if (!b_.write_block(addr, data.data(), std::uint32_t(data.size())))
          refuse("no memory holds " + std::to_string(data.size()) + " bytes from " + hex(addr),
                 "board");
        return json::object();
      }
      unsigned size = size_of(req);
      if (addr % size) refuse("the address " + hex(addr) + " is not aligned to its size");
      b_.write(addr, size, std::uint32_t(num(req, "value", 0xFFFFFFFFu)));
      return json::object();
    }
    if (cmd == "reg") return {{"value", b_.reg(reg_of(str(req, "name")))}};
    if (cmd == "set_reg") {
      b_.set_reg(reg_of(str(req, "name")), std::uint32_t(num(req, "value", 0xFFFFFFFFu)));
      return json::object();
    }
    if (cmd == "symbol") {
      std::string name = str(req, "name");
      auto a = b_.symbol(name);
      if (!a) refuse("no symbol '" + name + "' in the image", "board");
      return {{"addr", *a}};
    }
    if (cmd == "panel") {
      const PanelImage& p = b_.lcd().panel();
      json out = {
          {"width", kPanelWidth}, {"height", kPanelHeight}, {"showing", b_.lcd().showing()}};
      // "format" must be present, but any string other than "png" gives the levels: one hex digit
      // per pixel, 0 for white to f for black, with pixel (x, y) at y * width + x.
      if (str(req, "format") == "png") {
        out["png"] = base64(panel_png(p));
      } else {
        static const char* k = "0123456789abcdef";
        std::string levels(p.size(), '0');
        for (std::size_t i = 0; i < p.size(); ++i) levels[i] = k[p[i] & 15];
        out["levels"] = levels;
      }
      return out;
    }
    if (cmd == "leds") return {{"left", b_.leds().left()}, {"right", b_.leds().right()}};
    if (cmd == "digit") {
      json out = {{"latch", b_.segs().latch()},
                  {"segments", SevenSegment::segment_letters(b_.segs().latch())},
                  {"blank", b_.segs().dark()}};
      auto d = b_.segs().digit();
      // Null when the board reports no digit for the lit segments; "latch" and "segments" still
      // tell what is shown.
      out["digit"] = d ? json(*d) : json(nullptr);
      return out;
    }
    if (cmd == "audio") {
      std::string what = str(req, "action");
      if (what == "start") {
        b_.audio().capture_mark();
        return {{"rate", AudioOut::kRate}};
      }
      if (what == "stop") {
        b_.audio().capture_stop();
        return json::object();
      }
      if (what == "take") {
        // Hands out the samples without ending the capture; that takes a "stop".
        const auto& s = b_.audio().captured();
        std::string raw(s.size() * 2, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) {
          // Split by hand, low byte first, so the result does not depend on the host's byte order:
          // -2 is 0xFFFE and goes out as FE FF.
          auto u = std::uint16_t(s[i]);
          raw[2 * i] = char(u & 0xFF);
          raw[2 * i + 1] = char(u >> 8);
        }
        return {{"rate", AudioOut::kRate}, {"channels", 2}, {"pcm16le", base64(raw)}};
      }
      refuse("unknown audio action '" + what + "': start, take or stop");
    }
    if (cmd == "power_on") {
      b_.power_on();
      // The channel's own records must restart with the board's console and time, or old offsets
      // and stamps would be mixed with new ones. Saved snapshots are kept.
      starts_.clear();
      line_start_ = true;
      b_.clear_console();
      uart1_out_.clear();
      return json::object();
    }
    if (cmd == "reset") {
      // The board's reset button: the chip restarts, memory, time and the
      // console go on (as a scenario's `reset`).
      b_.chip_reset();
      return json::object();
    }
    if (cmd == "snapshot_save") return snapshot_save();
    if (cmd == "snapshot_load") return snapshot_load(req);
    if (cmd == "snapshot_data") {
      const Saved& s = saved(req);
      // The file form holds the board's state alone. The line instants and UART1's output kept in
      // Saved are not in it, so they are lost when this data is loaded back.
      auto file = encode_snapshot(b_.identity(), s.state);
      return {{"data",
               base64(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()))}};
    }
    if (cmd == "snapshot_drop") {
      // Called for its refusal: erasing an unknown number would otherwise pass without a word.
      saved(req);
      snaps_.erase(std::uint64_t(num(req, "snapshot", ~0ull >> 1)));
      return json::object();
    }
    if (cmd == "quit") {
      // Takes effect after this answer has been sent, when run_control() next tests quitting().
      quit_ = true;
      return json::object();
    }
    refuse("unknown command '" + cmd +
           "': hello, time, run_for, run_until, press, release, tap, type, console, uart1, "
           "read, write, reg, set_reg, symbol, panel, leds, digit, audio, power_on, reset, "
           "snapshot_save, snapshot_load, snapshot_data, snapshot_drop, quit");
  }

  // Runs until a condition holds or, with "time" alone, to that instant. If a request holds
  // several conditions, one is used: console before reg before mem. A condition needs a "timeout";
  // "time" can then only shorten the wait.
  json run_until(const json& req) {
    Time from = b_.since_power_on();
    std::string what;
    std::function<bool()> done;
    std::optional<Time> end;
    // Filled in by the console condition, which captures it by reference; for the other conditions
    // it stays npos.
    std::size_t at = std::string::npos;
    if (req.contains("time")) {
      end = num(req, "time", kMaxRun);
      if (*end < from)
        refuse("the board is already at " + seconds(from) + ", past " + seconds(*end), "request");
    }
    if (req.contains("console")) {
      std::string text = json_to_bytes(str(req, "console"), "the console text");
      if (text.empty()) refuse("the console text is empty");
      // Starts at offset 0 unless told otherwise, so text printed before this request counts and
      // ends the run at once. To wait for new text, the client passes the console's present size
      // as "from".
      std::size_t scan =
          std::min<std::size_t>(num(req, "from", ~0ull >> 1, 0), b_.console().size());
      what = quoted(text, "\\x", 2) + " on the console";
      done = [this, text, scan, &at]() mutable {
        const std::string& c = b_.console();
        at = c.find(text, scan);
        // The next search skips what has been ruled out but keeps enough for a match cut off at
        // the end. With 100 bytes and a text of 5 it resumes at 96, since a match starting at 95
        // would be complete and already found. max() keeps it from going back before "from".
        if (at == std::string::npos && c.size() >= text.size())
          scan = std::max(scan, c.size() - text.size() + 1);
        return at != std::string::npos;
      };
    } else if (req.contains("reg")) {
      const json& c = req["reg"];
      Reg r = reg_of(str(c, "name"));
      auto holds = comparison(c);
      what = "register " + str(c, "name") + " " + (c.contains("op") ? str(c, "op") : "==") + " " +
             hex(std::uint32_t(num(c, "value", 0xFFFFFFFFu)));
      done = [this, r, holds] { return holds(b_.reg(r)); };
    } else if (req.contains("mem")) {
      const json& c = req["mem"];
      std::uint32_t addr = std::uint32_t(num(c, "addr", 0xFFFFFFFFu));
      unsigned size = size_of(c);
      if (addr % size) refuse("the address " + hex(addr) + " is not aligned to its size");
      auto holds = comparison(c);
      what = "the " + std::to_string(size * 8) + "-bit word at " + hex(addr) + " " +
             (c.contains("op") ? str(c, "op") : "==") + " " +
             hex(std::uint32_t(num(c, "value", 0xFFFFFFFFu)));
      // RAM is looked at without an access; a device register is read
      // through the bus, as the CPU would.
      done = [this, addr, size, holds] {
        // A null pointer sends the look through the bus instead. Bytes in memory are put together
        // low byte first: 78 56 34 12 gives 0x12345678.
        const std::uint8_t* p = b_.peek(addr, size);
        std::uint32_t v = 0;
        if (p)
          for (unsigned i = 0; i < size; ++i) v |= std::uint32_t(p[i]) << (8 * i);
        else
          v = b_.read(addr, size);
        return holds(v);
      };
    } else if (!end) {
      refuse("run_until needs a condition: console, reg, mem or time");
    }
    if (done) {
      Time limit = num(req, "timeout", kMaxRun);
      // The earlier limit wins: at 5 s, with "time" 20 s and "timeout" 10 s, the run stops at 15
      // s.
      Time stop = end ? std::min(*end, from + limit) : from + limit;
      if (!run(stop, done))
        refuse(
            what + " did not come within " + seconds(stop - from) + " (from " + seconds(from) + ")",
            "timeout");
      json out = json::object();
      // The byte offset at which the match begins, on the same scale as the "from" of the console
      // command.
      if (at != std::string::npos) out["at"] = at;
      return out;
    }
    run(*end);
    return json::object();
  }

  // --- Snapshots: kept here, in memory, each with what this channel adds
  // to the board's own state (the console lines' instants, UART1's output).

  struct Saved {
    BoardState state;
    std::vector<std::pair<std::size_t, Time>> starts;
    bool line_start = true;
    std::string uart1;
  };
  static constexpr std::size_t kMaxSnapshots = 256;

  // The reference stays good until that snapshot is dropped: each one is a heap object of its own,
  // which later insertions do not move.
  const Saved& saved(const json& req) {
    auto it = snaps_.find(std::uint64_t(num(req, "snapshot", ~0ull >> 1)));
    if (it == snaps_.end())
      refuse("no snapshot " + std::to_string(num(req, "snapshot", ~0ull >> 1)));
    return *it->second;
  }

  json snapshot_save() {
    if (snaps_.size() >= kMaxSnapshots)
      refuse("this board holds " + std::to_string(kMaxSnapshots) +
             " snapshots already; drop some first (snapshot_drop)");
    auto s = std::make_unique<Saved>();
    // Pages equal to the last snapshot's are shared with it.
    s->state = b_.capture(snaps_.empty() ? nullptr : &snaps_.rbegin()->second->state);
    s->starts = starts_;
    s->line_start = line_start_;
    s->uart1 = uart1_out_;
    // Numbers start at 1 and are not used again after a drop, so an old number cannot come to mean
    // a newer snapshot. As they rise, the map's last entry is the latest one, which the capture
    // above relies on.
    std::uint64_t id = ++last_snapshot_;
    snaps_[id] = std::move(s);
    return {{"snapshot", id}};
  }

  // Takes either "data", the content of a snapshot file, or "snapshot", the number of one kept
  // here.
  json snapshot_load(const json& req) {
    std::string err;
    if (req.contains("data")) {
      // A file's content, checked whole before any of it is used.
      std::string raw = base64_decode(str(req, "data"));
      BoardState state;
      if (!decode_snapshot(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(),
                           b_.identity(), state, err) ||
          !b_.restore(state, err))
        refuse(err, "board");
      // The console is the snapshot's; its lines' instants were not kept.
      starts_.clear();
      const std::string& c = b_.console();
      // Finds the line starts again from the text: "ab\ncd" gives 0 and 3. A newline at the very
      // end starts no line yet; line_start_ leaves that to the next byte.
      for (std::size_t i = 0; i < c.size(); ++i)
        if (i == 0 || c[i - 1] == '\n') starts_.push_back({i, kNever});
      line_start_ = c.empty() || c.back() == '\n';
      uart1_out_.clear();
      return json::object();
    }
    const Saved& s = saved(req);
    // The channel's records are replaced only after the board has been restored, so a refusal here
    // leaves them alone. They are copied, so the same snapshot can be loaded again.
    if (!b_.restore(s.state, err)) refuse(err, "board");
    starts_ = s.starts;
    line_start_ = s.line_start;
    uart1_out_ = s.uart1;
    return json::object();
  }

  // Stops at the first "=" and refuses anything outside the alphabet, line breaks included.
  static std::string base64_decode(const std::string& in) {
    auto val = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
      if (c == '=') break;
      int v = val(c);
      if (v < 0) refuse("the snapshot data is not base64");
      acc = (acc << 6) | std::uint32_t(v);
      bits += 6;
      // Each character adds 6 bits, and a byte is taken off as soon as 8 are waiting. "QQ=="
      // brings 12 bits, 0x410: the upper 8 give 0x41 and the 4 left over are dropped. Old bits may
      // run off the top of `acc`, because only its lowest ones are used.
      if (bits >= 8) {
        bits -= 8;
        out += char((acc >> bits) & 0xFF);
      }
    }
    return out;
  }

  Board& b_;
  // Not a copy: the options passed in must outlive the server.
  const Options& opts_;
  std::map<std::uint64_t, std::unique_ptr<Saved>> snaps_;
  std::uint64_t last_snapshot_ = 0;
  // Kept in ascending order of offset, which the binary search in console_from() needs. Instants
  // count from power-on.
  std::vector<std::pair<std::size_t, Time>> starts_;  // console offset and instant of each line
  bool line_start_ = true;
  std::string uart1_out_;
  bool greeted_ = false;
  bool quit_ = false;
};

void send(const json& j) {
  // Written without indentation and with newlines inside strings escaped, so an answer always
  // takes one line. Bytes that are not valid UTF-8, as a diagnostic may hold, are replaced instead
  // of raising an exception.
  std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Output to a pipe is held back in a buffer; without the flush, a client waiting for this answer
  // would wait for ever.
  std::fflush(stdout);
}

}  // namespace

// Sends a greeting unasked, then answers requests until "quit" or the end of the input. Returns 2
// if the board could not be started, 1 if an output file could not be completed, and 0 otherwise.
int run_control(const Options& o) {
  // Made before the board, so that what make_board() and attach() print can be sent in the
  // greeting.
  Diagnostics diag;
  json hello = {{"protocol", "vboard-control"}, {"version", kControlVersion}};
  Options run = o;
  // As scenarios: no answer depends on the host's clock unless asked.
  if (!run.board.rtc_start) run.board.rtc_start = script::default_start_date();
  auto board = make_board(run);
  // Declared after the board and so destroyed before it, since the attachments use the board to
  // the last.
  std::unique_ptr<Attachments> extras;
  if (board) extras = attach(*board, run);
  if (!board || !extras) {
    // Why it could not start is what make_board() or attach() printed.
    std::string why;
    for (const std::string& l : diag.take())
      why += (why.empty() ? "" : "\n") + diagnostic(l)["text"].get<std::string>();
    hello["ok"] = false;
    hello["error"] = why.empty() ? "the board could not be started" : why;
    send(hello);
    return 2;
  }
  Server server(*board, o);
  hello["ok"] = true;
  send(hello);
  std::string line;
  while (!server.quitting() && std::getline(std::cin, line)) {
    // The line has been read whole by now, so the next one starts a new request and the session
    // goes on. The id is null because the line is not parsed.
    if (line.size() > kMaxRequest) {
      send({{"id", nullptr},
            {"ok", false},
            {"kind", "protocol"},
            {"error", "the request is longer than 64 MB"}});
      continue;
    }
    if (line.empty()) continue;
    send(server.answer(line, diag));
  }
  board->report_suppressed();
  // Passes the closing report on to the real stderr; no answer is left to carry it.
  diag.take();
  return extras->finish() ? 0 : 1;
}

}  // namespace vb
