// vboard: the virtual S3CEV40 running the checkout-queue firmware.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/control.h"
#include "app/frontends.h"
#include "app/options.h"
#include "app/values.h"

namespace {

// Printed on standard output by --help; usage_error merely points to it. The port and address
// defaults named here are plain text that main does not set, so a changed default has to be
// changed here as well.
const char* kUsage =
    "usage: vboard [options]\n"
    "\n"
    "Runs the firmware image on the virtual S3CEV40 board.\n"
    "\n"
    "  --firmware ELF     firmware image (default with --boot monitor: the build's\n"
    "                     firmware.elf)\n"
    "  --assets MAP       asset map of the pictures and sounds (default with the\n"
    "                     default firmware: the build's)\n"
    "  --boot MODE        how the core starts: monitor (default: the monitor in the\n"
    "                     flash enters the image at main), entry (the image entered at\n"
    "                     its ELF entry, the flash forwarding exceptions to\n"
    "                     0x0c000000 + offset) or flash (the chip's reset from the flash)\n"
    "  --flash-image BIN  raw image written into the flash at 0 before the start\n"
    "  --flash-file FILE  the flash's content: read at the start if FILE exists,\n"
    "                     written back (whole, replacing FILE) when the run changed it;\n"
    "                     one board per FILE (FILE.lock names the board holding it)\n"
    "  --load FILE@ADDR   raw file into SDRAM or the flash at ADDR before the start\n"
    "                     (repeatable)\n"
    "  --entry ADDR       the monitor enters ADDR instead of the image's main, for an\n"
    "                     image put there with --load (no image or assets loaded\n"
    "                     unless --firmware, --assets are given)\n"
    "  --uart1 tcp:PORT   UART1 on a loopback TCP port (one client at a time)\n"
    "  --uart1 pty        UART1 on a pseudo-terminal (its path is printed)\n"
    "  --headless         no browser board: UART0 on standard input and output\n"
    "  --seconds N        stop after N seconds of emulated time (or 150ms, 10min)\n"
    "  --fast             run as fast as the host allows instead of in real time\n"
    "  --script FILE      run a scenario script headless, as fast as possible;\n"
    "                     exit 0 if every expectation held, 1 if one failed,\n"
    "                     2 if the script is malformed\n"
    "  --junit FILE       with --script: write the outcome as a JUnit XML report\n"
    "  --control          serve the control channel (JSON lines) on standard input\n"
    "                     and output: a paused board that the vboard Python package\n"
    "                     drives in emulated time (see docs/python.md)\n"
    "  --gdb PORT         serve gdb-multiarch on PORT (loopback); the board waits for\n"
    "                     it before running, and runs on after a detach; with\n"
    "                     --script, a failed expectation stops the board for gdb\n"
    "  --port PORT        browser board port (default 8040; 0 picks a free one)\n"
    "  --listen ADDRESS   serve the browser board on ADDRESS (default 127.0.0.1)\n"
    "  --allow-host NAME  answer requests that reach the board by the name NAME too\n"
    "                     (repeatable; its address and localhost always work)\n"
    "  --trace FILE       write interrupts, pin changes and L3 transactions as VCD\n"
    "  --wav FILE         record what the codec plays, from the start, as WAV\n"
    "  --snapshot FILE    start from a snapshot (of the same image, assets and boot\n"
    "                     path) instead of power-on; --seconds still counts from\n"
    "                     power-on\n"
    "  --save-snapshot FILE  save the whole board's state at the end of the run\n"
    "  --rtc YY-MM-DD-hh:mm:ss  start the real-time clock at this date\n"
    "                     (default: the host's local time)\n"
    "  --cpi N            a flat N cycles an instruction (default: the chip's own\n"
    "                     cycles by instruction, memory and cache)\n"
    "  --legacy-modes     take the 26-bit mode numbers written to the CPSR as their\n"
    "                     32-bit counterparts (images made for simulators that did)\n"
    "  --quiet            no diagnostics on stderr\n"
    "  --help             this text\n"
    "  --version          the board's version\n";

// Ends the process with status 2, with the message on standard error. Callers rely on it not
// returning: they go on to use the value they just tested without an else or a return.
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "vboard: %s\n(see vboard --help)\n", msg.c_str());
  std::exit(2);
}

// Longest run --seconds may ask for: 100 days of emulated time.
constexpr vb::Time kMaxRun = 100ull * 24 * 3600 * vb::kPsPerSecond;

// On failure out keeps its old content. main passes a variable it has not initialized, so the
// result must be tested before the number is used.
bool parse_int(const char* s, long lo, long hi, long& out) {
  auto v = vb::parse_integer(s, lo, hi);
  if (v) out = *v;
  return bool(v);
}

}  // namespace

