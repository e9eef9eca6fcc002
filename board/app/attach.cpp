/*
 * Connects a board to the host-side outputs that the options ask for: a signal trace, a WAV
 * recording, a host link for UART1, a flash file and a closing snapshot. attach() opens them and
 * returns one owner, or null once a failure has been printed on stderr. The owner's finish()
 * completes the files at the end of the run. The two small devices answer no reads or writes; they
 * sit on the board's scheduler to be called at emulated deadlines. The owner keeps a reference to
 * the board and must go before it.
 */
#include <cstdio>

#include "app/frontends.h"
#include "app/trace.h"
#include "app/uart_link.h"
#include "devices/audio_out.h"
#include "core/files.h"
#include "devices/flash.h"

namespace vb {
namespace {

// Looks at UART1's host side every emulated millisecond, on the board's own
// thread, whatever front-end runs it.
class LinkPoller : public Device {
 public:
  LinkPoller(Env& env, UartLink& link) : Device(env), link_(link) {}
  const char* name() const override { return "uart1 host side"; }
  void reset() override { next_ = 0; }
  bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
  bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
  void advance(Time t) override {
    if (t < next_) return;
    link_.poll();
    // Counted from t, not from the old deadline, so a late call is not followed by a burst of
    // polls: a call at 5.3 ms sets the next one for 6.3 ms.
    next_ = t + kPsPerMs;
  }
  Time next_event() const override { return next_; }

 private:
  UartLink& link_;
  Time next_ = 0;
};

// Writes the flash file once an emulated second after the program changed
// the flash, so that a run cut short keeps what it programmed.
class FlashSaver : public Device {
 public:
  explicit FlashSaver(Board& b) : Device(b), board_(b) {}
  const char* name() const override { return "flash file"; }
  void reset() override {}
  bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
  bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
  void advance(Time t) override {
    if (t < next_) return;
    next_ = t + kPsPerSecond;
    if (!board_.flash().modified()) return;
    // Cleared before the save, so after a failed write this device tries again only once the flash
    // is marked modified again.
    board_.flash().clear_modified();
    std::string err;
    // The save stands first in the condition: it is tried each time, while only the first failure
    // gives a warning.
    if (!board_.save_flash(err) && !failed_) {
      failed_ = true;
      board_.warn("--flash-file: " + err);
    }
  }
  Time next_event() const override { return next_; }

 private:
  Board& board_;
  Time next_ = 0;
  bool failed_ = false;
};

struct BoardAttachments : Attachments {
  explicit BoardAttachments(Board& b) : board(b) {}
  // Before the board goes: the files are completed at the instant the run ended.
  ~BoardAttachments() override { finish(); }
  // Can run twice, from the front-end and again from the destructor, so each closing step but the
  // flash save disarms itself. A failed step does not keep the later ones from running; it only
  // makes the result false.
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
    if (!reported) board.report_suppressed();
    reported = true;
    if (!board.save_flash(err)) {
      std::fprintf(stderr, "vboard: --flash-file: %s\n", err.c_str());
      ok = false;
    }
    if (!snapshot.empty() && !board.save_snapshot(snapshot, err)) {
      std::fprintf(stderr, "vboard: --save-snapshot: %s\n", err.c_str());
      ok = false;
    }
    snapshot.clear();  // once, at the instant the run ended
    return ok;
  }
  Board& board;
  bool reported = false;
  std::unique_ptr<UartLink> uart1;
  // Declared after uart1 and so destroyed before it, because it holds a reference to the link. The
  // scheduler gets a plain pointer; ownership stays here.
  std::unique_ptr<LinkPoller> poller;
  std::unique_ptr<FlashSaver> saver;
  std::unique_ptr<VcdTrace> trace;
  bool wav = false;
  std::string snapshot;  // --save-snapshot
};

}  // namespace

// An early return destroys the owner, whose finish() completes what was already opened. The
// snapshot path is stored after the last step that can fail, so a failed start writes no snapshot.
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
  if (!o.uart1.empty()) {
    a->uart1 = UartLink::open(board.uart1(), o.uart1, err);
    if (!a->uart1) {
      std::fprintf(stderr, "vboard: %s\n", err.c_str());
      return nullptr;
    }
    std::fprintf(stderr, "vboard: UART1 on %s\n", a->uart1->where().c_str());
    a->poller = std::make_unique<LinkPoller>(board, *a->uart1);
    board.scheduler().add(a->poller.get());
  }
  if (!o.save_snapshot.empty()) {
    // Asked before the run, since the file itself is written by finish(): a bad path stops the
    // start instead of costing the snapshot at the end.
    std::string problem = output_problem(o.save_snapshot);
    if (!problem.empty()) {
      std::fprintf(stderr, "vboard: --save-snapshot: cannot write '%s': %s\n",
                   o.save_snapshot.c_str(), problem.c_str());
      return nullptr;
    }
    a->snapshot = o.save_snapshot;
  }
  if (!o.flash_file.empty()) {
    a->saver = std::make_unique<FlashSaver>(board);
    board.scheduler().add(a->saver.get());
  }
  return a;
}

}  // namespace vb
