// The board under gdb-multiarch: the GDB remote serial protocol over a TCP
// connection. Registers and memory go through the board (device registers by
// the bus), breakpoints and watchpoints are the board's hooks, so the image
// is never patched; `monitor` commands act on the board's outside world.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history.h"
#include "core/board.h"

namespace vb {

// Splits the byte stream from gdb into packets, acknowledgements and the
// interrupt character.
class PacketReader {
 public:
  static constexpr std::size_t kMaxPacket = 0x4000;  // what qSupported offers as PacketSize

  enum class Kind {
    Packet,     // `data`: the payload, escapes undone, checksum good
    Interrupt,  // 0x03 outside a packet
    Ack,
    Nack,
    Bad,  // a checksum that does not match, or a packet too long
  };
  struct Item {
    Kind kind;
    std::string data;
  };

  void feed(std::string_view bytes) { buf_.append(bytes); }
  std::optional<Item> next();

 private:
  std::string buf_;
};

// "$payload#cs" with '#', '$', '}' and '*' escaped.
std::string gdb_frame(std::string_view payload);

// What the protocol does to the board. The transport (socket, acks) is the
// caller's; each packet gives a reply and maybe a way to resume.
class GdbStub {
 public:
  explicit GdbStub(Board& board);
  ~GdbStub();  // takes its breakpoints and watchpoints off the board
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  // Stop: vCont;t, Interrupt: vCtrlC (both non-stop mode's ways to halt).
  enum class Action {
    Reply,
    Continue,
    Step,
    ReverseStep,
    ReverseContinue,
    Kill,
    Detach,
    Stop,
    Interrupt
  };
  struct Result {
    Action action = Action::Reply;
    std::string reply;                // for Action::Reply, Detach, and vKill's OK
    std::vector<std::string> output;  // console text (O packets) before the reply
    bool no_ack = false;              // the reply ends acknowledgements
  };
  Result handle(std::string_view packet);

  // Continue: runs the board up to `until` at most; the stop reply if it
  // stopped (breakpoint, watchpoint, the core halted), else nothing.
  std::optional<std::string> run(Time until, const std::function<bool()>& done = {});
  // A stop of the front-end's own (a scenario's failed expectation): SIGTRAP.
  std::string trap() { return stop_reply(kSigTrap); }
  // Step: one instruction; the stop reply.
  std::string step();
  // bs and bc: one instruction back, or back to the last breakpoint or
  // watchpoint hit before the present (re-executed from the history); the
  // stop reply, "replaylog:begin" at the start of the history. A reverse
  // continue asks `interrupted` between the spans it searches: when it says
  // yes, the board stops at the earliest instant searched (SIGINT).
  std::string reverse_step();
  std::string reverse_continue(const std::function<bool()>& interrupted = {});
  const History& history() const { return history_; }
  // gdb's interrupt while running: the stop reply for SIGINT.
  std::string interrupted() { return stop_reply(kSigInt); }
  // A stop gdb asked for with vCont;t: signal 0.
  std::string requested_stop() { return stop_reply(0); }
  // gdb asked for non-stop mode: resumptions are answered at once and stops
  // come as notifications.
  bool non_stop() const { return non_stop_; }
  // Reply when the board has reached the end of its run (--seconds).
  static std::string exited() { return "W00"; }

 private:
  static constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;
  enum class WatchType { Write = 2, Read = 3, Access = 4 };
  // Each watchpoint is a hook the core checks on every access of the code
  // translated while it exists: without a cap one client could slow the
  // board to a stop and fill its memory.
  static constexpr std::size_t kMaxWatchpoints = 4096;
  struct Watchpoint {
    WatchType type;
    std::uint32_t addr, len;
    std::vector<int> ids;
  };
  struct Hit {
    WatchType type;
    std::uint32_t addr;
  };

