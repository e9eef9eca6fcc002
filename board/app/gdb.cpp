/*
 * Lets gdb debug the emulated board over a local TCP socket. Bytes travel from GdbLink through
 * PacketReader to GdbServer::process, which hands a packet's payload to GdbStub::handle. The stub
 * answers queries and edits the board itself, but gives resumptions back as an Action, and the
 * server then runs the board in short chunks through advance so that the socket is looked at
 * between them. The server's mode and end state decide whether the board is held, running under
 * gdb or running free, and the stub and link live as long as one gdb session.
 */
#include "app/gdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "app/frontends.h"
#include "app/util.h"
#include "app/values.h"
#include "devices/keypad.h"
#include "devices/pushbuttons.h"
#include "devices/uart.h"

namespace vb {
namespace {

// A byte of memory goes out as two hex digits, so a reply holds half as many bytes as a packet has
// characters, less 16 characters kept back.
constexpr std::uint32_t kMaxRead = (PacketReader::kMaxPacket - 16) / 2;  // bytes per m reply
constexpr int kCpsrRegnum = 25;  // as gdb's own ARM description numbers it

// The registers gdb-multiarch needs to pick ARM by itself; regnum 25 for
// cpsr keeps gdb's numbering (16..24 are the old FPA registers).
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>armv4t</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.core\">\n"
    "    <reg name=\"r0\" bitsize=\"32\"/>\n"
    "    <reg name=\"r1\" bitsize=\"32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\"/>\n"
    "    <reg name=\"r3\" bitsize=\"32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\"/>\n"
    "    <reg name=\"r5\" bitsize=\"32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\"/>\n"
    "    <reg name=\"r7\" bitsize=\"32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\"/>\n"
    "    <reg name=\"r9\" bitsize=\"32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\"/>\n"
    "    <reg name=\"r11\" bitsize=\"32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "  </feature>\n"
    "</target>\n";

// monitor() sends this text whole for `help` and for an empty command. It has to be kept in step
// with the comparisons there by hand.
const char kMonitorHelp[] =
    "monitor commands:\n"
    "  key N [hold MS]              press keypad key N (0..15, or a hex digit 0..F) for MS ms\n"
    "                               (default 100)\n"
    "  button left|right [hold MS]  press a push-button for MS ms (default 100)\n"
    "  type TEXT                    send TEXT to UART0 (escapes: \\n \\r \\t \\\\ \\xHH)\n"
    "  time                         emulated time since power-on\n"
    "  reset [halt|init]            the chip's reset: every block and the core to their\n"
    "                               reset state, memory kept (the board stays stopped)\n"
    "  power-cycle                  off and on: memory loaded again from the files, time\n"
    "                               since power-on back at 0 (the board stays stopped)\n"
    "  snapshot save|load FILE      save the whole board's state, or go back to a saved one\n"
    "  history                      what reverse execution can go back to, and its memory\n";

// The low byte of `v` as two hex digits.
void put_hex(std::string& s, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  s += kHex[(v >> 4) & 15];
  s += kHex[v & 15];
}

std::string to_hex(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) put_hex(s, c);
  return s;
}

// An odd number of digits is refused before `out` is touched, but a bad digit leaves the pairs
// decoded so far in it, so use `out` only after true. Empty input succeeds with empty output.
bool from_hex(std::string_view h, std::string& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int a = hex_digit(h[i]), b = hex_digit(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out += char(a << 4 | b);
  }
  return true;
}

// A hex number that fits 32 bits, the whole of `s`.
bool parse_hex(std::string_view s, std::uint32_t& v) {
  // Eight digits are exactly 32 bits, so the shifts below cannot push a digit out of the top.
  if (s.empty() || s.size() > 8) return false;
  v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = v << 4 | std::uint32_t(d);
  }
  return true;
}

// "addr,len" and what follows the separator `end` (if any).
bool parse_addr_len(std::string_view s, std::uint32_t& addr, std::uint32_t& len, char end,
                    std::string_view* rest) {
  // For the M arguments "1000,4:0a0b0c0d" this gives addr 0x1000, len 4 and the rest "0a0b0c0d".
  // The search stops at the first separator after the comma, so binary data may itself contain
  // that character. Without `rest`, the length must run to the end of the string.
  auto comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view l = s.substr(comma + 1);
  if (rest) {
    auto sep = l.find(end);
    if (sep == std::string_view::npos) return false;
    *rest = l.substr(sep + 1);
    l = l.substr(0, sep);
  }
  return parse_hex(s.substr(0, comma), addr) && parse_hex(l, len);
}

// Register values travel in target byte order, lowest byte first: 0x0C000100 becomes "0001000c".
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) put_hex(s, v >> (8 * i));
  return s;
}

bool parse_le32(std::string_view h, std::uint32_t& v) {
  std::string b;
  if (h.size() != 8 || !from_hex(h, b)) return false;
  v = 0;
  // The bytes came lowest first, so they are taken from the last one down to rebuild the number.
  for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(b[i]);
  return true;
}

// The cast relies on Reg numbering r0 to pc as 0 to 15. Numbers 16 to 24, and those above 25, have
// no register here and make the caller answer E01.
std::optional<Reg> gdb_reg(std::uint32_t n) {
  if (n <= 15) return Reg(n);
  if (n == kCpsrRegnum) return Reg::Cpsr;
  return std::nullopt;
}

// Where memory is the board's device registers rather than RAM or ROM.
bool device_space(std::uint32_t a) {
  // The middle test matches one exact address, so an access starting at 0x02140001 does not count
  // as device space.
  return (a >= 0x01C00000 && a < 0x02000000) || a == 0x02140000 ||
         (a >= 0x06000000 && a < 0x06000100);
}

// Splits at runs of spaces, so doubled, leading or trailing spaces yield no empty words. A tab is
// an ordinary character here.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) w.push_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

bool parse_uint(const std::string& s, unsigned long max, unsigned long& v) {
  // Nine decimal digits fit even a 32-bit unsigned long, so stoul below cannot throw, neither for
  // range nor for form.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  v = std::stoul(s);
  return v <= max;
}

// Backslash escapes of `monitor type`; false with the offending escape.
bool unescape(const std::string& in, std::string& out, std::string& bad) {
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '\\') {
      out += in[i++];
      continue;
    }
    // The loop has no increment of its own: i is stepped onto the character after the backslash
    // here, and decode_escape moves it past the rest of the escape.
    if (!decode_escape(in, ++i, out)) {
      // An escape that starts with x is quoted with up to two characters after it, others with
      // one. A backslash at the very end of the text is quoted alone, since substr at the end
      // gives an empty string.
      bad = "\\" + in.substr(i, i < in.size() && in[i] == 'x' ? 3 : 1);
      return false;
    }
  }
  return true;
}

// Time counts picoseconds: the remainder of a second divided by 1000 is nanoseconds, printed as
// nine digits. 1,500,000,000,000 becomes "1.500000000 s"; anything below a nanosecond is cut off.
std::string seconds(Time t) {
  char b[64];
  std::snprintf(b, sizeof b, "%llu.%09llu s", (unsigned long long)(t / kPsPerSecond),
                (unsigned long long)(t % kPsPerSecond / 1000));
  return b;
}

}  // namespace

// --- Packets ---

