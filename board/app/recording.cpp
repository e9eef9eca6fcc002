#include "app/recording.h"

#include <algorithm>
#include <cstdio>

#include "app/script.h"

namespace vb {
namespace {

// Milliseconds with nine decimals: every picosecond exact.
std::string instant(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%09llums", (unsigned long long)(t / kPsPerMs),
                (unsigned long long)(t % kPsPerMs));
  return buf;
}

// A whole number of microseconds, rounded up, at least one.
std::string window(Time d) {
  return std::to_string(std::max<Time>(1, (d + kPsPerUs - 1) / kPsPerUs)) + "us";
}

// `s` as one word of a POSIX shell's command line.
std::string shell_word(const std::string& s) {
  bool plain = !s.empty() && s.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789_-+=./:@,%") == std::string::npos;
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

void Recorder::start(const RtcTime& rtc) {
  on_ = true;
  rtc_ = rtc;
  inputs_.clear();
  console_.clear();
}

void Recorder::note(Time t, std::string line) {
  if (on_) inputs_.push_back({t, std::move(line)});
}

void Recorder::console(std::uint8_t c, Time t) {
  if (on_) console_.push_back({t, c});
}

std::string Recorder::stop(Time end) {
  on_ = false;
  std::stable_sort(inputs_.begin(), inputs_.end(),
                   [](const Line& a, const Line& b) { return a.t < b.t; });
  char buf[96];
  std::snprintf(buf, sizeof buf, "rtc %02u-%02u-%02u-%02u:%02u:%02u\n", rtc_.year, rtc_.mon,
                rtc_.mday, rtc_.hour, rtc_.min, rtc_.sec);
  std::string out =
      "# Recorded on the browser board: the inputs at the emulated instants the board took\n"
      "# them, after each the console lines the firmware sent until the next, and the\n"
      "# panel at the end (";
  out += kPanelFile;
  out +=
      ", beside this file).\n"
      "# Replay: vboard ";
  // (A name with a line break in it would end the comment: then only said.)
  bool one_line = std::none_of(program_.begin(), program_.end(), [](const std::string& a) {
    return std::any_of(a.begin(), a.end(), [](char c) { return std::uint8_t(c) < 0x20; });
  });
  if (one_line)
    for (const std::string& a : program_) out += shell_word(a) + ' ';
  else
    out += "(with the options that named the program) ";
  out += "--script FILE\n";
  out += buf;
  // Every console line and the panel's last frame fall where the core's
  // timing puts them: the replay runs with the timing recorded.
  if (cpi_) out += "cpi " + std::to_string(cpi_) + "\n";
  out += "show console\n";

  // The console from `from` up to (not including) instant `until`, one
  // expectation a line, each within the time left to `until` from `from`:
  // the script reaches each line no later than the board sent it.
  std::size_t next = 0;
  auto expect_until = [&](Time from, Time until) {
    std::string line;
    auto flush = [&] {
      if (line.empty()) return;
      out += "expect console " + script::quote(line) + " within " + window(until - from) + "\n";
      line.clear();
    };
    while (next < console_.size() && console_[next].first < until) {
      line += char(console_[next].second);
      if (console_[next].second == '\n') flush();
      ++next;
    }
    flush();
  };

  Time at = 0;
  bool first = true;
  for (const Line& l : inputs_) {
    if (l.t != at || first) {
      expect_until(at, l.t);
      out += "at " + instant(l.t) + "\n";
    }
    first = false;
    at = l.t;
    out += l.text + "\n";
  }
  if (end > at || first) {
    expect_until(at, end + 1);
    out += "at " + instant(std::max(end, at)) + "\n";
  }
  out += std::string("expect panel 0 0 320 240 matches ") + kPanelFile + "\n";
  inputs_.clear();
  console_.clear();
  return out;
}

}  // namespace vb
