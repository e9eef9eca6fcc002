/*
 * Turns a board's state into a checksummed byte stream and back. StateIo moves values in either
 * direction, depending on whether it was built on an output vector or on an input range.
 * encode_snapshot builds the payload first, because the header in front of it carries its length
 * and checksum. decode_snapshot reads the same fields in the same order, so a change to one needs
 * the matching change in the other and a new kVersion. Problems found inside StateIo surface as
 * SnapshotError, which decode_snapshot turns into a message.
 */
#include "core/snapshot.h"

#include <cstdio>

namespace vb {

namespace {

constexpr char kMagic[8] = {'V', 'B', 'S', 'N', 'A', 'P', 'S', 'H'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kMaxMemories = 16;
constexpr std::uint32_t kMaxMemory = 64u << 20;
constexpr std::size_t kMaxName = 64;
// These values are stored in the file, so renumbering them would misread existing snapshots.
enum PageKind : std::uint8_t { kZeros = 0, kOnes = 1, kRaw = 2 };

std::shared_ptr<const std::vector<std::uint8_t>> filled(std::uint8_t v) {
  return std::make_shared<const std::vector<std::uint8_t>>(MemoryPages::kPage, v);
}

bool all(const std::vector<std::uint8_t>& p, std::uint8_t v) {
  for (std::uint8_t b : p)
    if (b != v) return false;
  return true;
}

std::string hex64(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

std::uint64_t fnv1a(const void* data, std::size_t n, std::uint64_t h) {
  auto* p = static_cast<const std::uint8_t*>(data);
  // Passing an earlier result as `h` continues the hash, as if both blocks had been one.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

void StateIo::bytes(void* p, std::size_t n) {
  if (out_) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
    return;
  }
  // Comparing with left_ before moving in_ keeps the pointer inside the input range.
  if (n > left_) throw SnapshotError("the state ends early");
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (n) std::memcpy(p, in_, n);
  in_ += n;
  left_ -= n;
}

// Callers size their containers from `n`, so on loading it is checked here first, before a damaged
// count can cause a huge allocation. Saving writes the count without checking it against `max`.
void StateIo::length(std::uint64_t& n, std::uint64_t max, std::size_t unit) {
  (*this)(n);
  if (!loading()) return;
  if (n > max) throw SnapshotError("a model's state holds a list longer than the model allows");
  // Dividing avoids the overflow that n * unit could have. With 10 bytes left and a unit of 4, 10
  // / 4 is 2, so a count of 3 is refused.
  if (unit && n > left_ / unit) throw SnapshotError("the state ends early");
}

void StateIo::vec(std::vector<bool>& v, std::size_t max) {
  std::uint64_t n = v.size();
  length(n, max, 1);
  if (loading()) v.assign(n, false);
  // vector<bool> has no addressable elements, so each flag passes through a local bool as one
  // byte. When saving, the write back stores the same value.
  for (std::size_t i = 0; i < n; ++i) {
    bool b = v[i];
    (*this)(b);
    v[i] = b;
  }
}

void StateIo::bytes_queue(std::deque<std::uint8_t>& q, std::size_t max) {
  std::uint64_t n = q.size();
  length(n, max, 1);
  if (loading()) {
    // length() has already made sure that n bytes are left, so this range needs no check of its
    // own.
    q.assign(in_, in_ + n);
    in_ += n;
    left_ -= n;
  } else {
    out_->insert(out_->end(), q.begin(), q.end());
  }
}

void StateIo::str(std::string& s, std::size_t max) {
  std::uint64_t n = s.size();
  length(n, max, 1);
  if (loading()) s.resize(n);
  if (n) bytes(s.data(), n);
}

void StateIo::tag(const char* name) {
  std::string t = name;
  if (!loading()) {
    str(t, kMaxName);
    return;
  }
  std::string got;
  str(got, kMaxName);
  if (got != t)
    throw SnapshotError("the state holds '" + got + "' where this board has '" + t + "'");
}

std::vector<std::uint8_t> encode_snapshot(const SnapshotIdentity& id, const BoardState& s) {
  std::vector<std::uint8_t> payload;
  StateIo p(payload);
  std::uint64_t n = s.models.size();
  p(n);
  // `p` appends to this same vector, so direct inserts and StateIo writes land in call order.
  payload.insert(payload.end(), s.models.begin(), s.models.end());
  std::uint32_t count = std::uint32_t(s.memories.size());
  p(count);
  for (const MemoryPages& m : s.memories) {
    // StateIo takes non-const references because it may load into them, so const fields are copied
    // to locals first.
    std::string name = m.name;
    std::uint32_t base = m.base, size = m.size;
    p.str(name, kMaxName);
    p(base);
    p(size);
    for (const auto& page : m.pages) {
      // A uniform page takes just its kind byte, a raw one 1 + 4096 bytes.
      std::uint8_t kind = all(*page, 0) ? kZeros : all(*page, 0xFF) ? kOnes : kRaw;
      p(kind);
      if (kind == kRaw) payload.insert(payload.end(), page->begin(), page->end());
    }
  }

  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  StateIo h(out);
  std::uint32_t version = kVersion;
  h(version);
  std::string board = id.board;
  std::uint64_t hash = id.image_hash, insns = s.instructions, t = s.time_ps;
  std::uint32_t cpi = id.cycles_per_insn;
  h.str(board, kMaxName);
  h(hash);
  h(cpi);
  h(insns);
  h(t);
  std::uint64_t len = payload.size(), sum = fnv1a(payload.data(), payload.size());
  h(len);
  h(sum);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Checks run from cheap to detailed: magic, version, identity, payload length, checksum, then the
// contents. `out` is assigned only after the last of them, so a failure leaves it as it was and
// sets `error`.
bool decode_snapshot(const std::uint8_t* data, std::size_t size, const SnapshotIdentity& expect,
                     BoardState& out, std::string& error) {
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    error = "not a vboard snapshot (it does not start with VBSNAPSH)";
    return false;
  }
  try {
    StateIo h(data + sizeof kMagic, size - sizeof kMagic);
    std::uint32_t version = 0;
    h(version);
    // The version is compared before the remaining fields are read, since their layout depends on
    // it.
    if (version != kVersion) {
      error = "a snapshot of format version " + std::to_string(version) + "; this vboard reads " +
              std::to_string(kVersion) + " (save it again with this vboard)";
      return false;
    }
    std::string board;
    std::uint64_t hash = 0, insns = 0, t = 0, len = 0, sum = 0;
    std::uint32_t cpi = 0;
    h.str(board, kMaxName);
    h(hash);
    h(cpi);
    h(insns);
    h(t);
    h(len);
    h(sum);
    if (board != expect.board) {
      error = "a snapshot of another board (" + board + "), not of the " + expect.board;
      return false;
    }
    if (hash != expect.image_hash) {
      error = "a snapshot of another image or other assets (image hash " + hex64(hash) +
              ", this board's is " + hex64(expect.image_hash) +
              "): start vboard with the --firmware, --assets, --load and --boot it was saved with";
      return false;
    }
    if (cpi != expect.cycles_per_insn) {
      auto timing = [](std::uint32_t n) {
        return n ? "--cpi " + std::to_string(n) : std::string("the chip's cycles (no --cpi)");
      };
      error = "a snapshot taken with " + timing(cpi) + ", this board runs with " +
              timing(expect.cycles_per_insn);
      return false;
    }
    if (len != h.left()) {
      error = "the snapshot is cut short or has bytes after its end (" + std::to_string(h.left()) +
              " payload bytes, the header says " + std::to_string(len) + ")";
      return false;
    }
    // What `h` has not consumed is the payload. With a 7-character board name the header takes 71
    // bytes, so the payload starts at data + 71.
    const std::uint8_t* payload = data + (size - h.left());
    if (fnv1a(payload, len) != sum) {
      error = "the snapshot is damaged (its checksum does not match)";
      return false;
    }
    StateIo p(payload, len);
    BoardState s;
    s.instructions = insns;
    s.time_ps = t;
    std::uint64_t n = 0;
    p.length(n, len, 1);
    s.models.resize(n);
    p.bytes(s.models.data(), n);
    std::uint32_t count = 0;
    p(count);
    if (count > kMaxMemories) throw SnapshotError("more memories than a board has");
    // Uniform pages of all memories share these two vectors: a 64 MiB memory of zeros holds 16384
    // pointers to one page. The pages are const, so sharing them is sound.
    auto zeros = filled(0), ones = filled(0xFF);
    for (std::uint32_t i = 0; i < count; ++i) {
      MemoryPages m;
      p.str(m.name, kMaxName);
      p(m.base);
      p(m.size);
      // The page loop divides by kPage, so a size that is not a multiple would leave a tail
      // without a page. The upper limit also bounds the loop.
      if (m.size == 0 || m.size > kMaxMemory || m.size % MemoryPages::kPage)
        throw SnapshotError("a memory of a size no board has");
      for (std::uint32_t k = 0; k < m.size / MemoryPages::kPage; ++k) {
        std::uint8_t kind = 0;
        p(kind);
        if (kind == kZeros) {
          m.pages.push_back(zeros);
        } else if (kind == kOnes) {
          m.pages.push_back(ones);
        } else if (kind == kRaw) {
          // Created non-const so it can be filled; it becomes a pointer to const when it joins the
          // list.
          auto page = std::make_shared<std::vector<std::uint8_t>>(MemoryPages::kPage);
          p.bytes(page->data(), MemoryPages::kPage);
          m.pages.push_back(std::move(page));
        } else {
          throw SnapshotError("a memory page of unknown kind");
        }
      }
      s.memories.push_back(std::move(m));
    }
    // A matching checksum does not prove that the counts inside add up to the payload's length.
    if (p.left()) throw SnapshotError("bytes after the last memory");
    out = std::move(s);
    return true;
  } catch (const SnapshotError& e) {
    error = std::string("the snapshot is damaged: ") + e.what();
    return false;
  }
}

}  // namespace vb
