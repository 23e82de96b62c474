// The monitor rules and the pixel conversion of the grab, apart from any server.
#include "platform/display.h"

#include <gtest/gtest.h>

#include "tests/support/fakes/display.h"

namespace {

using platform::Rect;
using platform::RandrMonitor;

RandrMonitor user(const char* name, int x, int y, int w, int h, bool primary = false) {
  return {name, x, y, w, h, primary, false};
}
RandrMonitor automatic(const char* name, int x, int y, int w, int h, bool primary = false) {
  return {name, x, y, w, h, primary, true};
}

TEST(SelectMonitors, OrdersFiltersAndPicksThePrimary) {
  struct Case {
    const char* what;
    std::vector<RandrMonitor> listed;
    std::vector<std::string> names;
    std::string primary;
  } cases[] = {
      {"screen monitor covered by user-defined ones (Xvfb with --setmonitor)",
       {user("left", 0, 0, 960, 1080), user("right", 960, 0, 960, 1080), automatic("screen", 0, 0, 1920, 1080)},
       {"left", "right"}, "left"},
      {"screen monitor only half covered goes too",
       {user("left", 0, 0, 960, 1080), automatic("screen", 0, 0, 1920, 1080)},
       {"left"}, "left"},
      {"a virtual screen larger than its monitors (2560x1440 and 1920x1080 lower)",
       {user("big", 0, 0, 2560, 1440), user("small", 2560, 360, 1920, 1080), automatic("screen", 0, 0, 4480, 1440, true)},
       {"big", "small"}, "big"},
      {"covered with a one-pixel gap goes",
       {user("left", 0, 0, 959, 1080), user("right", 960, 0, 960, 1080), automatic("screen", 0, 0, 1920, 1080)},
       {"left", "right"}, "left"},
      {"an output's automatic monitor apart from the user-defined ones stays",
       {automatic("eDP-1", 0, 0, 1920, 1080), user("wide-left", 1920, 0, 1720, 1440), user("wide-right", 3640, 0, 1720, 1440)},
       {"eDP-1", "wide-left", "wide-right"}, "eDP-1"},
      {"automatic monitors alone are kept, left to right",
       {automatic("HDMI-1", 1920, 0, 2560, 1440), automatic("eDP-1", 0, 0, 1920, 1080)},
       {"eDP-1", "HDMI-1"}, "eDP-1"},
      {"RandR's primary wins",
       {automatic("eDP-1", 0, 0, 1920, 1080), automatic("HDMI-1", 1920, 0, 2560, 1440, true)},
       {"eDP-1", "HDMI-1"}, "HDMI-1"},
      {"a covered automatic monitor's primary flag goes with it",
       {user("a", 0, 0, 100, 100), user("b", 100, 0, 100, 100), automatic("screen", 0, 0, 200, 100, true)},
       {"a", "b"}, "a"},
      {"left of and above the origin",
       {user("main", 0, 0, 1920, 1080), user("west", -1280, 0, 1280, 1024), user("north", 0, -1080, 1920, 1080)},
       {"west", "north", "main"}, "main"},
      {"none at the origin: the first",
       {user("b", 3000, 0, 100, 100), user("a", 2000, 0, 100, 100)},
       {"a", "b"}, "a"},
      {"stacked: top to bottom",
       {user("low", 0, 1080, 1920, 1080), user("high", 0, 0, 1920, 1080)},
       {"high", "low"}, "high"},
      {"empty ones dropped",
       {user("zero", 0, 0, 0, 1080), user("negative", 0, 0, 100, -5), user("real", 0, 0, 100, 100)},
       {"real"}, "real"},
      {"nothing listed", {}, {}, ""},
  };
  for (const Case& c : cases) {
    auto monitors = platform::select_monitors(c.listed);
    std::vector<std::string> names;
    std::string primary;
    int primaries = 0;
    for (const auto& m : monitors) {
      names.push_back(m.name);
      if (m.primary) primary = m.name, ++primaries;
      EXPECT_EQ(m.scale, 1.0) << c.what;
    }
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(primary, c.primary) << c.what;
    EXPECT_EQ(primaries, monitors.empty() ? 0 : 1) << c.what;
  }
}

TEST(SelectMonitors, KeepsGeometryExactlyAsListed) {
  auto monitors = platform::select_monitors({user("west", -1280, -200, 1280, 1024)});
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].rect, (Rect{-1280, -200, 1280, 1024}));
}

