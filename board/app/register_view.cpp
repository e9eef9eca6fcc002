/*
 * Walks one table that pairs each block's register names with the device modelling it, so the
 * address shown and the offset read come from the same row. For each register it picks a way to
 * get the value that leaves the board undisturbed, formats it and has its bit fields decoded. A
 * register that could not be read stays in the list without a value. The table is rebuilt from the
 * board on each call, so nothing is kept between calls.
 */
#include "app/register_view.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>

#include "core/board.h"
#include "machine/s3cev40.h"
#include "devices/register_fields.h"

namespace vb {
namespace {

using json = nlohmann::json;

// A row borrows what it points to and lives for one call. `dev` may be null, and such a row is
// skipped.
struct Block {
  const char* id;
  const char* title;
  std::uint32_t base;
  std::span<const RegName> regs;
  Device* dev;
};

// Every block answers a window of this size on the bus, from its base.
constexpr std::uint32_t kBlockSpan = 0x4000;

// The buffer fits exactly: "0x", eight digits and the terminator, so 0x1E00000 gives "0x01E00000".
std::string hex(std::uint32_t v) {
  char b[11];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

std::string register_view_json(Board& board, bool stopped) {
  const Block blocks[] = {
      {"intc", "Interrupt controller", 0x01E00000, intc_reg::kRegisters, &board.intc()},
      {"timers", "PWM timers", 0x01D50000, timers_reg::kRegisters, &board.timers()},
      {"ports", "I/O ports", 0x01D20000, ports_reg::kRegisters, &board.ports()},
      {"watchdog", "Watchdog timer", 0x01D30000, watchdog_reg::kRegisters, &board.watchdog()},
      {"rtc", "Real time clock", 0x01D70000, rtc_reg::kRegisters, &board.rtc()},
      {"clock", "Clock and power", 0x01D80000, clock_reg::kRegisters, &board.clock()},
      {"uart0", "UART0", 0x01D00000, uart_reg::kRegisters, &board.uart0()},
      {"uart1", "UART1", 0x01D04000, uart_reg::kRegisters, &board.uart1()},
      {"iis", "IIS", 0x01D18000, iis_reg::kRegisters, &board.iis()},
      {"adc", "A/D converter", 0x01D40000, adc_reg::kRegisters, &board.adc()},
      {"lcd", "LCD controller", 0x01F00000, lcd_reg::kRegisters, &board.lcd()},
      {"bdma", "Bridge DMA", 0x01F80000, bdma_reg::kRegisters, &board.bdma()},
      {"cache", "Cache and internal SRAM", 0x01C00000, cache_reg::kRegisters, &board.cache()},
      {"memctl", "Memory controller", 0x01C80000, memctl_reg::kRegisters,
       board.register_file("memctl")},
      {"sbus", "System bus priority", 0x01C40000, sbus_reg::kRegisters,
       board.register_file("sbus")},
      {"iic", "IIC-bus", 0x01D60000, iic_reg::kRegisters, board.register_file("iic")},
      {"sio", "SIO", 0x01D14000, sio_reg::kRegisters, board.register_file("sio")},
      {"zdma", "ZDMA", 0x01E80000, zdma_reg::kRegisters, board.register_file("zdma")},
  };
  json out = {{"stopped", stopped}, {"blocks", json::array()}};
  for (const Block& b : blocks) {
    if (!b.dev) continue;
    Device& dev = *b.dev;
    // A block with a peek is read through it alone, running or stopped; `steady` is not asked for
    // it.
    auto* peek = dynamic_cast<const RegisterPeek*>(&dev);
    bool all_steady = true;
    json regs = json::array();
    for (const RegName& r : b.regs) {
      json j = {{"name", r.name}, {"address", hex(b.base + r.offset)}};
      std::uint32_t v = 0;
      bool got = false;
      if (peek)
        got = peek->peek(r.offset, v);
      else if (dev.steady(r.offset) || stopped)
        got = dev.read(r.offset, 4, v);
      // Judged without regard to `stopped`, so a block's mark stays the same across a pause. One
      // unsteady register marks the whole block, though its steady ones still show values while
      // the board runs.
      if (!peek && !dev.steady(r.offset)) all_steady = false;
      if (got) {
        j["value"] = hex(v);
        json fields = json::array();
        for (auto& f : decode_fields(b.id, r.name, v))
          fields.push_back({{"name", f.name}, {"value", f.value}});
        if (!fields.empty()) j["fields"] = std::move(fields);
      }
      regs.push_back(std::move(j));
    }
    json jb = {{"id", b.id},
               {"title", b.title},
               {"base", hex(b.base)},
               {"size", hex(kBlockSpan)},
               {"registers", regs}};
    // Reading these brings the model up to the present: only while nothing runs.
    if (!peek && !all_steady) jb["only_stopped"] = true;
    out["blocks"].push_back(std::move(jb));
  }
  return out.dump();
}

}  // namespace vb
