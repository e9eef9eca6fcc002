/*
 * Times the boot with its date dialogue and ten idle seconds on the host clock, then types A and 3
 * and prints the console and the audio capture's size.
 */
#include <chrono>
#include <cstdio>
#include "harness/harness.h"
#include "devices/keypad.h"
#include "devices/audio_out.h"
namespace vb::test {
TEST(Smoke, Speed) {}
class S : public SystemTest {};
TEST_F(S, Speed) {
  auto t0 = std::chrono::steady_clock::now();
  board().audio().capture_mark();
  start_and_set_date();
  auto t1 = std::chrono::steady_clock::now();
  std::printf("boot+date host %.2f s, emu %.3f s insns %llu\n", std::chrono::duration<double>(t1-t0).count(), double(board().now())/kPsPerSecond, (unsigned long long)board().instructions());
  run(sec(10));
  auto t2 = std::chrono::steady_clock::now();
  std::printf("10 s idle host %.2f s\n", std::chrono::duration<double>(t2-t1).count());
  board().keypad().tap(0xA, board().now(), ms(100));
  // 3 goes down 300 ms after A, past A's 100 ms hold and the 100 ms release debounce that would
  // hide it.
  board().keypad().tap(3, board().now()+ms(300), ms(100));
  run(sec(1));
  std::printf("%s\n", console().c_str());
  std::printf("captured %zu\n", board().audio().captured().size());
}
}
