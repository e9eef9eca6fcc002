// The asset map and the pictures and sounds it names. The input is the map's
// text, then a NUL byte, then the bytes every file of the map reads as.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/assets.h"
#include "core/board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  std::size_t text_size = nul ? std::size_t(nul - data) : size;
  std::string text(reinterpret_cast<const char*>(data), text_size);
  std::vector<std::uint8_t> file;
  if (nul) file.assign(nul + 1, data + size);
  std::vector<vb::LoadedAsset> out;
  std::string error;
  std::vector<vb::Region> reserved = {{0x0C000000, 0x0C100000, "the image"}};
  bool ok = vb::parse_asset_map(
      text, "fuzz/assets.map", vb::Board::kRamBase, vb::Board::kStackRegion, reserved, out, error,
      [&](const std::string&, std::vector<std::uint8_t>& bytes, std::string&) {
        bytes = file;
        return true;
      });
  if (ok) {
    // What is placed lies in the RAM free for assets, without overlaps.
    for (const auto& a : out) {
      std::uint64_t end = std::uint64_t(a.addr) + a.bytes.size();
      if (a.addr < vb::Board::kRamBase || end > vb::Board::kStackRegion) __builtin_trap();
      if (a.addr < 0x0C100000 && end > 0x0C000000) __builtin_trap();
      if (a.kind != "bmp" && a.bytes.empty()) __builtin_trap();
    }
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
