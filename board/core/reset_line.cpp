// The chip's reset line (the watchdog, the board's reset button): every
// block back to its reset state and the core at the reset vector, while
// SDRAM, the internal SRAM and the flash keep what they hold. Only a power
// cycle loads the files again.
#include "core/board.h"

namespace vb {

void Board::chip_reset() {
  machine_->reset();
  cpu_.set_reg(Reg::Cpsr, 0xD3);
  for (int r = 0; r <= 12; ++r) cpu_.set_reg(Reg(r), 0);
  cpu_.set_reg(Reg::Sp, 0);
  cpu_.set_reg(Reg::Lr, 0);
  // Always at 0, whatever the boot path: a loader's entry was a power-on
  // matter (the flash's forwarding vectors lead an entry image back to it).
  cpu_.set_reg(Reg::Pc, 0);
  halted_ = false;
  reset_request_ = false;
  at_power_on_ = true;
  // A polling loop's skip no longer describes the code that runs next.
  skip_.forget();
  skip_bp_.reset();
  memory_timing_changed();  // the controller's registers at their reset values
  time_.recompute();
}

void Board::power_cycle() { power_on(); }

}  // namespace vb
