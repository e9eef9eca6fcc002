// Loading: the image, the assets, the flash's content and raw files, each
// checked whole before anything is written, and placed where the boot path
// wants them.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/files.h"
#include "core/hex.h"

namespace vb {

// Everything is checked on the local `img`, so a refused file leaves the current image and flash
// untouched. The flash is composed before reset(), so that the restart finds the new content.
bool Board::load_firmware(const std::string& path, std::string& error) {
  ElfImage img;
  if (!img.load(path, error)) return false;
  BootPath boot = opts_.boot;
  if (boot == BootPath::kMonitor && !img.symbol("main")) {
    error = "'" + path + "' has no main for the monitor to enter (--boot entry enters an image " +
            "at its ELF entry)";
    return false;
  }
  // The monitor keeps the top of SDRAM for its stacks and handler table.
  std::uint32_t ram_end = boot == BootPath::kMonitor ? kStackRegion : kRamBase + kRamSize;
  for (const auto& s : img.sections()) {
    // A section with bytes is judged by where they are loaded, a zero-filled one by where it runs.
    // The sum is 64 bits wide, so a section near the top of the address space cannot wrap round
    // and pass.
    std::uint64_t at = s.zero ? s.addr : s.load_addr, end = at + s.size;
    bool in_ram = at >= kRamBase && end <= ram_end;
    bool in_flash = boot == BootPath::kFlash && end <= kRomSize;
    bool runs_in_ram = s.addr >= kRamBase && std::uint64_t(s.addr) + s.size <= ram_end;
    // Sections with bytes may lie in SDRAM or, for kFlash alone, in the flash; zero-filled ones
    // need SDRAM, as the flash cannot be cleared for them. A section from 0x0c7ef000 of 0x2000
    // bytes ends at 0x0c7f1000: refused for the monitor, which needs the top, and accepted for
    // kEntry.
    if (!(in_ram || (in_flash && !s.zero)) || (s.zero && !runs_in_ram)) {
      const char* where = boot == BootPath::kMonitor
                              ? "the SDRAM free for the image (0x0c000000..0x0c7effff)"
                          : boot == BootPath::kEntry ? "SDRAM (0x0c000000..0x0c7fffff)"
                                                     : "the flash or SDRAM";
      error = "'" + path + "': section " + s.name + " at " + hex(std::uint32_t(at)) +
              " lies outside " + where;
      return false;
    }
  }
  image_ = std::move(img);
  have_image_ = true;
  compose_flash();
  reset();
  return true;
}

bool Board::load_assets(const std::string& map_path, std::string& error) {
  std::vector<Region> reserved;
  // Run addresses here, not load addresses: an asset must not lie where the firmware's sections
  // will be while it runs.
  for (const auto& s : image_.sections())
    reserved.push_back({s.addr, s.addr + s.size, "the firmware's " + s.name});
  std::vector<LoadedAsset> list;
  if (!read_asset_map(map_path, kRamBase, kStackRegion, reserved, list, error)) return false;
  for (const auto& a : list)
    if (a.truncated)
      warn("'" + a.path + "' is cut to " + std::to_string(a.bytes.size()) +
           " bytes: it would run into the monitor's stacks");
  // Replaces the earlier assets as a whole. The flash is not composed again, because the range
  // given above lies in SDRAM.
  assets_ = std::move(list);
  reset();
  return true;
}

bool Board::load_flash_image(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!read_file(path, kRomSize, bytes, why)) {
    error = "cannot read the flash image '" + path + "': " + why + " (the flash holds 2 MB)";
    return false;
  }
  // May be shorter than the flash: compose_flash() lays it over the start and leaves the rest of
  // the base as it is.
  flash_image_ = std::move(bytes);
  compose_flash();
  reset();
  return true;
}

// The new lock and bytes stay in locals until all checks have passed, so a failure lets go of the
// new lock and keeps the flash file in use before.
bool Board::use_flash_file(const std::string& path, std::string& error) {
  // One board per file: two would each save their own flash over the other's.
  const bool ours = flash_lock_ && path == flash_file_;  // this board holds it already
  std::unique_ptr<FileLock> lock;
  std::string why;
  // The lock is made only for a file not yet held: a second flock() on the same lock file would be
  // refused by this board's own.
  if (!ours && (lock = std::make_unique<FileLock>(), !lock->acquire(path, why))) {
    error = "cannot use the flash file '" + path + "': " + why +
            "; give each board a flash file of its own";
    return false;
  }
  std::vector<std::uint8_t> bytes;
  struct stat st;
  // Only ENOENT means a new file. With any other stat() error read_file() is still tried, so that
  // its reason reaches the user.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    if (!read_file(path, kRomSize, bytes, why)) {
      error = "cannot read the flash file '" + path + "': " + why + " (the flash holds 2 MB)";
      return false;
    }
    if (bytes.size() < kRomSize) {
      char b[240];
      std::snprintf(b, sizeof b,
                    "the flash file '%s' holds %zu bytes, not the flash's %u: the %zu bytes from "
                    "0x%08zX read as erased (0xFF), and the file is written back whole",
                    path.c_str(), bytes.size(), kRomSize, kRomSize - bytes.size(), bytes.size());
      warn(b);
    }
    bytes.resize(kRomSize, 0xFF);
    // The content before compose_flash() lays the image and loads over it, so save_flash() sees
    // those as changes too.
    flash_saved_ = bytes;
  } else {
    std::string problem = output_problem(path);
    if (!problem.empty()) {
      error = "cannot keep the flash in '" + path + "': " + problem;
      return false;
    }
    flash_saved_.clear();  // written at the end whatever the run does
  }
  // Assigning over an earlier lock releases the file used until now.
  if (!ours) flash_lock_ = std::move(lock);
  flash_file_ = path;
  flash_base_ = std::move(bytes);
  compose_flash();
  reset();
  return true;
}

