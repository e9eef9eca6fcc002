// Small pieces more than one front-end needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/options.h"
#include "core/board.h"

namespace vb {

// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Decodes the escape whose letter is at in[i], just after a backslash
// (\n \r \t \\ \" \xHH), appending it to `out` and moving `i` past it;
// false, with `i` unchanged, when it is not one of them.
bool decode_escape(std::string_view in, std::size_t& i, std::string& out);

// `s` between double quotes with \n \r \t \\ \" escaped, and any other byte
// outside printable ASCII as `hex_escape` and `hex_digits` lower-case hex
// digits: "\\x", 2 for a script text, "\\u", 4 for a JSON string.
std::string quoted(std::string_view s, std::string_view hex_escape, int hex_digits);

// The board's console on standard output and its messages on standard
// error share a terminal: a message starts on a line of its own. The console
// tells what it wrote; end_console_line() before a message ends the line it
// left unfinished when both streams are the same terminal.
void console_wrote(std::string_view bytes);
void end_console_line();

// Where a run of --seconds ends: kNever without it.
Time run_end(const Options& o);

// SIGINT and SIGTERM end a run that is not on a terminal of its own with its
// attachments completed: from here on they are only noted (without
// SA_RESTART, so that a wait returns to look), and quit_signal() says which
// came, 0 while none has.
void catch_quit_signals();
int quit_signal();

// The host side of UART0 no longer takes input once this much of it waits,
// as a line with flow control would.
constexpr std::size_t kUartBacklog = 64;

// UART0's host side on standard input: what has arrived goes to the board's
// receiver, without waiting; end of input ends it.
class StdinFeed {
 public:
  explicit StdinFeed(Board& b) : board_(b) {}
  void poll();

 private:
  Board& board_;
  bool open_ = true;
};

}  // namespace vb
