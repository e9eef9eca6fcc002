// Command-line settings of vboard, shared by its front-ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/board.h"

namespace vb {

struct Options {
  std::string firmware;            // ELF image
  std::string assets;              // asset map
  bool headless = false;           // no browser board, UART0 on stdin/stdout
  bool realtime = true;            // pace emulated time to the wall clock
  std::optional<Time> stop_after;  // --seconds: end the run at this emulated time
  std::string script;              // scenario file: headless, as fast as possible
  std::string junit;               // --script's JUnit XML report
  bool control = false;            // the control channel on stdin/stdout
  int gdb_port = -1;               // wait for gdb-multiarch on this port
  int web_port = 8040;             // browser board port (0: any free port)
  std::string listen = "127.0.0.1";
  std::vector<std::string> allow_hosts;  // names the browser board answers to besides its address
  std::string web_root;                  // static files of the browser board
  std::string trace;                     // VCD trace file
  std::string wav;                       // record the sound from the start
  std::string snapshot;                  // start from this snapshot instead of power-on
  std::string save_snapshot;             // the whole board's state at the end of the run
  BoardOptions board;

  // How the core starts is o.board.boot (see the README's "Running other programs").
  std::string flash_image;  // raw image at 0 (--boot flash)
  std::string flash_file;   // the flash's content, kept across runs
  std::vector<std::pair<std::string, std::uint32_t>> loads;  // raw files placed before the start
  std::string uart1;                                         // "tcp:PORT" or "pty"
  // The options given that say what runs (image, assets, boot path, files
  // placed, --legacy-modes), in order: a recording's replay needs them.
  std::vector<std::string> program;
};

}  // namespace vb
