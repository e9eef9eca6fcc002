// Grey pictures as PNG files: the panel's screenshots and the pictures a
// scenario compares the panel with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vb {

// Grey levels 0 (white) .. 15 (black), row-major, width * height entries.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> levels;
};

// Writes `levels` (width x height grey levels) as an 8-bit greyscale PNG, each
// pixel as 255 - 17 * level, every pixel repeated `scale` x `scale` times. The
// file is written next to `path` under a temporary name and renamed over it,
// so `path` is never left half-written. On failure returns false and sets
// *error (if given) to a message that names the path.
bool save_grey_png(const std::string& path, const std::uint8_t* levels, int width, int height,
                   int scale, std::string* error);

// Reads any PNG back into grey levels: each pixel's grey value g (colour
// converted to grey, alpha composited on white) becomes the nearest level,
// (255 - g + 8) / 17.
bool load_grey_png(const std::string& path, GreyImage* out, std::string* error);

}  // namespace vb
