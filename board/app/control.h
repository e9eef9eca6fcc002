// The control channel: a paused board driven by another program (the
// `vboard` Python package) in JSON lines over standard input and output.
// Nothing runs unless a request says so, and everything happens in emulated
// time, so a client gets the same answers on every run. docs/python.md
// describes the protocol.
#pragma once

#include "app/options.h"

namespace vb {

// The protocol version this board speaks. A client that asks for another one
// is refused, so that old clients never misread new answers.
constexpr int kControlVersion = 1;

// Serves requests on standard input until it ends or a `quit`; the exit
// status is 0, or 2 when the board could not be started.
int run_control(const Options& o);

}  // namespace vb
