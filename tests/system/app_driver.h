// Drives the whole application on the board as the staff do: the date
// dialogue on UART0, keypad commands and push-button presses at emulated
// instants; and reads back what people see and hear: the console, the frame
// buffer, the digit, the LEDs and the codec's output. Also a reference model
// of the checkout table that predicts the console for long scenarios.
//
// Header-only and free of test assertions, so that the system tests and the
// application benchmark share it; operations that can go wrong return false
// with the reason in `why`.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/board.h"
#include "devices/audio_out.h"
#include "devices/indicators.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/pushbuttons.h"
#include "devices/rtc.h"
#include "devices/uart.h"
#include "devices/uda1341.h"
#include "harness/harness.h"
#include "system/sample_search.h"

namespace vb::test {

// --- The application's fixed facts --------------------------------------

constexpr int kKeyA = 0xA, kKeyB = 0xB, kKeyC = 0xC, kKeyD = 0xD, kKeyE = 0xE, kKeyF = 0xF;
constexpr int kCheckouts = 10;

constexpr std::uint32_t kPicture[kCheckouts] = {0x0c210000, 0x0c220000, 0x0c230000, 0x0c240000,
                                                0x0c260000, 0x0c270000, 0x0c280000, 0x0c290000,
                                                0x0c2A0000, 0x0c2B0000};
constexpr std::uint32_t kColaVacia = 0x0c250000;
constexpr std::uint32_t kSound[kCheckouts] = {0x0c400000, 0x0c427000, 0x0c44e000, 0x0c475000,
                                              0x0c49d000, 0x0c4c5000, 0x0c4ee000, 0x0c516000,
                                              0x0c53e000, 0x0c565000};
constexpr std::uint32_t kSoundBytes[kCheckouts] = {156000, 142000, 156000, 160000, 160000,
                                                   164000, 160000, 160000, 156000, 156000};
constexpr std::uint32_t kTune = 0x0c58c000;
// One looping transfer counts the low 20 bits of 3,000,000.
constexpr std::uint32_t kTuneLoopBytes = 3000000u & 0xFFFFFu;

constexpr std::uint32_t kSlotKeypad = 0x0c7fff80;  // pISR_KEYPAD
constexpr std::uint32_t kIntmsk = 0x01E0000C;
constexpr std::uint32_t kBitKeypad = 1u << 24;

constexpr int kRowBytes = 160;
constexpr int kFrameBytes = kRowBytes * 240;

// Screen positions of the count line and the clock.
constexpr int kLabelX = 8, kCountX = 146, kCountY = 120;
constexpr int kClockY = 200;
constexpr int kHourX = 210, kColon1X = 235, kMinX = 250, kColon2X = 275, kSecX = 290;
inline const std::string kLabel = "Clientes en cola: ";

// Console texts after the ")" of a log line, as the dispatch table writes them.
namespace msg {
inline std::string n(int v) { return std::to_string(v); }
inline std::string abre(int c) { return " Abre la caja numero " + n(c) + "\n"; }
inline std::string ya_abierta(int c) { return abre(c) + " Esa caja ya esta abierta "; }
inline std::string cierra(int c) { return " Cierra la caja numero " + n(c); }
inline std::string libre(int c) { return " Esta libre la caja numero " + n(c) + "\n"; }
inline std::string ya_libre(int c) { return " La caja numero " + n(c) + " ya esta libre \n"; }
inline const std::string no_abierta = "Esa caja no esta abierta";
inline const std::string espera = " Al menos hay un cliente esperando\n";
inline const std::string sin = " No hay clientes esperando";
inline std::string pase(int c) { return "pase a la caja  numero " + n(c) + "\n"; }
}  // namespace msg

inline std::string stamp_text(const RtcTime& t) {
  auto n = [](int v) { return std::to_string(v); };
  return n(t.mday) + "/" + n(t.mon) + "/" + n(t.year) + " " + n(t.hour) + ":" + n(t.min) + ":" +
         n(t.sec);
}

// The clock around the instant a key was read: the time stamp is one of the
// two (they differ only when a second ticked over meanwhile).
struct Stamp {
  RtcTime lo, hi;
  bool exact() const { return lo == hi; }
};

// --- Frame buffer ------------------------------------------------------------

using Frame = std::vector<std::uint8_t>;  // lcd_buffer: 160 bytes a row, left pixel high

inline int pixel(const Frame& f, int x, int y) {
  std::uint8_t b = f[std::size_t(y * kRowBytes + x / 2)];
  return (x % 2) ? (b & 0xF) : (b >> 4);
}
inline void set_pixel(Frame& f, int x, int y, int c) {
  std::uint8_t& b = f[std::size_t(y * kRowBytes + x / 2)];
  b = (x % 2) ? std::uint8_t((b & 0xF0) | c) : std::uint8_t((b & 0x0F) | (c << 4));
}

struct Rect {
  int x0, y0, x1, y1;  // inclusive
  bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};
// Every cell the clock can draw in, and the gaps between them.
constexpr Rect kClockRect{kHourX, kClockY, kSecX + 15, kClockY + 15};

// Pixels of `a` and `b` that differ outside `skip`.
inline int diff_pixels(const Frame& a, const Frame& b, std::optional<Rect> skip = {}) {
  int d = 0;
  for (int y = 0; y < 240; ++y) {
    const std::size_t row = std::size_t(y * kRowBytes);
    if (std::memcmp(a.data() + row, b.data() + row, kRowBytes) == 0) continue;
    for (int x = 0; x < 320; ++x)
      if (!(skip && skip->contains(x, y)) && pixel(a, x, y) != pixel(b, x, y)) ++d;
  }
  return d;
}

// --- Reference model of the checkout table ---------------------------------

// Predicts, for one event, the console text after its time stamp and the
// customer calls it makes (checkout, count shown), in order.
class Director {
 public:
  struct Call {
    int caja;
    std::uint32_t count;
  };
  struct Outcome {
    std::string text;
    std::vector<Call> calls;
  };
  enum Id { kAbre = 1, kCierra = 2, kLibre = 3, kEspera = 4, kSin = 5 };

