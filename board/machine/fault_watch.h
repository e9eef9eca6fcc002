// What a wild program does that the board can see, said once each: an
// exception sent to an empty vector or through an empty slot of the
// monitor's handler table, an undefined instruction, the core coming back to
// the reset vector the same way again and again, and an interrupt taken over
// and over without the interrupted code ever running in between. Each is
// reported when first seen; those seen more than once are counted when the
// board goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/board.h"

namespace vb {

class Intc;

class FaultWatch {
 public:
  // The monitor's RAM table of handler addresses the vectors go through.
  static constexpr std::uint32_t kHandlerTable = 0x0C7FFF00;
  // An interrupt taken again and again for this long without the code it
  // interrupted running once is a storm.
  static constexpr Time kStormStretch = 100 * kPsPerMs;

  // `monitor` is the ROM image whose vectors dispatch through the table.
  FaultWatch(Board& board, Intc& intc, const unsigned char* monitor, std::uint32_t monitor_size);
  ~FaultWatch();
  FaultWatch(const FaultWatch&) = delete;
  FaultWatch& operator=(const FaultWatch&) = delete;

  // Power-on: what was seen before does not lead to what comes next.
  void power_on();

 private:
  void on_exception(Exception e, int source, Time t);
  void on_restart();
  void interrupt(Exception e, int source, std::uint32_t pc, Time t);
  // Counts `key`; says `message` the first time.
  void seen(const std::string& key, const std::string& message);
  std::uint32_t word(std::uint32_t addr) const;
  bool monitor_vector(std::uint32_t vector) const;

  Board& board_;
  Intc& intc_;
  const unsigned char* monitor_;
  std::uint32_t monitor_size_;
  struct Seen {
    std::string message;
    std::uint64_t count = 0;
  };
  std::map<std::string, Seen> seen_;
  // The last exception that went nowhere, as the cause of a restart.
  std::string cause_;
  // The interrupt now being taken again and again.
  struct Storm {
    Exception kind = Exception::Irq;
    int source = -1;
    std::uint32_t pc = 1;
    Time since = 0;
    std::uint64_t count = 0;
    bool reported = false;
    std::string key;  // in seen_, once reported
  } storm_;
};

}  // namespace vb
