// A value change dump (VCD, IEEE 1364) of what the board does over emulated
// time, for GTKWave or PulseView: the exceptions and interrupts the core
// takes (a 1 us strobe each), the board's interesting pins and the whole
// ports, and the bytes the codec receives on the L3 bus.
//
// The file is written as `path`.tmp, flushed about once per emulated second
// in whole lines (so even a killed run leaves a readable dump there), and
// renamed to `path` by finish().
#pragma once

#include <memory>
#include <string>

#include "core/board.h"

namespace vb {

class VcdTrace {
 public:
  // Starts the dump at the board's present instant; null and the reason in
  // `error` if the file cannot be created.
  static std::unique_ptr<VcdTrace> open(Board& board, const std::string& path, std::string& error);
  ~VcdTrace();  // finishes the dump if finish() was not called
  VcdTrace(const VcdTrace&) = delete;
  VcdTrace& operator=(const VcdTrace&) = delete;

  // Writes what is still held back, up to the board's present instant, and
  // puts the file in place. Later board activity is not recorded.
  bool finish(std::string& error);

  struct Impl;

 private:
  explicit VcdTrace(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vb