std::optional<PacketReader::Item> PacketReader::next() {
  for (;;) {
    // Outside a packet four bytes mean something: the start of a packet, the interrupt byte 3, and
    // the two acknowledgements. Whatever stands before the first of them is dropped.
    std::size_t start = buf_.find_first_of("$\x03+-");
    if (start == std::string::npos) {
      buf_.clear();  // noise between packets
      return std::nullopt;
    }
    buf_.erase(0, start);
    char c = buf_[0];
    if (c != '$') {
      buf_.erase(0, 1);
      return Item{c == 3 ? Kind::Interrupt : c == '+' ? Kind::Ack : Kind::Nack, {}};
    }
    // A payload carries its own $ and # escaped, so a bare one ends this packet or starts another.
    // The search begins at 1 to pass over the packet's own $.
    std::size_t hash = buf_.find_first_of("$#", 1);
    if (hash == std::string::npos) {
      // A payload of the largest accepted size gives at most kMaxPacket + 1 bytes before its #, so
      // this limit does not cut off a packet that could still be good.
      if (buf_.size() <= kMaxPacket + 3) return std::nullopt;  // more to come
      buf_.clear();  // keep nothing of a packet that never ends
      return Item{Kind::Bad, {}};
    }
    // The new $ stays at the front of the buffer, so the next call reads that packet normally and
    // just the cut one is reported Bad.
    if (buf_[hash] == '$') {  // cut short by the next packet
      buf_.erase(0, hash);
      return Item{Kind::Bad, {}};
    }
    // The two checksum digits have not both arrived. The buffer is left as it is and the packet is
    // parsed from its start again on the next call.
    if (buf_.size() < hash + 3) return std::nullopt;
    // This view points into buf_, so everything taken from it must be copied before the erase at
    // the end.
    std::string_view raw(buf_.data() + 1, hash - 1);
    int hi = hex_digit(buf_[hash + 1]), lo = hex_digit(buf_[hash + 2]);
    unsigned sum = 0;
    // The checksum covers the bytes as they were sent, escapes included, so it is summed before
    // they are undone.
    for (unsigned char ch : raw) sum += ch;
    bool good =
        hi >= 0 && lo >= 0 && unsigned(hi << 4 | lo) == (sum & 0xFF) && raw.size() <= kMaxPacket;
    Item item{good ? Kind::Packet : Kind::Bad, {}};
    if (good) {
      // A } means that the next byte was sent with bit 0x20 flipped: } followed by 0x03 stands for
      // #, which is 0x23. A lone } at the very end is kept as it is.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '}' && i + 1 < raw.size())
          item.data += char(raw[++i] ^ 0x20);
        else
          item.data += raw[i];
      }
    }
    buf_.erase(0, hash + 3);
    return item;
  }
}

// Builds "$payload#checksum", the checksum being the sum of the sent bytes modulo 256: "OK" is
// 0x4F + 0x4B = 0x9A, so the frame is "$OK#9a".
std::string gdb_frame(std::string_view payload) {
  std::string s = "$";
  unsigned sum = 0;
  auto put = [&](char c) {
    s += c;
    sum += std::uint8_t(c);
  };
  for (char c : payload) {
    // The * is escaped along with the framing characters because gdb reads it in a reply as the
    // mark of run-length encoding. The escape character and the changed byte both count in the
    // checksum.
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      put('}');
      put(char(c ^ 0x20));
    } else {
      put(c);
    }
  }
  s += '#';
  put_hex(s, sum);
  return s;
}

// --- The stub ---

GdbStub::GdbStub(Board& board) : board_(board), history_(board) {
  // gdb may ask `?` before anything has run, so there has to be a stop to repeat from the start.
  last_stop_ = stop_reply(kSigTrap);
}

// The watch callbacks hold a pointer to this stub, and the board outlives a session, so the hooks
// must be gone before the stub is.
GdbStub::~GdbStub() {
  for (std::uint32_t a : breakpoints_) board_.remove_breakpoint(a);
  for (auto& w : watches_)
    for (int id : w.ids) board_.unwatch(id);
}

// Sends the registers gdb wants first along with the stop, sparing it a separate read. The keys
// are register numbers in hex: 0b is r11, 0d to 0f are sp, lr and pc, and 19 is cpsr (25). The
// text is also kept for `?`, and a `reason` has to bring its own closing semicolon.
std::string GdbStub::stop_reply(int signal, const std::string& reason) {
  std::string s = "T";
  put_hex(s, unsigned(signal));
  s += "0b:" + le32(board_.reg(Reg::R11)) + ";0d:" + le32(board_.reg(Reg::Sp)) +
       ";0e:" + le32(board_.reg(Reg::Lr)) + ";0f:" + le32(board_.reg(Reg::Pc)) +
       ";19:" + le32(board_.reg(Reg::Cpsr)) + ";thread:1;" + reason;
  last_stop_ = s;
  return s;
}

// Answers one unescaped payload. Nothing is executed here: packets that resume the board just set
// r.action, and GdbServer::process carries it out and sends the stop. An empty reply tells gdb
// that a packet is not supported.
GdbStub::Result GdbStub::handle(std::string_view p) {
  Result r;
  if (p.empty()) return r;
  std::string_view rest = p.substr(1);
  auto resume_or_error = [&] {
    if (auto a = resume(p))
      r.action = *a;
    else
      r.reply = "E01";
  };
  switch (p[0]) {
    case '?':
      r.reply = last_stop_;
      break;
    case 'g':
      r.reply = read_registers();
      break;
    case 'G':
      r.reply = write_registers(rest);
      // The history is told that the debugger may have altered the board, since such a change does
      // not come from executing instructions. It is told even when the write was refused.
      history_.changed();
      break;
    case 'p':
      r.reply = read_register(rest);
      break;
    case 'P':
      r.reply = write_register(rest);
      history_.changed();
      break;
    case 'm':
      r.reply = read_memory(rest);
      break;
    case 'M':
      r.reply = write_memory(rest, false);
      history_.changed();
      break;
    case 'X':
      r.reply = write_memory(rest, true);
      history_.changed();
      break;
    case 'Z':
      r.reply = breakpoint(rest, true);
      break;
    case 'z':
      r.reply = breakpoint(rest, false);
      break;
    case 'c':
    case 's':
    case 'C':
    case 'S':
      resume_or_error();
      break;
    case 'b':
      if (p == "bs")
        r.action = Action::ReverseStep;
      else if (p == "bc")
        r.action = Action::ReverseContinue;
      break;
    case 'v':
      if (p == "vCont?") {
        r.reply = "vCont;c;C;s;S;t";
      } else if (p.substr(0, 7) == "vCont;t") {
        // This case stands before the general vCont; one because resume() knows no 't' and would
        // make the answer E01.
        r.action = Action::Stop;
        r.reply = "OK";
      } else if (p == "vCtrlC") {
        r.action = Action::Interrupt;
        r.reply = "OK";
      } else if (p == "vStopped") {
        r.reply = "OK";  // one thread: no more stops queued after the one notified
      } else if (p.substr(0, 6) == "vCont;") {
        resume_or_error();
      } else if (p.substr(0, 5) == "vKill") {
        r.action = Action::Kill;
        r.reply = "OK";
      }
      break;  // others (vMustReplyEmpty, vRun, vFile...): not supported
    case 'q':
    case 'Q':
      // `r` goes along because a query can also switch off acknowledgements or produce monitor
      // output, besides its reply.
      r.reply = query(p, r);
      break;
    case 'H':
    case 'T':
      r.reply = "OK";
      break;  // one thread, always alive
    case 'k':
      r.action = Action::Kill;
      break;
    case 'D':
      r.action = Action::Detach;
      r.reply = "OK";
      break;
    default:
      break;  // unsupported: the empty reply
  }
  return r;
}

