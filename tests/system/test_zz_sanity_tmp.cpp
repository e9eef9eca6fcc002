/*
 * Presses the right button with the board stopped at muestroCaja's first lcd_puts call, then
 * prints CPSR, the exceptions taken and the count.
 */
#include "system/app_driver.h"
namespace vb::test {
class Sanity : public AppTest {};
TEST_F(Sanity, BpPress) {
  start();
  bool ok; std::string why;
  // E first, so customers are waiting and opening checkout 4 calls one.
  d().keys("E", &ok); d().wait_keypad_ready();
  std::vector<std::pair<int, Time>> irqs;
  board().on_exception([&](Exception e, int src, Time at) { irqs.push_back({src*10+int(e), at}); });
  auto puts = d().calls_in("muestroCaja", "lcd_puts");
  d().keys("A4", &ok);
  auto t = d().run_to(puts[0], sec(2));
  std::printf("at site %.4f cpsr %x\n", double(*t)/kPsPerSecond, board().reg(Reg::Cpsr));
  board().buttons().tap(PushButtons::kRight, board().now(), ms(40));
  // The call instruction is four bytes, so this stops on its return.
  auto e = d().run_to(puts[0] + 4, sec(1));
  std::printf("after %.4f cpsr %x\n", double(*e)/kPsPerSecond, board().reg(Reg::Cpsr));
  run(ms(300));
  for (auto& [s, at] : irqs) std::printf("%d at %.4f\n", s, double(at)/kPsPerSecond);
  std::printf("count %u pdatg level %d\n", var32("contadorClientes"), board().buttons().is_down(1));
}
}
