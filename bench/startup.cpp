// Start-up: the host time from starting vboard to the first byte the
// firmware sends on UART0 (the process as a user starts it, headless), and
// what reading the image and the asset files costs within that, byte by
// byte through a stream iterator against one read of each file.
//
//   bench_startup [VBOARD]   another vboard binary to time the same way
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/assets.h"
#include "core/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Starts `vboard` headless and returns the milliseconds until its first byte
// on standard output.
double first_byte_ms(const std::string& vboard) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::freopen("/dev/null", "r", stdin);
    ::execl(vboard.c_str(), vboard.c_str(), "--firmware", FIRMWARE_ELF, "--assets", DEFAULT_MAP,
            "--headless", "--fast", "--quiet", "--seconds", "5", "--rtc", "23-12-24-12:00:00",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  char c;
  bool got = ::read(out[0], &c, 1) == 1;
  double ms = ms_since(t0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  if (!got) {
    std::fprintf(stderr, "bench_startup: %s sent nothing\n", vboard.c_str());
    std::exit(1);
  }
  return ms;
}

// The image and every asset the default map names.
std::vector<std::string> input_files() {
  std::vector<std::string> files = {FIRMWARE_ELF, DEFAULT_MAP};
  std::ifstream map(DEFAULT_MAP);
  auto dir = std::filesystem::path(DEFAULT_MAP).parent_path();
  for (std::string line; std::getline(map, line);) {
    if (line.empty() || line[0] == '#') continue;
    char addr[32], kind[8], file[256];
    if (std::sscanf(line.c_str(), "%31s %7s %255s", addr, kind, file) == 3)
      files.push_back((dir / file).string());
  }
  return files;
}

void stats(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-52s min %7.2f  median %7.2f ms  (%zu runs)\n", what, v.front(), v[v.size() / 2],
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files = input_files();
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += std::filesystem::file_size(f);
  std::printf("start-up: %zu input files, %.1f KB\n", files.size(), double(bytes) / 1024);

  constexpr int kRuns = 15;
  std::vector<double> iter, whole;
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(in)), {});
      if (v.empty()) std::exit(1);
    }
    iter.push_back(ms_since(t0));
    t0 = Clock::now();
    for (const auto& f : files) {
      std::vector<std::uint8_t> v;
      std::string why;
      if (!vb::read_file(f, vb::kMaxImageFile, v, why)) std::exit(1);
    }
    whole.push_back(ms_since(t0));
  }
  stats("reading them byte by byte (stream iterator)", iter);
  stats("reading them in one call each", whole);

  std::vector<std::string> boards = {VBOARD};
  if (argc > 1) boards.push_back(argv[1]);
  for (const auto& vb : boards) {
    std::vector<double> t;
    for (int r = 0; r < kRuns; ++r) t.push_back(first_byte_ms(vb));
    std::string what = "first UART byte, " + vb;
    if (what.size() > 52) what = "first UART byte, ..." + what.substr(what.size() - 32);
    stats(what.c_str(), t);
  }
  return 0;
}
