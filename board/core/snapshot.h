// Snapshots of the whole board: every model's state through one symmetric
// visitor (StateIo), the memories by page (shared between snapshots taken
// one after another, so a history of them costs what changed), and the
// file format that carries one to disk.
//
// A snapshot file is outside input. Everything in it is checked before any
// of it is used: the header (magic, version, board, the image and assets it
// belongs to, the timing options), the payload's length and checksum, and
// while decoding every length and every value a model could not hold.
// The board applies it only once all of that passed, and puts its own
// state back if a model still refuses a value, so nothing is half-loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vb {

struct SnapshotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Saves or loads a model's state: a model lists its fields once, in one
// method, so what it writes and what it reads cannot drift apart. Values
// are little-endian, as the host keeps them.
class StateIo {
 public:
  // Appends to `out`.
  explicit StateIo(std::vector<std::uint8_t>& out) : out_(&out) {}
  // Reads [data, data + size); every read past the end throws.
  StateIo(const std::uint8_t* data, std::size_t size) : in_(data), left_(size) {}

  bool loading() const { return out_ == nullptr; }

  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void operator()(T& v) {
    bytes(&v, sizeof v);
  }
  void operator()(bool& v) {
    std::uint8_t b = v;
    bytes(&b, 1);
    check(b <= 1, "a flag that is neither 0 nor 1");
    v = b;
  }
  // An enumeration whose values run from 0 to `last`.
  template <class E>
  requires std::is_enum_v<E>
  void enumeration(E& e, E last) {
    auto v = static_cast<std::uint32_t>(e);
    (*this)(v);
    check(v <= static_cast<std::uint32_t>(last), "an out-of-range mode");
    e = static_cast<E>(v);
  }
  template <class T, std::size_t N>
  requires std::is_arithmetic_v<T>
  void operator()(std::array<T, N>& a) {
    if constexpr (std::is_same_v<T, bool>)
      for (auto& x : a) (*this)(x);
    else
      bytes(a.data(), sizeof(T) * N);
  }
  // A vector of at most `max` elements.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void vec(std::vector<T>& v,
                                                                         std::size_t max) {
    std::uint64_t n = v.size();
    length(n, max, sizeof(T));
    if (loading()) v.resize(n);
    if (n) bytes(v.data(), sizeof(T) * n);
  }
  void vec(std::vector<bool>& v, std::size_t max);
  void bytes_queue(std::deque<std::uint8_t>& q, std::size_t max);
  void str(std::string& s, std::size_t max);
  void bytes(void* p, std::size_t n);
  // A count of elements of `unit` bytes each that must be at most `max` and
  // fit in what is left.
  void length(std::uint64_t& n, std::uint64_t max, std::size_t unit);
  // Loading: refuses a value the model cannot hold.
  void check(bool ok, const char* what) const {
    if (loading() && !ok) throw SnapshotError(std::string("a model's state holds ") + what);
  }
  // A named mark between parts: a mismatch means the parts are not the
  // ones this board has (another machine, or a damaged file).
  void tag(const char* name);
  std::size_t left() const { return left_; }

 private:
  std::vector<std::uint8_t>* out_ = nullptr;
  const std::uint8_t* in_ = nullptr;
  std::size_t left_ = 0;
};

// One memory's content by pages; a page equal to the one of the snapshot
// before is shared with it.
struct MemoryPages {
  static constexpr std::uint32_t kPage = 4096;
  std::string name;
  std::uint32_t base = 0, size = 0;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pages;
};

// The whole board's state at one instant.
struct BoardState {
  std::vector<std::uint8_t> models;  // CPU, time, devices (StateIo)
  std::vector<MemoryPages> memories;
  std::uint64_t instructions = 0;
  std::uint64_t time_ps = 0;
  // Bytes this snapshot holds of its own (pages not shared with `before`).
  std::size_t own_bytes = 0;
};

// What a snapshot file belongs to: it is refused by a board that differs.
struct SnapshotIdentity {
  std::string board;             // "S3CEV40"
  std::uint64_t image_hash = 0;  // image, assets, raw loads, flash image, boot path
  std::uint32_t cycles_per_insn = 0;
};

// The file: magic, version, identity, payload length and checksum, payload.
std::vector<std::uint8_t> encode_snapshot(const SnapshotIdentity& id, const BoardState& s);
// Checks everything; false with a message that says what is wrong.
bool decode_snapshot(const std::uint8_t* data, std::size_t size, const SnapshotIdentity& expect,
                     BoardState& out, std::string& error);

// FNV-1a, 64 bits: the image hash and the payload checksum.
std::uint64_t fnv1a(const void* data, std::size_t n, std::uint64_t h = 0xCBF29CE484222325ull);

}  // namespace vb
