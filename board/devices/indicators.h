// The outputs people read off the board: the two LEDs and the seven-segment
// digit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/device.h"
#include "devices/ports.h"

namespace vb {

// Left LED on PB9, right on PB10; each lit while its pin is an output
// driving low, dark otherwise (a pin left as input or bus function drives
// nothing).
class Leds {
 public:
  static constexpr int kLeftPin = 9;
  static constexpr int kRightPin = 10;

  // Registers with `ports`, which must not call back after this is gone.
  explicit Leds(Ports& ports);
  Leds(const Leds&) = delete;
  Leds& operator=(const Leds&) = delete;

  bool left() const { return lit(kLeftPin); }
  bool right() const { return lit(kRightPin); }

  // Called with both states whenever either changes.
  using Listener = std::function<void(bool left, bool right)>;
  void on_change(Listener l) { listeners_.push_back(std::move(l)); }
  // The lights follow the pins again after a snapshot is loaded.
  void refresh() { update(); }

 private:
  bool lit(int pin) const;
  void update();

  Ports& ports_;
  bool left_ = false;
  bool right_ = false;
  std::vector<Listener> listeners_;
};

// The 8-bit write-only latch at 0x02140000 that drives the digit's segments.
// Latch bits: a 7, b 6, c 5, d 3, e 2, f 0, g 1 (bit 4 drives nothing); a 0
// bit lights its segment.
class SevenSegment : public Device {
 public:
  static constexpr std::uint8_t kDark = 0xFF;
  // Segment masks as lit_segments() returns them.
  enum Segment : std::uint8_t {
    kA = 1 << 0,
    kB = 1 << 1,
    kC = 1 << 2,
    kD = 1 << 3,
    kE = 1 << 4,
    kF = 1 << 5,
    kG = 1 << 6,
  };

  explicit SevenSegment(Env& env);
  const char* name() const override { return "segs"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  std::uint8_t latch() const { return latch_; }
  std::uint8_t segments() const { return lit_segments(latch_); }
  std::optional<int> digit() const { return decode_digit(latch_); }
  bool dark() const { return segments() == 0; }

  // Lit segments of a latch value, as Segment bits.
  static std::uint8_t lit_segments(std::uint8_t latch);
  // Letters of the lit segments in order, e.g. "bc" for a 1; "" when dark.
  static std::string segment_letters(std::uint8_t latch);
  // The hexadecimal digit 0..15 whose pattern the latch holds (bit 4 aside),
  // if any.
  static std::optional<int> decode_digit(std::uint8_t latch);

  // Called on every write of the latch (also one that keeps its value), with
  // the instant of the write.
  using Listener = std::function<void(Time at, std::uint8_t before, std::uint8_t after)>;
  void on_change(Listener l) { listeners_.push_back(std::move(l)); }

 private:
  std::uint8_t latch_ = kDark;
  std::vector<Listener> listeners_;
};

}  // namespace vb
