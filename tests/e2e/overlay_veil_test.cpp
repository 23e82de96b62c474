// What the user sees between Print and the overlay: the screen's pixels are read on the X server
// while the capture comes up, ten times in a row, each capture left with Escape. Only the desktop
// and then the veiled frozen frame may show; a black or stale surface in any round is a fault.
#include <gtest/gtest.h>

#include <string>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include "tests/support/desktop_test.h"
#include "tests/support/veil_probe.h"

using namespace xtools;

namespace {

class OverlayVeil : public DesktopTest {
 protected:
  // The probe sets its own plain desktop each round.
  void paint_desktop(Display*) override {}
};

TEST_F(OverlayVeil, TenPrintsShowNothingButTheDesktopAndThenTheVeiledFrame) {
  const auto points = probe_points(probe_monitors(display.get()));
  for (int round = 0; round < 10; ++round) {
    const Rgb desktop = desktop_colour(round);
    // The first capture waits for the pages to load; the overlays decide how it looks meanwhile.
    // Once veiled, it stays so while the overlay's page takes over (longer the first time).
    VeilRound seen = veil_round(display.get(), points, desktop, XK_Print, 30000, round == 0 ? 4000 : 1000, [] {});
    ASSERT_TRUE(seen.veiled_ms) << "round " << round << ": the veiled frame never showed\n" << kelvo->err();
    EXPECT_FALSE(seen.foreign) << "round " << round << ": " << seen.foreign.value_or("");
    press_key(display.get(), XK_Escape);
    std::optional<std::string> after;
    ASSERT_TRUE(desktop_back(display.get(), points, desktop, 10000, &after)) << "round " << round << ": Escape left the veil";
    EXPECT_FALSE(after) << "round " << round << ": " << after.value_or("");
  }
}

}  // namespace