// Works out which resumption is meant and, for the older packets, moves the pc if they give an
// address. A malformed packet returns nothing, which handle() answers with E01.
std::optional<GdbStub::Action> GdbStub::resume(std::string_view p) {
  char what;
  std::string_view addr;
  if (p.substr(0, 6) == "vCont;") {
    // The first action is the one for our only thread.
    std::string_view a = p.substr(6);
    // The list is cut at its first action and then at the thread number: "s:1;c" becomes "s". An
    // action with a signal must be the letter and two hex digits, as in "C05".
    a = a.substr(0, a.find(';'));
    a = a.substr(0, a.find(':'));
    if (a.empty()) return std::nullopt;
    what = a[0];
    if ((what == 'c' || what == 's') && a.size() != 1) return std::nullopt;
    if ((what == 'C' || what == 'S') &&
        (a.size() != 3 || hex_digit(a[1]) < 0 || hex_digit(a[2]) < 0))
      return std::nullopt;
  } else {
    what = p[0];
    // For c and s the address follows the letter directly, as in "c1000". For C and S it comes
    // after the signal and a semicolon, so "C05;1000" also sets the pc to 0x1000.
    addr = p.substr(1);
    if (what == 'C' || what == 'S') {  // the signal is not delivered: the board has none
      auto semi = addr.find(';');
      addr = semi == std::string_view::npos ? std::string_view() : addr.substr(semi + 1);
    }
  }
  if (!addr.empty()) {
    std::uint32_t a;
    if (!parse_hex(addr, a)) return std::nullopt;
    board_.set_reg(Reg::Pc, a);
  }
  if (what == 'c' || what == 'C') return Action::Continue;
  if (what == 's' || what == 'S') return Action::Step;
  return std::nullopt;
}

std::string GdbStub::query(std::string_view p, Result& r) {
  auto starts = [&](std::string_view s) { return p.substr(0, s.size()) == s; };
  if (starts("qSupported")) {
    // gdb lists what it understands here. Without swbreak+ a breakpoint stop is sent as a plain
    // trap, with no "swbreak" reason in it.
    swbreak_ = p.find("swbreak+") != std::string_view::npos;
    char b[160];
    std::snprintf(b, sizeof b,
                  "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
                  "vContSupported+;QNonStop+;ReverseStep+;ReverseContinue+",
                  PacketReader::kMaxPacket);
    return b;
  }
  if (p == "QNonStop:0" || p == "QNonStop:1") {
    non_stop_ = p.back() == '1';
    return "OK";
  }
  if (p == "QStartNoAckMode") {
    // This is only noted for now. The OK still goes out under the old rules, and process() stops
    // acknowledging after sending it.
    r.no_ack = true;
    return "OK";
  }
  if (starts("qXfer:features:read:")) {
    std::string_view a = p.substr(20);
    auto colon = a.find(':');
    if (colon == std::string_view::npos) return "E01";
    if (a.substr(0, colon) != "target.xml") return "E00";
    std::uint32_t off, len;
    if (!parse_addr_len(a.substr(colon + 1), off, len, 0, nullptr)) return "E01";
    std::string_view xml(kTargetXml, sizeof kTargetXml - 1);
    // An offset at or past the end gets an empty last part, which ends the transfer.
    if (off >= xml.size()) return "l";
    len = std::min<std::uint32_t>(len, kMaxRead);
    std::string_view part = xml.substr(off, len);
    // The leading letter tells gdb whether to ask again: m when more of the document follows, l
    // when this part reaches its end.
    return (off + part.size() >= xml.size() ? "l" : "m") + std::string(part);
  }
  if (starts("qAttached")) return "1";  // quitting gdb detaches; `kill` ends the run
  if (p == "qC") return "QC1";
  if (p == "qfThreadInfo") return "m1";
  if (p == "qsThreadInfo") return "l";
  if (starts("qThreadExtraInfo")) return to_hex("ARM7TDMI");
  if (starts("qSymbol")) return "OK";
  if (starts("qRcmd,")) {
    std::string cmd;
    // gdb sends the text of a `monitor` command as hex digits, two to a character.
    if (!from_hex(p.substr(6), cmd)) return "E01";
    return monitor(cmd, r);
  }
  return "";
}

// The order has to be that of the registers in kTargetXml: r0 to pc, then cpsr, 17 values of eight
// digits each. Nothing is sent for the numbers 16 to 24.
std::string GdbStub::read_registers() {
  std::string s;
  for (int i = 0; i < 16; ++i) s += le32(board_.reg(Reg(i)));
  return s + le32(board_.reg(Reg::Cpsr));
}

std::string GdbStub::write_registers(std::string_view hex) {
  // Sixteen values without cpsr are accepted and leave cpsr alone; values after the seventeenth
  // are ignored. All used values are parsed before the first one is written, so a bad digit
  // changes no register.
  if (hex.size() < 16 * 8 || hex.size() % 8) return "E01";
  std::uint32_t v[17];
  std::size_t n = std::min<std::size_t>(hex.size() / 8, 17);
  for (std::size_t i = 0; i < n; ++i)
    if (!parse_le32(hex.substr(8 * i, 8), v[i])) return "E01";
  // The mode first: r13 and r14 are then those of the new mode.
  if (n == 17) board_.set_reg(Reg::Cpsr, v[16]);
  for (int i = 0; i < 16; ++i) board_.set_reg(Reg(i), v[i]);
  return "OK";
}

std::string GdbStub::read_register(std::string_view p) {
  std::uint32_t n;
  if (!parse_hex(p, n)) return "E01";
  auto r = gdb_reg(n);
  if (!r) return "E01";
  return le32(board_.reg(*r));
}

// The register number is plain hex but the value is in target byte order: "f=0001000c" sets the pc
// to 0x0C000100.
std::string GdbStub::write_register(std::string_view p) {
  auto eq = p.find('=');
  std::uint32_t n, v;
  if (eq == std::string_view::npos || !parse_hex(p.substr(0, eq), n) ||
      !parse_le32(p.substr(eq + 1), v))
    return "E01";
  auto r = gdb_reg(n);
  if (!r) return "E01";
  board_.set_reg(*r, v);
  return "OK";
}

// How much of `left` bytes from `a` (RAM or ROM) stays in the same memory.
std::uint32_t GdbStub::in_memory(std::uint32_t a, std::uint32_t left) {
  // The caller has already found that peek(a, 1) holds, so at least one byte is good and `left` is
  // not zero. When the whole length is good, no search is needed.
  if (board_.peek(a, left)) return left;
  std::uint32_t lo = 1, hi = left;  // peek(a, lo) holds, peek(a, hi) does not
  // Halves the gap between a length that fits and one that does not until they are neighbours.
  // With 0x100 bytes wanted and 0x40 of them in memory, lo ends at 0x40 and hi at 0x41.
  while (hi - lo > 1) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    (board_.peek(a, mid) ? lo : hi) = mid;
  }
  return lo;
}

