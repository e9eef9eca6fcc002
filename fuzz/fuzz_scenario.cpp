// The scenario language: any text parses to steps or problems, never worse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<vb::script::Problem> problems;
  vb::script::Script s =
      vb::script::parse(std::string_view(reinterpret_cast<const char*>(data), size), problems);
  // Every step a clean script holds is one the runner knows how to run.
  for (const auto& step : s.steps)
    if (step.line < 1 || step.source.empty()) __builtin_trap();
  return 0;
}