// Gathers the command line into Options, checks the combinations once all of it is read, then
// hands over to one run function whose result is the exit status. For an option that holds a
// single value, the last one given wins.
int main(int argc, char** argv) {
  vb::Options o;
#ifdef VBOARD_DEFAULT_FIRMWARE
  // Set before the loop so that the command line can replace them. The one macro tested stands for
  // all of these, so a build that defines it must define the map and web root too.
  o.firmware = VBOARD_DEFAULT_FIRMWARE;
  o.assets = VBOARD_DEFAULT_MAP;
  o.web_root = VBOARD_WEB_ROOT;
#endif
  // A path in o.firmware or o.assets may be the built-in default, so the strings alone cannot tell
  // whether the user asked for it. The steps after the loop need to know.
  bool firmware_given = false, assets_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see it as an option. It is
    // taken whatever it looks like: in "--script --fast" the script's name is "--fast".
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    long n;
    // Acts as soon as it is reached: what follows is not looked at, but a bad option before it has
    // already ended the run.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("vboard %s\n", VBOARD_VERSION);
      return 0;
    } else if (a == "--firmware") {
      o.firmware = value();
      // o.program collects, in the order given, the options that settle what the board runs and
      // from where, each with its value. The built-in defaults are not recorded, nor are options
      // such as --fast or --trace.
      o.program.insert(o.program.end(), {a, o.firmware});
      firmware_given = true;
    } else if (a == "--assets") {
      o.assets = value();
      o.program.insert(o.program.end(), {a, o.assets});
      assets_given = true;
    } else if (a == "--boot") {
      std::string v = value();
      o.program.insert(o.program.end(), {a, v});
      if (v == "monitor")
        o.board.boot = vb::BootPath::kMonitor;
      else if (v == "entry")
        o.board.boot = vb::BootPath::kEntry;
      else if (v == "flash")
        o.board.boot = vb::BootPath::kFlash;
      else
        usage_error("bad --boot '" + v + "': give monitor, entry or flash");
    } else if (a == "--flash-image") {
      o.flash_image = value();
      o.program.insert(o.program.end(), {a, o.flash_image});
    } else if (a == "--flash-file") {
      o.flash_file = value();
      o.program.insert(o.program.end(), {a, o.flash_file});
    } else if (a == "--load") {
      std::string v = value();
      o.program.insert(o.program.end(), {a, v});
      auto at = v.rfind('@');
      auto addr = at == std::string::npos ? std::nullopt : vb::parse_address(v.substr(at + 1));
      if (!addr || at == 0)
        usage_error("bad --load '" + v + "': give FILE@ADDRESS, as in rootfs.bin@0x0c400000");
      o.loads.push_back({v.substr(0, at), *addr});
    } else if (a == "--entry") {
      std::string v = value();
      o.program.insert(o.program.end(), {a, v});
      // The empty case is tested first, as the other tests read the value. The end of SDRAM is
      // itself out of range, and the address must be a multiple of 4: 0x0c100002 leaves 2 and is
      // refused.
      o.board.entry = vb::parse_address(v);
      if (!o.board.entry || *o.board.entry < vb::Board::kRamBase ||
          *o.board.entry >= vb::Board::kRamBase + vb::Board::kRamSize || *o.board.entry % 4)
        usage_error("bad --entry '" + v + "': give a word address in SDRAM, as in 0x0c100000");
    } else if (a == "--uart1") {
      o.uart1 = value();
      // rfind with position 0 looks at the start alone, so this is a test for the prefix. What
      // follows "tcp:" is not examined here.
      if (o.uart1 != "pty" && o.uart1.rfind("tcp:", 0) != 0)
        usage_error("bad --uart1 '" + o.uart1 + "': give tcp:PORT or pty");
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--fast") {
      o.realtime = false;
    } else if (a == "--seconds") {
      const char* v = value();
      // An empty result means the text was not accepted, and it ends the run here. That way a
      // mistyped duration cannot pass for a run without a limit.
      o.stop_after = vb::parse_duration(v, kMaxRun, vb::kPsPerSecond);
      if (!o.stop_after)
        usage_error(std::string("bad --seconds '") + v +
                    "': give seconds as in 2.5, or a unit as in 150ms, 90s, 10min "
                    "(at most 100 days)");
    } else if (a == "--junit") {
      o.junit = value();
    } else if (a == "--control") {
      o.control = true;
    } else if (a == "--script") {
      o.script = value();
    } else if (a == "--gdb") {
      // Port 0 is refused here, unlike for --port, where it picks a free one. The checks after the
      // loop take gdb_port >= 0 to mean that the option was given.
      if (!parse_int(value(), 1, 65535, n)) usage_error("--gdb needs a port number");
      o.gdb_port = int(n);
    } else if (a == "--port") {
      if (!parse_int(value(), 0, 65535, n)) usage_error("--port needs a port number");
      o.web_port = int(n);
    } else if (a == "--listen") {
      o.listen = value();
    } else if (a == "--allow-host") {
      std::string v = value();
      // A bare name is wanted, so the characters of a URL, a port or a bracketed address are
      // refused: board.local passes, board.local:8040 fails on its colon.
      if (v.empty() || v.find_first_of(":/ \t[]") != std::string::npos)
        usage_error("bad --allow-host '" + v + "': give a host name, as in board.local");
      o.allow_hosts.push_back(v);
    } else if (a == "--trace") {
      o.trace = value();
    } else if (a == "--wav") {
      o.wav = value();
    } else if (a == "--snapshot") {
      o.snapshot = value();
    } else if (a == "--save-snapshot") {
      o.save_snapshot = value();
    } else if (a == "--web-root") {
      o.web_root = value();
    } else if (a == "--cpi") {
      if (!parse_int(value(), 1, 64, n)) usage_error("--cpi needs a number from 1 to 64");
      o.board.cycles_per_insn = unsigned(n);
    } else if (a == "--legacy-modes") {
      o.board.legacy_modes = true;
      // Goes into o.program alone, as this option has no value.
      o.program.push_back(a);
    } else if (a == "--rtc") {
      const char* v = value();
      // The result is empty for text that is no date, and the run ends here rather than fall back
      // to the host's time without a word.
      o.board.rtc_start = vb::parse_date(v);
      if (!o.board.rtc_start)
        usage_error(std::string("bad --rtc '") + v +
                    "': write a real date as YY-MM-DD-hh:mm:ss, as in 23-12-24-12:00:00");
    } else if (a == "--quiet") {
      o.board.diagnostics = false;
    } else if (!a.empty() && a[0] != '-') {
      // Catches an image named without its option, as in "vboard firmware.elf", and shows how to
      // give it. An empty argument goes to the last branch instead.
      usage_error("unknown argument " + a + ": to run an image, give --firmware " + a);
    } else {
      usage_error("unknown option " + a);
    }
  }
  // From here on the checks look at the whole command line, so the order of the options does not
  // matter. Clearing the defaults must come before the tests for an empty firmware below: "--boot
  // entry" alone then asks for an image instead of entering the built-in one.
  if (o.board.boot != vb::BootPath::kMonitor) {
    // The checkout firmware and its assets go with the monitor; the other
    // paths run only what they are given.
    if (!firmware_given) o.firmware.clear();
    if (!assets_given) o.assets.clear();
  }
  if (o.board.entry) {
    // --boot monitor need not be written out as long as that is the default; only another boot
    // path is refused.
    if (o.board.boot != vb::BootPath::kMonitor) usage_error("--entry goes with --boot monitor");
    // What runs is what --load put there: no image or assets unless given.
    if (!firmware_given) o.firmware.clear();
    if (!assets_given) o.assets.clear();
  }
  if (!o.flash_image.empty() && o.board.boot != vb::BootPath::kFlash)
    usage_error("--flash-image goes with --boot flash");
  if (o.board.boot == vb::BootPath::kEntry && o.firmware.empty())
    usage_error("--boot entry needs the image to enter: give --firmware ELF");
  // --entry is exempt because the block above may have just cleared the firmware on purpose: what
  // runs then comes from --load.
  if (o.board.boot == vb::BootPath::kMonitor && o.firmware.empty() && !o.board.entry)
    usage_error("no firmware image: give --firmware ELF");
  // An outcome to report exists only for a script, so the option is refused rather than ignored.
  if (!o.junit.empty() && o.script.empty()) usage_error("--junit goes with --script");
  // The control channel excludes the two other ways of driving the board. --headless is not
  // refused with it, but has no say in the choice below.
  if (o.control && (!o.script.empty() || o.gdb_port >= 0))
    usage_error("--control goes without --script and --gdb");
  // The order decides between options given together. A script wins over --gdb and --headless,
  // with the port still in o for run_script. --gdb goes to run_gdb only with --headless; without
  // it the interactive board starts and gets the port in o.
  if (o.control) return vb::run_control(o);
  if (!o.script.empty()) return vb::run_script(o);
  if (o.gdb_port >= 0 && o.headless) return vb::run_gdb(o);
  if (o.headless) return vb::run_headless(o);
  // What is left is the browser board, the default when neither a script, the control channel nor
  // --headless was asked for.
  return vb::run_interactive(o);
}
