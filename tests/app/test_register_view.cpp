// The register view on the running firmware: each register it lists is the
// one the CPU reads at that address, with the value the CPU reads there at
// the same instant, answered by the block at its base on the bus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/register_view.h"
#include "harness/harness.h"

namespace vb {
namespace {

using json = nlohmann::json;

class RegisterView : public test::SystemTest {
 protected:
  // Every listed register against the CPU's read; how many had a value.
  int compare(const json& view) {
    int shown = 0;
    for (const json& b : view["blocks"]) {
      SCOPED_TRACE(b["id"].get<std::string>());
      const std::uint32_t base = std::stoul(b["base"].get<std::string>(), nullptr, 16);
      const std::uint32_t size = std::stoul(b["size"].get<std::string>(), nullptr, 16);
      for (const json& r : b["registers"]) {
        const std::uint32_t at = std::stoul(r["address"].get<std::string>(), nullptr, 16);
        EXPECT_TRUE(at >= base && at - base < size) << r["name"];
        if (!r.contains("value")) {
          EXPECT_TRUE(b.value("only_stopped", false) && !view["stopped"]) << r["name"];
          continue;
        }
        ++shown;
        EXPECT_EQ(std::stoul(r["value"].get<std::string>(), nullptr, 16), rd32(at)) << r["name"];
        // The block's own register there, not a bad access that reads 0.
        const Bus::Mapping m = board().bus().decode(at);
        std::uint32_t again = 0;
        EXPECT_TRUE(m.dev && m.base == base && m.dev->read(at - base, 4, again)) << r["name"];
      }
    }
    return shown;
  }
};

TEST_F(RegisterView, EachRegisterIsTheCpusReadAtItsAddress) {
  start_and_set_date();
  run(test::ms(123.4));  // mid-frame, timers and the RTC well past their last event
  const int running = compare(json::parse(register_view_json(board(), false)));
  const int stopped = compare(json::parse(register_view_json(board(), true)));
  EXPECT_GT(stopped, running);  // the bridge DMA's too
}

}  // namespace
}  // namespace vb
