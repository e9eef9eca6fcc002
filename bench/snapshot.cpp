// Snapshots and reverse execution, measured on the checkout firmware:
//  - a snapshot's save and load times and its size, in memory and on disk;
//  - the working day with the periodic snapshots reverse execution takes
//    (as under gdb: looked at every 2 ms of emulated time) and without;
//  - what a reverse-stepi costs (going back one instruction from the
//    present and from 1, 5 and 10 emulated seconds back), and the history's
//    memory after a long run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/history.h"
#include "system/working_day.h"

using namespace vb;
using namespace vb::test;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_snapshot: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<Board> make_board() {
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.diagnostics = false;
  auto b = std::make_unique<Board>(o);
  std::string err;
  if (!b->load_firmware(FIRMWARE_ELF, err) || !b->load_assets(DEFAULT_MAP, err)) die(err);
  return b;
}

// What the debugger's loop does between the chunks it runs: the history
// looks at the board every 2 ms of emulated time.
class Recording : public Device {
 public:
  Recording(Board& b, History& h) : Device(b), h_(h) {}
  const char* name() const override { return "history"; }
  void reset() override {}
  bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
  bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
  bool on = true;
  void advance(Time t) override {
    if (t < next_) return;
    next_ = t + 2 * kPsPerMs;
    if (!on) return;
    auto now = Clock::now();
    h_.after_run(now - last_);
    h_.before_run();
    last_ = Clock::now();
  }
  Time next_event() const override { return next_; }

 private:
  History& h_;
  Time next_ = 0;
  Clock::time_point last_ = Clock::now();
};

void save_and_load() {
  auto b = make_board();
  AppDriver d(*b);
  std::string why;
  if (!d.start("31\n12\n23\n9\n5\n0\n", &why)) die(why);
  d.run(sec(10));
  const int n = 20;
  double cap = 0, enc = 0, dec = 0, res = 0, inc = 0;
  std::size_t bytes = 0, own = 0;
  BoardState s;
  std::vector<std::uint8_t> file;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    s = b->capture();
    cap += ms_since(t0);
    t0 = Clock::now();
    file = encode_snapshot(b->identity(), s);
    enc += ms_since(t0);
    bytes = file.size();
    BoardState back;
    t0 = Clock::now();
    if (!decode_snapshot(file.data(), file.size(), b->identity(), back, why)) die(why);
    dec += ms_since(t0);
    d.run(sec(0.1));
    t0 = Clock::now();
    BoardState next = b->capture(&s);
    inc += ms_since(t0);
    own = next.own_bytes;
    t0 = Clock::now();
    if (!b->restore(back, why)) die(why);
    res += ms_since(t0);
  }
  std::string path = (std::filesystem::temp_directory_path() / "bench_snapshot.snap").string();
  auto t0 = Clock::now();
  if (!b->save_snapshot(path, why)) die(why);
  double save = ms_since(t0);
  t0 = Clock::now();
  if (!b->load_snapshot(path, why)) die(why);
  double load = ms_since(t0);
  std::filesystem::remove(path);
  std::printf("Snapshot of the firmware 10 s after its date dialogue (mean of %d)\n", n);
  std::printf(
      "  capture %.2f ms, to file bytes %.2f ms, from file bytes %.2f ms, restore %.2f ms\n",
      cap / n, enc / n, dec / n, res / n);
  std::printf("  save_snapshot %.2f ms, load_snapshot %.2f ms; file %.2f MB (memories 10.0 MB)\n",
              save, load, double(bytes) / double(1 << 20));
  std::printf("  a capture 100 ms after another: %.2f ms, %.1f KB of its own\n", inc / n,
              double(own) / 1024.0);
}

double working_day(bool recording, std::size_t* snapshots, std::size_t* bytes) {
  auto b = make_board();
  History h(*b);
  // The same looks every 2 ms either way: only the snapshots differ.
  Recording rec(*b, h);
  rec.on = recording;
  b->scheduler().add(&rec);
  AppDriver d(*b);
  auto t0 = Clock::now();
  WorkingDayResult r = run_working_day(d, true);
  double host = ms_since(t0) / 1000.0;
  if (!r.ok) die("working day: " + r.why);
  if (snapshots) *snapshots = h.size();
  if (bytes) *bytes = h.bytes();
  return host;
}

void periodic_cost() {
  // Alternated, best of five each: the machine is shared.
  double plain = 1e9, with = 1e9;
  std::size_t snaps = 0, bytes = 0;
  for (int i = 0; i < 5; ++i) {
    plain = std::min(plain, working_day(false, nullptr, nullptr));
    with = std::min(with, working_day(true, &snaps, &bytes));
  }
  std::printf("Working day with the periodic snapshots of reverse execution (best of 5)\n");
  std::printf("  without %.2f s, with %.2f s: %+.1f %%; %zu snapshots kept in %.1f MB\n", plain,
              with, 100.0 * (with - plain) / plain, snaps, double(bytes) / double(1 << 20));
}

void reverse_stepi() {
  auto b = make_board();
  History h(*b);
  Recording rec(*b, h);
  b->scheduler().add(&rec);
  AppDriver d(*b);
  std::string why;
  if (!d.start("31\n12\n23\n9\n5\n0\n", &why)) die(why);
  // Customers counted in and called while the history records.
  for (int k : {10, 1, 14}) d.key(k);
  for (int i = 0; i < 20; ++i) d.right();
  d.run(sec(20));
  rec.on = false;  // re-execution records nothing, as under gdb
  const std::uint64_t end = b->instructions();
  const Time t_end = b->now();
  const double ips = double(end) / (double(t_end) / double(kPsPerSecond));
  std::printf(
      "Reverse-stepi on the firmware after %.0f s (%.0f M instructions), history from "
      "instruction %llu: %zu snapshots in %.1f MB, the last taken in %.2f ms\n",
      double(t_end) / double(kPsPerSecond), double(end) / 1e6, (unsigned long long)h.begin(),
      h.size(), double(h.bytes()) / double(1 << 20), double(h.capture_cost().count()) / 1e6);
  std::printf("  %-34s %9s %9s %9s\n", "from", "min ms", "median", "max ms");
  for (double back : {0.0, 1.0, 5.0, 10.0}) {
    std::vector<double> t;
    for (int i = 0; i < 15; ++i) {
      // A spread of points around each distance back.
      std::uint64_t at = end - std::uint64_t((back + 0.013 * i) * ips) - 1;
      if (!h.go_to(at, why)) die(why);
      auto t0 = Clock::now();
      if (!h.go_to(at - 1, why)) die(why);
      t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    char what[64];
    std::snprintf(what, sizeof what, "the present - %.0f s", back);
    std::printf("  %-34s %9.2f %9.2f %9.2f\n", what, t.front(), t[t.size() / 2], t.back());
  }
}

}  // namespace

int main() {
  save_and_load();
  reverse_stepi();
  periodic_cost();
  return 0;
}