// Collects bytes piece by piece, since a range may run from memory into device registers. It stops
// at the first byte that is neither and still succeeds with what it has; it fails only when bytes
// were wanted and none could be read.
bool GdbStub::read_bytes(std::uint32_t addr, std::uint32_t len, std::string& out) {
  out.clear();
  std::uint32_t i = 0;
  while (i < len) {
    std::uint32_t a = addr + i, left = len - i;
    // With addr 0xFFFFFFF0 and i at 0x10 the sum is 0, below addr.
    if (a < addr) break;  // wrapped past the top of the address space
    if (const std::uint8_t* p = board_.peek(a, 1)) {
      std::uint32_t n = in_memory(a, left);
      out.append(reinterpret_cast<const char*>(p), n);
      i += n;
    } else if (device_space(a)) {
      // Registers are read at the widest size that alignment and the remaining length allow, so a
      // whole register is one access and not four. Six bytes at 0x01C00002 are a halfword there
      // and then a word at 0x01C00004.
      unsigned size = (a % 4 == 0 && left >= 4) ? 4 : (a % 2 == 0 && left >= 2) ? 2 : 1;
      std::uint32_t v = board_.read(a, size);
      for (unsigned k = 0; k < size; ++k) out += char(v >> (8 * k));
      i += size;
    } else {
      break;
    }
  }
  return !out.empty() || len == 0;
}

// Takes the same path as read_bytes but must write everything: it returns false at the first place
// that is neither memory nor device. The pieces before that place have been written by then.
bool GdbStub::write_bytes(std::uint32_t addr, const std::string& data) {
  std::uint32_t len = std::uint32_t(data.size());
  for (std::uint32_t i = 0; i < len;) {
    std::uint32_t a = addr + i, left = len - i;
    if (a < addr) return false;
    if (board_.peek(a, 1)) {
      std::uint32_t n = in_memory(a, left);
      board_.write_block(a, data.data() + i, n);
      i += n;
    } else if (device_space(a)) {
      unsigned size = (a % 4 == 0 && left >= 4) ? 4 : (a % 2 == 0 && left >= 2) ? 2 : 1;
      std::uint32_t v = 0;
      // The bytes are put together lowest first, so the register gets the value in one access of
      // the chosen width.
      for (unsigned k = 0; k < size; ++k) v |= std::uint32_t(std::uint8_t(data[i + k])) << (8 * k);
      board_.write(a, size, v);
      i += size;
    } else {
      return false;
    }
  }
  return true;
}

std::string GdbStub::read_memory(std::string_view p) {
  std::uint32_t addr, len;
  if (!parse_addr_len(p, addr, len, 0, nullptr)) return "E01";
  std::string bytes;
  // A request longer than kMaxRead, or one that runs off the end of memory, gets a shorter reply
  // instead of an error. E14 is for when not even the first byte can be read.
  if (!read_bytes(addr, std::min(len, kMaxRead), bytes)) return "E14";  // EFAULT
  return to_hex(bytes);
}

std::string GdbStub::write_memory(std::string_view p, bool binary) {
  std::uint32_t addr, len;
  std::string_view data;
  if (!parse_addr_len(p, addr, len, ':', &data)) return "E01";
  std::string bytes;
  // The data of X is raw bytes whose escapes PacketReader has already undone; M carries hex
  // digits. An X of length zero writes nothing and is answered OK, which is how gdb finds out that
  // X is supported.
  if (binary)
    bytes = std::string(data);
  else if (!from_hex(data, bytes))
    return "E01";
  // Checked before anything is written, so a length that disagrees with the data leaves memory
  // untouched.
  if (bytes.size() != len) return "E01";
  return write_bytes(addr, bytes) ? "OK" : "E14";
}

std::string GdbStub::breakpoint(std::string_view p, bool insert) {
  // type,addr,kind[;conditions]
  if (p.size() < 2 || p[1] != ',') return "E01";
  char type = p[0];
  std::string_view args = p.substr(2);
  // What follows the semicolon, such as conditions, is dropped. For breakpoints the third field is
  // gdb's kind and not a length, and its value is not used.
  args = args.substr(0, args.find(';'));
  std::uint32_t addr, len;
  if (!parse_addr_len(args, addr, len, 0, nullptr)) return "E01";
  if (type == '0' || type == '1') {  // software or hardware: both are board hooks
    // Insertions and removals may be repeated: an address enters the list and the board once, and
    // removing one that is not there is also answered OK.
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
    if (insert) {
      if (it == breakpoints_.end()) {
        breakpoints_.push_back(addr);
        board_.add_breakpoint(addr);
      }
    } else if (it != breakpoints_.end()) {
      breakpoints_.erase(it);
      board_.remove_breakpoint(addr);
    }
    return "OK";
  }
  if (type < '2' || type > '4') return "";  // unknown kinds: not supported
  // The cast relies on WatchType using gdb's own digits: 2 for writes, 3 for reads, 4 for both.
  // watch_reason indexes its table with the same values.
  auto wt = WatchType(type - '0');
  if (len == 0 || len > 0x10000) return "E01";
  auto same = [&](const Watchpoint& w) { return w.type == wt && w.addr == addr && w.len == len; };
  auto it = std::find_if(watches_.begin(), watches_.end(), same);
  if (!insert) {
    if (it != watches_.end()) {
      for (int id : it->ids) board_.unwatch(id);
      watches_.erase(it);
    }
    return "OK";
  }
  if (it != watches_.end()) return "OK";
  if (watches_.size() >= kMaxWatchpoints) {
    if (!cap_reported_)
      std::fprintf(stderr, "vboard: gdb asked for more than %zu watchpoints; those are refused\n",
                   kMaxWatchpoints);
    cap_reported_ = true;
    return "E.vboard: at most 4096 watchpoints at a time; delete some first";
  }
  Watchpoint w{wt, addr, len, {}};
  // The callback copies the range because `w` is moved into the list below. It runs in the middle
  // of an instruction, so it just notes the hit and asks the board to stop; run() or step() makes
  // the reply.
  auto cb = [this, wt, addr, len](std::uint32_t a, unsigned size, std::uint64_t) {
    if (ignore_watches_) return;
    // The hook range starts early to catch wider accesses that overlap.
    if (std::uint64_t(a) >= std::uint64_t(addr) + len || std::uint64_t(a) + size <= addr) return;
    // The first hit is kept until it is reported. The address given is the first watched byte
    // touched: a word write at 0x1000 against a watch on 0x1002 is reported as 0x1002, which gdb
    // can match to its watchpoint.
    if (!hit_) hit_ = Hit{wt, std::max(a, addr)};
    // During a single step the instruction ends by itself, so the board needs no break then.
    if (running_) board_.break_now();
  };
  // A word access can begin up to three bytes before the watched range and still reach into it.
  // The callback throws out those that do not overlap.
  std::uint32_t lo = addr >= 3 ? addr - 3 : 0;
  // The sum is taken in 64 bits and capped, so a watch near the top of the address space does not
  // wrap round to a small end address.
  std::uint32_t hi = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(addr) + len, 0xFFFFFFFFu));
  // An access watch needs a hook of both kinds, so a watchpoint keeps a list of ids and its
  // removal goes through them.
  if (wt != WatchType::Read) w.ids.push_back(board_.watch_writes(lo, hi, cb));
  if (wt != WatchType::Write) w.ids.push_back(board_.watch_reads(lo, hi, cb));
  watches_.push_back(std::move(w));
  return "OK";
}

