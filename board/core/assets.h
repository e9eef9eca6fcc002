// The asset map: pictures and sounds placed in RAM before the firmware runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vb {

struct LoadedAsset {
  std::uint32_t addr = 0;
  std::string kind;  // "bmp", "pcm" or "wav"
  std::string path;
  std::vector<std::uint8_t> bytes;  // what goes into RAM (a WAV without its header)
  bool truncated = false;           // cut at the monitor's stacks
};

struct Region {
  std::uint32_t begin, end;  // [begin, end)
  std::string what;
};

// Reads the map at `map_path` (lines "<address> <kind> <file>", files relative
// to the map's directory, '#' comments) and checks every asset: its format,
// that it lies in RAM below `limit`, does not overlap `reserved` (the image)
// and ends before the next asset. Nothing is returned unless all are good.
bool read_asset_map(const std::string& map_path, std::uint32_t ram_begin, std::uint32_t limit,
                    const std::vector<Region>& reserved, std::vector<LoadedAsset>& out,
                    std::string& error);

// The same for a map already in memory; `read_asset` (default: the files
// themselves) fetches each asset, for tests and fuzzing.
using AssetReader =
    std::function<bool(const std::string& path, std::vector<std::uint8_t>& out, std::string& why)>;
bool parse_asset_map(const std::string& text, const std::string& map_path, std::uint32_t ram_begin,
                     std::uint32_t limit, const std::vector<Region>& reserved,
                     std::vector<LoadedAsset>& out, std::string& error,
                     const AssetReader& read_asset = {});

// Checks a picture: "BM", 320x240, 4 bits per pixel, uncompressed, the pixel
// data inside the file. Returns an empty string when it is good.
std::string check_bmp(const std::vector<std::uint8_t>& f);

}  // namespace vb
