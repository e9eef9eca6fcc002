/*
 * Turns an ELF32 ARM executable into the sections to place in memory and a symbol table for naming
 * addresses. load() reads the file and hands its bytes to parse(), which checks the header,
 * collects load segments, then walks the section headers once for both symbols and sections. The
 * lookups then work on what parse() stored, and describe() relies on the symbols being sorted by
 * value. A lookup means something only after a parse that returned true.
 */
#include "core/elf.h"

#include <algorithm>
#include <cstring>
#include <cerrno>

#include "core/files.h"

namespace vb {
namespace {

// Copies in host byte order, so multi-byte fields come out right on a little-endian host. Returns
// false and leaves `out` alone when the field would run past the end.
template <class T>
bool get(const std::vector<std::uint8_t>& f, std::size_t off, T& out) {
  if (off + sizeof(T) > f.size()) return false;
  std::memcpy(&out, f.data() + off, sizeof(T));
  return true;
}

// Ten words, 40 bytes, in the file's own order, so one get() fills a whole header.
struct Shdr {
  std::uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

}  // namespace

bool ElfImage::load(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> f;
  std::string why;
  if (!read_file(path, kMaxImageFile, f, why)) {
    error = "cannot open firmware image '" + path + "': " + why;
    // The hint depends on read_file reporting exactly the system's text for a missing file.
    if (why == std::strerror(ENOENT)) error += " (build it with `make build`)";
    return false;
  }
  return parse(f, path, error);
}

bool ElfImage::parse(const std::vector<std::uint8_t>& f, const std::string& path,
                     std::string& error) {
  auto bad = [&](const std::string& why) {
    error = "'" + path + "' is not a usable firmware image: " + why;
    return false;
  };
  // 52 bytes is the whole ELF32 header, which is why the get() calls on it below go unchecked. The
  // magic is split in two literals because the E would otherwise be read as part of the hex
  // escape.
  if (f.size() < 52 || std::memcmp(f.data(),
                                   "\x7f"
                                   "ELF",
                                   4) != 0)
    return bad("not an ELF file");
  if (f[4] != 1 || f[5] != 1) return bad("not a 32-bit little-endian ELF");
  std::uint16_t type = 0, machine = 0, shentsize = 0, shnum = 0, shstrndx = 0;
  std::uint32_t shoff = 0;
  get(f, 16, type);
  get(f, 18, machine);
  get(f, 24, entry_);
  get(f, 32, shoff);
  get(f, 46, shentsize);
  get(f, 48, shnum);
  get(f, 50, shstrndx);
  if (machine != 40) return bad("not an ARM executable (machine " + std::to_string(machine) + ")");
  if (type != 2) return bad("not an executable (ELF type " + std::to_string(type) + ")");
  // The entry size must match Shdr, and the name table's index must be in range because it is used
  // below to index `sh`.
  if (shentsize != 40 || shnum == 0 || shstrndx >= shnum) return bad("no section table");

  // Program headers: the load address of each section (a .data kept in the
  // flash and copied to RAM by the program itself).
  struct Load {
    std::uint32_t vaddr, paddr, memsz;
  };
  std::vector<Load> loads;
  {
    std::uint32_t phoff = 0;
    std::uint16_t phentsize = 0, phnum = 0;
    get(f, 28, phoff);
    get(f, 42, phentsize);
    get(f, 44, phnum);
    // With another entry size no segment is collected, and each section's load address stays its
    // run address.
    for (unsigned i = 0; phentsize == 32 && i < phnum; ++i) {
      std::uint32_t type = 0, vaddr = 0, paddr = 0, memsz = 0;
      std::size_t at = std::size_t(phoff) + std::size_t(i) * 32;
      if (!get(f, at, type) || !get(f, at + 8, vaddr) || !get(f, at + 12, paddr) ||
          !get(f, at + 20, memsz))
        return bad("truncated program header table");
      if (type == 1) loads.push_back({vaddr, paddr, memsz});
    }
  }

  std::vector<Shdr> sh(shnum);
  for (unsigned i = 0; i < shnum; ++i)
    if (!get(f, shoff + std::size_t(i) * 40, sh[i])) return bad("truncated section table");
  auto str = [&](const Shdr& tab, std::uint32_t off) -> std::string {
    // An offset past the file gives an empty name, and an unterminated name ends at the end of the
    // file.
    std::size_t p = std::size_t(tab.offset) + off;
    if (p >= f.size()) return {};
    const char* s = reinterpret_cast<const char*>(f.data() + p);
    return std::string(s, strnlen(s, f.size() - p));
  };

  sections_.clear();
  symbols_.clear();
  for (const Shdr& s : sh) {
    constexpr std::uint32_t kAlloc = 2, kProgbits = 1, kNobits = 8, kSymtab = 2;
    // A symbol table's link field is the index of the section holding its names.
    if (s.type == kSymtab && s.link < shnum) {
      const Shdr& strtab = sh[s.link];
      for (std::uint32_t o = 0; o + 16 <= s.size; o += 16) {
        std::uint32_t nm, val, sz;
        std::uint8_t info;
        std::uint16_t shndx;
        if (!get(f, s.offset + o, nm) || !get(f, s.offset + o + 4, val) ||
            !get(f, s.offset + o + 8, sz) || !get(f, s.offset + o + 12, info) ||
            !get(f, s.offset + o + 14, shndx))
          return bad("truncated symbol table");
        unsigned st = info & 0xF;
        if (nm == 0 || st > 2) continue;  // only functions, objects and plain symbols
        std::string name = str(strtab, nm);
        if (name.empty() || name[0] == '$') continue;  // mapping symbols
        // Bit 0 of a function's value is the Thumb bit; a byte object may
        // lie at an odd address and keeps it.
        symbols_.push_back({name, st == 2 ? val & ~1u : val, sz, st == 2, st == 2 && (val & 1)});
        (void)shndx;
      }
    }
    // Symbol tables normally drop out here, already read above, along with debug data that takes
    // no memory.
    if (!(s.flags & kAlloc) || s.size == 0) continue;
    ElfSection sec;
    sec.name = str(sh[shstrndx], s.name);
    sec.addr = s.addr;
    sec.load_addr = s.addr;
    // A segment with vaddr 0x1000 and paddr 0x8000 gives a section at 0x1040 the load address
    // 0x8040. If several segments cover it, the last wins.
    for (const Load& l : loads)
      if (s.addr >= l.vaddr && s.addr - l.vaddr < l.memsz)
        sec.load_addr = l.paddr + (s.addr - l.vaddr);
    sec.size = s.size;
    // `bytes` stays empty here; `size` alone tells how much to clear.
    if (s.type == kNobits) {
      sec.zero = true;
    } else if (s.type == kProgbits || s.type > 8) {
      if (std::size_t(s.offset) + s.size > f.size())
        return bad("section " + sec.name + " truncated");
      sec.bytes.assign(f.begin() + s.offset, f.begin() + s.offset + s.size);
    } else {
      continue;
    }
    sections_.push_back(std::move(sec));
  }
  if (sections_.empty()) return bad("no loadable sections");
  std::sort(symbols_.begin(), symbols_.end(),
            [](const ElfSymbol& a, const ElfSymbol& b) { return a.value < b.value; });
  path_ = path;
  return true;
}

// Function values come back without the Thumb bit; thumb() scans in the same order, so both answer
// for the same entry.
std::optional<std::uint32_t> ElfImage::symbol(const std::string& name) const {
  // Prefer a global-looking definition: the first function or object of that name.
  for (const auto& s : symbols_)
    if (s.name == name) return s.value;
  return std::nullopt;
}

bool ElfImage::thumb(const std::string& name) const {
  for (const auto& s : symbols_)
    if (s.name == name) return s.thumb;
  return false;
}

std::string ElfImage::describe(std::uint32_t addr) const {
  // Outside the image's sections (code copied elsewhere, the monitor, a
  // device) only a sized symbol that covers the address names it: the
  // symbols before it say nothing of what lies there.
  bool in_image = std::any_of(sections_.begin(), sections_.end(), [&](const ElfSection& s) {
    return addr >= s.addr && addr - s.addr < s.size;
  });
  if (!in_image) {
    for (const auto& s : symbols_)
      if (s.size && addr >= s.value && addr - s.value < s.size) return in_symbol(s, addr);
    return {};
  }
  const ElfSymbol* best = nullptr;
  // The covering symbol that starts last wins, so an inner one beats the one around it. A sized
  // symbol that ended before `addr` is dropped, and a label without a size does not displace a
  // symbol at the same address.
  for (const auto& s : symbols_) {
    if (s.value > addr) break;
    if (s.size == 0 && best && best->value == s.value) continue;
    if (s.size == 0 || addr < s.value + s.size)
      best = &s;
    else if (best && addr >= best->value + (best->size ? best->size : 0x7fffffff))
      best = nullptr;
  }
  if (!best || (best->size && addr >= best->value + best->size)) {
    // Nearest preceding function, for code outside any sized symbol.
    for (auto it = symbols_.rbegin(); it != symbols_.rend(); ++it)
      if (it->function && it->value <= addr) {
        best = &*it;
        break;
      }
  }
  if (!best) return {};
  return in_symbol(*best, addr);
}

// For a symbol at 0x8000, address 0x8012 gives "name+0x12" and 0x8000 the bare name. Callers pass
// an address not below the symbol's value, as the subtraction is unsigned.
std::string ElfImage::in_symbol(const ElfSymbol& s, std::uint32_t addr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+0x%x", addr - s.value);
  return s.name + (addr == s.value ? "" : buf);
}

}  // namespace vb
