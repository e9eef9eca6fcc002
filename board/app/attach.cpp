#include <cstdio>

#include "app/frontends.h"
#include "app/trace.h"
#include "devices/audio_out.h"

namespace vb {
namespace {

struct BoardAttachments : Attachments {
  explicit BoardAttachments(Board& b) : board(b) {}
  // Before the board goes: the files are completed at the instant the run ended.
  ~BoardAttachments() override { finish(); }
  bool finish() override {
    bool ok = true;
    std::string err;
    if (trace && !trace->finish(err)) {
      std::fprintf(stderr, "vboard: --trace: %s\n", err.c_str());
      ok = false;
    }
    trace.reset();
    if (wav && !board.audio().stop_wav(err)) {
      std::fprintf(stderr, "vboard: --wav: %s\n", err.c_str());
      ok = false;
    }
    wav = false;
    return ok;
  }
  Board& board;
  std::unique_ptr<VcdTrace> trace;
  bool wav = false;
};

}  // namespace

std::unique_ptr<Attachments> attach(Board& board, const Options& o) {
  auto a = std::make_unique<BoardAttachments>(board);
  std::string err;
  if (!o.trace.empty()) {
    a->trace = VcdTrace::open(board, o.trace, err);
    if (!a->trace) {
      std::fprintf(stderr, "vboard: --trace: %s\n", err.c_str());
      return nullptr;
    }
  }
  if (!o.wav.empty()) {
    if (!board.audio().start_wav(o.wav, err)) {
      std::fprintf(stderr, "vboard: --wav: %s\n", err.c_str());
      return nullptr;  // the trace begun above is completed as it stands
    }
    a->wav = true;
  }
  return a;
}

}  // namespace vb
