// UART0's far end on the host: standard input and output as the console.
//
// On a terminal, input is put into raw mode so that each keystroke goes to
// the board as it is typed: Enter sends a line feed, Ctrl-C ends the board.
// Typed printable characters are echoed, as a terminal with local echo does
// (the firmware does not echo). Output processing stays on, so the board's
// line feeds start new lines. The terminal is restored when the Terminal goes,
// on SIGINT, SIGTERM and SIGHUP (which ask the board to end), and on a crash.
// Without a terminal, standard input is read as bytes, unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vb {

class Terminal {
 public:
  // Takes over standard input and the signals above.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool raw() const { return raw_; }
  // Bytes for UART0 that arrived since the last call, without waiting.
  std::string poll_input();
  bool input_open() const { return input_open_; }
  // Ctrl-C typed or one of the signals received.
  bool quit_requested() const;

  // Board output to standard output (buffered; flush() pushes it out).
  void write(std::string_view bytes);
  void flush();

  // Puts the terminal back as it was (also done by the destructor).
  void restore();

 private:
  bool raw_ = false;
  bool input_open_ = true;
  bool ctrl_c_ = false;
};

}  // namespace vb
