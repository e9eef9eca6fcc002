// The shape every on-chip block and board device model follows, and what a
// model may reach of the rest of the board.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace vb {

class StateIo;

// Emulated time in picoseconds since power-on. Picoseconds keep the 64 MHz
// core clock (15625 ps), the 8 MHz input and the derived device clocks exact.
using Time = std::uint64_t;
constexpr Time kNever = std::numeric_limits<Time>::max();
constexpr Time kPsPerSecond = 1'000'000'000'000ULL;
constexpr Time kPsPerMs = 1'000'000'000ULL;
constexpr Time kPsPerUs = 1'000'000ULL;

// Bit numbers of CLKCON that gate the blocks.
enum ClockGate : int {
  kClkTimer = 3,
  kClkZdma = 4,
  kClkSio = 5,
  kClkLcd = 6,
  kClkBdma = 7,
  kClkUart0 = 8,
  kClkUart1 = 9,
  kClkGpio = 10,
  kClkRtc = 11,
  kClkAdc = 12,
  kClkIic = 13,
  kClkIis = 14,
  // No CLKCON bit: whether MCLK reaches the blocks at all (not during a PLL
  // lock time), for a block without a gate of its own (the watchdog).
  kClkMclk = 15,
};

// Interrupt controller source numbers (the bit in INTPND/INTMSK).
enum IrqSource : int {
  kIrqAdc = 0,
  kIrqRtc = 1,
  kIrqUtxd1 = 2,
  kIrqUtxd0 = 3,
  kIrqSio = 4,
  kIrqIic = 5,
  kIrqUrxd1 = 6,
  kIrqUrxd0 = 7,
  kIrqTimer5 = 8,
  kIrqTimer4 = 9,
  kIrqTimer3 = 10,
  kIrqTimer2 = 11,
  kIrqTimer1 = 12,
  kIrqTimer0 = 13,
  kIrqUerr01 = 14,
  kIrqWdt = 15,
  kIrqBdma1 = 16,
  kIrqBdma0 = 17,
  kIrqZdma1 = 18,
  kIrqZdma0 = 19,
  kIrqTick = 20,
  kIrqEint4567 = 21,
  kIrqEint3 = 22,
  kIrqEint2 = 23,
  kIrqEint1 = 24,
  kIrqEint0 = 25,
};

// What a device model may ask of the board it sits on. The board implements
// it; model tests use a small fake.
class Env {
 public:
  virtual ~Env() = default;
  // Current emulated time. During a register access this is the instant of
  // the accessing instruction.
  virtual Time now() const = 0;
  // Core clock (MCLK) in hertz as PLLCON sets it.
  virtual std::uint32_t mclk_hz() const = 0;
  // Whether the CLKCON bit `gate` is set.
  virtual bool clock_on(int gate) const = 0;
  // Latches a request of interrupt source `source` into INTPND.
  virtual void request_irq(int source) = 0;
  // The level of a source that requests for as long as a condition holds (a
  // UART's level-type interrupts): INTPND latches it as a request, and
  // latches it again when it is cleared while the source is still asserted.
  virtual void set_irq_level(int source, bool asserted) {
    if (asserted) request_irq(source);
  }
  // Host view of board memory for bus masters (DMA, LCD): a pointer to `len`
  // bytes from `addr`, or nullptr when that range is not all RAM/ROM.
  virtual std::uint8_t* memory(std::uint32_t addr, std::uint32_t len) = 0;
  // The same for a master that only reads (the LCD's DMA): nothing it does
  // counts as a write.
  virtual const std::uint8_t* peek(std::uint32_t addr, std::uint32_t len) {
    return memory(addr, len);
  }
  // One bus cycle of a DMA controller: `size` (1, 2 or 4) bytes at `addr`,
  // little-endian in `value`. The board makes it as it makes the CPU's load
  // or store to that address, so the rules of each region hold for DMA too:
  //  - RAM: the bytes change; code translated from them is dropped before
  //    the core runs it again (the current slice ends at its next block);
  //    gdb's write watches (read watches for dma_read) on them fire;
  //  - the flash: the cycle goes to the flash device, as a command cycle; a
  //    write that is part of no command sequence is ignored by the chip and
  //    comes back as kRefused, the array (and so the flash file) unchanged;
  //  - anything else (no memory, device registers): kNothing, and nothing
  //    happens. The controller reports what it gets back with its own name.
  // No hook into the CPU runs here: a DMA cycle is nobody's instruction.
  enum class Cycle { kDone, kRefused, kNothing };
  virtual Cycle dma_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
    const std::uint8_t* p = peek(addr, size);
    if (!p) return Cycle::kNothing;
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t(p[i]) << (8 * i);
    return Cycle::kDone;
  }
  // Host bytes for a run of dma_read cycles over [addr, addr + len) when
  // those cycles would do nothing but read them (plain memory, no read
  // watch over it); nullptr: make the cycles one by one.
  virtual const std::uint8_t* dma_read_run(std::uint32_t addr, std::uint32_t len) {
    (void)addr;
    (void)len;
    return nullptr;
  }
  virtual Cycle dma_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    std::uint8_t* p = memory(addr, size);
    if (!p) return Cycle::kNothing;
    for (unsigned i = 0; i < size; ++i) p[i] = std::uint8_t(value >> (8 * i));
    return Cycle::kDone;
  }
  // Write tracking by page for a reader that wants to know whether memory
  // changed: from track_writes() on, written_since() tells whether anything
  // (the CPU, a DMA, the host) may have written to [begin, end) since its
  // last call for that range. Without tracking every range may have changed.
  virtual void track_writes(std::uint32_t begin, std::uint32_t end) {
    (void)begin;
    (void)end;
  }
  virtual bool written_since(std::uint32_t begin, std::uint32_t end) {
    (void)begin;
    (void)end;
    return true;
  }
  // A device whose next_event() moved earlier calls this, so the CPU stops
  // in time for it.
  virtual void reschedule() = 0;
  // Diagnostic line on stderr, prefixed with the time and the PC.
  virtual void warn(const std::string& what) = 0;
};

class Device {
 public:
  explicit Device(Env& env) : env_(env) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  virtual const char* name() const = 0;
  // Power-on state: the data sheet's reset values.
  virtual void reset() = 0;
  // Register access by offset from the device's base; size is 1, 2 or 4.
  // Returning false marks the access as one no register answers.
  virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
  virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // Bring internal state up to emulated time `t` (never earlier than the last
  // call). The board calls it before every register access and at events.
  virtual void advance(Time t) { (void)t; }
  // Earliest instant at which the device needs advance() for something to
  // happen (an interrupt, a pin change, a character done); kNever if none.
  virtual Time next_event() const { return kNever; }
  // Whether reading the register at `offset` has no side effect and gives
  // the same value until the device's next event or a write to it. The board
  // then lets a polling loop that reads it skip ahead to that event.
  virtual bool steady(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
  // Saves or restores (io.loading()) everything the model holds beyond its
  // construction: registers, internal state, pending events, queued input.
  // The board calls it between runs and then re-reads next_event(). A model
  // whose state is all in its registers' reset values and the memories
  // keeps this one.
  virtual void state(StateIo& io) { (void)io; }

 protected:
  Env& env_;
};

}  // namespace vb
