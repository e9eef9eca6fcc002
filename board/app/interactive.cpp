#include "app/frontends.h"

namespace vb {

// Until the browser board exists, the interactive board is the headless one
// paced to real time with UART0 on the terminal.
int run_interactive(const Options& o) {
  Options h = o;
  h.headless = true;
  h.realtime = true;
  return run_headless(h);
}

}  // namespace vb
