// What the firmware executes over bench_app's scenarios: the instructions
// the core ran and those loop skipping accounted for, by function and by
// run of code.
//
//   bench_day_profile [calls] [N]   the working day with its sound checked
//                                   (or ten minutes of calls, panel
//                                   unwatched); the N biggest entries of
//                                   each table (default 25)
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/working_day.h"

using namespace vb;
using namespace vb::test;

namespace {

// Tallies the code a board executes during one scenario and prints where the instructions went.
// The board's skipper reports to this observer during the run, and main attaches it before the
// driver starts, so start-up is counted too. Afterwards main names each block by symbol, folds the
// blocks into functions and prints both groupings through one table routine, which ranks rows
// first by instructions run and then by instructions skipped.
struct Profile : BlockObserver {
  struct Counts {
    std::uint64_t ran = 0, runs = 0, skipped = 0;
  };
  // Keyed by start address, with bit 0 set for Thumb code reported through ran(), so ARM and Thumb
  // runs at one address stay apart. Readers must mask that bit off to get the real address.
  std::unordered_map<std::uint32_t, Counts> blocks;
  void ran(std::uint32_t addr, bool thumb, std::uint64_t insns) override {
    Counts& c = blocks[addr | (thumb ? 1 : 0)];
    c.ran += insns;
    ++c.runs;
  }
  std::uint64_t skips = 0;
  void skipped(std::uint32_t addr, std::uint64_t insns) override {
    blocks[addr].skipped += insns;
    ++skips;
  }
};

// Takes the rows by value because it sorts them twice. Percentages are of the totals over all
// rows, so the n rows printed need not add up to 100.
void table(const char* title, std::vector<std::pair<std::string, Profile::Counts>> rows,
           std::uint64_t total_ran, std::uint64_t total_skipped, std::size_t n) {
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.ran > b.second.ran; });
  std::printf("%s, by instructions run:\n", title);
  std::printf("  %-36s %10s %6s %10s %10s\n", "", "run", "%", "runs", "skipped");
  for (std::size_t i = 0; i < rows.size() && i < n; ++i)
    std::printf("  %-36s %10llu %6.2f %10llu %10llu\n", rows[i].first.c_str(),
                (unsigned long long)rows[i].second.ran, 100.0 * rows[i].second.ran / total_ran,
                (unsigned long long)rows[i].second.runs,
                (unsigned long long)rows[i].second.skipped);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.skipped > b.second.skipped; });
  std::printf("%s, by instructions skipped:\n", title);
  // The order is descending, so the first row with nothing skipped ends the list. This also avoids
  // dividing by a zero total_skipped.
  for (std::size_t i = 0; i < rows.size() && i < n && rows[i].second.skipped; ++i)
    std::printf("  %-36s %10llu %6.2f\n", rows[i].first.c_str(),
                (unsigned long long)rows[i].second.skipped,
                100.0 * rows[i].second.skipped / total_skipped);
}

}  // namespace

int main(int argc, char** argv) {
  bool calls = argc > 1 && std::string(argv[1]) == "calls";
  // The bool counts as 0 or 1 and shifts the index: "calls 10" reads argv[2], a lone "10" reads
  // argv[1].
  std::size_t n = argc > 1 + calls ? std::size_t(std::stoul(argv[1 + calls])) : 25;
  BoardOptions o;
  o.rtc_start = test_start_date();
  o.diagnostics = false;
  Board b(o);
  std::string err;
  if (!b.load_firmware(FIRMWARE_ELF, err) || !b.load_assets(DEFAULT_MAP, err)) {
    std::fprintf(stderr, "bench_day_profile: %s\n", err.c_str());
    return 1;
  }
  Profile p;
  b.skipper().observer = &p;
  AppDriver d(b);
  if (calls) {
    // As bench_app's call scenario: checkout 1 open, customers counted in,
    // freed as soon as each call is over.
    std::string why;
    if (!d.start("31\n12\n23\n9\n5\n0\n", &why)) {
      std::fprintf(stderr, "bench_day_profile: %s\n", why.c_str());
      return 1;
    }
    b.lcd().set_watched(false);
    for (int k : {10, 1, 14}) d.key(k);
    for (int i = 0; i < 200; ++i) d.right();
    const Time t0 = d.now();
    // The time is checked only between passes, so the last one may run past 600 s. At 3.4 s or
    // more each, there are at most 177 passes.
    while (d.now() - t0 < sec(600)) {
      d.key(1);
      d.run(sec(3.4));
    }
  } else if (WorkingDayResult r = run_working_day(d, true); !r.ok) {
    std::fprintf(stderr, "bench_day_profile: working day: %s\n", r.why.c_str());
    return 1;
  }
  std::uint64_t ran = 0, skipped = 0;
  std::map<std::string, Profile::Counts> fns;
  std::vector<std::pair<std::string, Profile::Counts>> blocks;
  for (const auto& [addr, c] : p.blocks) {
    ran += c.ran;
    skipped += c.skipped;
    std::string where = b.image().describe(addr & ~1u);
    // Cuts the description at its '+', so blocks within one function share a name; with no '+',
    // find gives npos and the whole text is kept.
    std::string fn = where.empty() ? "?" : where.substr(0, where.find('+'));
    if (where.empty()) fn = addr < 0x0c000000 ? "(monitor)" : "?";
    Profile::Counts& f = fns[fn];
    f.ran += c.ran;
    f.runs += c.runs;
    f.skipped += c.skipped;
    char at[24];
    // Key 0x0c000101 prints as "0c000100t ".
    std::snprintf(at, sizeof at, "%08x%s ", addr & ~1u, addr & 1 ? "t" : "");
    blocks.push_back({at + (where.empty() ? fn : where), c});
  }
  std::printf(
      "%s: %.1f M instructions, %.1f M of them in skipped loop passes; runs of code "
      "seen: %.1f M instructions run, %.1f M skipped\n",
      calls ? "Ten minutes of calls" : "Working day", double(b.instructions()) / 1e6,
      double(b.skipped_instructions()) / 1e6, double(ran) / 1e6, double(skipped) / 1e6);
  std::printf("%llu skips (loops fast-forwarded to the next event or slice end)\n",
              (unsigned long long)p.skips);
  table("Functions", {fns.begin(), fns.end()}, ran, skipped, n);
  table("Runs of code (start address)", blocks, ran, skipped, n);
  return 0;
}