std::string GdbStub::watch_reason(const Hit& h) const {
  static const char* kReason[] = {"", "", "watch", "rwatch", "awatch"};
  char b[32];
  std::snprintf(b, sizeof b, "%s:%x;", kReason[int(h.type)], h.addr);
  return b;
}

// Runs until `until`, `done` or something gdb has to hear of. Without a value there is nothing to
// report and the debugger still considers the board running, so the caller goes on with the next
// chunk.
std::optional<std::string> GdbStub::run(Time until, const std::function<bool()>& done) {
  history_.before_run();
  auto t0 = std::chrono::steady_clock::now();
  // Just the board's own run sits between these two assignments: the watch callback may stop the
  // board while running_ is set.
  running_ = true;
  Board::Stop s = board_.run_until(until, done);
  running_ = false;
  history_.after_run(std::chrono::steady_clock::now() - t0);
  // A watch hit is looked at before a breakpoint, so when a chunk ends with both, gdb is told of
  // the watch.
  if (hit_) {
    Hit h = *hit_;
    hit_.reset();
    return stop_reply(kSigTrap, watch_reason(h));
  }
  if (s == Board::Stop::Breakpoint && board_.last_breakpoint())
    return stop_reply(kSigTrap, swbreak_ ? "swbreak:;" : "");
  // A halted core is reported once. Without the flag, a `continue` after that report would come
  // back with the same signal at once.
  if (board_.halted() && !halt_reported_) {
    halt_reported_ = true;
    return stop_reply(kSigSegv);
  }
  return std::nullopt;
}

std::string GdbStub::step() {
  // A hit left from earlier must not be taken for one made by this instruction.
  hit_.reset();
  history_.before_run();
  auto t0 = std::chrono::steady_clock::now();
  Board::Stop s = board_.step();
  history_.after_run(std::chrono::steady_clock::now() - t0);
  if (s == Board::Stop::Halted) {
    // The halt is now known to gdb, so a following run() does not report it again.
    halt_reported_ = true;
    return stop_reply(kSigSegv);
  }
  if (hit_) {
    Hit h = *hit_;
    hit_.reset();
    return stop_reply(kSigTrap, watch_reason(h));
  }
  return stop_reply(kSigTrap);
}

// --- Reverse execution ---

bool GdbStub::go_to(std::uint64_t n, std::string& error) {
  // Going back runs instructions again, and their accesses would otherwise be recorded as new
  // hits.
  ignore_watches_ = true;
  bool ok = history_.go_to(n, error);
  ignore_watches_ = false;
  hit_.reset();
  return ok;
}

// Goes to the oldest point kept and tells gdb that the history ends there. With an empty history
// the board stays where it is and the reply is the same.
std::string GdbStub::history_begin() {
  std::string err;
  if (!history_.empty()) go_to(history_.begin(), err);
  return stop_reply(kSigTrap, "replaylog:begin;");
}

std::string GdbStub::reverse_step() {
  history_.before_run();  // the present, if the debugger changed it
  std::uint64_t now = board_.instructions();
  // The step back is to the instruction count less one, which exists only while the present is
  // past the oldest snapshot.
  if (history_.empty() || now <= history_.begin()) return history_begin();
  std::string err;
  if (!go_to(now - 1, err)) {
    std::fprintf(stderr, "vboard: reverse step: %s\n", err.c_str());
    return stop_reply(kSigSegv);
  }
  return stop_reply(kSigTrap);
}

// Each span between two snapshots, latest first, is run again with the
// breakpoints and watches in place; the last hit before the present in the
// latest span that has one is where the board stops. A watch stops after
// the accessing instruction, as going forwards: gdb then steps back over
// it to the instruction that made the access.
std::string GdbStub::reverse_continue(const std::function<bool()>& interrupted) {
  history_.before_run();
  const std::uint64_t now = board_.instructions();
  std::uint64_t end = now;
  // The size of the history is no valid index, so it stands for "no span searched yet", when the
  // board is still at the present.
  std::size_t searched = history_.size();  // the snapshot at `end`, if the board left it
  std::string err;
  while (!history_.empty() && end > history_.begin()) {
    if (interrupted && interrupted()) {
      // After a searched span the board stands at that span's end, so it is put back at the span's
      // start before the interrupt is reported. What lies after that point has been searched.
      if (searched != history_.size() && !history_.restore(searched, err)) break;
      return stop_reply(kSigInt);
    }
    // Asking for end - 1 finds a snapshot strictly before `end`, so each round moves back. With
    // snapshots at 0, 1000 and 2000 and the present at 2500, the spans start at 2000, then 1000,
    // then 0.
    std::size_t i = history_.latest_at_or_before(end - 1);
    if (i == history_.size()) break;
    if (!history_.restore(i, err)) break;
    struct Found {
      std::uint64_t at;
      std::optional<Hit> watch;
    };
    std::optional<Found> last;
    board_.set_replaying(true);
    running_ = true;
    // The span is run to its end even after a hit, because the hit wanted is the last one and
    // going forwards it is known only once the end is reached.
    for (;;) {
      hit_.reset();
      Board::Stop s = board_.run_to_instruction(end, true);
      std::uint64_t at = board_.instructions();
      if (hit_) {
        // Stopped before the accessing instruction: the stop is after it.
        Hit h = *hit_;
        hit_.reset();
        ignore_watches_ = true;
        // The accessing instruction is completed with the watches muted, or the same access would
        // hit again and the loop would not get past it.
        board_.step();
        ignore_watches_ = false;
        if (at < now) last = Found{board_.instructions(), h};
        continue;
      }
      if (s == Board::Stop::Breakpoint && board_.last_breakpoint()) {
        // A breakpoint at `now` itself is where the search began, so it does not count as found;
        // otherwise the board would not move.
        if (at < now) last = Found{at, std::nullopt};
        continue;
      }
      break;
    }
    running_ = false;
    board_.set_replaying(false);
    if (last) {
      // The search left the board at the end of the span, so it has to be taken back to the
      // instruction count that was noted.
      if (!go_to(last->at, err)) break;
      if (last->watch) return stop_reply(kSigTrap, watch_reason(*last->watch));
      return stop_reply(kSigTrap, swbreak_ ? "swbreak:;" : "");
    }
    // Nothing stopped in this span, so its start becomes the end of the next one to search.
    end = history_.at(i);
    searched = i;
  }
  // The loop also ends when no earlier hit exists; `err` is then empty and nothing is printed.
  // Both ways lead to the oldest point.
  if (!err.empty()) std::fprintf(stderr, "vboard: reverse continue: %s\n", err.c_str());
  return history_begin();
}

