// Source lines of an ELF's code from its DWARF line table (.debug_line,
// versions 2 to 5, 32-bit DWARF), so that a stop can be shown as file:line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vb {

class LineTable {
 public:
  struct Line {
    std::string file;  // the file's name, without its directory
    int line = 0;
  };
  // Reads the table of the ELF at `path`; an image without one (or a file
  // that cannot be read) gives an empty table, never an error: lines are
  // only a help.
  void load(const std::string& path);
  // The line whose code contains `addr`, if the table covers it.
  std::optional<Line> find(std::uint32_t addr) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    std::uint32_t lo, hi;
    std::uint32_t file;  // index into files_
    int line;
  };
  std::vector<std::string> files_;
  std::vector<Range> ranges_;  // sorted by lo, not overlapping
};

}  // namespace vb
