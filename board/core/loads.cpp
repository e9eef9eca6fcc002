/*
 * Takes the requests in order, finding the memory for each, reading the file and comparing its
 * range with those already taken. Results gather in a local list, so `out` changes only if every
 * request is good.
 */
#include "core/loads.h"
#include "core/hex.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/files.h"

namespace vb {
bool read_raw_loads(const std::vector<std::pair<std::string, std::uint32_t>>& requests,
                    const std::vector<Region>& memories, const std::vector<Region>& reserved,
                    std::vector<RawLoad>& out, std::string& error) {
  std::vector<RawLoad> loads;
  std::vector<Region> taken = reserved;
  for (const auto& [path, addr] : requests) {
    const Region* mem = nullptr;
    for (const Region& m : memories)
      if (addr >= m.begin && addr < m.end) mem = &m;
    std::string name = "--load '" + path + "'";
    if (!mem) {
      error = name + ": " + hex(addr) + " is in no memory a file can go to (SDRAM " +
              "0x0c000000..0x0c7fffff, the flash 0x00000000..0x001fffff)";
      return false;
    }
    RawLoad l{path, addr, {}};
    std::string why;
    // The limit is the room left in that memory, so a file that fits ends inside it.
    if (!read_file(path, mem->end - addr, l.bytes, why)) {
      error = name + ": " + why +
              (why.find("more than") != std::string::npos
                   ? " left in " + mem->what + " from " + hex(addr)
                   : "");
      return false;
    }
    if (l.bytes.empty()) {
      error = name + ": the file is empty";
      return false;
    }
    // Exclusive, so neighbours may touch: 0x1000 bytes at 0x0c100000 end at 0x0c101000, where the
    // next file may begin.
    std::uint64_t end = std::uint64_t(addr) + l.bytes.size();
    for (const Region& r : taken)
      if (addr < r.end && end > r.begin) {
        error = name + " (" + hex(addr) + ".." + hex(end - 1) + ") overlaps " + r.what + " (" +
                hex(r.begin) + ".." + hex(r.end - 1) + ")";
        return false;
      }
    // Later requests are checked against this one too.
    taken.push_back({addr, std::uint32_t(end), "--load '" + path + "'"});
    loads.push_back(std::move(l));
  }
  out = std::move(loads);
  return true;
}

}  // namespace vb