  std::string stop_reply(int signal, const std::string& reason = "");
  std::string last_stop_;
  std::string query(std::string_view p, Result& r);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view p);
  std::string write_register(std::string_view p);
  std::string read_memory(std::string_view p);
  std::string write_memory(std::string_view p, bool binary);
  std::string breakpoint(std::string_view p, bool insert);
  std::string monitor(const std::string& cmd, Result& r);
  std::uint32_t in_memory(std::uint32_t a, std::uint32_t left);
  bool read_bytes(std::uint32_t addr, std::uint32_t len, std::string& out);
  bool write_bytes(std::uint32_t addr, const std::string& data);
  std::optional<Action> resume(std::string_view p);
  std::string watch_reason(const Hit& h) const;
  std::string history_begin();
  bool go_to(std::uint64_t n, std::string& error);

  Board& board_;
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watches_;
  std::optional<Hit> hit_;
  bool running_ = false;         // a watch hit may end the run
  bool ignore_watches_ = false;  // re-executing what gdb has already seen
  History history_;
  bool halt_reported_ = false;
  bool cap_reported_ = false;
  bool swbreak_ = false;  // gdb understands swbreak stop reasons
  bool non_stop_ = false;
};

// The debugger port, as QEMU's -s -S and Renode keep it: one gdb at a time
// on 127.0.0.1:PORT. The board is held until the first debugger lets it run;
// a debugger that connects halts it; after `detach` it runs on by itself and
// the next `target remote` is served. A second debugger while one is
// attached is told so and closed. The front-end's loop calls advance()
// between its own chunks, so the debugger lives beside the browser board
// and the terminal.
class GdbLink;
class GdbServer {
 public:
  // Listens on the port; null, with the reason printed, if it cannot.
  // `end`: where the run ends (--seconds), reported to a debugger as an exit.
  static std::unique_ptr<GdbServer> open(Board& board, int port, Time end);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Serves the debugger, then runs the board up to `until` if it may run.
  // When it is held (no debugger yet, or stopped under one) waits up to
  // `wait_ms` for the debugger instead and returns false.
  // `done` ends a run early as Board::run_until's does.
  bool advance(Time until, int wait_ms, const std::function<bool()>& done = {});
  // A debugger is connected.
  bool attached() const { return link_ != nullptr; }
  // The front-end stops the board for the debugger at this instant, `why`
  // printed in its console. A stopped debugger sees it when it next resumes
  // the board (gdb takes console text only while the target runs).
  void stop_for(const std::string& why, int wait_ms);
  // The run is over: the debugger is told the program exited.
  void exit_run(const char* why);
  // Serves the debugger without running the board (the front-end holds it),
  // waiting up to `wait_ms` for it.
  void idle(int wait_ms);
  // Who owns the run, as the page shows it: nobody (no debugger yet asked
  // for, or it detached), the board held until one connects, stopped under
  // it, or running because it continued.
  enum class Owner { None, Waiting, Stopped, Running };
  Owner owner() const {
    switch (mode_) {
      case Mode::Waiting:
        return Owner::Waiting;
      case Mode::Stopped:
        return Owner::Stopped;
      case Mode::Running:
        return Owner::Running;
      case Mode::Free:
        break;
    }
    return Owner::None;
  }
  // The board is held by the debugger side: the run is not over at `end`.
  bool holding() const { return mode_ == Mode::Waiting || mode_ == Mode::Stopped; }
  // gdb killed the run, the run reached its end under gdb, or the
  // connection was dropped without detaching.
  bool ended() const { return end_ != End::None; }
  int exit_status() const { return end_ == End::Lost ? 1 : 0; }

 private:
  enum class Mode { Waiting, Free, Stopped, Running };
  enum class End { None, Killed, Finished, Lost };
  struct Refused;

  GdbServer(Board& board, int fd, int port, Time end);
  void serve();
  void accept_new();
  void serve_refused();
  void process();
  void report(const std::string& stop);
  void finish(const char* why = nullptr);
  void drop(const char* why);
  void wait(int ms);

  Board& board_;
  int listen_fd_;
  int port_;
  Time end_time_;
  Mode mode_ = Mode::Waiting;
  End end_ = End::None;
  std::unique_ptr<GdbLink> link_;
  std::unique_ptr<GdbStub> stub_;
  std::vector<Refused> refused_;
};

}  // namespace vb
