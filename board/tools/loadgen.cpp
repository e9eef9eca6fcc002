// vboard-loadgen: what a real S3CEV40 needs to run the image with its
// pictures and sounds, made from the same image and asset map the virtual
// board reads, with the board's own checks:
//   load.gdb    a GDB command file for a JTAG probe's GDB server (or
//               vboard --gdb): loads the image, restores every asset at its
//               address and starts main as the resident monitor does
//   sdram.bin   image and assets as one binary, from the image's base to the
//               end of the last asset, gaps zeroed, for a monitor that loads
//               one file at an address
//   sdram.txt   where sdram.bin goes and where main starts
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets.h"
#include "core/board.h"
#include "core/elf.h"
#include "core/files.h"
#include "core/hex.h"
#include "media/wav.h"

namespace {

using vb::hex;

constexpr std::uint32_t kBundleBase = 0x0C100000;  // where the image starts

// The stacks of the resident monitor (board/monitor/monitor.S), in the order
// it sets them, and the mode main starts in.
struct ModeStack {
  std::uint32_t cpsr, sp;
  const char* mode;
};
constexpr ModeStack kStacks[] = {
    {0xDB, 0x0C7F6000, "undefined"},   {0xD7, 0x0C7F6800, "abort"},
    {0xD2, 0x0C7FB000, "IRQ"},         {0xD1, 0x0C7F7000, "FIQ"},
    {0xDF, 0x0C7F5800, "system/user"}, {0xD3, 0x0C7FF000, "supervisor"},
};

const char* kUsage =
    "usage: vboard-loadgen --firmware ELF --assets MAP --out DIR [--reset] [--reset-command CMD]\n"
    "                      [--no-start]\n"
    "\n"
    "Writes DIR/load.gdb (a GDB command file that loads the image and its assets\n"
    "into the board's SDRAM and starts main as the resident monitor does),\n"
    "DIR/sdram.bin (image and assets as one binary) and DIR/sdram.txt (its load\n"
    "address). The map is checked as the virtual board checks it.\n"
    "\n"
    "  --reset              reset and halt the board first (monitor reset init)\n"
    "  --reset-command CMD  the GDB command that resets and halts (implies --reset)\n"
    "  --no-start           leave the board stopped at main instead of continuing\n";

[[noreturn]] void fail(const std::string& msg, int status) {
  std::fprintf(stderr, "vboard-loadgen: %s\n", msg.c_str());
  std::exit(status);
}

// A path goes into the script as a bare word: anything that gdb would read
// as a separator, a quote, a comment or the end of the command is refused
// rather than quoted.
std::string script_path(const std::string& p) {
  std::string abs = std::filesystem::absolute(p).lexically_normal().string();
  for (unsigned char c : abs)
    if (!(std::isalnum(c) || std::string_view("/._-+,=@%~:").find(char(c)) != std::string::npos))
      fail("'" + abs +
               "': a path in the load script may hold only letters, digits and / . _ - + , = @ "
               "% ~ : (gdb reads blanks, quotes and the like as part of the command); move or "
               "rename the file",
           2);
  return abs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string elf_path, map_path, out_dir, reset_cmd;
  bool start = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value (see --help)", 2);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--firmware") {
      elf_path = value();
    } else if (a == "--assets") {
      map_path = value();
    } else if (a == "--out") {
      out_dir = value();
    } else if (a == "--reset") {
      if (reset_cmd.empty()) reset_cmd = "monitor reset init";
    } else if (a == "--reset-command") {
      reset_cmd = value();
      if (reset_cmd.empty() || reset_cmd.find_first_of("\r\n") != std::string::npos)
        fail("--reset-command needs one GDB command on one line", 2);
    } else if (a == "--no-start") {
      start = false;
    } else {
      fail("unknown option " + a + " (see --help)", 2);
    }
  }
  if (elf_path.empty() || map_path.empty() || out_dir.empty())
    fail("--firmware, --assets and --out are all needed (see --help)", 2);
  if (!std::filesystem::is_directory(out_dir))
    fail("output folder '" + out_dir + "' does not exist", 2);

  // The image, checked as Board::load_firmware checks it.
  vb::ElfImage img;
  std::string err;
  if (!img.load(elf_path, err)) fail(err, 2);
  auto main_addr = img.symbol("main");
  if (!main_addr) fail("'" + elf_path + "' has no main", 2);
  std::uint64_t image_end = kBundleBase;
  std::vector<vb::Region> reserved;
  for (const auto& s : img.sections()) {
    if (s.addr < kBundleBase || std::uint64_t(s.addr) + s.size > vb::Board::kStackRegion)
      fail("'" + elf_path + "': section " + s.name + " at " + hex(s.addr) +
               " lies outside the RAM from " + hex(kBundleBase) + " to the monitor's stacks",
           2);
    image_end = std::max<std::uint64_t>(image_end, std::uint64_t(s.addr) + s.size);
    reserved.push_back({s.addr, s.addr + s.size, "the firmware's " + s.name});
  }
  // The assets, through the board's own reader.
  std::vector<vb::LoadedAsset> assets;
  if (!vb::read_asset_map(map_path, vb::Board::kRamBase, vb::Board::kStackRegion, reserved, assets,
                          err))
    fail(err, 2);
  std::uint64_t end = image_end;
  for (const auto& a : assets) {
    if (a.addr < kBundleBase)
      fail("'" + a.path + "' at " + hex(a.addr) + " lies below the image's base " +
               hex(kBundleBase) + ": the bundle starts there",
           2);
    end = std::max<std::uint64_t>(end, std::uint64_t(a.addr) + a.bytes.size());
  }

  // sdram.bin: what the board's loader puts into RAM, from the base on.
  std::string bundle(std::size_t(end - kBundleBase), '\0');
  for (const auto& s : img.sections())
    if (!s.zero) std::copy(s.bytes.begin(), s.bytes.end(), bundle.begin() + (s.addr - kBundleBase));
  for (const auto& a : assets)
    std::copy(a.bytes.begin(), a.bytes.end(), bundle.begin() + (a.addr - kBundleBase));

  // load.gdb
  std::string elf_abs = script_path(elf_path);
  std::string g;
  g += "# Loads the firmware and its pictures and sounds into the S3CEV40's SDRAM\n"
       "# through a GDB server (a JTAG probe's, or vboard --gdb), then starts main\n"
       "# as the resident monitor does. Made by vboard-loadgen from\n"
       "#   " +
       elf_abs + "\n#   " + script_path(map_path) +
       "\n# Use:\n"
       "#   gdb-multiarch " +
       elf_abs + " -ex 'target remote HOST:PORT' -x load.gdb\n\n";
  if (!reset_cmd.empty())
    g += "# Reset and halt the board.\n" + reset_cmd + "\nmaintenance flush register-cache\n\n";
  g += "# The image.\nload " + elf_abs +
       "\n\n# Pictures and sounds, where the firmware reads them.\n";
  for (const auto& a : assets) {
    std::string file = script_path(a.path);
    std::size_t off = 0, len = a.bytes.size();
    if (a.kind == "wav") {
      std::vector<std::uint8_t> f;
      std::size_t wlen = 0;
      if (!vb::read_file(a.path, vb::kMaxAssetFile, f, err) ||
          !vb::wav_samples(f, off, wlen).empty())
        fail("'" + a.path + "' changed while it was read", 1);
    }
    g += "restore " + file + " binary ";
    if (a.kind != "wav" && !a.truncated)
      g += hex(a.addr) + "\n";
    else  // the samples only: a WAV without its header, a sound cut at the stacks
      g += hex(a.addr - std::uint32_t(off)) + " " + std::to_string(off) + " " +
           std::to_string(off + len) + "\n";
  }
  g += "\n# As the resident monitor starts main: a stack for each mode, then\n"
       "# supervisor mode with IRQ and FIQ masked.\n";
  for (const ModeStack& m : kStacks)
    g += "set $cpsr = " + hex(m.cpsr) + "\nset $sp = " + hex(m.sp) + "\n";
  g += "set $r0 = 0\nset $r1 = 0\nset $r2 = 0\nset $r3 = 0\nset $r11 = 0\nset $lr = 0\n";
  g += "set $pc = " + hex(*main_addr) + "\n";
  if (start)
    g += "\ncontinue\n";
  else
    g += "\n# Stopped at main: `continue` starts it.\n";

  char txt[256];
  std::snprintf(txt, sizeof txt,
                "# sdram.bin: load it at this address, then start main as the monitor does\n"
                "address=%s\nsize=%zu\nend=%s\nmain=%s\n",
                hex(kBundleBase).c_str(), bundle.size(), hex(std::uint32_t(end)).c_str(),
                hex(*main_addr).c_str());

  namespace fs = std::filesystem;
  fs::path dir(out_dir);
  if (!vb::write_file((dir / "sdram.bin").string(), bundle, err, "the bundle") ||
      !vb::write_file((dir / "sdram.txt").string(), txt, err, "the bundle's address") ||
      !vb::write_file((dir / "load.gdb").string(), g, err, "the load script"))
    fail(err, 1);
  return 0;
}
