// Bridge DMA, channels 0 and 1 (BDCONn, BDISRCn, BDIDESn, BDICNTn and the
// read-only current registers BDCSRCn, BDCDESn, BDCCNTn; channel 1 at +0x20).
//
// Writing BDICNT with the enable bit (20) set loads the current registers from
// the initial ones and arms the channel; with it clear the channel stops. The
// only request wired on this board is the IIS on channel 0 (request source 01):
// direction 01 (memory to peripheral) feeds the IIS transmit FIFO from the
// source address, direction 10 (peripheral to memory) drains the receive FIFO
// to the destination address; the peripheral side must be IISFIF. Channel 1
// and other request sources keep their registers and never move. The IIS
// drives the transfer (see iis.h): data moves as it asks, in batches, and the
// unit that empties the count is taken on the exact frame the IIS asks for it.
//
// At the terminal count: interrupt mode 11 requests the channel's interrupt
// (kIrqBdma0/1); with auto-reload (bit 21) the current registers are loaded
// again and the transfer goes on at once, otherwise the channel stops and its
// enable bit clears. Unit size (BDISRC 31..30): a byte or half-word unit is one
// FIFO half-word, a word unit two (low half first). The count is in bytes;
// a count that is not a whole number of units ends with one last unit.
//
// BDCON: bits 5..4 read the channel status (00 idle, 01 transferring, 10 the
// terminal count ended it); bits 3..0 are kept, no command acts. The current
// registers read the control bits of their initial registers with the current
// address or count.
//
// Each unit is one bus cycle through the board (Env::dma_read/dma_write): RAM
// written so drops the code translated from it and meets gdb's watches; a
// write to the flash is a command cycle, and one the flash ignores is
// reported once and the transfer goes on. The addresses are 28 bits and wrap
// around at either end, which is reported once per start. A memory address
// where nothing answers, a reserved unit size, address mode or direction,
// or a peripheral address other than IISFIF warns once with the address and
// stops the channel.
//
// The Bdma registers itself with the Iis it is given: create the Iis first
// and destroy it last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/device.h"
#include "devices/registers.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace bdma_reg {
// clang-format off
#define VB_BDMA_REGS(R) \
  R(BDCON0, 0x00) \
  R(BDISRC0, 0x04) \
  R(BDIDES0, 0x08) \
  R(BDICNT0, 0x0C) \
  R(BDCSRC0, 0x10) \
  R(BDCDES0, 0x14) \
  R(BDCCNT0, 0x18) \
  R(BDCON1, 0x20) \
  R(BDISRC1, 0x24) \
  R(BDIDES1, 0x28) \
  R(BDICNT1, 0x2C) \
  R(BDCSRC1, 0x30) \
  R(BDCDES1, 0x34) \
  R(BDCCNT1, 0x38)
// clang-format on
VB_REGISTERS(VB_BDMA_REGS)
// Channel 1's registers sit where channel 0's do, this far on.
inline constexpr std::uint32_t kChannelStride = BDCON1 - BDCON0;
// BDICNT's fields; BDISRC's and BDIDES's address mode.
enum : std::uint32_t { kBdicntEnable = 1u << 20, kBdicntReload = 1u << 21 };
inline constexpr RegField kBdicntCount{0, 20}, kBdAddress{0, 28}, kBdAddressMode{28, 2};
}  // namespace bdma_reg

class Iis;

class Bdma : public Device {
 public:
  Bdma(Env& env, Iis& iis);
  ~Bdma() override;
  const char* name() const override { return "bdma"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  // The IIS paces the transfer and schedules the terminal count; advancing the
  // DMA advances the IIS.
  void advance(Time t) override;

  bool active(int ch) const { return ch_[ch].active; }
  std::uint32_t current_count(int ch) const { return ch_[ch].ccnt; }
  std::uint32_t current_source(int ch) const { return ch_[ch].csrc; }
  std::uint32_t current_destination(int ch) const { return ch_[ch].cdes; }

 private:
  friend class Iis;
  enum class Flow { kNone, kToIis, kFromIis };
  struct Channel {
    std::uint32_t con = 0, isrc = 0, ides = 0, icnt = 0;
    std::uint32_t csrc = 0, cdes = 0, ccnt = 0;
    bool active = false;
    unsigned status = 0;  // BDCON 5..4
    Flow flow = Flow::kNone;
    bool warned = false;
    bool wrap_warned = false, refused_warned = false;
  };

  // What channel 0 serves now (kNone while stopped or unclocked).
  Flow iis_flow() const;
  // FIFO half-words channel 0 moves before its terminal count (0: none).
  std::uint64_t iis_entries_to_terminal() const;
  // Moves up to n half-words from memory into dst (transmit), or from src to
  // memory (receive); returns how many. Terminal counts met on the way are
  // handled (interrupt, reload) and the transfer goes on if it reloads.
  std::size_t iis_pull(std::uint16_t* dst, std::size_t n);
  std::size_t iis_push(const std::uint16_t* src, std::size_t n);

  void start(int c);
  void terminal(int c);
  void fault(int c, const char* what, std::uint32_t addr);
  unsigned unit_bytes(const Channel& ch) const { return 1u << ((ch.isrc >> 30) & 3); }
  unsigned entries_per_unit(const Channel& ch) const { return unit_bytes(ch) == 4 ? 2 : 1; }
  std::uint64_t units_left(const Channel& ch) const;
  // Up to `most` units from the current addresses that can go as one run:
  // source incrementing, none the terminal unit, no address wrapping.
  std::uint64_t run_units(const Channel& ch, std::uint64_t most) const;
  // After each unit: both addresses stepped, the count taken down, the
  // terminal count handled.
  void next_unit(int c);
  std::uint32_t step_address(int c, const char* which, std::uint32_t addr, unsigned mode,
                             unsigned bytes);

  Iis& iis_;
  std::array<Channel, 2> ch_{};
};

}  // namespace vb
