// The program at rest on a desktop, as a user sees it after logging in: 10 s after start every
// monitor shows the desktop, and none of the program's windows is on the screen.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

// After gtest: Xlib's macros clash with its names.
#include "tests/support/desktop_test.h"

using namespace xtools;

namespace {

class AtRest : public DesktopTest {
 protected:
  void paint_desktop(Display* d) override { paint(d, 1200, 300, 300, 200, 0xd02020); }
};

TEST_F(AtRest, TenSecondsAfterStartEveryMonitorShowsTheDesktopAndNoWindowOfTheProgram) {
  EXPECT_FALSE(kelvo->wait_for([] { return false; }, 10000));
  ASSERT_TRUE(kelvo->running()) << kelvo->err();
  const Image screen = screen_image(display.get(), 0, 0, 1920, 1080);
  const std::array<int, 3> desktop{0x3a, 0x7b, 0xd5}, red{0xd0, 0x20, 0x20};
  int wrong = 0;
  std::string first;
  for (int y = 5; y < 1080; y += 30)
    for (int x = 5; x < 1920; x += 30) {
      const bool in_red = x >= 1200 && x < 1500 && y >= 300 && y < 500;
      // A compositing manager draws a shadow around the window.
      const bool near_red = x >= 1140 && x < 1560 && y >= 240 && y < 560;
      if (near_red && !in_red) continue;
      const auto seen = screen.at(unsigned(x), unsigned(y));
      if (seen != (in_red ? red : desktop) && wrong++ == 0)
        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(seen[0]) + " " +
                std::to_string(seen[1]) + " " + std::to_string(seen[2]);
    }
  EXPECT_EQ(wrong, 0) << "points not showing the desktop, first at " << first;

  // No window of the program shows: each is unmapped or parked far off the screen.
  std::istringstream ids(run("xdotool search --pid " + std::to_string(kelvo->pid()) + " 2>/dev/null"));
  int windows = 0;
  for (std::string id; ids >> id; ++windows) {
    const Geometry g = window_geometry(id);
    const bool on_screen = g.viewable && g.x < 1920 && g.y < 1080 && g.x + g.w > 0 && g.y + g.h > 0;
    EXPECT_FALSE(on_screen) << "window " << id << " at " << g.x << "," << g.y << " " << g.w << "x" << g.h;
  }
  EXPECT_GT(windows, 0) << "the program's windows were not found by its process";
  if (HasFailure()) write_png(screen, (std::filesystem::temp_directory_path() / "kelvo-at-rest.png").string());
}

}  // namespace
