/*
 * Turns an ELF's line table into address ranges and looks addresses up in them. load works in
 * stages: it finds the debug sections by name, runs each unit's line program into rows, then joins
 * neighbouring rows into ranges. The tables are read through Reader, which throws Bad rather than
 * read past its buffer; load catches that, so a damaged table costs rows but raises no error. find
 * relies on the sort that ends load, and on files_ and ranges_ coming from the same load, which
 * clears both first.
 */
#include "app/lines.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace vb {

namespace line_table {

// Every read is checked: a truncated or odd table ends the parse.
struct Bad {};

// A cursor over bytes it does not own, so the buffer must outlive it. at_ stays at or below n_,
// because seek refuses more and u and str check before they move; the subtraction n_ - at_ in u
// depends on that.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::size_t pos() const { return at_; }
  std::size_t size() const { return n_; }
  bool done() const { return at_ >= n_; }
  void seek(std::size_t at) {
    if (at > n_) throw Bad{};
    at_ = at;
  }
  void skip(std::size_t k) { seek(at_ + k); }
  // Little-endian, for at most 8 bytes: 34 12 read with u(2) gives 0x1234. The position moves only
  // when the whole value is there.
  std::uint64_t u(int bytes) {
    if (n_ - at_ < std::size_t(bytes)) throw Bad{};
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p_[at_ + i]) << (8 * i);
    at_ += bytes;
    return v;
  }
  // Seven bits a byte, lowest first, with the top bit set on each byte but the last: 80 01 gives 0
  // + (1 << 7) = 128. Bits past the 64th are dropped, but their bytes are still consumed so that
  // the next read starts in the right place.
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = std::uint8_t(u(1));
      if (shift < 64) v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::int64_t sleb() {
    std::int64_t v = 0;
    int shift = 0;
    std::uint8_t b;
    do {
      b = std::uint8_t(u(1));
      if (shift < 64) v |= std::int64_t(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign. The single byte 7f leaves v = 127 and shift = 7, and
    // or-ing in -128 gives -1.
    if (shift < 64 && (b & 0x40)) v |= -(std::int64_t(1) << shift);
    return v;
  }
  std::string str() {
    std::size_t end = at_;
    while (end < n_ && p_[end]) ++end;
    if (end >= n_) throw Bad{};
    std::string s(reinterpret_cast<const char*>(p_ + at_), end - at_);
    at_ = end + 1;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Strings of the shared string sections are referred to by offset. A section the image lacks is an
// empty vector here, so a reference into it throws Bad.
std::string at_offset(const std::vector<std::uint8_t>& sec, std::uint64_t off) {
  if (off >= sec.size()) throw Bad{};
  Reader r(sec.data(), sec.size());
  r.seek(std::size_t(off));
  return r.str();
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::uint64_t kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f,
                        kFormUdata = 0x0f, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06,
                        kFormData8 = 0x07, kFormData16 = 0x1e, kFormBlock = 0x09;
constexpr std::uint64_t kPath = 1;

// One decoded row: its line holds from addr up to the next row's address. A row with end set marks
// the first address past a run of code and has no code of its own.
struct Row {
  std::uint32_t addr;
  std::uint32_t file;
  int line;
  bool stmt;  // a recommended breakpoint location: what gdb shows for the address
  bool end;
};

}  // namespace line_table

using namespace line_table;

void LineTable::load(const std::string& path) {
  files_.clear();
  ranges_.clear();
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::uint8_t> line, str, line_str;
  try {
    Reader h(elf.data(), elf.size());
    // The size test comes first because the bytes after it are read without Reader. 52 is the
    // length of a 32-bit ELF header; the ones at 4 and 5 mean 32-bit and little-endian, the only
    // layout the offsets below fit.
    if (elf.size() < 52 || elf[0] != 0x7f || elf[1] != 'E' || elf[4] != 1 || elf[5] != 1) return;
    h.seek(0x20);
    std::uint64_t shoff = h.u(4);
    h.seek(0x2e);
    std::uint64_t shentsize = h.u(2), shnum = h.u(2), shstrndx = h.u(2);
    if (shentsize < 40 || shstrndx >= shnum) return;
    auto section = [&](std::uint64_t i, std::uint64_t& name, std::uint64_t& off,
                       std::uint64_t& size) {
      h.seek(std::size_t(shoff + i * shentsize));
      name = h.u(4);
      // Steps over the type, flags and address, which lie between a section's name and its file
      // offset.
      h.skip(12);
      off = h.u(4);
      size = h.u(4);
      if (off > elf.size() || size > elf.size() - off) throw Bad{};
    };
    std::uint64_t n, o, s;
    section(shstrndx, n, o, s);
    std::vector<std::uint8_t> names(elf.begin() + std::ptrdiff_t(o),
                                    elf.begin() + std::ptrdiff_t(o + s));
    for (std::uint64_t i = 1; i < shnum; ++i) {
      section(i, n, o, s);
      std::string name = at_offset(names, n);
      auto bytes = std::vector<std::uint8_t>(elf.begin() + std::ptrdiff_t(o),
                                             elf.begin() + std::ptrdiff_t(o + s));
      if (name == ".debug_line") line = std::move(bytes);
      if (name == ".debug_str") str = std::move(bytes);
      if (name == ".debug_line_str") line_str = std::move(bytes);
    }
  } catch (const Bad&) {
    return;
  }

  std::vector<Row> rows;
  Reader r(line.data(), line.size());
  while (!r.done()) {
    std::size_t unit_start = r.pos();
    std::vector<Row> unit;
    std::size_t unit_end;
    // Rows collect in unit and join rows only once the whole unit is decoded, so a throw halfway
    // leaves no partial run of code behind.
    try {
      std::uint64_t length = r.u(4);
      if (length >= 0xfffffff0) break;  // 64-bit DWARF: not produced for this 32-bit chip
      unit_end = unit_start + 4 + std::size_t(length);
      if (unit_end > r.size()) break;
      int version = int(r.u(2));
      if (version < 2 || version > 5) {
        r.seek(unit_end);
        continue;
      }
      if (version >= 5) r.skip(2);  // address and segment selector sizes
      std::uint64_t header_length = r.u(4);
      // The header's length counts from just after its own field. Seeking there later skips header
      // content that was not parsed.
      std::size_t program = r.pos() + std::size_t(header_length);
      std::uint64_t min_inst = r.u(1);
      if (version >= 4) r.skip(1);  // operations per instruction: 1 on ARM
      bool default_stmt = r.u(1) != 0;
      int line_base = std::int8_t(r.u(1));
      int line_range = int(r.u(1));
      int opcode_base = int(r.u(1));
      if (line_range == 0 || opcode_base == 0) throw Bad{};
      std::vector<int> lengths(std::size_t(opcode_base), 0);
      // Operand counts of the standard opcodes, kept so that the default case below can step over
      // an opcode it does not handle.
      for (int i = 1; i < opcode_base; ++i) lengths[std::size_t(i)] = int(r.u(1));

      // The unit's files, as indices into files_; DWARF 5 counts them from 0.
      std::vector<std::uint32_t> files;
      auto add_file = [&](const std::string& name) {
        files.push_back(std::uint32_t(files_.size()));
        files_.push_back(base_name(name));
      };
      if (version < 5) {
        while (!r.str().empty()) {
        }
        files.push_back(0);  // index 0 is no file before DWARF 5
        files_.emplace_back("?");
        for (;;) {
          std::string name = r.str();
          if (name.empty()) break;
          // Directory, time and size of the file are read only to get past them, as just the base
          // name is kept.
          r.uleb(), r.uleb(), r.uleb();
          add_file(name);
        }
      } else {
        auto entries = [&](bool keep) {
          std::vector<std::pair<std::uint64_t, std::uint64_t>> format(std::size_t(r.u(1)));
          for (auto& [type, form] : format) type = r.uleb(), form = r.uleb();
          std::uint64_t count = r.uleb();
          for (std::uint64_t e = 0; e < count; ++e) {
            std::string name;
            for (auto [type, form] : format) {
              std::string v;
              // Even values that are not wanted must be read by their form, since the form alone
              // tells their length. An unknown form therefore ends the parse.
              switch (form) {
                case kFormString:
                  v = r.str();
                  break;
                case kFormStrp:
                  v = at_offset(str, r.u(4));
                  break;
                case kFormLineStrp:
                  v = at_offset(line_str, r.u(4));
                  break;
                case kFormUdata:
                  r.uleb();
                  break;
                case kFormData1:
                  r.skip(1);
                  break;
                case kFormData2:
                  r.skip(2);
                  break;
                case kFormData4:
                  r.skip(4);
                  break;
                case kFormData8:
                  r.skip(8);
                  break;
                case kFormData16:
                  r.skip(16);
                  break;
                case kFormBlock:
                  r.skip(std::size_t(r.uleb()));
                  break;
                default:
                  throw Bad{};
              }
              if (type == kPath) name = v;
            }
            if (keep) add_file(name);
          }
        };
        // The directory list has the same layout and stands before the files, so it has to be read
        // to reach them.
        entries(false);  // directories
        entries(true);
      }

      r.seek(program);
      std::uint32_t addr = 0, file = 1;
      int ln = 1;
      bool stmt = default_stmt;
      auto emit = [&](bool end) {
        std::uint32_t f = file < files.size() ? files[file] : files.empty() ? 0 : files[0];
        unit.push_back({addr, f, ln, stmt, end});
      };
      while (r.pos() < unit_end) {
        int op = int(r.u(1));
        if (op >= opcode_base) {
          // One opcode moves both address and line, then adds a row. With opcode_base 13,
          // line_base -5, line_range 14 and min_inst 2, opcode 75 gives adj 62: the address grows
          // by 62 / 14 * 2 = 8, the line by -5 + 62 % 14 = 1.
          int adj = op - opcode_base;
          addr += std::uint32_t((adj / line_range) * min_inst);
          ln += line_base + adj % line_range;
          emit(false);
          continue;
        }
        switch (op) {
          case 0: {
            std::uint64_t len = r.uleb();
            // The length covers the sub-opcode and its operands, so next is taken before either is
            // read. Sub-opcodes not handled here are passed over by the seek.
            std::size_t next = r.pos() + std::size_t(len);
            int sub = len ? int(r.u(1)) : 0;
            if (sub == 1) {
              emit(true);
              // A sequence ends here, and the next one starts from the initial registers again.
              addr = 0, file = 1, ln = 1, stmt = default_stmt;
            } else if (sub == 2) {
              addr = std::uint32_t(r.u(4));
            }
            r.seek(next);
            break;
          }
          case 1:
            emit(false);
            break;
          case 2:
            addr += std::uint32_t(r.uleb() * min_inst);
            break;
          case 3:
            ln += int(r.sleb());
            break;
          case 4:
            file = std::uint32_t(r.uleb());
            break;
          case 6:
            stmt = !stmt;
            break;
          case 8:
            // The address step of special opcode 255, without a line change or a row: with the
            // numbers above, (255 - 13) / 14 * 2 = 34.
            addr += std::uint32_t(((255 - opcode_base) / line_range) * min_inst);
            break;
          case 9:
            // Unlike the other advances, this operand is a plain two-byte number that is not
            // scaled by min_inst.
            addr += std::uint32_t(r.u(2));
            break;
          default:
            for (int i = 0; i < lengths[std::size_t(op)]; ++i) r.uleb();
        }
      }
    } catch (const Bad&) {
      break;  // what came before this unit is kept
    }
    rows.insert(rows.end(), unit.begin(), unit.end());
    // Outside the try, but it cannot throw: unit_end was checked against the size above.
    r.seek(unit_end);
  }

  // Of the rows at one address, the last statement's line (the others are
  // views within it), else the last row's.
  const Row* pick = nullptr;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    if (rows[i].end) {
      pick = nullptr;
      continue;
    }
    if (!pick || pick->addr != rows[i].addr || rows[i].stmt || !pick->stmt) pick = &rows[i];
    if (rows[i + 1].addr > rows[i].addr)
      ranges_.push_back({pick->addr, rows[i + 1].addr, pick->file, pick->line});
  }
  // Sequences may stand in the table in any address order, while find searches by halves.
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.lo < b.lo; });
}

// upper_bound gives the first range that starts after addr, so the one before it is the sole
// candidate. hi is exclusive: for a range 0x100 to 0x104, address 0x102 is found, while 0x104
// belongs to the next range or to none.
std::optional<LineTable::Line> LineTable::find(std::uint32_t addr) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                             [](std::uint32_t a, const Range& r) { return a < r.lo; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (addr >= it->hi) return std::nullopt;
  return Line{files_[it->file], it->line};
}

}  // namespace vb
