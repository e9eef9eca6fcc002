// The firmware image reader: any bytes are an image or a reason why not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> f(data, data + size);
  vb::ElfImage img;
  std::string error;
  if (!img.parse(f, "fuzz.elf", error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& s : img.sections())
    if (!s.zero && s.bytes.size() != s.size) __builtin_trap();
  // Symbol look-ups, as diagnostics make them, at and around every symbol.
  for (const auto& s : img.symbols()) {
    img.describe(s.value);
    img.describe(s.value + s.size);
    img.symbol(s.name);
  }
  img.describe(img.entry());
  img.describe(0xFFFFFFFF);
  return 0;
}