// Runs one `monitor` command line. The packet reply is "OK" even for a mistake, and the text for
// the user goes into r.output, which process() sends before that reply.
std::string GdbStub::monitor(const std::string& cmd, Result& r) {
  auto w = words(cmd);
  auto say = [&](const std::string& s) { r.output.push_back(s); };
  if (w.empty() || w[0] == "help") {
    say(kMonitorHelp);
    return "OK";
  }
  // `at` is the index where an optional "hold MS" may begin. "key 5 hold 250" has four words, so
  // at = 2 fits and h becomes 250 ms; with nothing there it is 100 ms. Extra words or 0 ms are
  // refused.
  auto hold = [&](std::size_t at, Time& h) {
    h = 100 * kPsPerMs;
    if (w.size() == at) return true;
    unsigned long ms;
    if (w.size() != at + 2 || w[at] != "hold" || !parse_uint(w[at + 1], 60000, ms) || ms == 0)
      return false;
    h = ms * kPsPerMs;
    return true;
  };
  if (w[0] == "key") {
    auto key = w.size() >= 2 ? parse_key(w[1]) : std::nullopt;
    Time h;
    if (!key || !hold(2, h)) {
      say(std::string("usage: monitor key N [hold MS], N ") + kKeyNames + ", MS from 1 to 60000\n");
      return "OK";
    }
    board_.keypad().tap(*key, board_.now(), h);
    history_.changed();
    say("key " + std::to_string(*key) + " pressed at " + seconds(board_.now()) + " for " +
        std::to_string(h / kPsPerMs) + " ms\n");
    return "OK";
  }
  if (w[0] == "button") {
    Time h;
    auto b = w.size() >= 2 ? parse_button(w[1]) : std::nullopt;
    if (!b || !hold(2, h)) {
      say(std::string("usage: monitor button B [hold MS], B ") + kButtonNames +
          ", MS from 1 to 60000\n");
      return "OK";
    }
    board_.buttons().tap(*b, board_.now(), h);
    history_.changed();
    say(w[1] + " button pressed at " + seconds(board_.now()) + " for " +
        std::to_string(h / kPsPerMs) + " ms\n");
    return "OK";
  }
  if (w[0] == "type") {
    // The text is cut from the raw command, not from the words, so its spacing is kept. One space
    // after `type` is the separator; a second one is sent.
    auto at = cmd.find("type");
    std::string text = cmd.substr(at + 4);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::string bytes, bad;
    if (!unescape(text, bytes, bad)) {
      say("monitor type: unknown escape " + bad + "; use \\n, \\r, \\t, \\\\ or \\xHH\n");
      return "OK";
    }
    board_.uart0().feed(bytes);
    history_.changed();
    say(std::to_string(bytes.size()) + " characters sent to UART0\n");
    return "OK";
  }
  if (w[0] == "time" && w.size() == 1) {
    say("emulated time " + seconds(board_.now()) + ", " + std::to_string(board_.instructions()) +
        " instructions, " + std::to_string(board_.skipped_instructions()) +
        " in skipped loop passes\n");
    return "OK";
  }
  // "reset halt" and "reset init" as JTAG servers take them (load scripts
  // made for the real board): under gdb the board stays stopped anyway.
  bool reset =
      w[0] == "reset" && (w.size() == 1 || (w.size() == 2 && (w[1] == "halt" || w[1] == "init")));
  bool cycle = w[0] == "power-cycle" && w.size() == 1;
  if (reset || cycle) {
    if (reset)
      board_.chip_reset();
    else
      board_.power_cycle();
    history_.changed();
    // What was noted before the reset no longer describes the board: a pending hit is dropped, a
    // new halt may be reported, and `?` gets the new registers. Loading a snapshot needs the same
    // steps.
    hit_.reset();
    halt_reported_ = false;
    last_stop_ = stop_reply(kSigTrap);
    say(std::string(reset ? "board reset, memory kept: the core is at the reset vector"
                          : "board power-cycled, memory loaded again: the core is at its start") +
        " (gdb shows it after 'maintenance flush register-cache')\n");
    return "OK";
  }
  if (w[0] == "snapshot") {
    std::string file;
    if (w.size() >= 3 && (w[1] == "save" || w[1] == "load")) {
      // The file name is the rest of the line, so it may contain spaces. "snapshot" contains
      // neither "save" nor "load", so the first match is the subcommand, and the third word
      // guarantees a character to find on the next line.
      file = cmd.substr(cmd.find(w[1]) + w[1].size());
      file = file.substr(file.find_first_not_of(' '));
    }
    if (file.empty()) {
      say("usage: monitor snapshot save|load FILE\n");
      return "OK";
    }
    std::string err;
    if (w[1] == "save") {
      if (board_.save_snapshot(file, err))
        say("snapshot of the board at " + seconds(board_.now()) + " (" +
            std::to_string(board_.instructions()) + " instructions) saved to " + file + "\n");
      else
        say("monitor snapshot save: " + err + "\n");
      return "OK";
    }
    if (!board_.load_snapshot(file, err)) {
      say("monitor snapshot load: " + err + "\n");
      return "OK";
    }
    history_.changed();
    hit_.reset();
    halt_reported_ = false;
    last_stop_ = stop_reply(kSigTrap);
    say("the board is at " + seconds(board_.now()) + " as " + file +
        " saved it (gdb shows it after 'maintenance flush register-cache')\n");
    return "OK";
  }
  if (w[0] == "history" && w.size() == 1) {
    char b[200];
    std::snprintf(b, sizeof b,
                  "reverse execution goes back to instruction %llu (now %llu) from %zu snapshots "
                  "in %.1f MB; the last took %.2f ms\n",
                  (unsigned long long)history_.begin(), (unsigned long long)board_.instructions(),
                  history_.size(), double(history_.bytes()) / double(1 << 20),
                  double(history_.capture_cost().count()) / 1e6);
    say(b);
    return "OK";
  }
  say("unknown monitor command '" + cmd + "'; 'monitor help' lists them\n");
  return "OK";
}

// --- The connection ---

class GdbLink {
 public:
  // The link owns the socket from here on and closes it when destroyed.
  explicit GdbLink(int fd) : fd_(fd) {}
  ~GdbLink() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // send may take just part of the data, so it is repeated until the rest is out. MSG_NOSIGNAL
  // turns a closed connection into an error where SIGPIPE would end the process. A failure stays
  // in ok_, and the next pump() reports it, so callers may ignore the result.
  bool send_raw(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ok_ = false;
      done += std::size_t(n);
    }
    return true;
  }
  bool send(const std::string& payload) {
    // Kept so that a Nack from gdb can be answered with the same frame.
    last_ = gdb_frame(payload);
    return send_raw(last_);
  }
  bool resend() { return send_raw(last_); }
  // An asynchronous notification ("%Stop:..."): never acknowledged or resent.
  bool notify(const std::string& payload) { return send_raw("%" + gdb_frame(payload).substr(1)); }

  // Takes in what has arrived, waiting up to `timeout_ms`; false once the
  // connection is gone.
  bool pump(int timeout_ms) {
    if (!ok_) return false;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0) return true;  // nothing, or a signal
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero bytes from a readable socket mean that the other side has closed it.
    if (got <= 0) return ok_ = false;
    reader_.feed(std::string_view(buf, std::size_t(got)));
    while (auto item = reader_.next()) queue_.push_back(std::move(*item));
    return true;
  }
  std::optional<PacketReader::Item> next() {
    if (queue_.empty()) return std::nullopt;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }
  // Whether gdb sent its interrupt; other items stay queued.
  bool take_interrupt() {
    // The interrupt may stand behind other items, such as acknowledgements, so the whole queue is
    // searched and the order of the rest is kept.
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->kind == PacketReader::Kind::Interrupt) {
        queue_.erase(it);
        return true;
      }
    return false;
  }

  // Whether + and - are sent and a Nack is answered; true until gdb asks for no-ack mode.
  bool ack = true;

 private:
  int fd_;
  bool ok_ = true;
  std::string last_;
  PacketReader reader_;
  std::deque<PacketReader::Item> queue_;
};

