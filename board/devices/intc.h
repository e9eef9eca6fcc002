// Interrupt controller: pending, mask and mode registers, the priority
// arbiter and the vectored dispatch that the core sees.
#pragma once

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace intc_reg {
// clang-format off
#define VB_INTC_REGS(R) \
  R(INTCON, 0x00) \
  R(INTPND, 0x04) \
  R(INTMOD, 0x08) \
  R(INTMSK, 0x0C) \
  R(I_PSLV, 0x10) \
  R(I_PMST, 0x14) \
  R(I_CSLV, 0x18) \
  R(I_CMST, 0x1C) \
  R(I_ISPR, 0x20) \
  R(I_ISPC, 0x24) \
  R(F_ISPR, 0x38) \
  R(F_ISPC, 0x3C)
// clang-format on
VB_REGISTERS(VB_INTC_REGS)
}  // namespace intc_reg

class Intc : public Device {
 public:
  explicit Intc(Env& env) : Device(env) { reset(); }
  const char* name() const override { return "intc"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // Requests arrive only at device events.
  bool steady(std::uint32_t) const override { return true; }

  void request(int source) { pnd_ |= 1u << source; }
  // A level-type source: latched as a request while asserted, so clearing
  // its pending bit with I_ISPC or F_ISPC leaves it set again.
  void set_level(int source, bool asserted);
  std::uint32_t levels() const { return level_; }
  // Whether the IRQ / FIQ inputs of the core are asserted.
  bool irq_line() const;
  bool fiq_line() const;
  // The core takes the IRQ: picks the highest-priority unmasked request,
  // marks it in service and returns the address the core branches to
  // (0x18 in non-vectored mode). Only valid while irq_line().
  std::uint32_t acknowledge_irq();
  // Source numbers in priority order for the current priority registers.
  void priority_order(int out[26]) const;

  std::uint32_t pending() const { return pnd_; }
  std::uint32_t mask() const { return msk_; }
  std::uint32_t in_service() const { return ispr_; }
  static std::uint32_t vector_of(int source);
  // Whether the core is sent to each source's own vector (INTCON's V bit clear).
  bool vectored() const { return !(con_ & 4); }
  // "TIMER0" for the source's bit in INTPND.
  static const char* source_name(int source);

 private:
  std::uint32_t irq_candidates() const;
  std::uint32_t con_ = 7, pnd_ = 0, mod_ = 0, msk_ = 0x07FFFFFF;
  std::uint32_t pslv_ = 0x1B1B1B1B, pmst_ = 0x1F1B, ispr_ = 0, fispr_ = 0;
  std::uint32_t level_ = 0;  // level-type sources now asserted
};

}  // namespace vb
