/*
 * Turns a text map of addresses and media files into byte blocks ready to be placed in RAM. The
 * map is read and handed to the parser, which works in two passes: first each line is parsed and
 * its file loaded and checked, then the whole set is tested for placement in address order. Errors
 * of the first pass name the map's line, those of the second the asset and its address. The first
 * problem ends the work with false and a message.
 */
#include "core/assets.h"
#include "core/hex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/files.h"
#include "media/wav.h"

namespace vb {
namespace {

// The caller guarantees that o + 3 is inside the file. The top byte is widened to unsigned before
// its shift, since 0x80 or more moved up by 24 would not fit an int.
std::uint32_t le32(const std::vector<std::uint8_t>& f, std::size_t o) {
  return f[o] | f[o + 1] << 8 | f[o + 2] << 16 | std::uint32_t(f[o + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& f, std::size_t o) {
  return std::uint16_t(f[o] | f[o + 1] << 8);
}
}  // namespace

// Returns an empty string for a usable picture, otherwise the reason. The 54-byte minimum comes
// first because it covers every header field read below.
std::string check_bmp(const std::vector<std::uint8_t>& f) {
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return "not a BMP file (no \"BM\" signature)";
  std::uint32_t off = le32(f, 10), hdr = le32(f, 14);
  if (hdr < 40) return "unsupported BMP header (need a 40-byte or larger info header)";
  // The height is signed: a top-down BMP stores -240 and is refused by the size test.
  std::int32_t w = std::int32_t(le32(f, 18)), h = std::int32_t(le32(f, 22));
  std::uint16_t bpp = le16(f, 28);
  std::uint32_t comp = le32(f, 30);
  if (w != 320 || h != 240)
    return "picture is " + std::to_string(w) + "x" + std::to_string(h) +
           ", the panel needs 320x240 (stored bottom-up)";
  if (bpp != 4) return "picture has " + std::to_string(bpp) + " bits per pixel, needs 4";
  if (comp != 0) return "picture is compressed, needs uncompressed (BI_RGB)";
  // 320 x 240 pixels at 4 bits are 38400 bytes. The sum is 64-bit so that a huge offset cannot
  // wrap and pass.
  if (std::uint64_t(off) + 38400 > f.size())
    return "pixel data at offset " + std::to_string(off) + " runs past the end of the file";
  return {};
}

bool read_asset_map(const std::string& map_path, std::uint32_t ram_begin, std::uint32_t limit,
                    const std::vector<Region>& reserved, std::vector<LoadedAsset>& out,
                    std::string& error) {
  std::string text, why;
  if (!read_file(map_path, kMaxTextFile, text, why)) {
    error = "cannot open asset map '" + map_path + "': " + why;
    if (why == std::strerror(ENOENT)) error += " (build the default assets with `make build`)";
    return false;
  }
  return parse_asset_map(text, map_path, ram_begin, limit, reserved, out, error);
}

bool parse_asset_map(const std::string& text, const std::string& map_path, std::uint32_t ram_begin,
                     std::uint32_t limit, const std::vector<Region>& reserved,
                     std::vector<LoadedAsset>& out, std::string& error,
                     const AssetReader& read_asset) {
  namespace fs = std::filesystem;
  std::istringstream in(text);
  fs::path dir = fs::path(map_path).parent_path();
  std::vector<LoadedAsset> list;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream ls(line);
    std::string a, kind, file, extra;
    // Blank and comment-only lines are skipped but still counted, so the reported line numbers
    // match the file.
    if (!(ls >> a)) continue;
    auto where = map_path + ":" + std::to_string(n) + ": ";
    // A fourth word is an error, so a file name cannot contain spaces.
    if (!(ls >> kind >> file) || (ls >> extra)) {
      error = where + "expected \"<address> <bmp|pcm|wav> <file>\"";
      return false;
    }
    char* end = nullptr;
    // Base 0 takes 0x as hex and a leading 0 as octal.
    unsigned long addr = std::strtoul(a.c_str(), &end, 0);
    if (*end || a.empty() || addr > 0xFFFFFFFFul) {
      error = where + "bad address '" + a + "'";
      return false;
    }
    if (kind != "bmp" && kind != "pcm" && kind != "wav") {
      error = where + "unknown kind '" + kind + "' (use bmp, pcm or wav)";
      return false;
    }
    fs::path p = fs::path(file).is_absolute() ? fs::path(file) : dir / file;
    std::vector<std::uint8_t> bytes;
    std::string why;
    // A reader passed in replaces the file system, and kMaxAssetFile is then not applied here.
    if (read_asset ? !read_asset(p.string(), bytes, why)
                   : !read_file(p.string(), kMaxAssetFile, bytes, why)) {
      error = where + "cannot open '" + p.string() + "': " + why;
      return false;
    }
    LoadedAsset as;
    as.addr = std::uint32_t(addr);
    as.kind = kind;
    as.path = p.string();
    std::string bad;
    if (kind == "bmp") {
      bad = check_bmp(bytes);
    } else if (kind == "wav") {
      std::size_t off = 0, len = 0;
      bad = wav_samples(bytes, off, len);
      if (bad.empty())
        bytes = std::vector<std::uint8_t>(bytes.begin() + off, bytes.begin() + off + len);
    }
    if (bad.empty() && kind != "bmp") {
      if (bytes.empty())
        bad = kind == "wav" ? "the sound has no samples (its data chunk is empty)"
                            : "the sound is empty";
      else if (addr & 1)
        bad = "a sound must start at an even address";
      else if (bytes.size() % 4)
        bad = "a sound must be whole frames (a multiple of 4 bytes)";
    }
    if (!bad.empty()) {
      error = where + "'" + p.string() + "': " + bad;
      return false;
    }
    as.bytes = std::move(bytes);
    list.push_back(std::move(as));
  }
  // Indices are sorted rather than the list, so the result keeps the map's order.
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](auto x, auto y) { return list[x].addr < list[y].addr; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    LoadedAsset& as = list[order[k]];
    std::uint64_t end = std::uint64_t(as.addr) + as.bytes.size();
    // Two assets at one address are caught too: next equals the start, and no asset is empty by
    // now.
    std::uint32_t next = k + 1 < order.size() ? list[order[k + 1]].addr : limit;
    auto name = "'" + as.path + "' at " + hex(as.addr);
    if (as.addr < ram_begin || as.addr >= limit) {
      error = name + " lies outside the RAM free for assets (" + hex(ram_begin) + ".." +
              hex(limit - 1) + ")";
      return false;
    }
    // Both ranges are half-open, so touching is allowed. The length is the full one, before any
    // cut below.
    for (const Region& r : reserved)
      if (as.addr < r.end && end > r.begin) {
        error = name + " overlaps " + r.what;
        return false;
      }
    if (end > next) {
      // With limit 0x3000, a last sound of 0x2800 bytes at 0x1000 ends at 0x3800 and is cut to
      // 0x2000 bytes.
      if (k + 1 == order.size() && as.kind != "bmp") {
        // Only what fits below the monitor's stacks is placed; a looping
        // transfer longer than that would play whatever lies beyond.
        as.bytes.resize(limit - as.addr);
        as.truncated = true;
      } else {
        error = name + " (" + std::to_string(as.bytes.size()) + " bytes) runs into " +
                (k + 1 < order.size() ? "'" + list[order[k + 1]].path + "' at " + hex(next)
                                      : "the monitor's stacks at " + hex(limit));
        return false;
      }
    }
  }
  // Assigned only on success; after a failure the caller's list is as it was.
  out = std::move(list);
  return true;
}

}  // namespace vb