namespace {

int listen_on(int port) {
  // The listening socket does not block, so accept_new can take connections until there are none
  // and return to the board.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "vboard: cannot open a socket: %s\n", std::strerror(errno));
    return -1;
  }
  // Lets a new run take the port while connections of the previous one still linger in the system.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  // Binding to the loopback interface means that connections can come from this machine alone.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    // Saved first, because the calls that follow may change errno.
    int e = errno;
    if (e == EADDRINUSE)
      std::fprintf(stderr,
                   "vboard: port %d is in use (another vboard or debugger server?); stop it or "
                   "choose another port with --gdb PORT\n",
                   port);
    else if (e == EACCES)
      std::fprintf(stderr,
                   "vboard: cannot listen on port %d: %s; choose a port above 1023 with --gdb "
                   "PORT\n",
                   port, std::strerror(e));
    else
      std::fprintf(stderr, "vboard: cannot listen on port %d: %s\n", port, std::strerror(e));
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr char kBusy[] =
    "E.vboard: another debugger is attached to this board; detach it first (one at a time)";
// How long a refused connection may take to read its answer (wall clock: it
// is the socket's business, not the board's).
constexpr auto kRefusedLinger = std::chrono::seconds(5);
constexpr std::size_t kMaxRefused = 8;

}  // namespace

// --- The server ---

// A connection turned away: its first packet gets kBusy, then it is closed.
struct GdbServer::Refused {
  // A plain descriptor that the struct does not close: serve_refused closes it before erasing the
  // entry, and the server's destructor closes those left.
  int fd;
  std::chrono::steady_clock::time_point deadline;
  PacketReader reader;
  bool answered = false;
};

GdbServer::GdbServer(Board& board, int fd, int port, Time end)
    : board_(board), listen_fd_(fd), port_(port), end_time_(end) {}

GdbServer::~GdbServer() {
  stub_.reset();  // its breakpoints off the board while the board is there
  link_.reset();
  for (Refused& r : refused_) ::close(r.fd);
  ::close(listen_fd_);
}

// Returns null when the port cannot be opened; listen_on has printed the reason by then.
std::unique_ptr<GdbServer> GdbServer::open(Board& board, int port, Time end) {
  int fd = listen_on(port);
  if (fd < 0) return nullptr;
  return std::unique_ptr<GdbServer>(new GdbServer(board, fd, port, end));
}

void GdbServer::accept_new() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // none waiting (or it went away before we took it)
    if (link_) {
      std::fprintf(stderr, "vboard: refused a second debugger on port %d: one is attached\n",
                   port_);
      // At this many waiting refusals, further connections are closed at once, which bounds the
      // descriptors held for them.
      if (refused_.size() >= kMaxRefused) {  // a flood of them: no answer, no linger
        ::close(fd);
        continue;
      }
      refused_.push_back({fd, std::chrono::steady_clock::now() + kRefusedLinger, {}, false});
      continue;
    }
    // The session's socket blocks: replies go out whole.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link_ = std::make_unique<GdbLink>(fd);
    // A new stub for each session, so no breakpoint, watch or mode of an earlier debugger carries
    // over.
    stub_ = std::make_unique<GdbStub>(board_);
    mode_ = Mode::Stopped;  // gdb expects a halted target when it connects
    std::fprintf(stderr, "vboard: gdb connected\n");
  }
}

