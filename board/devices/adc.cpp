/*
 * Runs A/D conversions as time stamps: start() sets when one ends, next_event() reports that time,
 * and advance() at or past it latches the input, raises the flag and requests the interrupt.
 * Register reads go through peek(), which changes nothing; read() adds the start under READ_START.
 */
#include "devices/adc.h"
#include "core/snapshot.h"
#include "devices/tick_grid.h"

namespace vb {

using namespace adc_reg;

Adc::Adc(Env& env) : Device(env) { reset(); }

void Adc::reset() {
  con_ = kAdcconSleep;
  psr_ = dat_ = 0;
  flag_ = false;
  start_until_ = 0;
  done_ = kNever;
}

Time Adc::adc_clock() const { return tick_grid::period(2 * (psr_ + 1), env_.mclk_hz()); }

// A start during a conversion replaces it: done_ moves on and the earlier one gives no interrupt.
void Adc::start() {
  if ((con_ & kAdcconSleep) || !env_.clock_on(kClkAdc)) return;
  Time t = env_.now(), clk = adc_clock();
  flag_ = false;
  start_until_ = t + clk;
  done_ = t + 16 * clk;
  env_.reschedule();
}

void Adc::advance(Time t) {
  if (t < done_) return;
  done_ = kNever;
  flag_ = true;
  dat_ = input_[kAdcconMux.get(con_)];
  env_.request_irq(kIrqAdc);
}

bool Adc::peek(std::uint32_t off, std::uint32_t& v) const {
  switch (off & ~3u) {
    case ADCCON:
      v = (con_ & 0x3E) | (flag_ ? kAdcconFlag : 0u) |
          (env_.now() < start_until_ ? kAdcconEnableStart : 0u);
      break;
    case ADCPSR:
      v = psr_;
      break;
    case ADCDAT:
      v = dat_;
      break;
    default:
      return false;
  }
  v >>= 8 * (off & 3);
  return true;
}

bool Adc::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  if (!peek(off, v)) return false;
  // v already holds the old result, so this read returns it and the next conversion begins.
  if ((off & ~3u) == ADCDAT && (con_ & kAdcconReadStart)) start();
  return true;
}

bool Adc::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case ADCCON:
      con_ = v & 0x3E;
      // con_ is stored first, so one write can leave SLEEP and start.
      if ((v & kAdcconEnableStart) && !(v & kAdcconReadStart)) start();
      return true;
    case ADCPSR:
      psr_ = v & 0xFF;
      return true;
    default:
      return false;  // ADCDAT is read-only
  }
}

void Adc::state(StateIo& io) {
  io.tag("adc");
  io(con_);
  io(psr_);
  io(dat_);
  io(flag_);
  io(start_until_);
  io(done_);
  io(input_);
  for (auto v : input_) io.check(v <= 0x3FF, "an input above 10 bits");
}

}  // namespace vb
