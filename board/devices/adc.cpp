#include "devices/adc.h"
#include "core/snapshot.h"

namespace vb {

Adc::Adc(Env& env) : Device(env) { reset(); }

void Adc::reset() {
  con_ = 0x20;
  psr_ = dat_ = 0;
  flag_ = false;
  start_until_ = 0;
  done_ = kNever;
}

Time Adc::adc_clock() const { return Time(2 * (psr_ + 1)) * kPsPerSecond / env_.mclk_hz(); }

void Adc::start() {
  if ((con_ & 0x20) || !env_.clock_on(kClkAdc)) return;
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
  dat_ = input_[(con_ >> 2) & 7];
  env_.request_irq(kIrqAdc);
}

bool Adc::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  switch (off & ~3u) {
    case 0x0:
      v = (con_ & 0x3E) | (flag_ ? 0x40 : 0) | (env_.now() < start_until_ ? 1 : 0);
      break;
    case 0x4:
      v = psr_;
      break;
    case 0x8:
      v = dat_;
      if (con_ & 0x2) start();
      break;
    default:
      return false;
  }
  v >>= 8 * (off & 3);
  return true;
}

bool Adc::write(std::uint32_t off, unsigned, std::uint32_t v) {
  switch (off) {
    case 0x0:
      con_ = v & 0x3E;
      if ((v & 1) && !(v & 2)) start();
      return true;
    case 0x4:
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
