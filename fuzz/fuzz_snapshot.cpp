// The snapshot reader: a real snapshot's payload with the input's edits
// (offset, xor) and cut, its checksum made to match so that the edits reach
// the models' own checks. Any payload is loaded whole or refused with the
// board left as it was; a loaded one runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/snapshot.h"

namespace {

struct Fixture {
  std::unique_ptr<vb::Board> board;
  vb::BoardState start;
  std::vector<std::uint8_t> file;
  std::size_t payload = 0;  // where the payload starts in `file`
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    vb::BoardOptions o;
    o.diagnostics = false;
    o.rtc_start = vb::Calendar{};
    x.board = std::make_unique<vb::Board>(o);
    x.board->run_for(5 * vb::kPsPerMs);  // the monitor idling, its timers set
    x.start = x.board->capture();
    x.file = vb::encode_snapshot(x.board->identity(), x.start);
    // The payload's length is the header's last field but one.
    std::uint64_t len = 0;
    for (std::size_t at = 0; at + 16 <= x.file.size(); ++at) {
      std::memcpy(&len, x.file.data() + at, 8);
      if (len == x.file.size() - at - 16) {
        x.payload = at + 16;
        break;
      }
    }
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::vector<std::uint8_t> file = f.file;
  std::size_t n = file.size() - f.payload;
  std::size_t i = 0;
  if (size >= 4) {  // the first word cuts the payload (all of it when it is large)
    std::uint32_t cut;
    std::memcpy(&cut, data, 4);
    if (cut < n) n = cut;
    i = 4;
  }
  file.resize(f.payload + n);
  for (; i + 5 <= size && n; i += 5) {
    std::uint32_t at;
    std::memcpy(&at, data + i, 4);
    file[f.payload + at % n] ^= data[i + 4];
  }
  std::uint64_t len = n, sum = vb::fnv1a(file.data() + f.payload, n);
  std::memcpy(file.data() + f.payload - 16, &len, 8);
  std::memcpy(file.data() + f.payload - 8, &sum, 8);

  vb::BoardState s;
  std::string error;
  if (!vb::decode_snapshot(file.data(), file.size(), f.board->identity(), s, error) ||
      !f.board->restore(s, error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  f.board->run_for(vb::kPsPerMs);
  if (!f.board->restore(f.start, error)) __builtin_trap();
  return 0;
}
