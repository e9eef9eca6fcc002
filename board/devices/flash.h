// The board's 2 MB NOR flash in bank 0: an SST39VF160, 1 M x 16 on the 16-bit
// bus, so the chip's word address is the byte offset / 2.
//
// Reads give the array, except in the software ID mode (manufacturer 0x00BF
// at A0 = 0, device 0x2782 at A0 = 1), the CFI query mode (the query tables
// at word addresses 0x10..0x3C, 0 elsewhere) and while a program or erase
// runs: then every read cycle gives the status, DQ7 the complement of the
// word being programmed (0 while erasing) and DQ6 toggling from 1 on each
// read, the other bits 0.
//
// Commands are the JEDEC sequences on A14..A0 and DQ7..DQ0 (the rest are
// don't-care): 5555/AA 2AAA/55 then 5555/A0 + a word (program), 5555/80
// 5555/AA 2AAA/55 + SA/30, BA/50 or 5555/10 (sector, block, chip erase),
// 5555/90 (ID), 5555/98 (CFI), 5555/F0 or a single xxxx/F0 (back to reading
// the array). Program and erase take the typical times (7 us, 3 ms, 7 ms,
// 15 ms) of emulated time; programming can only clear bits. A write that fits
// no sequence aborts the sequence and returns to reading the array; write()
// then returns false so the board can report it; so do writes while a
// program or erase runs, which the chip ignores.
//
// A word write is two bus cycles (low half-word first), a byte write puts
// the byte on both lanes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/device.h"

namespace vb {

class Flash : public Device {
 public:
  static constexpr std::uint32_t kSize = 2u << 20;
  static constexpr std::uint32_t kSectorBytes = 4096, kBlockBytes = 65536;
  static constexpr std::uint16_t kManufacturer = 0x00BF, kDevice = 0x2782;
  static constexpr Time kProgramTime = 7 * kPsPerUs;
  static constexpr Time kSectorEraseTime = 3 * kPsPerMs;
  static constexpr Time kBlockEraseTime = 7 * kPsPerMs;
  static constexpr Time kChipEraseTime = 15 * kPsPerMs;

  explicit Flash(Env& env);
  const char* name() const override { return "flash"; }
  // Power-on: back to reading the array. An operation under way completes
  // (the content is non-volatile; a model cannot know what half an erase
  // leaves).
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void advance(Time t) override;
  Time next_event() const override { return busy_ ? done_ : kNever; }

  // The array as host memory (the board maps it for direct reads and
  // instruction fetch while array_mode() holds).
  std::uint8_t* data() { return array_.data(); }
  const std::uint8_t* data() const { return array_.data(); }
  // Reads give the array as it is: no ID/CFI mode, no operation under way.
  bool array_mode() const { return mode_ == Mode::kArray && !busy_; }
  // Called whenever array_mode() changes.
  std::function<void()> on_mode_change;
  bool busy() const { return busy_; }

  // Erased content (all ones).
  void erase_all();
  // Content changed by the program since the last call: the byte range
  // [lo, hi); false if nothing changed.
  bool take_changed(std::uint32_t& lo, std::uint32_t& hi);
  // Changed by program or erase since load_file() / save_file().
  bool modified() const { return modified_; }
  void clear_modified() { modified_ = false; }

  // The whole content from a file of at most 2 MB (the rest erased).
  bool load_file(const std::string& path, std::string& error);
  // The whole content to `path`, through a temporary file renamed over it.
  bool save_file(const std::string& path, std::string& error);

 private:
  enum class Mode { kArray, kId, kCfi };
  enum class Step { kIdle, kUnlock1, kUnlock2, kProgram, kErase3, kErase4, kErase5 };

  bool cycle(std::uint32_t word_addr, std::uint16_t data);
  std::uint16_t read_cycle(std::uint32_t word_addr);
  void set_mode(Mode m);
  void start(bool program, std::uint32_t begin, std::uint32_t len, std::uint16_t data, Time d);
  void finish();
  void mark(std::uint32_t lo, std::uint32_t hi);

  std::vector<std::uint8_t> array_;
  Mode mode_ = Mode::kArray;
  Step step_ = Step::kIdle;
  bool busy_ = false, programming_ = false, toggle_ = false;
  Time done_ = kNever;
  std::uint32_t op_begin_ = 0, op_len_ = 0;  // bytes
  std::uint16_t op_data_ = 0;
  bool changed_ = false, modified_ = false;
  std::uint32_t changed_lo_ = 0, changed_hi_ = 0;
};

}  // namespace vb
