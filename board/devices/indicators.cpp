#include "devices/indicators.h"
#include "core/snapshot.h"

namespace vb {

Leds::Leds(Ports& ports) : ports_(ports) {
  left_ = left();
  right_ = right();
  ports_.on_change([this](Ports::Port p, std::uint32_t, std::uint32_t) {
    if (p == Ports::B) update();
  });
}

bool Leds::lit(int pin) const {
  return ports_.is_output(Ports::B, pin) && !ports_.level(Ports::B, pin);
}

void Leds::update() {
  const bool l = left(), r = right();
  if (l == left_ && r == right_) return;
  left_ = l;
  right_ = r;
  for (auto& f : listeners_) f(l, r);
}

namespace {

// Latch bit of each segment a..g.
constexpr int kSegmentBit[7] = {7, 6, 5, 3, 2, 0, 1};

// The patterns the firmware writes for the digits 0..F.
constexpr std::uint8_t kHexPattern[16] = {0x12, 0x9f, 0x31, 0x15, 0x9c, 0x54, 0x50, 0x1f,
                                          0x10, 0x14, 0x18, 0xd0, 0x72, 0x91, 0x70, 0x78};

}  // namespace

SevenSegment::SevenSegment(Env& env) : Device(env) {}

// The latch has no reset of its own; it comes up dark here.
void SevenSegment::reset() { latch_ = kDark; }

bool SevenSegment::read(std::uint32_t, unsigned, std::uint32_t&) { return false; }

bool SevenSegment::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (offset != 0 || size != 1) return false;
  const std::uint8_t before = latch_;
  latch_ = static_cast<std::uint8_t>(value);
  for (auto& f : listeners_) f(env_.now(), before, latch_);
  return true;
}

std::uint8_t SevenSegment::lit_segments(std::uint8_t latch) {
  std::uint8_t lit = 0;
  for (int s = 0; s < 7; ++s)
    if (!((latch >> kSegmentBit[s]) & 1)) lit |= static_cast<std::uint8_t>(1u << s);
  return lit;
}

std::string SevenSegment::segment_letters(std::uint8_t latch) {
  std::string letters;
  const std::uint8_t lit = lit_segments(latch);
  for (int s = 0; s < 7; ++s)
    if ((lit >> s) & 1) letters += static_cast<char>('a' + s);
  return letters;
}

std::optional<int> SevenSegment::decode_digit(std::uint8_t latch) {
  // Bit 4 drives no segment, so it does not change the digit shown.
  constexpr std::uint8_t kSegmentBits = 0xEF;
  for (int d = 0; d < 16; ++d)
    if ((kHexPattern[d] & kSegmentBits) == (latch & kSegmentBits)) return d;
  return std::nullopt;
}

void SevenSegment::state(StateIo& io) {
  io.tag("segs");
  io(latch_);
}

}  // namespace vb
