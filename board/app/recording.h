// A session on the browser board as a scenario script that checks: the
// inputs at the emulated instants the board took them, after each the
// console text the firmware sent until the next one, and at the end the
// panel as it was (a PNG beside the script). Replayed on the same firmware
// it passes; on a changed one it fails at the first difference.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/board.h"
#include "devices/rtc.h"

namespace vb {

class Recorder {
 public:
  // The name the script gives the final panel's picture, beside it.
  static constexpr const char* kPanelFile = "session.png";

  // `cpi`: the board's flat cycles an instruction (0: the core's own
  // timing), written into the script so that it replays at the same pace;
  // `program`: the options that say what the board runs, named in the
  // script's replay command.
  explicit Recorder(unsigned cpi = 0, std::vector<std::string> program = {})
      : cpi_(cpi), program_(std::move(program)) {}

  bool on() const { return on_; }
  // From power-on (the instants count from there), the clock at `rtc`.
  void start(const RtcTime& rtc);
  // An input line ("key 5 down", "type ...") at `t` since power-on.
  void note(Time t, std::string line);
  // A byte UART0 sent at `t` since power-on.
  void console(std::uint8_t c, Time t);
  // The script, ending at `end`.
  std::string stop(Time end);

 private:
  struct Line {
    Time t;
    std::string text;
  };
  bool on_ = false;
  unsigned cpi_;
  std::vector<std::string> program_;
  RtcTime rtc_{};
  std::vector<Line> inputs_;
  std::vector<std::pair<Time, std::uint8_t>> console_;
};

}  // namespace vb
