// The S3CEV40 evaluation board: an S3C44B0X (ARM7TDMI, on-chip peripherals)
// with 8 MB of SDRAM, the resident monitor in bank 0, the LEDs, the
// seven-segment display, the keypad and the push-buttons. Which devices
// exist, where they sit on the bus, and how they are wired together.
#pragma once

#include <memory>
#include <vector>

#include "core/board.h"
#include "devices/adc.h"
#include "devices/bdma.h"
#include "devices/cache.h"
#include "machine/fault_watch.h"
#include "devices/clock.h"
#include "devices/flash.h"
#include "devices/iis.h"
#include "devices/indicators.h"
#include "devices/intc.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/ports.h"
#include "devices/pushbuttons.h"
#include "devices/regfile.h"
#include "devices/rtc.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "devices/uda1341.h"
#include "devices/watchdog.h"

namespace vb {

class S3cev40 : public Machine, private InterruptLines, private CoreClock {
 public:
  explicit S3cev40(Board& board);

  void reset() override;
  void default_flash(BootPath path, std::uint8_t* flash, std::uint32_t size) override;
  void load_boot(std::uint32_t entry) override;
  void power_cycle() override;
  void state(StateIo& io) override;

  std::vector<std::uint8_t> ram;
  std::unique_ptr<Flash> flash;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<InternalMemory> internal;
  std::unique_ptr<Adc> adc;
  std::unique_ptr<Intc> intc;
  std::unique_ptr<ClockPower> clock;
  std::unique_ptr<Ports> ports;
  std::unique_ptr<Uart> uart0, uart1;
  std::unique_ptr<Timers> timers;
  std::unique_ptr<Rtc> rtc;
  std::unique_ptr<Watchdog> wdt;
  std::unique_ptr<LcdController> lcd;
  std::unique_ptr<Iis> iis;
  std::unique_ptr<Bdma> bdma;
  std::unique_ptr<Uda1341> codec;
  std::unique_ptr<Keypad> keypad;
  std::unique_ptr<PushButtons> buttons;
  std::unique_ptr<Leds> leds;
  std::unique_ptr<SevenSegment> segs;
  std::vector<std::unique_ptr<RegisterFile>> plain;
  std::unique_ptr<FaultWatch> faults;  // with diagnostics on

 private:
  // --- InterruptLines ---
  bool irq_line() const override { return intc->irq_line(); }
  bool fiq_line() const override { return intc->fiq_line(); }
  std::uint32_t acknowledge_irq() override { return intc->acknowledge_irq(); }
  int source_in_service() const override;
  // IDLE ends with any interrupt request to the core, an unmasked pending
  // one; STOP and SL_IDLE end through the clock block's wake-up instead.
  bool wake_request() const override {
    return clock->idle() && !clock->locking() && (intc->pending() & ~intc->mask() & 0x03FFFFFF);
  }
  void request(int source) override {
    if (clock->power() != ClockPower::Power::kNormal && clock->wake_up(source)) return;
    intc->request(source);
  }
  void set_level(int source, bool asserted) override { intc->set_level(source, asserted); }
  // --- CoreClock ---
  std::uint32_t mclk_hz() const override { return clock->mclk_hz(); }
  bool gate(int bit) const override { return clock->gate(bit); }
  bool core_sleeping() const override { return clock->core_sleeping() || clock->locking(); }
  void wake() override { clock->wake(); }

  RtcTime rtc_start() const;
  Board& board_;
  std::vector<Device*> reset_order_;
  int flash_region_ = -1, sram_region_[2] = {-1, -1};
};

}  // namespace vb
