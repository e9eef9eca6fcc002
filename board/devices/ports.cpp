/*
 * Models the chip's I/O ports: registers set each pin's role and latch, other devices drive pins
 * from outside, and levels() combines the two. Register writes and drive() take the levels before
 * a change and pass them to notify(), which raises external interrupts for port G and tells the
 * listeners what changed. Interrupts set to a level are also requested again from advance() for as
 * long as the level holds.
 */
#include "devices/ports.h"
#include "core/snapshot.h"

namespace vb {
namespace {

// Pins per port, indexed by Port; 10 pins give a pin_mask() of 0x3FF.
constexpr int kPins[Ports::kCount] = {10, 11, 16, 8, 9, 9, 8};

using namespace ports_reg;

// Interrupt source of EINT0..EINT3; EINT4..7 share one source.
constexpr int kEintSource[4] = {kIrqEint0, kIrqEint1, kIrqEint2, kIrqEint3};

std::uint32_t pin_mask(Ports::Port p) { return (1u << kPins[p]) - 1; }

}  // namespace

Ports::Ports(Env& env) : Device(env) { reset(); }

void Ports::reset() {
  // Data-sheet reset: A, B and C all function pins, the rest inputs.
  con_ = {0x3FF, 0x7FF, 0xAAAAAAAA, 0, 0, 0, 0};
  dat_.fill(0);
  pup_.fill(0);
  // Pins nobody drives read high. A device holding a line low has to drive it again after this, as
  // Keypad::reset() does; listeners are not called here.
  for (int p = 0; p < kCount; ++p) ext_[p] = pin_mask(Port(p));
  spucr_ = 0x4;
  extint_ = 0;
  extintpnd_ = 0;
}

std::uint32_t Ports::output_mask(Port p) const {
  std::uint32_t m = 0, c = con_[p];
  switch (p) {
    case A:
    case B:
      return ~c & pin_mask(p);  // one bit per pin, 0 = output
    case F:
      // Port F mixes widths: pins 0..4 have 2-bit fields and pins 5..8 have 3-bit fields from bit
      // 10 on, so pin 6 uses bits 13..15. Code 1 means output in both.
      for (int i = 0; i < 5; ++i)
        if (((c >> (2 * i)) & 3) == 1) m |= 1u << i;
      for (int i = 5; i < 9; ++i)
        if (((c >> (10 + 3 * (i - 5))) & 7) == 1) m |= 1u << i;
      return m;
    default:
      for (int i = 0; i < kPins[p]; ++i)
        if (((c >> (2 * i)) & 3) == 1) m |= 1u << i;
      return m;
  }
}

std::uint32_t Ports::eint_mask() const {
  std::uint32_t m = 0;
  for (int i = 0; i < 8; ++i)
    if (((con_[G] >> (2 * i)) & 3) == 3) m |= 1u << i;
  return m;
}

// With outputs 0x0F, latch 0x05 and outside level 0xF0, the result is 0xF5. Pins in a special
// function count as not output and show the outside level.
std::uint32_t Ports::levels(Port p) const {
  std::uint32_t out = output_mask(p);
  return ((dat_[p] & out) | (ext_[p] & ~out)) & pin_mask(p);
}

bool Ports::level(Port p, int pin) const { return (levels(p) >> pin) & 1; }

bool Ports::is_output(Port p, int pin) const { return (output_mask(p) >> pin) & 1; }

// The outside level is kept even while the pin is an output, and appears once the pin stops being
// one.
void Ports::drive(Port p, int pin, bool high) {
  std::uint32_t before = levels(p);
  if (high)
    ext_[p] |= 1u << pin;
  else
    ext_[p] &= ~(1u << pin);
  notify(p, before);
}

void Ports::notify(Port p, std::uint32_t before) {
  std::uint32_t after = levels(p);
  // Comes before the early return because a level-triggered line can fire without any change.
  if (p == G) sense_eint(before);
  if (after == before) return;
  for (auto& l : listeners_) l(p, before, after);
}

void Ports::sense_eint(std::uint32_t before) {
  std::uint32_t lines = eint_mask();
  std::uint32_t after = levels(G);
  for (int n = 0; n < 8; ++n) {
    if (!((lines >> n) & 1)) continue;
    bool was = (before >> n) & 1, now = (after >> n) & 1;
    unsigned mode = eint_mode(n).get(extint_);
    bool fire = false;
    // Modes 2 and 3 fire on a fall, 4 and 5 on a rise, higher ones on both. A key press that pulls
    // PG1 from high to low in mode 2 requests EINT1.
    if (mode >= 2 && was != now) {
      if (mode < 4)
        fire = !now;  // falling edge
      else if (mode < 6)
        fire = now;  // rising edge
      else
        fire = true;  // both edges
    } else if (mode == 0) {
      fire = !now;
    } else if (mode == 1) {
      fire = now;
    }
    if (!fire) continue;
    if (n < 4) {
      env_.request_irq(kEintSource[n]);
    } else {
      // The shared source does not tell which line fired, so a pending bit records it: EINT6 sets
      // bit 2.
      extintpnd_ |= 1u << (n - 4);
      env_.request_irq(kIrqEint4567);
    }
  }
}

// Level-triggered lines keep requesting while their level holds.
void Ports::sense_levels() {
  std::uint32_t lines = eint_mask();
  if (!lines) return;
  std::uint32_t lv = levels(G);
  for (int n = 0; n < 8; ++n) {
    if (!((lines >> n) & 1)) continue;
    unsigned mode = eint_mode(n).get(extint_);
    bool high = (lv >> n) & 1;
    if (!((mode == 0 && !high) || (mode == 1 && high))) continue;
    if (n < 4) {
      env_.request_irq(kEintSource[n]);
    } else {
      extintpnd_ |= 1u << (n - 4);
      env_.request_irq(kIrqEint4567);
    }
  }
}

void Ports::advance(Time) { sense_levels(); }

bool Ports::read(std::uint32_t off, unsigned, std::uint32_t& v) {
  for (int p = 0; p < kCount; ++p) {
    // The comma expression stores the value, then returns true.
    if (off == kPcon[p]) return v = con_[p], true;
    // Output pins read their latch, the others the level on the pin.
    if (off == kPdat[p]) return v = levels(Port(p)), true;
    if (int(off) == kPup[p]) return v = pup_[p], true;
  }
  if (off == SPUCR) return v = spucr_, true;
  if (off == EXTINT) return v = extint_, true;
  if (off == EXTINTPND) return v = extintpnd_, true;
  return false;
}

bool Ports::write(std::uint32_t off, unsigned, std::uint32_t v) {
  for (int p = 0; p < kCount; ++p) {
    Port port = Port(p);
    if (off == kPcon[p] || off == kPdat[p]) {
      // Taken before the store, because a new role can change a pin's level just as a new latch
      // value can.
      std::uint32_t before = levels(port);
      if (off == kPcon[p])
        con_[p] = v;
      else
        dat_[p] = v & pin_mask(port);
      notify(port, before);
      if (port == G) sense_levels();
      return true;
    }
    if (int(off) == kPup[p]) return pup_[p] = v & pin_mask(port), true;
  }
  if (off == SPUCR) return spucr_ = v & 7, true;
  if (off == EXTINT) {
    extint_ = v;
    // A line already at its newly chosen level requests at once, without waiting for advance().
    sense_levels();
    return true;
  }
  // With pending bits 0101, writing 0001 leaves 0100.
  if (off == EXTINTPND) return extintpnd_ &= ~(v & 0xF), true;  // write 1 to clear
  return false;
}

// Loading fills the fields directly: no listener is called and no interrupt requested.
void Ports::state(StateIo& io) {
  io.tag("ports");
  io(con_);
  io(dat_);
  io(pup_);
  io(ext_);
  io(spucr_);
  io(extint_);
  io(extintpnd_);
}

}  // namespace vb
