// What the core needs of the chip around it: the interrupt controller's
// lines into the core, the clock that paces it, and the machine that owns
// the devices. The S3CEV40 (board/machine) implements these; the core never
// sees a device model's own header.
#pragma once

#include <cstdint>
#include <memory>

#include "core/device.h"

namespace vb {

class Board;
class StateIo;

// How the core starts: the monitor in the flash entering the SDRAM image at
// main; the image entered at its ELF entry as a JTAG loader would, the
// flash's vectors forwarding to 0x0c000000 + offset; or the chip's own
// reset from whatever the flash holds.
enum class BootPath { kMonitor, kEntry, kFlash };

// The IRQ and FIQ inputs of the ARM core and the controller behind them.
class InterruptLines {
 public:
  virtual ~InterruptLines() = default;
  virtual bool irq_line() const = 0;
  virtual bool fiq_line() const = 0;
  // The core takes the IRQ: returns the address it branches to and the
  // source now in service (-1 when none is).
  virtual std::uint32_t acknowledge_irq() = 0;
  virtual int source_in_service() const = 0;
  // An unmasked request is pending (wakes a sleeping core).
  virtual bool wake_request() const = 0;
  // Latches a request of `source`.
  virtual void request(int source) = 0;
  // A level-type source asserted or released.
  virtual void set_level(int source, bool asserted) {
    if (asserted) request(source);
  }
};

// The core clock and the power states of the core.
class CoreClock {
 public:
  virtual ~CoreClock() = default;
  virtual std::uint32_t mclk_hz() const = 0;
  virtual bool gate(int bit) const = 0;
  // IDLE or STOP: the core sleeps until an interrupt request.
  virtual bool core_sleeping() const = 0;
  virtual void wake() = 0;
};

// A machine: the devices of one board, mapped onto the core's bus and
// wired to its interrupt lines and clock.
class Machine {
 public:
  virtual ~Machine() = default;
  // Every device to its power-on state.
  virtual void reset() = 0;
  // The boot flash's content when nothing else is put there: the monitor,
  // or for kEntry the vectors forwarding to SDRAM.
  virtual void default_flash(BootPath path, std::uint8_t* flash, std::uint32_t size) = 0;
  // After power-on (RAM is zero): tells the monitor where to enter the image
  // (0: no image).
  virtual void load_boot(std::uint32_t entry) = 0;
  // A power cycle, before reset(): what a reset leaves alone starts over too
  // (the RTC on its backup supply, the host's queued console input).
  virtual void power_cycle() = 0;
  // Every model's state, in a fixed order (snapshots); memories are the
  // board's. After loading, the machine puts its wiring (the memories a
  // device has taken over, the lights) in line with the models.
  virtual void state(StateIo& io) = 0;
};

// The one machine there is; defined in board/machine.
std::unique_ptr<Machine> make_s3cev40(Board& board);

}  // namespace vb