  Outcome handle(int id, int c) {
    Outcome o;
    switch (id) {
      case kAbre:
        if (!abierta[c]) {
          o.text = msg::abre(c);
          abierta[c] = libre[c] = true;
          regla(c, o);
        } else {
          o.text = msg::ya_abierta(c);
        }
        break;
      case kCierra:
        o.text = msg::cierra(c);
        abierta[c] = libre[c] = false;
        break;
      case kLibre:
        if (!abierta[c]) {
          o.text = msg::no_abierta;
        } else {
          o.text = libre[c] ? msg::ya_libre(c) : msg::libre(c);
          libre[c] = true;
          regla(c, o);
        }
        break;
      case kEspera:
        o.text = msg::espera;
        esperando = true;
        for (int i = 0; i < kCheckouts; ++i)
          if (abierta[i] && libre[i]) llamo(i, o);
        break;
      case kSin:
        o.text = msg::sin;
        esperando = false;
        break;
    }
    return o;
  }
  // The push-buttons: they count only while customers wait.
  bool right() {
    if (!esperando) return false;
    ++contador;
    return true;
  }
  bool left() {
    if (!esperando || contador == 0) return false;
    --contador;
    return true;
  }

  bool abierta[kCheckouts] = {};
  bool libre[kCheckouts] = {};
  std::uint32_t contador = 0;
  bool esperando = false;

