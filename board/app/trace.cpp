#include "app/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/files.h"
#include "devices/ports.h"
#include "devices/uda1341.h"

namespace vb {
namespace {

constexpr Time kPsPerTick = 1000;           // timescale 1 ns
constexpr Time kStrobe = kPsPerUs;          // width of an event strobe
constexpr Time kHoldBack = 10 * kPsPerMs;   // an L3 address byte is reported after its instant
constexpr Time kFlushEvery = kPsPerSecond;  // file flush, in emulated time
constexpr std::size_t kFlushBytes = 64 * 1024;

constexpr int kPortPins[Ports::kCount] = {10, 11, 16, 8, 9, 9, 8};
constexpr const char* kPortNames[Ports::kCount] = {"PA", "PB", "PC", "PD", "PE", "PF", "PG"};

// Interrupt sources by their bit in INTPND.
constexpr const char* kSourceNames[26] = {
    "ADC",    "RTC",    "UTXD1",  "UTXD0",    "SIO",    "IIC",    "URXD1", "URXD0", "TIMER5",
    "TIMER4", "TIMER3", "TIMER2", "TIMER1",   "TIMER0", "UERR01", "WDT",   "BDMA1", "BDMA0",
    "ZDMA1",  "ZDMA0",  "TICK",   "EINT4567", "EINT3",  "EINT2",  "EINT1", "EINT0"};

constexpr const char* kExceptionNames[6] = {"undef",      "swi", "prefetch_abort",
                                            "data_abort", "irq", "fiq"};

struct PinWire {
  Ports::Port port;
  int pin;
  const char* name;
};
constexpr PinWire kPins[] = {
    {Ports::G, 1, "keypad_any_PG1"},   {Ports::G, 6, "button_left_PG6"},
    {Ports::G, 7, "button_right_PG7"}, {Ports::B, 9, "led_left_PB9"},
    {Ports::B, 10, "led_right_PB10"},  {Ports::A, 9, "l3_data_PA9"},
    {Ports::B, 4, "l3_mode_PB4"},      {Ports::B, 5, "l3_clock_PB5"},
};

// Identifier codes: printable characters, without '#' and '$' (which some
// readers take for a timestamp or a keyword at the start of a token).
std::string vcd_id(int n) {
  static const std::string kChars = [] {
    std::string c;
    for (char ch = '!'; ch <= '~'; ++ch)
      if (ch != '#' && ch != '$') c += ch;
    return c;
  }();
  std::string s;
  do {
    s.push_back(kChars[std::size_t(n) % kChars.size()]);
    n /= int(kChars.size());
  } while (n);
  return s;
}

}  // namespace

struct VcdTrace::Impl {
  struct Signal {
    std::string id;
    unsigned width;
    std::uint32_t value;  // as last written
  };
  using Key = std::pair<Time, std::uint64_t>;  // instant, order of arrival
  struct Change {
    int sig;
    std::uint32_t value;
  };

  Board& board;
  std::string path, tmp;
  OutputFile file;
  std::FILE* f = nullptr;  // file's stream until finish()
  bool active = true;
  bool failed = false;  // a write failed; reported by finish()
  int write_errno = 0;

  std::vector<Signal> sigs;
  std::map<Key, Change> pending;
  std::uint64_t seq = 0;
  std::vector<std::optional<Key>> falls;  // pending end of each strobe
  std::string out;                        // whole lines not yet in the file
  Time stamp = 0;                         // last timestamp written, in ticks
  Time latest = 0;                        // latest instant seen
  Time flushed = 0;                       // instant of the last file flush

  // Where the file stood after each write, to cut it back after a restore.
  struct Mark {
    long offset;
    Time stamp;
    std::vector<std::uint32_t> values;
  };
  std::vector<Mark> marks;
  long written = 0;  // bytes in the file

  int exc[6] = {}, irq[26] = {}, pin[std::size(kPins)] = {}, port[Ports::kCount] = {};
  int l3_strobe = 0, l3_address = 0, l3_byte = 0;

  explicit Impl(Board& b) : board(b) {}

  int add_signal(unsigned width, std::uint32_t initial) {
    int n = int(sigs.size());
    sigs.push_back({vcd_id(n), width, initial});
    falls.emplace_back();
    return n;
  }

  void value_text(const Signal& s, std::uint32_t v) {
    if (s.width == 1) {
      out += char('0' + (v & 1));
    } else {
      out += 'b';
      for (int b = int(s.width) - 1; b >= 0; --b) out += char('0' + ((v >> b) & 1));
      out += ' ';
    }
    out += s.id;
    out += '\n';
  }

  void change(Time t, int sig, std::uint32_t v) { pending.emplace(Key{t, seq++}, Change{sig, v}); }

  void strobe(Time t, int sig) {
    if (auto& fall = falls[sig]) {
      // Taken again before the last strobe ended: one longer strobe.
      if (fall->first >= t) pending.erase(*fall);
      fall.reset();
    }
    change(t, sig, 1);
    Key k{t + kStrobe, seq++};
    pending.emplace(k, Change{sig, 0});
    falls[sig] = k;
  }