void GdbServer::serve_refused() {
  auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < refused_.size();) {
    Refused& r = refused_[i];
    char buf[1024];
    ssize_t n;
    bool closed = false;
    // Reads go on after the answer too, because closing a socket with unread data can reset the
    // connection and lose the answer before the client has read it.
    while ((n = ::recv(r.fd, buf, sizeof buf, 0)) > 0) {
      if (r.answered) continue;  // drained unread
      r.reader.feed(std::string_view(buf, std::size_t(n)));
      while (auto item = r.reader.next()) {
        // Acknowledgements and damaged packets get no answer; the first good packet does, and then
        // the sending side is shut down.
        if (item->kind != PacketReader::Kind::Packet || r.answered) continue;
        std::string reply = "+" + gdb_frame(kBusy);
        (void)!::send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(r.fd, SHUT_WR);
        r.answered = true;
      }
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      closed = true;
    if (closed || now >= r.deadline) {
      ::close(r.fd);
      // The next entry moves into place i, so i stays. `r` must not be used after this.
      refused_.erase(refused_.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
}

// Ends a run in the form gdb expects: in all-stop mode the stop is the late reply to its resume
// packet, in non-stop mode that packet was already answered OK and the stop is a notification. The
// link and the stub must both exist.
void GdbServer::report(const std::string& stop) {
  mode_ = Mode::Stopped;
  if (stub_->non_stop())
    link_->notify("Stop:" + stop);
  else
    link_->send(stop);
}

// Tells gdb that the program has exited, then ends the session and the run. Without `why`, the
// message says that the time limit was reached.
void GdbServer::finish(const char* why) {
  if (stub_->non_stop())
    link_->notify("Stop:" + GdbStub::exited());
  else
    link_->send(GdbStub::exited());
  stub_.reset();
  link_.reset();
  end_ = End::Finished;
  if (why)
    std::fprintf(stderr, "vboard: %s\n", why);
  else
    std::fprintf(stderr, "vboard: the run reached --seconds %g\n",
                 double(end_time_) / double(kPsPerSecond));
}

void GdbServer::stop_for(const std::string& why, int wait_ms) {
  // gdb expects no stop for a board it already holds, so this serves it until it resumes. If it
  // goes away in the meantime, there is nobody to tell.
  while (!ended() && link_ && mode_ != Mode::Running) {
    wait(wait_ms);
    serve();
  }
  if (ended() || !link_) return;
  link_->send("O" + to_hex(why));
  report(stub_->trap());
}

void GdbServer::exit_run(const char* why) {
  // A debugger that has the board stopped is told at its next resumption.
  while (!ended() && link_ && mode_ != Mode::Running) {
    wait(200);
    serve();
  }
  if (!ended() && link_) finish(why);
}

// Ends just the session; the caller says what that means for the board: process() sets Killed or
// Free, and serve() sets Lost.
void GdbServer::drop(const char* why) {
  stub_.reset();  // breakpoints and watches off the board
  link_.reset();
  end_console_line();
  std::fputs(why, stderr);
}

// Handles queued items until the queue is empty, the board has to run or the session is over.
// Calls made in here can drop the link, so it is checked again on each pass.
void GdbServer::process() {
  for (;;) {
    if (!link_) return;
    if (mode_ == Mode::Running && !stub_->non_stop()) {
      // All-stop: while the board runs gdb sends nothing but its interrupt.
      if (!link_->take_interrupt()) return;
      report(stub_->interrupted());
      continue;
    }
    auto item = link_->next();
    if (!item) return;
    switch (item->kind) {
      case PacketReader::Kind::Ack:
        continue;
      case PacketReader::Kind::Interrupt:
        // An interrupt that arrives when the board is already stopped has nothing to stop and is
        // ignored.
        if (mode_ == Mode::Running) report(stub_->interrupted());
        continue;
      case PacketReader::Kind::Nack:
        if (link_->ack) link_->resend();
        continue;
      case PacketReader::Kind::Bad:
        if (link_->ack) link_->send_raw("-");
        continue;
      case PacketReader::Kind::Packet:
        break;
    }
    // The receipt goes out before the work, so a long search or step does not look to gdb like a
    // lost packet.
    if (link_->ack) link_->send_raw("+");
    bool running = mode_ == Mode::Running;
    if (running && item->data == "?") {  // non-stop: no thread is stopped
      link_->send("OK");
      continue;
    }
    GdbStub::Result r = stub_->handle(item->data);
    for (const std::string& o : r.output) link_->send("O" + to_hex(o));
    switch (r.action) {
      case GdbStub::Action::Reply:
        link_->send(r.reply);
        if (r.no_ack) link_->ack = false;
        break;
      case GdbStub::Action::Kill:
        // The k packet expects no reply, while vKill has an OK to send before the link is closed.
        if (!r.reply.empty()) link_->send(r.reply);
        drop("vboard: killed by gdb\n");
        end_ = End::Killed;
        return;
      case GdbStub::Action::Detach:
        link_->send(r.reply);
        drop("vboard: gdb detached; the board runs on (the next `target remote` attaches)\n");
        mode_ = Mode::Free;
        return;
      case GdbStub::Action::Step:
        // A step is short enough to be done right here, without entering Running. In non-stop mode
        // the packet is answered first and the stop follows as a notification.
        if (stub_->non_stop()) {
          link_->send("OK");
          link_->notify("Stop:" + stub_->step());
        } else {
          link_->send(stub_->step());
        }
        std::fflush(stdout);
        break;
      case GdbStub::Action::ReverseStep:
      case GdbStub::Action::ReverseContinue: {
        bool back_one = r.action == GdbStub::Action::ReverseStep;
        if (stub_->non_stop()) link_->send("OK");
        // gdb's interrupt (all-stop) ends a long search backwards.
        auto interrupted = [this] { return !link_->pump(0) || link_->take_interrupt(); };
        // The interrupt check also returns true when the connection is lost, so the search does
        // not go on for nobody.
        std::string stop = back_one ? stub_->reverse_step() : stub_->reverse_continue(interrupted);
        if (stub_->non_stop())
          link_->notify("Stop:" + stop);
        else
          link_->send(stop);
        break;
      }
      case GdbStub::Action::Continue:
        if (stub_->non_stop()) link_->send("OK");
        // With no emulated time left, a resumption is answered with the exit instead of a run.
        if (board_.now() >= end_time_) {
          finish();
          return;
        }
        mode_ = Mode::Running;
        return;  // a chunk runs before anything queued behind (gdb's interrupt) is seen
      case GdbStub::Action::Stop:
      case GdbStub::Action::Interrupt:
        link_->send(r.reply);
        // The request is answered OK in any case, but a stop is reported only for a board that was
        // running.
        if (running)
          report(r.action == GdbStub::Action::Stop ? stub_->requested_stop()
                                                   : stub_->interrupted());
        break;
    }
  }
}

void GdbServer::wait(int ms) {
  // poll skips a negative descriptor, so the second entry does nothing while no gdb is attached.
  // The result is not needed: serve() then tries both sockets without waiting.
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {link_ ? link_->fd() : -1, POLLIN, 0}};
  ::poll(p, 2, ms);
}

void GdbServer::serve() {
  accept_new();
  if (!refused_.empty()) serve_refused();
  if (link_ && !link_->pump(0)) {
    drop("vboard: gdb closed the connection without detaching or killing; the board stops\n");
    end_ = End::Lost;
  }
  process();
}

void GdbServer::idle(int wait_ms) {
  serve();
  if (ended()) return;
  wait(wait_ms);
  serve();
}

// Lets the board run up to `until` if nobody holds it, and returns whether it was given that run.
// While the board is held it waits at most wait_ms for the socket, and serving again lets a
// `continue` that just came in take effect in the same call.
bool GdbServer::advance(Time until, int wait_ms, const std::function<bool()>& done) {
  serve();
  if (!ended() && holding()) {
    wait(wait_ms);
    serve();
  }
  if (ended() || holding()) return false;
  if (mode_ == Mode::Free) {
    // With no debugger there is no stub and no stop to report, so the board runs directly.
    board_.run_until(until, done);
  } else {  // Running: a chunk runs before gdb's interrupt is looked at
    if (auto stop = stub_->run(until, done))
      report(*stop);
    else if (board_.now() >= end_time_)
      finish();
    std::fflush(stdout);
  }
  return true;
}

// --- vboard --headless --gdb PORT ---

namespace {

// Also the longest emulated time a running board goes on before gdb's interrupt is seen.
constexpr Time kChunk = 2 * kPsPerMs;  // emulated time between looks at the socket

}  // namespace

int run_gdb(const Options& o) {
  auto board = make_board(o);
  if (!board) return 2;
  auto extras = attach(*board, o);
  if (!extras) return 2;
  // A run that ends well still fails when its trace or recording is lost.
  auto done = [&](int status) { return extras->finish() || status ? status : 1; };
  board->on_console([](std::uint8_t c, Time) { std::fputc(c, stdout); });
  Time end = run_end(o);
  auto gdb = GdbServer::open(*board, o.gdb_port, end);
  if (!gdb) return 1;
  catch_quit_signals();  // a wait on the socket returns to look at them
  std::fprintf(stderr,
               "vboard: waiting for gdb on 127.0.0.1:%d (gdb-multiarch %s, then: target remote "
               ":%d)\n",
               o.gdb_port, o.firmware.c_str(), o.gdb_port);

  StdinFeed in(*board);
  using Clock = std::chrono::steady_clock;
  auto wall0 = Clock::now();
  Time emu0 = board->now();
  // A board held by gdb is kept past the end time, so its final state can still be looked at; the
  // run then ends when gdb resumes or leaves.
  while (!gdb->ended() && (board->now() < end || gdb->holding())) {
    if (quit_signal()) {
      std::fflush(stdout);
      std::fprintf(stderr, "vboard: interrupted; the board stops\n");
      return done(0);
    }
    in.poll();
    if (!gdb->advance(std::min(end, board->now() + kChunk), 200) || !o.realtime) {
      wall0 = Clock::now();  // held: real time starts again when it runs
      emu0 = board->now();
      continue;
    }
    // Picoseconds divided by 1000 are nanoseconds: a chunk of 2,000,000,000 ps is due 2,000,000 ns
    // after the start. Sleeping until a time counted from the start, and not for a length, keeps
    // small delays from adding up.
    std::this_thread::sleep_until(wall0 + std::chrono::nanoseconds((board->now() - emu0) / 1000));
  }
  std::fflush(stdout);
  // When the session ended the run, finish() or drop() has printed why. This message is for a
  // board that reached its end with no debugger attached.
  if (!gdb->ended())
    std::fprintf(stderr, "vboard: the run reached --seconds %g\n",
                 double(end) / double(kPsPerSecond));
  return done(gdb->exit_status());
}

}  // namespace vb
