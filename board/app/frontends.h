// The ways in: each takes the parsed options and returns the exit status.
#pragma once

#include <memory>
#include <string>

#include "app/options.h"
#include "core/board.h"

namespace vb {

// Makes the board and loads the image and the assets; prints the error and
// returns null on failure.
std::unique_ptr<Board> make_board(const Options& o);

// UART0 on standard input and output, no browser board.
int run_headless(const Options& o);
// The terminal console and the browser board, paced to real time.
int run_interactive(const Options& o);
// A scenario script, headless, as fast as the host allows.
int run_script(const Options& o);
// The board under gdb-multiarch's control on o.gdb_port, UART0 on stdio.
int run_gdb(const Options& o);

// What every front-end attaches to its board from the options (the VCD trace
// of --trace, the recording of --wav). Keep it alive while the board runs;
// returns null and prints the error if a file cannot be opened.
struct Attachments {
  virtual ~Attachments() = default;
  // Completes the files at the present instant; false (with the errors
  // printed) if one could not be saved: the run's exit status says so.
  virtual bool finish() = 0;
};
std::unique_ptr<Attachments> attach(Board& board, const Options& o);

}  // namespace vb
