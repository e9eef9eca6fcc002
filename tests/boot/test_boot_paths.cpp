// The example programs on vboard, each through its boot path: what they
// print on UART0, what the board reports on stderr, and the flash file they
// leave. Every run ends by itself after --seconds of emulated time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // -1: killed by a signal or the time limit
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string example(const std::string& file) { return std::string(EXAMPLES_DIR) + "/" + file; }

class BootPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(BOOT_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // vboard headless and fast in the test's folder.
  Result run(const std::string& args) {
    std::string cmd = "cd '" + dir_.string() + "' && timeout -s KILL 120 '" + VBOARD +
                      "' --headless --fast " + args + " </dev/null >out.txt 2>err.txt";
    int w = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(w) && WEXITSTATUS(w) != 137 ? WEXITSTATUS(w) : -1;
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }
  fs::path dir_;
};

// `cmd` under sh, not waited for.
pid_t spawn(const std::string& cmd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Ends what spawn() started.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int w;
  ::waitpid(pid, &w, 0);
}

// What `fd` gives until each of `want` has come, it ends, or about ten
// seconds pass without.
std::string read_until(int fd, const std::vector<std::string>& want) {
  std::string got;
  auto all_in = [&] {
    for (const std::string& w : want)
      if (got.find(w) == std::string::npos) return false;
    return true;
  };
  for (int i = 0; i < 100 && !all_in(); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
  }
  return got;
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The flash-resident program boots the chip from 0 (from a raw image or an
// ELF linked at 0) and ticks ten times a second from its own vectors.
TEST_F(BootPaths, FlashResidentProgramRunsFromReset) {
  for (std::string how : {"--flash-image " + example("flash_blink.bin"),
                          "--firmware " + example("flash_blink.elf")}) {
    SCOPED_TRACE(how);
    Result r = run("--boot flash --seconds 1.05 " + how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("flash blink: running from the flash\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tick 1 left\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tick 10 right\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tick 11"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("bad access"), std::string::npos) << r.err;
  }
}

// UART0 by level-type interrupts with the FIFO: the transmit request held
// while the FIFO is low carries every line out, the receive request (trigger
// and time-out) brings every typed byte in.
TEST_F(BootPaths, UartByLevelInterruptsAtEntry) {
  std::ofstream(dir_ / "echo.vbs") << "expect console \"type a line\\r\\n\" within 100ms\n"
                                      "type \"hello level\\n\"\n"
                                      "expect console \"echo: HELLO LEVEL\\r\\n\" within 50ms\n"
                                      "type \"bye\\n\"\n"
                                      "expect console \"uart irq: done\" within 50ms\n"
                                      "show console\n";
  Result r = run("--boot entry --firmware " + example("uart_irq.elf") + " --script echo.vbs");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("echo: BYE\r\nreceive interrupts "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("bad access"), std::string::npos) << r.err;
}

// Entered at its ELF entry in SVC mode with interrupts masked; the flash's
// vectors forward the timer's vectored interrupt and the SWI to its own.
TEST_F(BootPaths, EntryPathForwardsVectorsToTheImage) {
  Result r = run("--boot entry --seconds 1 --firmware " + example("entry_vectors.elf"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cpsr at entry 0xd3 (SVC, IRQ and FIQ masked)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vector 0x60 tick 5\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vector 0x08 swi 0x42\r\nentry vectors: done"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unexpected"), std::string::npos) << r.out;
  // Its copy of the vectors into the flash changes nothing and stops nothing:
  // one instruction, shown with its first four addresses, the rest counted.
  EXPECT_EQ(count(r.err, "bad access: write32 at 0x000000"), 4) << r.err;
  EXPECT_NE(r.err.find("bad access: write32 at 0x00000080 (flash refuses it), PC 0x0c"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("28 more bad accesses were not shown"), std::string::npos) << r.err;
}

// Thumb code entered from ARM with BX, for two seconds of timer interrupts
// taken in it and returned from into it, its handler Thumb as well.
TEST_F(BootPaths, ThumbProgramRunsWithItsTimerInterrupt) {
  Result r = run("--boot entry --seconds 2.2 --firmware " + example("thumb_timer.elf"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("thumb timer: main at 0x0c000109\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "thumb tick "), 20) << r.out;
  EXPECT_NE(r.out.find("thumb tick 20\r\nthumb timer: done\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unexpected"), std::string::npos) << r.out;
  // Nothing to report but the summary the end of a headless run prints.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("vboard: stopped at 2\\.200 s of emulated time, "
                                                 "after [0-9.]+ s of wall time \\([0-9.]+x real "
                                                 "time\\)\n")))
      << r.err;
}

// The handler runs from the internal SRAM (sets 2 and 3 with the cache half on).
TEST_F(BootPaths, InterruptHandlerRunsFromInternalSram) {
  Result r = run("--seconds 1 --firmware " + example("sram_irq.elf"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tick 5 from the handler at 0x10001000\r\nsram irq: done"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("bad access"), std::string::npos) << r.err;
}

// ID, CFI, erase, program, verify; the record is there again at the next run.
TEST_F(BootPaths, FlashDriverFindsItsRecordAfterARestart) {
  const std::string args =
      "--seconds 0.5 --flash-file flash.bin --firmware " + example("flash_driver.elf");
  Result first = run(args);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("flash id 00bf 2782 (SST39VF160)"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("cfi QRY size 2097152 sectors 512 of 4096"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("no record"), std::string::npos) << first.out;
  // 3 ms typical sector erase, measured by the program on timer 1 (10 us a count).
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(first.out, m, std::regex("sector erased in ([0-9]+) us \\(toggle bit\\)")))
      << first.out;
  EXPECT_NEAR(std::stoi(m[1]), 3000, 20);
  EXPECT_NE(first.out.find("stray write ignored"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("programmed record 1, verified"), std::string::npos) << first.out;
  // The stray write is reported once with its instruction and data address.
  EXPECT_EQ(count(first.err, "0x001f0010"), 1) << first.err;
  EXPECT_NE(first.err.find("PC 0x0c"), std::string::npos) << first.err;
  EXPECT_EQ(fs::file_size(dir_ / "flash.bin"), 2u << 20);

  Result second = run(args);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("found record 1"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("programmed record 2, verified"), std::string::npos) << second.out;
}

// A second board on the same flash file is refused while the first runs,
// naming it; the first one's record is in the file, and a lock file left by
// a killed board holds nobody back.
TEST_F(BootPaths, SecondBoardOnOneFlashFileIsRefused) {
  const std::string args = "--flash-file flash.bin --firmware " + example("flash_driver.elf");
  pid_t first = spawn("cd '" + dir_.string() + "' && exec timeout -s KILL 60 '" + VBOARD +
                      "' --headless --seconds 30 " + args + " </dev/null >a.out 2>a.err");
  std::string out;
  for (int i = 0; i < 400 && out.find("programmed record 1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    out = slurp(dir_ / "a.out");
  }
  ASSERT_NE(out.find("programmed record 1"), std::string::npos) << slurp(dir_ / "a.err");
  std::smatch m;
  std::string lock = slurp(dir_ / "flash.bin.lock");
  ASSERT_TRUE(std::regex_search(lock, m, std::regex("vboard pid ([0-9]+)"))) << lock;
  EXPECT_EQ(slurp("/proc/" + m[1].str() + "/comm"), "vboard\n");
  Result second = run("--seconds 0.5 " + args);
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_NE(second.err.find("cannot use the flash file 'flash.bin': another board uses it (vboard "
                            "pid " +
                            m[1].str() + ", since "),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("give each board a flash file of its own"), std::string::npos);
  // The first board saves its flash an emulated second after programming;
  // then it is killed, leaving its lock file behind without the lock.
  for (int i = 0; i < 400 && !fs::exists(dir_ / "flash.bin"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(dir_ / "flash.bin")) << slurp(dir_ / "a.err");
  ::kill(pid_t(std::stoi(m[1].str())), SIGKILL);
  int w;
  ::waitpid(first, &w, 0);
  Result third = run("--seconds 0.5 " + args);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("found record 1"), std::string::npos) << third.out;
}

// A full disk when the flash is saved: the cause in the system's words, the
// old file as it was, exit status 1. The disk is a small tmpfs in a mount
// namespace of the test's own.
TEST_F(BootPaths, FullDiskKeepsTheOldFlashFileAndSaysSo) {
  if (std::system("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here (unshare -rm and mount tmpfs are needed)";
  // The old file: the flash after a first run of the driver (its record 1).
  Result first =
      run("--seconds 0.5 --flash-file old.bin --firmware " + example("flash_driver.elf"));
  ASSERT_EQ(first.status, 0) << first.err;
  fs::create_directories(dir_ / "disk");
  std::string cmd = "cd '" + dir_.string() +
                    "' && unshare -rm sh -c 'mount -t tmpfs -o size=3m tmpfs disk && cp old.bin "
                    "disk/flash.bin && timeout -s KILL 120 \"" +
                    VBOARD + "\" --headless --fast --seconds 0.5 --flash-file disk/flash.bin " +
                    "--firmware " + example("flash_driver.elf") +
                    " </dev/null >out.txt 2>err.txt; echo $? >status.txt; cmp -s old.bin "
                    "disk/flash.bin && echo kept >>status.txt; ls disk >>status.txt'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string status = slurp(dir_ / "status.txt"), err = slurp(dir_ / "err.txt");
  EXPECT_EQ(status, "1\nkept\nflash.bin\n") << err;
  EXPECT_NE(err.find("cannot write the flash file 'disk/flash.bin': No space left on device; "
                     "nothing was saved (the old file is kept)"),
            std::string::npos)
      << err;
  EXPECT_NE(slurp(dir_ / "out.txt").find("programmed record 2"), std::string::npos);
}

// A flash file shorter than the flash is taken with the rest erased, and
// the warning says how much that is; an empty one is all erased.
TEST_F(BootPaths, ShortFlashFileWarnsWhatReadsErased) {
  struct Case {
    std::size_t bytes;
    const char* message;
  } cases[] = {
      {(1u << 20) + 1,
       "holds 1048577 bytes, not the flash's 2097152: the 1048575 bytes from 0x00100001 read as "
       "erased"},
      {0,
       "holds 0 bytes, not the flash's 2097152: the 2097152 bytes from 0x00000000 read as "
       "erased"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::ofstream(dir_ / "short.bin", std::ios::binary) << std::string(c.bytes, '\0');
    Result r = run("--seconds 10ms --boot flash --flash-file short.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Code that puts the flash into its ID mode while running from it loses its
// code, as on the chip: the board says so and the run still ends.
TEST_F(BootPaths, FetchFromTheFlashInIdModeIsNamed) {
  const std::uint32_t words[] = {
      0xe59f0020, 0xe59f1020, 0xe3a020aa, 0xe1c020b0,   // ldr r0, r1; strh AA
      0xe3a02055, 0xe1c120b0, 0xe3a02090, 0xe1c020b0,   // strh 55, strh 90
      0xeaffffff, 0xeafffffe, 0x0000aaaa, 0x00005554};  // b next; b .
  std::ofstream(dir_ / "id.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(words), sizeof words);
  Result r = run("--boot flash --seconds 0.1 --flash-image id.bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the core stopped: an instruction fetch from the flash while it answers its "
                       "ID, CFI or status instead of its array"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("at 0x00000024"), std::string::npos) << r.err;
}

// What the board refuses before it starts, with the culprit named.
TEST_F(BootPaths, RefusedSetUps) {
  std::ofstream(dir_ / "data.bin", std::ios::binary) << std::string(64, 'x');
  std::ofstream(dir_ / "big.bin", std::ios::binary) << std::string((2 << 20) + 1, 'x');
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--boot entry", "--boot entry needs the image to enter"},
      {"--boot sideways", "bad --boot 'sideways'"},
      {"--flash-image data.bin", "--flash-image goes with --boot flash"},
      {"--load data.bin", "bad --load 'data.bin'"},
      {"--load data.bin@0x0c00zz00", "bad --load"},
      {"--boot entry --firmware " + example("entry_vectors.elf") + " --load data.bin@0x0c000020",
       "--load 'data.bin' (0x0c000020..0x0c00005f) overlaps"},
      {"--boot entry --firmware " + example("entry_vectors.elf") + " --load data.bin@0x02000000",
       "is in no memory"},
      {"--boot entry --firmware " + example("entry_vectors.elf") +
           " --load data.bin@0x0c400000 --load data.bin@0x0c400020",
       "overlaps --load 'data.bin'"},
      {"--boot flash --flash-image big.bin", "big.bin"},
      {"--boot flash --flash-file big.bin", "big.bin"},
      {"--boot monitor --firmware " + example("flash_blink.elf"), "flash_blink.elf"},
      {"--uart1 serial", "bad --uart1 'serial'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run("--seconds 10ms " + c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// --load puts a raw file where a program finds it: the flash driver's record
// placed by hand is found as if an earlier run had left it.
TEST_F(BootPaths, LoadPlacesRawFilesInFlash) {
  std::ofstream(dir_ / "record.bin", std::ios::binary) << std::string("\xde\xc0\x07\x00", 4);
  Result r = run("--seconds 0.5 --firmware " + example("flash_driver.elf") +
                 " --load record.bin@0x1f0000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("found record 7"), std::string::npos) << r.out;
}

// UART1 on a loopback TCP port: the flash program greets on every tick and
// sends back what it receives in capitals.
TEST_F(BootPaths, Uart1OnATcpPort) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(probe);
  std::string cmd = "cd '" + dir_.string() + "' && exec timeout -s KILL 60 '" + VBOARD +
                    "' --headless --boot flash --seconds 20 --flash-image " +
                    example("flash_blink.bin") + " --uart1 tcp:" + std::to_string(port) +
                    " </dev/null >out.txt 2>err.txt";
  pid_t pid = spawn(cmd);
  int s = -1;
  for (int i = 0; i < 200 && s < 0; ++i) {
    s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      s = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GE(s, 0) << "vboard did not listen on port " << port << ": " << slurp(dir_ / "err.txt");
  ASSERT_EQ(::write(s, "abc", 3), 3);
  std::string got = read_until(s, {"ABC", "hello from UART1\r\n"});
  // A second client is told why it is turned away; what it typed never
  // reaches the board, and the first one keeps the line.
  int second = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(second, "q", 1), 1);
  std::string refused = read_until(second, {"try again when the other one has left\r\n"});
  char c;
  EXPECT_EQ(::read(second, &c, 1), 0) << "closed after its line";
  ::close(second);
  ASSERT_EQ(::write(s, "de", 2), 2);
  std::string later = read_until(s, {"DE"});
  ::close(s);
  stop(pid);
  EXPECT_NE(got.find("ABC"), std::string::npos) << got;
  EXPECT_NE(got.find("hello from UART1\r\n"), std::string::npos) << got;
  EXPECT_NE(refused.find("vboard: UART1 has a client already (one at a time)"), std::string::npos)
      << refused;
  EXPECT_NE(later.find("DE"), std::string::npos) << later;
  EXPECT_EQ(later.find('Q'), std::string::npos) << later;
  EXPECT_NE(slurp(dir_ / "err.txt").find("refused a second UART1 client on 127.0.0.1:"),
            std::string::npos);
}

// UART1 on a pseudo-terminal: its path is printed, and it carries the same.
TEST_F(BootPaths, Uart1OnAPseudoTerminal) {
  std::string cmd = "cd '" + dir_.string() + "' && exec timeout -s KILL 60 '" + VBOARD +
                    "' --headless --boot flash --seconds 20 --flash-image " +
                    example("flash_blink.bin") + " --uart1 pty </dev/null >out.txt 2>err.txt";
  pid_t pid = spawn(cmd);
  std::smatch m;
  std::string err;
  for (int i = 0; i < 200; ++i) {
    err = slurp(dir_ / "err.txt");
    if (std::regex_search(err, m, std::regex("UART1 on (/dev/pts/[0-9]+)"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(m.empty()) << err;
  int fd = ::open(m[1].str().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << m[1];
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  ASSERT_EQ(::write(fd, "xyz", 3), 3);
  std::string got = read_until(fd, {"XYZ"});
  ::close(fd);
  stop(pid);
  EXPECT_NE(got.find("XYZ"), std::string::npos) << got;
}

}  // namespace
