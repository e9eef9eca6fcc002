/*
 * Models the flash as a byte array behind a command state machine. Bus writes are split into
 * 16-bit cycles that cycle() matches against the command sequences; a complete program or erase
 * goes to start(), which only records the operation and its end time. The array changes in
 * finish(), run by advance() once that time is reached or by reset(). Until then read_cycle()
 * answers with status instead of data. Each switch between plain array reads and anything else is
 * announced through on_mode_change.
 */
#include "devices/flash.h"
#include "core/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/files.h"

namespace vb {

namespace {

// Higher address bits drop out of the comparison: word address 0xD555 masks to 0x5555 and matches
// too.
constexpr std::uint32_t kCmdMask = 0x7FFF;  // A14..A0 decode the command cycles
constexpr std::uint32_t k5555 = 0x5555, k2AAA = 0x2AAA;

// CFI query tables from word address 0x10.
constexpr std::uint16_t kCfi[] = {
    0x51, 0x52, 0x59, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x10 "QRY", command set
    0x27, 0x36, 0x00, 0x00, 0x03, 0x00, 0x01, 0x09, 0x01, 0x00, 0x01, 0x01,  // 0x1B interface
    0x15, 0x01, 0x00, 0x00, 0x00, 0x02,                                      // 0x27 geometry
    0xFF, 0x01, 0x10, 0x00,                           // 0x2D 512 sectors of 4 KB
    0x1F, 0x00, 0x00, 0x01,                           // 0x31 32 blocks of 64 KB
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // 0x35..0x3C
constexpr std::uint32_t kCfiBase = 0x10;
// Ties the table's length to its last word address, 0x3C; an added or lost entry would shift all
// those after it.
static_assert(kCfiBase + std::size(kCfi) == 0x3D);

}  // namespace

Flash::Flash(Env& env) : Device(env), array_(kSize, 0xFF) {}

void Flash::reset() {
  // Finishing first clears busy_. While it is set array_mode() is false whatever the mode, so
  // set_mode() could not see a change.
  if (busy_) finish();
  step_ = Step::kIdle;
  set_mode(Mode::kArray);
}

void Flash::erase_all() { std::fill(array_.begin(), array_.end(), 0xFF); }

void Flash::set_mode(Mode m) {
  // Compares array_mode() rather than the mode itself, so going from ID to CFI calls nothing.
  bool was = array_mode();
  mode_ = m;
  if (was != array_mode() && on_mode_change) on_mode_change();
}

void Flash::mark(std::uint32_t lo, std::uint32_t hi) {
  if (!changed_) {
    changed_lo_ = lo, changed_hi_ = hi;
  } else {
    // One range covers all changes: 0x1000..0x2000 and 0x5000..0x6000 merge into 0x1000..0x6000,
    // untouched bytes between included.
    changed_lo_ = std::min(changed_lo_, lo), changed_hi_ = std::max(changed_hi_, hi);
  }
  changed_ = modified_ = true;
}

bool Flash::take_changed(std::uint32_t& lo, std::uint32_t& hi) {
  if (!changed_) return false;
  lo = changed_lo_, hi = changed_hi_;
  // Only the range is consumed; modified_ stays set until the content is loaded, saved or cleared
  // explicitly.
  changed_ = false;
  return true;
}

void Flash::start(bool program, std::uint32_t begin, std::uint32_t len, std::uint16_t data,
                  Time d) {
  // Sampled before busy_ is set, since that alone makes array_mode() false. From ID or CFI mode
  // there is no change to announce.
  bool was = array_mode();
  busy_ = true;
  programming_ = program;
  toggle_ = true;  // the first status read gives DQ6 = 1
  op_begin_ = begin, op_len_ = len, op_data_ = data;
  done_ = env_.now() + d;
  env_.reschedule();
  if (was && on_mode_change) on_mode_change();
}

void Flash::finish() {
  if (programming_) {
    std::uint16_t w;
    std::memcpy(&w, &array_[op_begin_], 2);
    // Programming 0x0FF0 over 0xF0F0 leaves 0x00F0; only an erase brings ones back.
    w &= op_data_;  // programming only clears bits
    std::memcpy(&array_[op_begin_], &w, 2);
  } else {
    std::fill_n(array_.begin() + op_begin_, op_len_, 0xFF);
  }
  mark(op_begin_, op_begin_ + op_len_);
  busy_ = false;
  done_ = kNever;
  // Comes after busy_ is cleared, or array_mode() would still be false. An operation started in ID
  // or CFI mode returns to that mode without a call.
  if (array_mode() && on_mode_change) on_mode_change();
}

void Flash::advance(Time t) {
  if (busy_ && t >= done_) finish();
}

std::uint16_t Flash::read_cycle(std::uint32_t waddr) {
  if (busy_) {
    // While 0x0000 is being programmed, successive cycles give 0xC0, 0x80, 0xC0. Reading has a
    // side effect here, as each cycle flips toggle_.
    std::uint16_t dq7 = programming_ ? (~op_data_ & 0x80) : 0;
    std::uint16_t dq6 = toggle_ ? 0x40 : 0;
    toggle_ = !toggle_;
    return dq7 | dq6;
  }
  switch (mode_) {
    case Mode::kId:
      return (waddr & 1) ? kDevice : kManufacturer;
    case Mode::kCfi:
      return waddr >= kCfiBase && waddr - kCfiBase < std::size(kCfi) ? kCfi[waddr - kCfiBase] : 0;
    case Mode::kArray:
      break;
  }
  std::uint16_t w;
  std::memcpy(&w, &array_[waddr * 2], 2);
  return w;
}

bool Flash::read(std::uint32_t off, unsigned size, std::uint32_t& v) {
  if (off >= kSize) return false;
  // Completes an operation whose time is up, so this read gets data and not stale status.
  advance(env_.now());
  if (size == 4) {
    // Two separate cycles, low half first: during an operation DQ6 differs between the halves, and
    // toggle_ ends as it began.
    std::uint32_t lo = read_cycle(off >> 1), hi = read_cycle((off >> 1) + 1);
    v = lo | hi << 16;
  } else {
    std::uint16_t w = read_cycle(off >> 1);
    v = size == 1 ? (off & 1 ? w >> 8 : w & 0xFF) : w;
  }
  return true;
}

bool Flash::write(std::uint32_t off, unsigned size, std::uint32_t v) {
  if (off >= kSize) return false;
  advance(env_.now());
  if (size == 4) {
    // Both halves are issued even if the first is refused, so the second still acts on the state
    // machine.
    bool a = cycle(off >> 1, std::uint16_t(v));
    bool b = cycle((off >> 1) + 1, std::uint16_t(v >> 16));
    return a && b;
  }
  // Both lanes get the byte: 0xAA becomes 0xAAAA. Commands look at the low lane only, so byte
  // writes can issue them.
  std::uint16_t d = size == 1 ? std::uint16_t((v & 0xFF) * 0x101) : std::uint16_t(v);
  return cycle(off >> 1, d);
}

bool Flash::cycle(std::uint32_t waddr, std::uint16_t data) {
  if (busy_) return false;  // the chip ignores commands while it programs or erases
  std::uint32_t a = waddr & kCmdMask;
  std::uint8_t c = data & 0xFF;
  Step s = step_;
  // Goes idle up front, so a cycle that matches nothing below has already dropped the sequence;
  // matching cases set the next step themselves.
  step_ = Step::kIdle;
  switch (s) {
    case Step::kIdle:
      if (a == k5555 && c == 0xAA) return step_ = Step::kUnlock1, true;
      if (c == 0xF0) return set_mode(Mode::kArray), true;
      break;
    case Step::kUnlock1:
      if (a == k2AAA && c == 0x55) return step_ = Step::kUnlock2, true;
      break;
    case Step::kUnlock2:
      if (a != k5555) break;
      switch (c) {
        case 0xA0:
          return step_ = Step::kProgram, true;
        case 0x80:
          return step_ = Step::kErase3, true;
        case 0x90:
          return set_mode(Mode::kId), true;
        case 0x98:
          return set_mode(Mode::kCfi), true;
        case 0xF0:
          return set_mode(Mode::kArray), true;
        default:
          break;
      }
      break;
    case Step::kProgram:
      // Any value is taken as data here, even 0xF0, and the full word address is used, not the
      // masked one.
      start(true, waddr * 2, 2, data, kProgramTime);
      return true;
    case Step::kErase3:
      if (a == k5555 && c == 0xAA) return step_ = Step::kErase4, true;
      break;
    case Step::kErase4:
      if (a == k2AAA && c == 0x55) return step_ = Step::kErase5, true;
      break;
    case Step::kErase5: {
      std::uint32_t byte = waddr * 2;
      if (c == 0x30) {
        // Any address inside the sector selects it: word 0x1234 is byte 0x2468, which rounds down
        // to 0x2000. Blocks round the same way to 64 KB.
        start(false, byte & ~(kSectorBytes - 1), kSectorBytes, 0, kSectorEraseTime);
        return true;
      }
      if (c == 0x50) {
        start(false, byte & ~(kBlockBytes - 1), kBlockBytes, 0, kBlockEraseTime);
        return true;
      }
      if (c == 0x10 && a == k5555) {
        start(false, 0, kSize, 0, kChipEraseTime);
        return true;
      }
      break;
    }
  }
  // Not part of any sequence: the chip goes back to reading its array.
  set_mode(Mode::kArray);
  return false;
}

bool Flash::load_file(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!read_file(path, kSize, bytes, why)) {
    error = "cannot read the flash file '" + path + "': " + why + " (the flash holds 2 MB)";
    return false;
  }
  // Runs only after a successful read, so a failed load leaves the content alone, and a short file
  // leaves 0xFF after its end.
  erase_all();
  std::copy(bytes.begin(), bytes.end(), array_.begin());
  mark(0, kSize);
  // Must follow mark(), which sets modified_ as well. The changed range stays set, so
  // take_changed() reports the whole flash.
  modified_ = false;
  return true;
}

bool Flash::save_file(const std::string& path, std::string& error) {
  std::string_view all(reinterpret_cast<const char*>(array_.data()), array_.size());
  if (!write_file(path, all, error, "the flash file")) return false;
  modified_ = false;
  return true;
}

// The array is a memory of the board's (saved with the memories); this is
// the command state machine and the operation in progress.
void Flash::state(StateIo& io) {
  io.tag("flash");
  io.enumeration(mode_, Mode::kCfi);
  io.enumeration(step_, Step::kErase5);
  io(busy_);
  io(programming_);
  io(toggle_);
  io(done_);
  io(op_begin_);
  io(op_len_);
  io(op_data_);
  // finish() writes to the array at these offsets unchecked. Testing op_begin_ first keeps the
  // unsigned subtraction from wrapping.
  io.check(op_begin_ <= kSize && op_len_ <= kSize - op_begin_, "an operation outside the flash");
  io(changed_);
  io(modified_);
  io(changed_lo_);
  io(changed_hi_);
  io.check(changed_lo_ <= changed_hi_ && changed_hi_ <= kSize, "a changed range outside the flash");
}

}  // namespace vb