 private:
  void regla(int c, Outcome& o) {
    if (!esperando) {
      if (contador == 0) return;
      --contador;
    }
    llamo(c, o);
  }
  void llamo(int c, Outcome& o) {
    o.text += msg::pase(c);
    o.calls.push_back({c, contador});
    libre[c] = false;
  }
};

// The keypad side's own view: which event a key makes, if any.
class Recognizer {
 public:
  // The event id (Director::Id) and argument key `k` produces, or nullopt.
  std::optional<std::pair<int, int>> key(int k) {
    if (!arg_needed) {
      if (k <= 9) return std::pair{int(Director::kLibre), k};
      if (k == kKeyA || k == kKeyC) {
        pending = k == kKeyA ? Director::kAbre : Director::kCierra;
        arg_needed = true;
      } else if (k == kKeyE) {
        waiting = !waiting;
        return std::pair{waiting ? int(Director::kEspera) : int(Director::kSin), 0};
      }
      return std::nullopt;
    }
    if (k <= 9) {
      arg_needed = false;
      return std::pair{pending, k};
    }
    return std::nullopt;
  }
  bool arg_needed = false;
  bool waiting = false;
  int pending = 0;
};

// How a customer call is followed (AppDriver::follow_call).
struct CallCheck {
  bool audio = true;          // look at the sound too
  Time max_pause = ms(2020);  // handlers that hold the processor make it longer
  // Run while the announcement plays (must be over well within a second)
  // and during the pause (within two seconds).
  std::function<void()> during_announcement, during_pause;
};
inline CallCheck without_sound() {
  CallCheck c;
  c.audio = false;
  return c;
}

// --- The driver --------------------------------------------------------------

class AppDriver {
 public:
  explicit AppDriver(Board& b) : b_(b) {
    b_.segs().on_change([this](Time, std::uint8_t, std::uint8_t) { ++segs_writes_; });
    lcd_buffer_ = b_.symbol_or_die("lcd_buffer");
    std::vector<std::uint8_t> font(4096);
    b_.read_block(b_.symbol_or_die("font"), font.data(), 4096);
    font_ = font;
  }
  Board& board() { return b_; }
  Time now() const { return b_.now(); }
  void run(Time d) { b_.run_for(d); }
  std::uint32_t sym(const std::string& n) const { return b_.symbol_or_die(n); }

  // --- Start-up --------------------------------------------------------------

  // From reset: waits for the first question, types `answers` (six lines),
  // and runs until the main loop polls the queue. Records the instant the
  // clock was set and opened.
  bool start(const std::string& answers, std::string* why) {
    if (!wait_console("  - Dia: ", sec(10))) return fail(why, "no date dialogue: " + console());
    b_.uart0().feed(answers);
    auto opened = run_to(sym("rtc_open"), sec(10));
    if (!opened) return fail(why, "the clock was never opened: " + console());
    set_at_ = *opened;
    if (!run_to(sym("any_event"), sec(5))) return fail(why, "the main loop never started");
    cursor = console().size();
    return true;
  }
  Time date_set_at() const { return set_at_; }

  // --- Breakpoints -------------------------------------------------------------

  // Runs until the core reaches `addr`; the instant, or nullopt after `limit`.
  std::optional<Time> run_to(std::uint32_t addr, Time limit) {
    b_.add_breakpoint(addr);
    Time end = now() + limit;
    std::optional<Time> hit;
    while (now() < end) {
      auto stop = b_.run_until(end);
      if (stop == Board::Stop::Breakpoint && b_.last_breakpoint() == addr) {
        hit = now();
        break;
      }
      if (stop != Board::Stop::Breakpoint) break;
    }
    b_.remove_breakpoint(addr);
    return hit;
  }

  // Addresses of the instructions in function `fn` that call `callee` (BL).
  std::vector<std::uint32_t> calls_in(const std::string& fn, const std::string& callee) {
    std::vector<std::uint32_t> out;
    std::uint32_t target = sym(callee);
    for (const auto& s : b_.image().symbols()) {
      if (s.name != fn) continue;
      for (std::uint32_t a = s.value; a < s.value + s.size; a += 4) {
        std::uint32_t insn = b_.read32(a);
        if ((insn & 0x0F000000u) != 0x0B000000u || (insn >> 28) == 0xF) continue;
        std::int32_t off = std::int32_t(insn << 8) >> 6;
        if (a + 8 + std::uint32_t(off) == target) out.push_back(a);
      }
    }
    return out;
  }

  // --- Console -----------------------------------------------------------------

  const std::string& console() const { return b_.console(); }
  std::size_t cursor = 0;  // what the tests have accounted for

