// I/O ports A to G with the external interrupt lines EINT0..EINT7.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"

namespace vb {

class Ports : public Device {
 public:
  enum Port : int { A = 0, B, C, D, E, F, G, kCount };

  explicit Ports(Env& env);
  const char* name() const override { return "ports"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // Pin levels change only through drive() at input events, or by writes.
  bool steady(std::uint32_t) const override { return true; }
  void advance(Time t) override;

  // Level the outside world puts on a pin (true = high). A pin nobody drives
  // floats high (the board's pull-ups).
  void drive(Port p, int pin, bool high);
  // Level of a pin as seen from outside: the data latch for an output pin,
  // otherwise the externally driven level.
  bool level(Port p, int pin) const;
  std::uint32_t levels(Port p) const;
  // Whether the pin is configured as a plain output.
  bool is_output(Port p, int pin) const;

  // Called after every change of the levels of port `p` (a data or control
  // register write, or a drive()), with the levels before and after.
  using Listener = std::function<void(Port p, std::uint32_t before, std::uint32_t after)>;
  void on_change(Listener l) { listeners_.push_back(std::move(l)); }

 private:
  std::uint32_t output_mask(Port p) const;
  std::uint32_t eint_mask() const;  // PG pins configured as EINT lines
  void notify(Port p, std::uint32_t before);
  void sense_eint(std::uint32_t before_g);
  void sense_levels();

  std::array<std::uint32_t, kCount> con_{};
  std::array<std::uint32_t, kCount> dat_{};
  std::array<std::uint32_t, kCount> pup_{};
  std::array<std::uint32_t, kCount> ext_{};  // externally driven levels
  std::uint32_t spucr_ = 0;
  std::uint32_t extint_ = 0;
  std::uint32_t extintpnd_ = 0;
  std::vector<Listener> listeners_;
};

}  // namespace vb
