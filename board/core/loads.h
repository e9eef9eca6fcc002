// Raw files (--load FILE@ADDRESS) placed in memory before the start: a
// kernel, a file system, data. Each must lie wholly inside one memory
// (SDRAM or the flash) and overlap neither what is already placed (the
// image, the assets, memory the boot path keeps for itself) nor another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/assets.h"

namespace vb {

struct RawLoad {
  std::string path;
  std::uint32_t addr = 0;
  std::vector<std::uint8_t> bytes;
};

// `memories`: where loads may go (what = the memory's name). Checks every
// request, then reads them; nothing is returned unless all are good, and
// the message names the file.
bool read_raw_loads(const std::vector<std::pair<std::string, std::uint32_t>>& requests,
                    const std::vector<Region>& memories, const std::vector<Region>& reserved,
                    std::vector<RawLoad>& out, std::string& error);

}  // namespace vb