  bool wait_console(const std::string& text, Time limit, std::size_t from = 0) {
    auto found = [&] { return console().find(text, from) != std::string::npos; };
    b_.run_for(limit, found);
    return found();
  }
  // Runs until `text` can follow the cursor (at most `limit`); true, with the
  // cursor past it, when it does.
  bool expect(const std::string& text, Time limit, std::string* why) {
    return expect_any({text}, limit, why);
  }
  bool expect_any(const std::vector<std::string>& texts, Time limit, std::string* why) {
    std::size_t need = 0;
    for (const auto& t : texts) need = std::max(need, t.size());
    auto matches = [&]() -> std::optional<std::size_t> {
      for (const auto& t : texts)
        if (console().compare(cursor, t.size(), t) == 0) return t.size();
      return std::nullopt;
    };
    b_.run_for(limit, [&] { return matches() || console().size() >= cursor + need; });
    if (auto n = matches()) {
      cursor += *n;
      return true;
    }
    std::string w = "expected \"" + texts.front() + "\"";
    for (std::size_t i = 1; i < texts.size(); ++i) w += " or \"" + texts[i] + "\"";
    return fail(why, w + " but the console has \"" + console().substr(cursor) + "\"");
  }
  // The log line of an event stamped `s`: "\n(" stamp ")" and `text`.
  bool expect_log(const Stamp& s, const std::string& text, Time limit, std::string* why) {
    std::vector<std::string> t = {"\n(" + stamp_text(s.lo) + ")" + text};
    if (!s.exact()) t.push_back("\n(" + stamp_text(s.hi) + ")" + text);
    return expect_any(t, limit, why);
  }
  std::string unaccounted() const { return console().substr(cursor); }

  // --- Keypad ------------------------------------------------------------------

  // The recognizer waits for a press: the down handler is armed on an
  // unmasked line and no key is held.
  bool keypad_ready() {
    return b_.read32(kSlotKeypad) == sym("keypad_down_isr") &&
           (b_.read(kIntmsk, 4) & kBitKeypad) == 0 && !b_.keypad().any_down();
  }
  bool wait_keypad_ready(Time limit = sec(1)) {
    b_.run_for(limit, [&] { return keypad_ready(); });
    return keypad_ready();
  }
  std::uint64_t scans() const { return segs_writes_; }

  // Presses key `k` as soon as the keypad is ready and returns once it has
  // been read, with the clock around the read (the stamp); the release is
  // left scheduled `hold` after the press (or at once if the read came
  // later). `ok` is false if the keypad never became ready or never read it.
  Stamp key(int k, Time hold = ms(40), bool* ok = nullptr) {
    bool good = wait_keypad_ready(sec(10));
    Time t0 = now();
    std::uint64_t w = segs_writes_;
    b_.keypad().press(k, t0);
    b_.run_for(ms(29));
    Stamp s;
    s.lo = b_.rtc().time();
    b_.run_for(sec(10), [&] { return segs_writes_ != w; });
    good = good && segs_writes_ != w;
    s.hi = b_.rtc().time();
    b_.keypad().release(k, std::max(now(), t0 + hold));
    if (ok) *ok = good;
    return s;
  }
  // A command as staff type it: "A3", "C0", "7", "E". One stamp per key.
  std::vector<Stamp> keys(const std::string& seq, bool* ok = nullptr) {
    std::vector<Stamp> out;
    bool all = true;
    for (char ch : seq) {
      int k = (ch >= '0' && ch <= '9') ? ch - '0' : ch - 'A' + 10;
      bool good = true;
      out.push_back(key(k, ms(40), &good));
      all = all && good;
    }
    if (ok) *ok = all;
    return out;
  }

  // --- Push-buttons ------------------------------------------------------------

  // Presses button `b` now for `hold`, and runs until its handler is done
  // (it returns 100 ms after the release).
  void button(int b, Time hold = ms(50)) {
    b_.buttons().tap(b, now(), hold);
    b_.run_for(hold + ms(110));
  }
  void right(Time hold = ms(50)) { button(PushButtons::kRight, hold); }
  void left(Time hold = ms(50)) { button(PushButtons::kLeft, hold); }

  // --- Screen ------------------------------------------------------------------

  Frame frame() {
    Frame f(kFrameBytes);
    b_.read_block(lcd_buffer_, f.data(), kFrameBytes);
    return f;
  }
  std::uint32_t lcd_buffer() const { return lcd_buffer_; }

