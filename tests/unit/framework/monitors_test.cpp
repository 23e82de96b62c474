// The primary monitor: the display server's, else the one holding the origin.
#include <gtest/gtest.h>

#include "framework/app.h"

namespace {

fw::MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool primary = false) {
  fw::MonitorInfo m;
  m.position = {x, y};
  m.size = {w, h};
  m.primary = primary;
  return m;
}

TEST(PrimaryMonitor, TheServersElseTheOneHoldingTheOrigin) {
  struct Case {
    const char* what;
    std::vector<fw::MonitorInfo> monitors;
    std::optional<std::int32_t> expected_x;
  } cases[] = {
      {"named by the server", {monitor(0, 0, 960, 1080), monitor(960, 0, 960, 1080, true)}, 960},
      {"none named: the one at the origin", {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 960, 1080)}, 0},
      {"none named: the origin inside a monitor", {monitor(-100, -100, 400, 400), monitor(300, 0, 10, 10)}, -100},
      {"the origin on a right edge is the next monitor's", {monitor(-960, 0, 960, 1080), monitor(0, 0, 960, 1080)}, 0},
      {"none at the origin", {monitor(100, 0, 960, 1080)}, std::nullopt},
      {"no monitors", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto primary = fw::primary_of(c.monitors);
    ASSERT_EQ(primary.has_value(), c.expected_x.has_value()) << c.what;
    if (primary) EXPECT_EQ(primary->position.x, *c.expected_x) << c.what;
  }
}

}  // namespace
