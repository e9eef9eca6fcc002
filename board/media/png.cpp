/*
 * Turns grey levels into an 8-bit grey PNG and back through libpng's simplified API. Saving builds
 * the whole scaled picture in memory and writes it to an OutputFile, which is committed only once
 * libpng has succeeded and is discarded otherwise. Loading reads the file into memory, checks the
 * size its header gives, lets libpng convert the pixels, then rounds them to levels.
 */
#include "media/png.h"

#include <png.h>

#include <algorithm>
#include <cstdint>

#include "core/files.h"

namespace vb {

bool save_grey_png(const std::string& path, const std::uint8_t* levels, int width, int height,
                   int scale, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot write PNG file '" + path + "': " + why;
    return false;
  };
  if (scale < 1 || scale > 16) return fail("scale " + std::to_string(scale) + " is not in 1..16");
  if (!levels || width <= 0 || height <= 0) return fail("empty image");

  const int w = width * scale, h = height * scale;
  std::vector<std::uint8_t> pixels(std::size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = levels + std::size_t(y / scale) * width;
    std::uint8_t* row = pixels.data() + std::size_t(y) * w;
    // Levels above 15 count as 15, so the result stays within 0..255. At scale 2, x = 0 and 1 both
    // take src[0].
    for (int x = 0; x < w; ++x) row[x] = std::uint8_t(255 - 17 * std::min<int>(src[x / scale], 15));
  }

  OutputFile out;
  std::string open_error;
  if (!out.open(path, open_error, "the PNG file")) {
    if (error) *error = open_error;
    return false;
  }
  FILE* f = out.stream();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = PNG_FORMAT_GRAY;
  const bool written = png_image_write_to_stdio(&image, f, 0, pixels.data(), 0, nullptr) != 0;
  const std::string png_message = image.message;
  png_image_free(&image);
  if (!written) {
    out.discard();
    return fail(png_message);
  }
  std::string commit_error;
  if (!out.commit(commit_error)) {
    if (error) *error = commit_error;
    return false;
  }
  return true;
}

// `out` must not be null, unlike `error`; it is written only after a full decode, so a failed load
// leaves it as it was.
bool load_grey_png(const std::string& path, GreyImage* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot read PNG file '" + path + "': " + why;
    return false;
  };
  std::vector<std::uint8_t> file;
  std::string read_error;
  if (!read_file(path, kMaxPictureFile, file, read_error)) return fail(read_error);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    const std::string why = image.message;
    png_image_free(&image);
    return fail(why);
  }
  // Far beyond any panel or screenshot; keeps a hostile header from
  // allocating gigabytes.
  if (std::uint64_t(image.width) * image.height > (64u << 20)) {
    png_image_free(&image);
    return fail(std::to_string(image.width) + "x" + std::to_string(image.height) + " is too large");
  }
  // Set before PNG_IMAGE_SIZE, which depends on it: one byte per pixel, whatever the file holds.
  image.format = PNG_FORMAT_GRAY;
  // Alpha is composited onto the buffer's contents: white.
  std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image), 255);
  const bool ok = png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr) != 0;
  const std::string why = image.message;
  png_image_free(&image);
  if (!ok) return fail(why);
  out->width = int(image.width);
  out->height = int(image.height);
  out->levels.resize(grey.size());
  // Adding 8 rounds to the nearest step of 17: grey 247 gives 16 / 17 = 0, grey 246 gives 17 / 17
  // = 1.
  for (std::size_t i = 0; i < grey.size(); ++i)
    out->levels[i] = std::uint8_t((255 - grey[i] + 8) / 17);
  return true;
}

}  // namespace vb
