// Snapshots of the whole board. A run A, saved, loaded into a new board and
// continued with B gives the bytes A then B gives on one board: the console,
// the panel's PNG, the sound, the VCD trace, the lights, and the core and
// memories at the end. A file that is damaged, cut, of another version or
// of another image is refused, and the board it was offered to runs on as
// if it had never been.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/trace.h"
#include "core/board.h"
#include "core/snapshot.h"
#include "devices/audio_out.h"
#include "devices/indicators.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/uart.h"
#include "devices/uda1341.h"

namespace vb {
namespace {

namespace fs = std::filesystem;

constexpr Time ms(double v) { return Time(v * double(kPsPerMs)); }

std::string example(const std::string& f) { return std::string(EXAMPLES_DIR) + "/" + f; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path work_dir() {
  fs::path d =
      fs::path(SNAPSHOT_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(d);
  return d;
}

struct Program {
  const char* name;
  BootPath boot;
  const char* image;  // ELF, or a raw flash image (.bin)
  bool assets;        // the default asset map
  Time a, b;          // the two parts of the run
  // Inputs of part A (from power-on) and of part B (from its start), the
  // same on both boards.
  std::function<void(Board&)> in_a, in_b;
};

std::unique_ptr<Board> make(const Program& p) {
  BoardOptions o;
  o.diagnostics = false;
  o.boot = p.boot;
  o.rtc_start = Calendar{0, 0, 12, 24, 7, 12, 23};
  auto b = std::make_unique<Board>(o);
  std::string err;
  std::string img = p.image[0] == '/' ? p.image : example(p.image);
  bool raw = img.size() > 4 && img.substr(img.size() - 4) == ".bin";
  EXPECT_TRUE(raw ? b->load_flash_image(img, err) : b->load_firmware(img, err)) << err;
  if (p.assets) {
    EXPECT_TRUE(b->load_assets(DEFAULT_MAP, err)) << err;
  }
  return b;
}

// Everything a board gives out from the instant it is attached on.
struct Outputs {
  std::string console, sound, lights, l3, png, trace, end;
};

class Recorder {
 public:
  Recorder(Board& b, const fs::path& dir) : b_(b), dir_(dir) {
    b.on_console([this](std::uint8_t c, Time) {
      if (on_) out_.console += char(c);
    });
    b.audio().on_play([this](Time t, const std::int16_t* lr, std::size_t n) {
      if (!on_) return;
      out_.sound += std::to_string(t) + ":";
      out_.sound.append(reinterpret_cast<const char*>(lr), 4 * n);
    });
    b.leds().on_change([this](bool l, bool r) {
      if (on_) out_.lights += "L" + std::to_string(l) + std::to_string(r) + "@" + at();
    });
    b.segs().on_change([this](Time t, std::uint8_t, std::uint8_t v) {
      if (on_) out_.lights += "S" + std::to_string(v) + "@" + std::to_string(t);
    });
    b.codec().on_transaction([this](const L3Transaction& t) {
      if (on_) out_.l3 += std::to_string(t.time) + ":" + std::to_string(t.byte) + ";";
    });
  }
  void start() {
    on_ = true;
    std::string err;
    trace_ = VcdTrace::open(b_, (dir_ / "trace.vcd").string(), err);
    ASSERT_TRUE(trace_) << err;
  }
  Outputs finish() {
    std::string err;
    EXPECT_TRUE(trace_->finish(err)) << err;
    out_.trace = slurp(dir_ / "trace.vcd");
    // The header's $date is the host's clock.
    if (auto d = out_.trace.find("$date"); d != std::string::npos)
      out_.trace.erase(d, out_.trace.find("$end", d) - d);
    EXPECT_TRUE(b_.lcd().save_png((dir_ / "panel.png").string(), &err)) << err;
    out_.png = slurp(dir_ / "panel.png");
    out_.console = b_.console();  // the history from power-on
    std::string& e = out_.end;
    for (int r = 0; r <= 16; ++r) e += std::to_string(b_.reg(Reg(r))) + ",";
    e += std::to_string(b_.instructions()) + "," + std::to_string(b_.now());
    BoardState s = b_.capture();
    for (const auto& m : s.memories)
      for (const auto& p : m.pages) e += std::to_string(fnv1a(p->data(), p->size())) + ",";
    return out_;
  }

 private:
  std::string at() { return std::to_string(b_.now()); }
  Board& b_;
  fs::path dir_;
  bool on_ = false;
  Outputs out_;
  std::unique_ptr<VcdTrace> trace_;
};

void answer_date(Board& b) {
  b.run_until(ms(1000), [&] { return b.console().find("  - Dia: ") != std::string::npos; });
  b.uart0().feed("31\n12\n23\n9\n5\n0\n");
}

const Program kPrograms[] = {
    {"checkout", BootPath::kMonitor, FIRMWARE_ELF, true, ms(1500), ms(1400), answer_date,
     [](Board& b) {
       b.keypad().tap(10, b.now() + ms(100), ms(80));  // A, 3: checkout 3 opens
       b.keypad().tap(3, b.now() + ms(400), ms(80));
     }},
    {"monitor", BootPath::kMonitor, "sram_irq.elf", false, ms(300), ms(300), {}, {}},
    {"entry", BootPath::kEntry, "entry_vectors.elf", false, ms(300), ms(300), {}, {}},
    {"flash", BootPath::kFlash, "flash_blink.bin", false, ms(300), ms(300), {}, {}},
    {"flash_driver", BootPath::kMonitor, "flash_driver.elf", false, ms(150), ms(150), {}, {}},
};

TEST(Snapshot, ARunContinuedFromASnapshotIsTheRunItself) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    fs::path dir = work_dir() / p.name;
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");

    auto one = make(p);
    Recorder r1(*one, dir / "one");
    if (p.in_a) p.in_a(*one);
    one->run_until(p.a);
    std::string file = (dir / "a.snap").string(), err;
    ASSERT_TRUE(one->save_snapshot(file, err)) << err;
    const Time saved_at = one->now();
    r1.start();
    if (p.in_b) p.in_b(*one);
    one->run_for(p.b);
    Outputs whole = r1.finish();

    auto two = make(p);
    ASSERT_TRUE(two->load_snapshot(file, err)) << err;
    EXPECT_EQ(two->now(), saved_at);
    Recorder r2(*two, dir / "two");
    r2.start();
    if (p.in_b) p.in_b(*two);
    two->run_for(p.b);
    Outputs resumed = r2.finish();

    EXPECT_EQ(whole.console, resumed.console);
    EXPECT_FALSE(whole.console.empty());
    EXPECT_EQ(whole.png, resumed.png);
    EXPECT_EQ(whole.sound, resumed.sound);
    EXPECT_EQ(whole.lights, resumed.lights);
    EXPECT_EQ(whole.l3, resumed.l3);
    EXPECT_EQ(whole.trace, resumed.trace);
    EXPECT_EQ(whole.end, resumed.end);
  }
}

// The checkout firmware after its date dialogue: what the page and the
// scenario tests would start from.
TEST(Snapshot, TheFirmwareResumesWhereItWasSaved) {
  const Program& p = kPrograms[0];
  auto one = make(p);
  p.in_a(*one);
  one->run_until(p.a);
  ASSERT_NE(one->console().find("  - Segundo: "), std::string::npos);
  BoardState s = one->capture();
  std::vector<std::uint8_t> file = encode_snapshot(one->identity(), s);
  // Zero pages and the flash's erased pages take no room.
  EXPECT_LT(file.size(), 4u << 20);

  auto two = make(p);
  BoardState back;
  std::string err;
  ASSERT_TRUE(decode_snapshot(file.data(), file.size(), two->identity(), back, err)) << err;
  ASSERT_TRUE(two->restore(back, err)) << err;
  EXPECT_EQ(two->console(), one->console());
  for (int r = 0; r <= 16; ++r) EXPECT_EQ(two->reg(Reg(r)), one->reg(Reg(r))) << r;
  EXPECT_EQ(two->instructions(), one->instructions());
  two->keypad().tap(7, two->now() + ms(50), ms(80));
  two->run_for(ms(300));
  EXPECT_NE(two->console().find("Esa caja no esta abierta"), std::string::npos) << two->console();
}

// Every banked register and SPSR comes back, whatever mode the core is in.
TEST(Snapshot, EveryBankedRegisterComesBack) {
  BoardOptions o;
  o.diagnostics = false;
  Board a(o), b(o);
  const std::uint32_t modes[] = {0x1F, 0x11, 0x12, 0x13, 0x17, 0x1B};
  std::uint32_t v = 0x1000;
  for (std::uint32_t m : modes) {
    a.set_reg(Reg::Cpsr, 0xC0 | m);
    for (int r = 0; r <= 14; ++r) a.set_reg(Reg(r), v++);
    if (m != 0x1F) a.set_reg(Reg::Spsr, 0x10 | (v++ << 28));
  }
  a.set_reg(Reg::Cpsr, 0x600000D2);  // IRQ mode, Z and C set
  a.set_reg(Reg::Pc, 0x0C000100);
  std::string err;
  ASSERT_TRUE(b.restore(a.capture(), err)) << err;
  EXPECT_EQ(b.reg(Reg::Cpsr), 0x600000D2u);
  EXPECT_EQ(b.reg(Reg::Pc), 0x0C000100u);
  for (std::uint32_t m : modes) {
    SCOPED_TRACE(m);
    a.set_reg(Reg::Cpsr, 0xC0 | m);
    b.set_reg(Reg::Cpsr, 0xC0 | m);
    for (int r = 0; r <= 14; ++r) EXPECT_EQ(b.reg(Reg(r)), a.reg(Reg(r))) << "r" << r;
    if (m != 0x1F) {
      EXPECT_EQ(b.reg(Reg::Spsr), a.reg(Reg::Spsr));
    }
  }
}

// What a board refuses, and that it runs on untouched after each refusal.
TEST(Snapshot, DamagedOrForeignFilesAreRefusedAndNothingIsLoaded) {
  BoardOptions o;
  o.diagnostics = false;
  o.rtc_start = Calendar{0, 0, 12, 24, 7, 12, 23};
  Board a(o);
  std::string err;
  ASSERT_TRUE(a.load_firmware(example("sram_irq.elf"), err)) << err;
  a.run_for(ms(50));
  std::vector<std::uint8_t> good = encode_snapshot(a.identity(), a.capture());

  auto payload_at = [&] { return good.size() - 1; };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* says;
  };
  const Case cases[] = {
      {"empty", [](auto& f) { f.clear(); }, "not a vboard snapshot"},
      {"another kind of file", [](auto& f) { f[0] = 'P'; }, "not a vboard snapshot"},
      {"another version", [](auto& f) { f[8] = 9; }, "format version 9"},
      {"cut short", [](auto& f) { f.resize(f.size() - 100); }, "cut short"},
      {"bytes after it", [](auto& f) { f.push_back(0); }, "cut short or has bytes after"},
      {"a flipped byte", [&](auto& f) { f[payload_at()] ^= 1; }, "checksum"},
      {"cut inside its header", [](auto& f) { f.resize(14); }, "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> f = good;
    c.damage(f);
    Board b(o);
    ASSERT_TRUE(b.load_firmware(example("sram_irq.elf"), err)) << err;
    BoardState s;
    EXPECT_FALSE(decode_snapshot(f.data(), f.size(), b.identity(), s, err));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }

  // Another image, another --cpi: refused by their header.
  {
    Board b(o);
    ASSERT_TRUE(b.load_firmware(example("flash_driver.elf"), err)) << err;
    BoardState s;
    EXPECT_FALSE(decode_snapshot(good.data(), good.size(), b.identity(), s, err));
    EXPECT_NE(err.find("another image"), std::string::npos) << err;
  }
  {
    BoardOptions slow = o;
    slow.cycles_per_insn = 2;
    Board b(slow);
    ASSERT_TRUE(b.load_firmware(example("sram_irq.elf"), err)) << err;
    BoardState s;
    EXPECT_FALSE(decode_snapshot(good.data(), good.size(), b.identity(), s, err));
    EXPECT_NE(err.find("taken with the chip's cycles (no --cpi), this board runs with --cpi 2"),
              std::string::npos)
        << err;
  }

  // A file whose checksum is right but whose models hold a value no model
  // can: the board is put back as it was, and runs on as a fresh one does.
  BoardState s;
  ASSERT_TRUE(decode_snapshot(good.data(), good.size(), a.identity(), s, err)) << err;
  Board fresh(o), offered(o);
  ASSERT_TRUE(fresh.load_firmware(example("sram_irq.elf"), err)) << err;
  ASSERT_TRUE(offered.load_firmware(example("sram_irq.elf"), err)) << err;
  for (std::size_t cut : {s.models.size() / 2, s.models.size() - 1}) {
    BoardState bad = s;
    bad.models.resize(cut);
    EXPECT_FALSE(offered.restore(bad, err));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  }
  BoardState bad_mode = s;
  bad_mode.models[8 + 3] = 0;  // after the tag "cpu" (length, name): the CPSR's mode bits
  EXPECT_FALSE(offered.restore(bad_mode, err));
  EXPECT_NE(err.find("processor mode"), std::string::npos) << err;
  fresh.run_for(ms(50));
  offered.run_for(ms(50));
  EXPECT_EQ(offered.console(), fresh.console());
  EXPECT_EQ(offered.reg(Reg::Pc), fresh.reg(Reg::Pc));
  EXPECT_EQ(offered.now(), fresh.now());
  EXPECT_EQ(offered.instructions(), fresh.instructions());

  // The file reader says which file and what to do.
  fs::path dir = work_dir();
  std::ofstream(dir / "junk.snap") << "hello";
  EXPECT_FALSE(offered.load_snapshot((dir / "junk.snap").string(), err));
  EXPECT_NE(err.find("junk.snap"), std::string::npos) << err;
  EXPECT_NE(err.find("left as it was"), std::string::npos) << err;
  EXPECT_FALSE(offered.load_snapshot((dir / "missing.snap").string(), err));
  EXPECT_NE(err.find("cannot read the snapshot"), std::string::npos) << err;
}

// --- Re-execution to an instruction count (reverse execution) ---

struct Regs {
  std::uint64_t at;
  std::vector<std::uint32_t> r;
  bool operator==(const Regs&) const = default;
};

void PrintTo(const Regs& s, std::ostream* os) {
  *os << "at " << s.at << ":";
  for (std::uint32_t v : s.r) *os << " " << std::hex << v << std::dec;
}

Regs regs_of(Board& b) {
  Regs s{b.instructions(), {}};
  for (int r = 0; r <= 17; ++r) s.r.push_back(b.reg(Reg(r)));
  return s;
}

// The states a run passed through, each met again by re-executing from the
// history: the clock's interrupt handler, where a breakpoint stops the run
// (the timers' and the tick's interrupts in between), and single steps
// through it, latest first, then forwards.
TEST(ReverseExecution, ReExecutionMeetsTheStatesTheRunPassed) {
  const Program& p = kPrograms[0];
  auto b = make(p);
  p.in_a(*b);
  b->run_until(p.a);
  History h(*b);
  std::vector<Regs> seen;
  const std::uint32_t isr = b->symbol_or_die("isr_lcd_fechas");
  b->add_breakpoint(isr);
  for (int chunks = 0; chunks < 40 && seen.size() < 3; ++chunks) {
    h.before_run();
    Board::Stop s = b->run_for(ms(100));
    h.after_run(std::chrono::milliseconds(5));
    if (s == Board::Stop::Breakpoint) seen.push_back(regs_of(*b));
  }
  ASSERT_EQ(seen.size(), 3u);
  b->remove_breakpoint(isr);
  for (int i = 0; i < 40; ++i) {
    h.before_run();
    b->step();
    seen.push_back(regs_of(*b));
  }
  const std::string console = b->console();
  std::string err;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    ASSERT_TRUE(h.go_to(it->at, err)) << err;
    EXPECT_EQ(regs_of(*b), *it) << "back at " << it->at;
  }
  for (const Regs& s : seen) {
    ASSERT_TRUE(h.go_to(s.at, err)) << err;
    EXPECT_EQ(regs_of(*b), s) << "forwards at " << s.at;
  }
  EXPECT_EQ(b->console(), console);
  // Back in emulated time, as the page goes back: the console as it was.
  const Time end = b->now();
  ASSERT_TRUE(h.go_to_time(end - ms(500), err)) << err;
  EXPECT_GE(b->now(), end - ms(500));
  EXPECT_LT(b->now(), end - ms(499));
  EXPECT_EQ(console.rfind(b->console(), 0), 0u);
  EXPECT_FALSE(h.go_to(h.begin() - 1, err));
  EXPECT_NE(err.find("before the start"), std::string::npos) << err;
}

// Thumb code: each instruction met again by its count.
TEST(ReverseExecution, ThumbInstructionsAreCountedOneByOne) {
  BoardOptions o;
  o.diagnostics = false;
  Board b(o);
  const std::uint16_t code[] = {
      0x0001, 0xE28F, 0xFF10, 0xE12F,  // add r0, pc, #1; bx r0 (ARM)
      0x2100, 0x3101, 0x3101, 0x3101,  // movs r1, #0; adds r1, #1 (Thumb) ...
      0x3101, 0x3101, 0x3101, 0xE7FE,  // ... b .
  };
  ASSERT_TRUE(b.write_block(0x0C000000, code, sizeof code));
  b.set_reg(Reg::Pc, 0x0C000000);
  History h(b);
  h.before_run();
  std::vector<Regs> seen{regs_of(b)};
  for (int i = 0; i < 9; ++i) {
    b.step();
    seen.push_back(regs_of(b));
  }
  std::string err;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    ASSERT_TRUE(h.go_to(it->at, err)) << err;
    EXPECT_EQ(regs_of(b), *it) << "at " << it->at;
  }
  // And from the start in one run, as a reverse-continue replays.
  ASSERT_TRUE(h.go_to(seen.back().at, err)) << err;
  EXPECT_EQ(regs_of(b), seen.back());
}

}  // namespace
}  // namespace vb
