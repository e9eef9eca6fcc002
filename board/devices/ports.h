// I/O ports A to G with the external interrupt lines EINT0..EINT7.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace ports_reg {
// clang-format off
#define VB_PORTS_REGS(R) \
  R(PCONA, 0x00) \
  R(PDATA, 0x04) \
  R(PCONB, 0x08) \
  R(PDATB, 0x0C) \
  R(PCONC, 0x10) \
  R(PDATC, 0x14) \
  R(PUPC, 0x18) \
  R(PCOND, 0x1C) \
  R(PDATD, 0x20) \
  R(PUPD, 0x24) \
  R(PCONE, 0x28) \
  R(PDATE, 0x2C) \
  R(PUPE, 0x30) \
  R(PCONF, 0x34) \
  R(PDATF, 0x38) \
  R(PUPF, 0x3C) \
  R(PCONG, 0x40) \
  R(PDATG, 0x44) \
  R(PUPG, 0x48) \
  R(SPUCR, 0x4C) \
  R(EXTINT, 0x50) \
  R(EXTINTPND, 0x54)
// clang-format on
VB_REGISTERS(VB_PORTS_REGS)
// Each port's control, data and pull-up register (ports A and B have no pull-ups).
inline constexpr std::uint32_t kPcon[7] = {PCONA, PCONB, PCONC, PCOND, PCONE, PCONF, PCONG};
inline constexpr std::uint32_t kPdat[7] = {PDATA, PDATB, PDATC, PDATD, PDATE, PDATF, PDATG};
inline constexpr int kPup[7] = {-1, -1, PUPC, PUPD, PUPE, PUPF, PUPG};
// EXTINT: the trigger of EINTn.
constexpr RegField eint_mode(int n) { return {4u * unsigned(n), 3}; }
}  // namespace ports_reg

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