TEST(Covered, NeedsEveryPixel) {
  struct Case {
    Rect target;
    std::vector<Rect> cover;
    bool covered;
  } cases[] = {
      {{0, 0, 10, 10}, {{0, 0, 10, 10}}, true},
      {{0, 0, 10, 10}, {{-5, -5, 30, 30}}, true},
      {{0, 0, 10, 10}, {{0, 0, 5, 10}, {5, 0, 5, 10}}, true},
      {{0, 0, 10, 10}, {{0, 0, 6, 10}, {4, 0, 6, 10}}, true},
      {{0, 0, 10, 10}, {{0, 0, 5, 10}, {6, 0, 4, 10}}, false},
      {{0, 0, 10, 10}, {{0, 0, 10, 5}, {0, 5, 9, 5}}, false},
      {{0, 0, 10, 10}, {{0, 0, 5, 5}, {5, 0, 5, 5}, {0, 5, 5, 5}}, false},
      {{0, 0, 10, 10}, {}, false},
      {{-2147483647 - 1, 0, 4294967295u, 10}, {{-2147483647 - 1, 0, 4294967295u, 10}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::covered(c.target, c.cover), c.covered) << c.target.x << "," << c.target.w;
}

TEST(PixelConversion, GivesRgbaWithOpaqueAlphaWhateverTheFourthByte) {
  // Two rows of two pixels, each row padded to 12 bytes; the fourth byte is garbage.
  const std::uint8_t lsb[] = {0x30, 0x20, 0x10, 0x00, 0x60, 0x50, 0x40, 0x7f, 0xEE, 0xEE, 0xEE, 0xEE,
                              0x03, 0x02, 0x01, 0xff, 0xff, 0xfe, 0xfd, 0x01, 0xEE, 0xEE, 0xEE, 0xEE};
  const std::uint8_t msb[] = {0x00, 0x10, 0x20, 0x30, 0x7f, 0x40, 0x50, 0x60, 0xEE, 0xEE, 0xEE, 0xEE,
                              0xff, 0x01, 0x02, 0x03, 0x01, 0xfd, 0xfe, 0xff, 0xEE, 0xEE, 0xEE, 0xEE};
  const std::vector<std::uint8_t> expected = {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255,
                                              0x01, 0x02, 0x03, 255, 0xfd, 0xfe, 0xff, 255};
  for (bool msb_first : {false, true}) {
    auto format = platform::pixel_format(32, msb_first, 0xff0000, 0x00ff00, 0x0000ff);
    ASSERT_TRUE(format);
    std::vector<std::uint8_t> out(16, 0);
    platform::copy_to_rgba(msb_first ? msb : lsb, 12, *format, 2, 2, out.data(), 8);
    EXPECT_EQ(out, expected) << (msb_first ? "MSB first" : "LSB first");
  }
}

TEST(PixelConversion, FollowsTheMasks) {
  auto format = platform::pixel_format(32, false, 0x0000ff, 0x00ff00, 0xff0000);
  ASSERT_TRUE(format);
  const std::uint8_t rgbx[] = {0x11, 0x22, 0x33, 0x00};
  std::uint8_t out[4];
  platform::copy_to_rgba(rgbx, 4, *format, 1, 1, out, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 255}));
}

TEST(PixelConversion, RefusesAnythingButAWholeBytePerColourInThirtyTwoBits) {
  EXPECT_FALSE(platform::pixel_format(24, false, 0xff0000, 0xff00, 0xff));
  EXPECT_FALSE(platform::pixel_format(16, false, 0xf800, 0x07e0, 0x001f));
  EXPECT_FALSE(platform::pixel_format(32, false, 0x3ff00000, 0xffc00, 0x3ff));
  EXPECT_FALSE(platform::pixel_format(32, false, 0xff00000, 0xff000, 0xff));
  EXPECT_FALSE(platform::pixel_format(32, false, 0, 0xff00, 0xff));
}

TEST(FakeDisplay, CutsEachMonitorOutOfTheDesktopAndFailsOnRequest) {
  platform::FakeDisplay display({{"a", {-2, 0, 2, 1}, true, 1.0}, {"b", {0, 0, 1, 2}, false, 2.0}},
                                [](std::int32_t x, std::int32_t y) {
                                  return std::array<std::uint8_t, 4>{std::uint8_t(x + 10), std::uint8_t(y), 0, 255};
                                });
  auto monitors = display.monitors();
  ASSERT_TRUE(monitors);
  auto images = display.grab(*monitors);
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].pixels, (fw::Bytes{8, 0, 0, 255, 9, 0, 0, 255}));
  EXPECT_EQ((*images)[1].width, 1u);
  EXPECT_EQ((*images)[1].pixels, (fw::Bytes{10, 0, 0, 255, 10, 1, 0, 255}));
  display.grab_error = "capture monitor: broken";
  EXPECT_EQ(display.grab(*monitors).error(), "capture monitor: broken");
  display.monitors_error = "enumerate monitors: broken";
  EXPECT_EQ(display.monitors().error(), "enumerate monitors: broken");
}

}  // namespace
