#include "devices/register_fields.h"

#include "devices/intc.h"
#include "devices/ports.h"
#include "devices/timers.h"

namespace vb {
namespace {

bool bit(std::uint32_t v, unsigned n) { return (v >> n) & 1; }

// One entry per interrupt source, bit 25 (EINT0) down to bit 0 (ADC).
void sources(std::vector<FieldText>& out, std::uint32_t v, const char* set, const char* clear) {
  for (int s = 25; s >= 0; --s) out.push_back({Intc::source_name(s), bit(v, s) ? set : clear});
}

std::vector<FieldText> intc(std::string_view reg, std::uint32_t v) {
  std::vector<FieldText> f;
  if (reg == "INTCON") {
    f.push_back({"V", bit(v, 2) ? "non-vectored" : "vectored"});
    f.push_back({"I", bit(v, 1) ? "IRQ disabled" : "IRQ enabled"});
    f.push_back({"F", bit(v, 0) ? "FIQ disabled" : "FIQ enabled"});
  } else if (reg == "INTMSK") {
    f.push_back({"global", bit(v, 26) ? "masked" : "enabled"});
    sources(f, v, "masked", "enabled");
  } else if (reg == "INTMOD") {
    sources(f, v, "FIQ", "IRQ");
  } else if (reg == "INTPND" || reg == "I_ISPR" || reg == "F_ISPR") {
    sources(f, v, "pending", "-");
  }
  return f;
}

std::vector<FieldText> timers(std::string_view reg, std::uint32_t v) {
  using namespace timers_reg;
  std::vector<FieldText> f;
  if (reg == "TCON") {
    // Timers 1..4 have their inverter just below auto-reload; timer 5 has none.
    for (int n = 0; n < Timers::kCount; ++n) {
      std::string s = bit(v, kStartBit[n]) ? "started" : "stopped";
      if (bit(v, kUpdateBit[n])) s += ", manual update";
      int inverter = n == 0 ? 2 : n < 5 ? int(kReloadBit[n]) - 1 : -1;
      if (inverter >= 0 && bit(v, unsigned(inverter))) s += ", inverted";
      s += bit(v, kReloadBit[n]) ? ", auto-reload" : ", one-shot";
      f.push_back({"Timer " + std::to_string(n), s});
    }
    f.push_back({"Dead zone", bit(v, 4) ? "on" : "off"});
  } else if (reg == "TCFG0") {
    for (int p = 0; p < 3; ++p)
      f.push_back({"Prescaler " + std::to_string(p), std::to_string(prescaler(p).get(v))});
    f.push_back({"Dead zone length", std::to_string(RegField{24, 8}.get(v))});
  } else if (reg == "TCFG1") {
    static const char* const kMux[] = {"1/2", "1/4", "1/8", "1/16"};
    for (int n = 0; n < Timers::kCount; ++n) {
      unsigned m = mux(n).get(v);
      // 01xx: a sixth divider for timers 0..3, the external clocks for 4 and 5.
      f.push_back({"MUX" + std::to_string(n), m < 4    ? kMux[m]
                                              : n < 4  ? "1/32"
                                              : n == 4 ? "TCLK"
                                                       : "EXTCLK"});
    }
    unsigned dma = RegField{24, 4}.get(v);
    f.push_back({"DMA", dma == 0 ? "none" : "timer " + std::to_string(dma - 1)});
  }
  return f;
}

// PCONA and PCONB: one bit a pin (output or the pin's function); the others
// two bits a pin.
std::vector<FieldText> ports(std::string_view reg, std::uint32_t v) {
  std::vector<FieldText> f;
  if (reg.size() != 5 || !reg.starts_with("PCON")) return f;
  char port = reg[4];
  if (port == 'A' || port == 'B') {
    int pins = port == 'A' ? 10 : 11;
    for (int p = 0; p < pins; ++p)
      f.push_back({std::string("P") + port + std::to_string(p), bit(v, p) ? "function" : "output"});
    return f;
  }
  static const char* const kMode[] = {"input", "output", "function 1", "function 2"};
  int pins = port == 'C' ? 16 : port == 'E' ? 9 : port == 'F' ? 9 : 8;
  for (int p = 0; p < pins; ++p) {
    // PCONF's pins 5..8 take three bits each, from bit 10 up.
    unsigned m = port == 'F' && p >= 5 ? RegField{10 + 3u * unsigned(p - 5), 3}.get(v)
                                       : RegField{2u * unsigned(p), 2}.get(v);
    std::string mode = m < 4 ? kMode[m] : "function " + std::to_string(m - 1);
    f.push_back({std::string("P") + port + std::to_string(p), mode});
  }
  return f;
}

std::vector<FieldText> watchdog(std::string_view reg, std::uint32_t v) {
  std::vector<FieldText> f;
  if (reg != "WTCON") return f;
  static const char* const kDiv[] = {"1/16", "1/32", "1/64", "1/128"};
  f.push_back({"Prescaler", std::to_string(RegField{8, 8}.get(v))});
  f.push_back({"Timer", bit(v, 5) ? "enabled" : "disabled"});
  f.push_back({"Clock", kDiv[RegField{3, 2}.get(v)]});
  f.push_back({"Interrupt", bit(v, 2) ? "enabled" : "disabled"});
  f.push_back({"Reset", bit(v, 0) ? "enabled" : "disabled"});
  return f;
}

}  // namespace

std::vector<FieldText> decode_fields(std::string_view block, std::string_view reg,
                                     std::uint32_t value) {
  if (block == "intc") return intc(reg, value);
  if (block == "timers") return timers(reg, value);
  if (block == "ports") return ports(reg, value);
  if (block == "watchdog") return watchdog(reg, value);
  return {};
}

}  // namespace vb