  // Writes every change at or before `upto`, in time order.
  void emit(Time upto) {
    while (!pending.empty() && pending.begin()->first.first <= upto) {
      auto [key, c] = *pending.begin();
      pending.erase(pending.begin());
      if (falls[c.sig] == key) falls[c.sig].reset();
      Signal& s = sigs[c.sig];
      if (s.value == c.value) continue;
      s.value = c.value;
      Time ticks = std::max(key.first / kPsPerTick, stamp);  // never back in time
      if (ticks != stamp) {
        stamp = ticks;
        out += '#' + std::to_string(ticks) + '\n';
      }
      value_text(s, c.value);
    }
    if (out.size() >= kFlushBytes) write_out(false);
  }

  void write_out(bool sync) {
    if (!f) return;
    if (!out.empty()) {
      if (std::fwrite(out.data(), 1, out.size(), f) != out.size() && !failed) {
        failed = true;
        write_errno = errno;
      }
      written += long(out.size());
      Mark m{written, stamp, {}};
      for (const Signal& s : sigs) m.values.push_back(s.value);
      marks.push_back(std::move(m));
    }
    out.clear();
    if (sync && std::fflush(f) != 0 && !failed) {
      failed = true;
      write_errno = errno;
    }
  }

  // The board has reached `now`: what lies far enough back can be written.
  void advance(Time now) {
    latest = std::max(latest, now);
    if (latest > kHoldBack) emit(latest - kHoldBack);
    if (latest - flushed >= kFlushEvery) {
      flushed = latest;
      write_out(true);
    }
  }

