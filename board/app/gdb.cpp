#include <cstdio>

#include "app/frontends.h"

namespace vb {

int run_gdb(const Options& o) {
  std::fprintf(stderr, "vboard: the debugger port is not available yet (port %d)\n", o.gdb_port);
  return 2;
}

}  // namespace vb
