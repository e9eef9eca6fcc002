// A whole working day from reset, every console line and call checked.
#include "system/working_day.h"

namespace vb::test {
namespace {

class WorkingDay : public AppTest {};

TEST_F(WorkingDay, FromResetToClosingTime) {
  WorkingDayResult r = run_working_day(d(), true);
  ASSERT_TRUE(r.ok) << r.why << "\nconsole:\n" << console();
  EXPECT_GE(r.calls, 24);
  EXPECT_GE(r.counted_in, 20);
  EXPECT_EQ(var32("contadorClientes"), 0u);
  EXPECT_FALSE(board().leds().left()) << "the day ends with nobody waiting";
}

}  // namespace
}  // namespace vb::test