  // The board was put back to instant `t`: the dump ends there again, as
  // it stood then, and records what runs from there on.
  void restored(Time t) {
    for (auto it = pending.begin(); it != pending.end();) {
      // A strobe begun by `t` still ends after its width.
      bool fall_of_earlier = it->second.value == 0 && falls[it->second.sig] == it->first &&
                             it->first.first - kStrobe <= t;
      if (it->first.first > t && !fall_of_earlier) {
        if (falls[it->second.sig] == it->first) falls[it->second.sig].reset();
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    latest = flushed = t;
    Time cut = t / kPsPerTick;
    if (stamp <= cut) return;
    write_out(true);
    if (failed || marks.empty()) return;
    // The last write that ended by `cut`, then the lines after it up to the
    // first timestamp past `cut`.
    std::size_t i = marks.size();
    while (i > 1 && marks[i - 1].stamp > cut) --i;
    Mark m = marks[i - 1];
    marks.resize(i);
    std::vector<char> tail(std::size_t(written - m.offset));
    if (!tail.empty() && !read_back(m.offset, tail)) {
      failed = true;
      write_errno = errno ? errno : EIO;
      return;
    }
    for (std::size_t k = 0; k < sigs.size(); ++k) sigs[k].value = m.values[k];
    stamp = m.stamp;
    long end = m.offset;
    for (std::size_t at = 0; at < tail.size();) {
      std::size_t nl = at;
      while (nl < tail.size() && tail[nl] != '\n') ++nl;
      std::string line(tail.data() + at, nl - at);
      if (line[0] == '#') {
        Time ticks = std::stoull(line.substr(1));
        if (ticks > cut) break;
        stamp = ticks;
      } else {
        apply(line);
      }
      at = nl + 1;
      end = m.offset + long(at);
    }
    if (!file.truncate(std::uint64_t(end))) {
      failed = true;
      write_errno = errno ? errno : EIO;
      return;
    }
    written = end;
  }

  // What the file holds from `offset` on (its stream only writes).
  bool read_back(long offset, std::vector<char>& into) {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < into.size()) {
      ssize_t n = ::pread(fd, into.data() + got, into.size() - got, off_t(offset) + off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    ::close(fd);
    return got == into.size();
  }

  // A value line of the dump ("1!" or "b0101 !") back into its signal.
  void apply(const std::string& line) {
    std::size_t sp = line.find(' ');
    std::string id = line[0] == 'b' ? line.substr(sp + 1) : line.substr(1);
    std::uint32_t v = 0;
    if (line[0] == 'b')
      for (std::size_t k = 1; k < sp; ++k) v = v << 1 | std::uint32_t(line[k] == '1');
    else
      v = std::uint32_t(line[0] == '1');
    for (Signal& s : sigs)
      if (s.id == id) s.value = v;
  }

  void on_exception(Exception e, int source, Time t) {
    strobe(t, exc[int(e)]);
    if (e == Exception::Irq && source >= 0 && source < 26) strobe(t, irq[source]);
    advance(t);
  }

  void on_port(Ports::Port p, std::uint32_t after) {
    Time t = board.now();
    change(t, port[p], after);
    for (std::size_t i = 0; i < std::size(kPins); ++i)
      if (kPins[i].port == p) change(t, pin[i], (after >> kPins[i].pin) & 1);
    advance(t);
  }

  void on_l3(const L3Transaction& tr) {
    change(tr.time, l3_address, tr.address ? 1 : 0);
    change(tr.time, l3_byte, tr.byte);
    strobe(tr.time, l3_strobe);
    advance(board.now());
  }

  void header(Time t0) {
    char date[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
    out += "$date\n  " + std::string(date) + "\n$end\n";
    out += "$version\n  vboard, the virtual S3CEV40\n$end\n";
    out +=
        "$comment\n  emulated time since power-on; interrupts and exceptions as 1 us strobes "
        "at the instant they are taken; l3.strobe marks each byte the codec took, "
        "l3.address tells an address byte (1) from a data byte (0)\n$end\n";
    out += "$timescale 1ns $end\n";
    out += "$scope module board $end\n";
    auto var = [&](int sig, const std::string& name) {
      const Signal& s = sigs[sig];
      out += "$var wire " + std::to_string(s.width) + ' ' + s.id + ' ' + name;
      if (s.width > 1) out += " [" + std::to_string(s.width - 1) + ":0]";
      out += " $end\n";
    };
    auto scope = [&](const char* name, auto body) {
      out += std::string("$scope module ") + name + " $end\n";
      body();
      out += "$upscope $end\n";
    };
    scope("exceptions", [&] {
      for (int i = 0; i < 6; ++i) var(exc[i], kExceptionNames[i]);
    });
    scope("interrupts", [&] {
      for (int i = 25; i >= 0; --i) var(irq[i], kSourceNames[i]);
    });
    scope("pins", [&] {
      for (std::size_t i = 0; i < std::size(kPins); ++i) var(pin[i], kPins[i].name);
    });
    scope("ports", [&] {
      for (int p = 0; p < Ports::kCount; ++p) var(port[p], kPortNames[p]);
    });
    scope("l3", [&] {
      var(l3_strobe, "strobe");
      var(l3_address, "address");
      var(l3_byte, "byte");
    });
    out += "$upscope $end\n$enddefinitions $end\n";
    stamp = t0 / kPsPerTick;
    out += '#' + std::to_string(stamp) + "\n$dumpvars\n";
    for (const Signal& s : sigs) value_text(s, s.value);
    out += "$end\n";
  }
};

std::unique_ptr<VcdTrace> VcdTrace::open(Board& board, const std::string& path,
                                         std::string& error) {
  if (path.empty()) {
    error = "no file name given for the trace";
    return nullptr;
  }
  auto impl = std::make_shared<Impl>(board);
  impl->path = path;
  if (!impl->file.open(path, error, "the trace")) return nullptr;
  impl->f = impl->file.stream();
  impl->tmp = impl->file.temp_path();
  Impl& m = *impl;
  for (int& s : m.exc) s = m.add_signal(1, 0);
  for (int& s : m.irq) s = m.add_signal(1, 0);
  Ports& ports = board.ports();
  for (std::size_t i = 0; i < std::size(kPins); ++i)
    m.pin[i] = m.add_signal(1, ports.level(kPins[i].port, kPins[i].pin));
  for (int p = 0; p < Ports::kCount; ++p)
    m.port[p] = m.add_signal(unsigned(kPortPins[p]), ports.levels(Ports::Port(p)));
  m.l3_strobe = m.add_signal(1, 0);
  m.l3_address = m.add_signal(1, 0);
  m.l3_byte = m.add_signal(8, 0);
  Time t0 = board.now();
  m.latest = m.flushed = t0;
  m.header(t0);
  m.write_out(true);

  // The listeners cannot be taken back from the board; after finish() they
  // find the dump inactive and do nothing.
  board.on_exception_replayed([impl](Exception e, int source, Time t) {
    if (impl->active) impl->on_exception(e, source, t);
  });
  board.on_restore([impl](Time t) {
    if (impl->active) impl->restored(t);
  });
  ports.on_change([impl](Ports::Port p, std::uint32_t, std::uint32_t after) {
    if (impl->active) impl->on_port(p, after);
  });
  board.codec().on_transaction([impl](const L3Transaction& tr) {
    if (impl->active) impl->on_l3(tr);
  });
  return std::unique_ptr<VcdTrace>(new VcdTrace(std::move(impl)));
}

VcdTrace::~VcdTrace() {
  std::string ignored;
  finish(ignored);
}

bool VcdTrace::finish(std::string& error) {
  Impl& m = *impl_;
  if (!m.active) return true;
  m.active = false;
  Time end = std::max(m.board.now(), m.latest);
  m.emit(kNever);  // strobes still high end after their width, past `end`
  Time ticks = end / kPsPerTick;
  if (ticks > m.stamp) m.out += '#' + std::to_string(ticks) + '\n';
  m.write_out(true);
  m.f = nullptr;
  if (m.failed) {
    error = "cannot write the trace '" + m.tmp + "': " + std::strerror(m.write_errno) +
            "; nothing was saved";
    m.file.discard();
    return false;
  }
  return m.file.commit(error);
}

}  // namespace vb