  // A picture from RAM as lcd_putWallpaper puts it into the frame buffer:
  // rows bottom-up in the file, every byte complemented.
  Frame picture(std::uint32_t bmp) {
    std::uint8_t h[4];
    b_.read_block(bmp + 10, h, 4);
    std::uint32_t off = h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t(h[3]) << 24;
    std::vector<std::uint8_t> px(kFrameBytes);
    b_.read_block(bmp + off, px.data(), kFrameBytes);
    Frame f(kFrameBytes);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < kRowBytes; ++x)
        f[std::size_t((239 - y) * kRowBytes + x)] =
            std::uint8_t(~px[std::size_t(y * kRowBytes + x)]);
    return f;
  }
  // lcd_puts as it draws: each cell whole, the glyph black on white.
  void draw_text(Frame& f, int x, int y, const std::string& s) const {
    for (unsigned char ch : s) {
      for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 8; ++k)
          set_pixel(f, x + k, y + r, (font_[ch * 16u + r] & (0x80 >> k)) ? 0xF : 0x0);
      x += 8;
    }
  }
  // The count line as muestroCaja and the button handler draw it.
  void draw_count_line(Frame& f, std::uint32_t count) const {
    draw_text(f, kCountX, kCountY, "     ");
    draw_text(f, kLabelX, kCountY, kLabel);
    draw_text(f, kCountX, kCountY, std::to_string(count));
  }
  // The screen of a customer call: the picture, then the count line.
  Frame call_screen(std::uint32_t bmp, std::uint32_t count) {
    Frame f = picture(bmp);
    draw_count_line(f, count);
    return f;
  }
  // Reads `cells` text cells from (x, y): each the printable character whose
  // glyph it shows ('?' for a cell that is no glyph on white).
  std::string read_text(const Frame& f, int x, int y, int cells) const {
    std::string out;
    for (int c = 0; c < cells; ++c, x += 8) {
      char found = '?';
      for (int ch = 0x20; ch < 0x7f && found == '?'; ++ch) {
        bool same = true;
        for (int r = 0; r < 16 && same; ++r)
          for (int k = 0; k < 8 && same; ++k)
            same = pixel(f, x + k, y + r) == ((font_[ch * 16u + r] & (0x80 >> k)) ? 0xF : 0x0);
        if (same) found = char(ch);
      }
      out += found;
    }
    return out;
  }
  // The clock's eight cells: hour (two), ':', minute (two), ':', second (two).
  std::string clock_cells(const Frame& f) const {
    return read_text(f, kHourX, kClockY, 2) + read_text(f, kColon1X, kClockY, 1) +
           read_text(f, kMinX, kClockY, 2) + read_text(f, kColon2X, kClockY, 1) +
           read_text(f, kSecX, kClockY, 2);
  }
  // Whether the clock shows `t`: each field's digits from its position; a
  // field shown with one digit has its second cell blank or never drawn.
  bool clock_shows(const Frame& f, const RtcTime& t, std::string* why) const {
    std::string cells = clock_cells(f);
    auto field = [&](int v, std::size_t at) {
      std::string d = std::to_string(v);
      if (cells.compare(at, d.size(), d) != 0) return false;
      return d.size() == 2 || cells[at + 1] == ' ' || cells[at + 1] == '?';
    };
    if (field(t.hour, 0) && cells[2] == ':' && field(t.min, 3) && cells[5] == ':' &&
        field(t.sec, 6))
      return true;
    return fail(why, "the clock shows \"" + cells + "\" for " + std::to_string(t.hour) + ":" +
                         std::to_string(t.min) + ":" + std::to_string(t.sec));
  }
  // The count line as read: the label's 17 visible cells, then five cells
  // from the count's position (the label's trailing blank lies under them).
  std::string count_line(const Frame& f) const {
    return read_text(f, kLabelX, kCountY, 17) + "|" + read_text(f, kCountX, kCountY, 5);
  }

  // --- Sound -------------------------------------------------------------------

  std::vector<std::int16_t> samples(std::uint32_t addr, std::uint32_t bytes) {
    std::vector<std::int16_t> s(bytes / 2);
    b_.read_block(addr, s.data(), bytes);
    return s;
  }
  const std::vector<std::int16_t>& tune() {
    if (tune_.empty()) tune_ = samples(kTune, kTuneLoopBytes);
    return tune_;
  }
  const std::vector<std::int16_t>& announcement(int c) {
    if (ann_[c].empty()) ann_[c] = samples(kSound[c], kSoundBytes[c]);
    return ann_[c];
  }
  // Samples of `cap` from `pos` that follow the looping tune from sample
  // `from` on, up to `limit` samples.
  std::size_t tune_run(const std::vector<std::int16_t>& cap, std::size_t pos, std::size_t from,
                       std::size_t limit = ~std::size_t(0)) {
    const auto& t = tune();
    if (pos >= cap.size() || t.empty()) return 0;
    const std::size_t most = std::min(cap.size() - pos, limit);
    std::size_t n = 0;
    // A stretch at a time, up to the tune's end, then on from its start.
    while (n < most) {
      const std::size_t at = (from + n) % t.size(), len = std::min(most - n, t.size() - at);
      const std::size_t same = common_prefix(cap.data() + pos + n, t.data() + at, len);
      n += same;
      if (same < len) break;
    }
    return n;
  }
  // Whether cap[begin, end) is one stretch of the looping tune, from any
  // frame: the frames whose first samples are the stretch's (looked for in
  // the tune with its start appended, for a stretch that goes round), then
  // whether the rest follows.
  bool is_tune(const std::vector<std::int16_t>& cap, std::size_t begin, std::size_t end) {
    const auto& t = tune();
    if (end <= begin) return true;
    if (t.empty()) return false;
    const std::size_t head = std::min<std::size_t>({end - begin, 32, t.size()});
    if (tune_wrapped_.empty()) {
      tune_wrapped_ = t;
      tune_wrapped_.insert(tune_wrapped_.end(), t.begin(),
                           t.begin() + long(std::min<std::size_t>(32, t.size())));
    }
    return find_head(
               tune_wrapped_.data(), t.size(), cap.data() + begin, head, 2,
               [&](std::size_t i) { return tune_run(cap, begin, i, end - begin) == end - begin; })
        .has_value();
  }
  // Where announcement `c` lies whole in `cap`, searching from `from`.
  std::optional<std::size_t> find_announcement(const std::vector<std::int16_t>& cap, int c,
                                               std::size_t from = 0) {
    const auto& a = announcement(c);
    if (from >= cap.size() || a.empty() || cap.size() - from < a.size()) return std::nullopt;
    // By its first samples, then whether the rest follows.
    const std::int16_t* hay = cap.data() + from;
    auto at = find_head(
        hay, cap.size() - from - a.size() + 1, a.data(), std::min<std::size_t>(a.size(), 32), 1,
        [&](std::size_t i) { return std::memcmp(hay + i, a.data(), a.size() * 2) == 0; });
    if (!at) return std::nullopt;
    return from + *at;
  }

  // --- Customer calls ----------------------------------------------------------

  struct CallTrace {
    int caja = -1;
    Time line = 0;               // "pase a la caja..." seen on the console
    Time announcement = 0;       // reproduzcoCaja entered: picture and count line done
    Time announcement_end = 0;   // the announcement over, the tune restarted
    Time pause_end = 0;          // the two-second pause over
    Frame screen;                // the frame buffer when the announcement starts
    std::size_t tune_after = 0;  // samples of the restarted tune heard during the pause
  };
  // Follows the customer call to checkout `c` whose console line follows the
  // cursor: checks the picture with the count line `count` (outside the
  // clock), the announcement whole at full volume between two runs of the
  // tune, the tune from its start, and the pause; returns when the call is
  // over.
  bool follow_call(int c, std::uint32_t count, std::string* why, CallTrace* out = nullptr,
                   const CallCheck& how = CallCheck()) {
    const bool check_audio = how.audio;
    CallTrace tr;
    tr.caja = c;
    if (!expect(msg::pase(c), sec(40), why)) return false;
    tr.line = now();
    if (check_audio) b_.audio().capture_mark();
    auto rep = run_to(sym("reproduzcoCaja"), sec(5));
    if (!rep) return fail(why, "no announcement for checkout " + std::to_string(c));
    tr.announcement = *rep;
    tr.screen = frame();
    int d = diff_pixels(tr.screen, call_screen(kPicture[c], count), kClockRect);
    if (d != 0)
      return fail(why, "the screen of the call to " + std::to_string(c) + " differs in " +
                           std::to_string(d) + " pixels from its picture with count " +
                           std::to_string(count) + " (count line \"" + count_line(tr.screen) +
                           "\")");
    if (how.during_announcement) how.during_announcement();
    auto pause = run_to(sym("sw_delay_s"), sec(5));
    if (!pause) return fail(why, "the call to " + std::to_string(c) + " never paused");
    tr.announcement_end = *pause;
    std::uint32_t back = b_.reg(Reg::Lr);
    if (how.during_pause) how.during_pause();
    auto end = run_to(back, sec(10));
    if (!end) return fail(why, "the pause after the call to " + std::to_string(c) + " never ended");
    tr.pause_end = *end;
    Time p = tr.pause_end - tr.announcement_end;
    if (p < ms(1990) || p > how.max_pause)
      return fail(why, "the pause lasted " + std::to_string(double(p) / kPsPerMs) + " ms");
    if (check_audio) {
      if (b_.codec().volume() != 0 || b_.codec().muted())
        return fail(why, "the codec is not at full volume");
      const auto& cap = b_.audio().captured();
      auto at = find_announcement(cap, c);
      if (!at)
        return fail(why, "announcement " + std::to_string(c) + " not heard whole at full volume");
      if (!is_tune(cap, 0, *at))
        return fail(why, "before announcement " + std::to_string(c) + " the sound is not the tune");
      std::size_t after = *at + announcement(c).size();
      tr.tune_after = tune_run(cap, after, 0);
      if (after + tr.tune_after != cap.size())
        return fail(why, "after announcement " + std::to_string(c) +
                             " the tune does not play from its start (" +
                             std::to_string(tr.tune_after) + " of " +
                             std::to_string(cap.size() - after) + " samples)");
      // The pause is heard as the tune: at least its two seconds.
      if (tr.tune_after < 2u * 2 * AudioOut::kRate * 99 / 100)
        return fail(why, "only " + std::to_string(tr.tune_after) + " samples of tune after it");
    }
    if (out) *out = std::move(tr);
    return true;
  }

  // Drives one staff command through the model, key by key: each key, then
  // the log line and every call the model predicts for its event. Calls are
  // checked in full (sound too) when `full`.
  bool command(Director& d, Recognizer& r, const std::string& seq, std::string* why,
               bool full = true) {
    for (char ch : seq) {
      int k = (ch >= '0' && ch <= '9') ? ch - '0' : ch - 'A' + 10;
      bool ok = true;
      Stamp st = key(k, ms(40), &ok);
      if (!ok) return fail(why, "the keypad did not take \"" + seq + "\"");
      auto ev = r.key(k);
      if (!ev) continue;
      auto o = d.handle(ev->first, ev->second);
      std::string line = o.text.substr(0, o.text.find("pase a la caja"));
      if (!expect_log(st, line, sec(2), why)) return false;
      for (const auto& c : o.calls)
        if (!follow_call(c.caja, c.count, why, nullptr, full ? CallCheck() : without_sound()))
          return false;
    }
    return true;
  }

 private:
  static bool fail(std::string* why, const std::string& w) {
    if (why) *why = w;
    return false;
  }

  Board& b_;
  std::uint64_t segs_writes_ = 0;
  std::uint32_t lcd_buffer_ = 0;
  std::vector<std::uint8_t> font_;
  Time set_at_ = 0;
  std::vector<std::int16_t> tune_, tune_wrapped_;
  std::vector<std::int16_t> ann_[kCheckouts];
};

// A system test with the driver over its board.
class AppTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    drv_ = std::make_unique<AppDriver>(board());
  }
  AppDriver& d() { return *drv_; }
  // Boots and answers the date dialogue (default 31/12/23 9:05:00).
  void start(const std::string& answers = "31\n12\n23\n9\n5\n0\n") {
    std::string why;
    ASSERT_TRUE(d().start(answers, &why)) << why;
  }
  // Types `seq`; its last key's event must write `text` (the log line up to
  // any call it makes).
  void cmd(const std::string& seq, const std::string& text) {
    bool ok = false;
    auto st = d().keys(seq, &ok);
    ASSERT_TRUE(ok) << seq;
    std::string why;
    ASSERT_TRUE(d().expect_log(st.back(), text, sec(2), &why)) << seq << ": " << why;
  }

 private:
  std::unique_ptr<AppDriver> drv_;
};

}  // namespace vb::test
