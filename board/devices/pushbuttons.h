// The board's two push-buttons: left on PG6 (EINT6), right on PG7 (EINT7),
// each pulling its pin low while down. Edge detection and EXTINTPND are the
// ports model's; this model only drives the pins.
#pragma once

#include "devices/contacts.h"
#include "devices/ports.h"

namespace vb {

class PushButtons : public Contacts {
 public:
  enum Button : int { kLeft = 0, kRight = 1, kButtons };
  static constexpr int kPin[kButtons] = {6, 7};  // PG6, PG7

  PushButtons(Env& env, Ports& ports);
  const char* name() const override { return "pushbuttons"; }
  void reset() override;
  void state(StateIo& io) override;

 protected:
  void contacts_changed() override { drive(false); }

 private:
  void drive(bool force);

  Ports& ports_;
  bool low_[kButtons] = {false, false};  // level last driven is low
};

}  // namespace vb
