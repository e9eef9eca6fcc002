// The A/D converter (ADCCON, ADCPSR, ADCDAT).
//
// A conversion starts on ENABLE_START (or, with READ_START set, on each read
// of ADCDAT) while the converter is out of SLEEP and clocked. The ADC clock
// is MCLK / (2 (ADCPSR + 1)); ENABLE_START reads 1 for one ADC clock and a
// conversion takes 16, after which FLAG reads 1, ADCDAT holds the channel's
// value and the ADC interrupt is requested. The board drives no analog
// inputs: each channel reads what set_input() gave it, 0 by default. The
// FLAG glitches the data sheet warns of are not modelled.
#pragma once

#include <array>
#include <cstdint>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace adc_reg {
// clang-format off
#define VB_ADC_REGS(R) \
  R(ADCCON, 0x00) \
  R(ADCPSR, 0x04) \
  R(ADCDAT, 0x08)
// clang-format on
VB_REGISTERS(VB_ADC_REGS)
// ADCCON's fields.
enum : std::uint32_t {
  kAdcconEnableStart = 1u << 0,
  kAdcconReadStart = 1u << 1,
  kAdcconSleep = 1u << 5,
  kAdcconFlag = 1u << 6,
};
inline constexpr RegField kAdcconMux{2, 3};
}  // namespace adc_reg

class Adc : public Device, public RegisterPeek {
 public:
  explicit Adc(Env& env);
  const char* name() const override { return "adc"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // ADCDAT without the conversion a read starts under READ_START.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;
  void advance(Time t) override;
  Time next_event() const override { return done_; }

  void set_input(int channel, std::uint16_t value) { input_[channel & 7] = value & 0x3FF; }

 private:
  void start();
  Time adc_clock() const;

  std::uint32_t con_ = 0x20, psr_ = 0, dat_ = 0;
  bool flag_ = false;
  Time start_until_ = 0, done_ = kNever;
  std::array<std::uint16_t, 8> input_{};
};

}  // namespace vb
