// Reads the firmware image: an ELF32 little-endian ARM executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vb {

struct ElfSection {
  std::string name;
  std::uint32_t addr = 0, size = 0;
  std::uint32_t load_addr = 0;  // where its bytes are stored (LMA), if not at addr
  bool zero = false;            // .bss-like: occupies memory, no file bytes
  std::vector<std::uint8_t> bytes;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0, size = 0;
  bool function = false;
  bool thumb = false;  // a Thumb function (bit 0 of its ELF value)
};

class ElfImage {
 public:
  // Parses `path`; on failure returns false with a message in `error`.
  bool load(const std::string& path, std::string& error);
  // The same for an image already in memory; `path` names it in messages.
  bool parse(const std::vector<std::uint8_t>& file, const std::string& path, std::string& error);

  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  std::uint32_t entry() const { return entry_; }
  const std::string& path() const { return path_; }

  std::optional<std::uint32_t> symbol(const std::string& name) const;
  // Whether `name` is a Thumb function.
  bool thumb(const std::string& name) const;
  // "name+0x12" for the function or object containing `addr`, or "" if none.
  std::string describe(std::uint32_t addr) const;

 private:
  static std::string in_symbol(const ElfSymbol& s, std::uint32_t addr);
  std::string path_;
  std::uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;  // sorted by value
};

}  // namespace vb
