#include <cstdio>

#include "app/frontends.h"

namespace vb {

int run_script(const Options& o) {
  std::fprintf(stderr, "vboard: scenario scripts are not available yet (%s)\n", o.script.c_str());
  return 2;
}

}  // namespace vb