// Without a flash file there is nothing to do, which counts as success. An empty flash_saved_
// fails the size test, so a new file is written even if the flash never changed.
bool Board::save_flash(std::string& error) {
  if (flash_file_.empty()) return true;
  const std::uint8_t* now = bus_.host(0, kRomSize);
  if (flash_saved_.size() == kRomSize && std::memcmp(now, flash_saved_.data(), kRomSize) == 0)
    return true;
  std::string_view all(reinterpret_cast<const char*>(now), kRomSize);
  if (!write_file(flash_file_, all, error, "the flash file")) return false;
  // Updated only after a successful write, so a failed save is tried again by the next call.
  flash_saved_.assign(now, now + kRomSize);
  return true;
}

// The ranges occupied before the start, which load_raw() keeps free. Ends are exclusive. Earlier
// raw loads are not listed, as load_raw() replaces them all.
std::vector<Region> Board::placed() const {
  std::vector<Region> r;
  for (const auto& s : image_.sections()) {
    // Load addresses, unlike in load_assets(): what counts here is where the bytes are put, not
    // where the code later moves them.
    std::uint32_t at = s.zero ? s.addr : s.load_addr;
    r.push_back({at, at + s.size, "the image's " + s.name});
  }
  for (const auto& a : assets_)
    r.push_back({a.addr, a.addr + std::uint32_t(a.bytes.size()), "the asset '" + a.path + "'"});
  if (!flash_image_.empty())
    r.push_back({0, std::uint32_t(flash_image_.size()), "the flash image"});
  if (opts_.boot == BootPath::kMonitor) {
    r.push_back({kStackRegion, kRamBase + kRamSize, "the monitor's stacks and handler table"});
    // With a flash file the default content is not used, so its range is free for loads.
    if (flash_base_.empty()) r.push_back({0, 0x400, "the monitor"});
  } else if (opts_.boot == BootPath::kEntry && flash_base_.empty()) {
    r.push_back({0, 0x200, "the forwarding vectors"});
  }
  return r;
}

bool Board::load_raw(const std::vector<std::pair<std::string, std::uint32_t>>& files,
                     std::string& error) {
  std::vector<RawLoad> out;
  const std::vector<Region> memories{{0, kRomSize, "the flash"},
                                     {kRamBase, kRamBase + kRamSize, "SDRAM"}};
  if (!read_raw_loads(files, memories, placed(), out, error)) return false;
  raw_ = std::move(out);
  compose_flash();
  reset();
  return true;
}

// Builds the flash in layers, each over the one before: the flash file or the default content, the
// flash image, the firmware's sections, the raw loads. What the running program has programmed
// there is overwritten.
void Board::compose_flash() {
  std::uint8_t* f = bus_.host(0, kRomSize);
  // flash_base_ is either empty or padded to the full size by use_flash_file().
  if (flash_base_.size() == kRomSize) {
    std::memcpy(f, flash_base_.data(), kRomSize);
  } else {
    std::memset(f, 0xFF, kRomSize);
    machine_->default_flash(opts_.boot, f, kRomSize);
  }
  // (memcpy from an empty vector's null data is undefined even for 0 bytes)
  if (!flash_image_.empty()) std::memcpy(f, flash_image_.data(), flash_image_.size());
  // Only the start address is tested here; that the bytes end inside the flash was settled by
  // load_firmware(), and for raw loads by read_raw_loads().
  for (const auto& s : image_.sections())
    if (!s.zero && s.load_addr < kRomSize && !s.bytes.empty())
      std::memcpy(f + s.load_addr, s.bytes.data(), s.bytes.size());
  for (const auto& l : raw_)
    if (l.addr < kRomSize && !l.bytes.empty())
      std::memcpy(f + l.addr, l.bytes.data(), l.bytes.size());
  code_changed(0, kRomSize);
}

}  // namespace vb
