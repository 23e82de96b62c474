// Where the recording panel goes and how its window is made: the monitor of the recording's
// centre, the corner of its work area at its scale, the labels replaced and the window options.
#include "src/recording/panel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo::recording {
namespace {

fw::MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  fw::MonitorInfo m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {x, y};
  m.work_size = {w, h};
  m.scale_factor = scale;
  return m;
}

fw::MonitorInfo with_work_area(fw::MonitorInfo m, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  m.work_position = {x, y};
  m.work_size = {w, h};
  return m;
}

// Two monitors side by side, as the test desktop has them, and one to the left of the origin.
const fw::MonitorInfo left = monitor(0, 0, 960, 1080);
const fw::MonitorInfo right = monitor(960, 0, 960, 1080);
const fw::MonitorInfo far_left = with_work_area(monitor(-1920, 0, 1920, 1080, 2.0), -1920, 0, 1920, 1040);

TEST(PanelPlacement, TheCornerOfTheWorkAreaOfTheMonitorHoldingTheCentre) {
  struct Case {
    const char* what;
    std::vector<fw::MonitorInfo> monitors;
    std::optional<fw::MonitorInfo> primary;
    Rect rect;
    std::optional<fw::PhysicalPosition> expected;
  } cases[] = {
      {"centre on the right monitor", {left, right}, left, {1000, 100, 640, 480}, fw::PhysicalPosition{1544, 746}},
      {"centre on the left monitor", {left, right}, right, {100, 100, 200, 200}, fw::PhysicalPosition{584, 746}},
      {"centre exactly on the left monitor's right edge", {left, right}, left, {900, 0, 120, 10},
       fw::PhysicalPosition{1544, 746}},
      {"centre past every monitor: the primary", {left, right}, left, {1900, 0, 100, 10}, fw::PhysicalPosition{584, 746}},
      {"a monitor left of the origin at scale 2", {far_left, left}, left, {-700, 300, 400, 400},
       fw::PhysicalPosition{-752, 372}},
      {"halves rounded toward zero: -3 + 5 / 2 is -1", {far_left, left}, left, {-3, 0, 5, 2},
       fw::PhysicalPosition{-752, 372}},
      {"a task bar on the right", {with_work_area(left, 0, 0, 920, 1080)}, std::nullopt, {10, 10, 10, 10},
       fw::PhysicalPosition{544, 746}},
      {"a bar at the top and one at the bottom", {with_work_area(left, 0, 30, 960, 1000)}, std::nullopt, {10, 10, 10, 10},
       fw::PhysicalPosition{584, 696}},
      {"no monitor holds it and there is no primary", {left}, std::nullopt, {-500, -500, 10, 10}, std::nullopt},
      {"no monitors at all", {}, std::nullopt, {0, 0, 10, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = panel_monitor(c.monitors, c.primary, c.rect);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.what;
    if (!chosen) continue;
    auto at = panel_position(*chosen);
    EXPECT_EQ(at.x, c.expected->x) << c.what;
    EXPECT_EQ(at.y, c.expected->y) << c.what;
  }
}

TEST(PanelPlacement, OffsetsFollowTheMonitorsScale) {
  struct Case {
    double scale;
    std::int32_t dx, dy;
  } cases[] = {{1.0, 376, 334}, {1.25, 470, 417}, {1.5, 564, 501}, {2.0, 752, 668}, {std::nan(""), 0, 0}};
  for (const auto& c : cases) {
    auto at = panel_position(monitor(100, 50, 3000, 2000, c.scale));
    EXPECT_EQ(at.x, 3100 - c.dx) << c.scale;
    EXPECT_EQ(at.y, 2050 - c.dy) << c.scale;
  }
}

TEST(PanelPlacement, ALargerTextSizeMovesTheLargerPanelInByItsSize) {
  struct Case {
    double scale, text_scale;
    std::int32_t dx, dy;
  } cases[] = {{1.0, 1.5, 564, 501}, {2.0, 1.5, 1128, 1002}, {1.0, 1.25, 470, 418}, {1.0, std::nan(""), 376, 334},
               {1.0, 0.0, 376, 334}, {1.0, -2.0, 376, 334}};
  for (const auto& c : cases) {
    auto at = panel_position(monitor(100, 50, 3000, 2000, c.scale), c.text_scale);
    EXPECT_EQ(at.x, 3100 - c.dx) << c.scale << " " << c.text_scale;
    EXPECT_EQ(at.y, 2050 - c.dy) << c.scale << " " << c.text_scale;
  }
}

TEST(PanelWindow, ALargerTextSizeMakesALargerPanel) {
  struct Case {
    double text_scale, width, height;
  } cases[] = {{1.5, 540, 477}, {2.0, 720, 636}, {1.25, 450, 398}, {std::nan(""), 360, 318}, {0.0, 360, 318}};
  for (const auto& c : cases) {
    const auto options = panel_window_options("20250314-093005-042", true, c.text_scale);
    ASSERT_TRUE(options.inner_size);
    EXPECT_EQ(options.inner_size->width, c.width) << c.text_scale;
    EXPECT_EQ(options.inner_size->height, c.height) << c.text_scale;
  }
}

TEST(PanelWindow, OnlyLabelsStartingWithThePrefixArePanels) {
  for (const char* label : {"recording-", "recording-20250314-093005-042", "recording-x"})
    EXPECT_TRUE(is_panel_label(label)) << label;
  for (const char* label : {"recording", "Recording-20250314-093005-042", "RECORDING-", "xrecording-", "video-1", ""})
    EXPECT_FALSE(is_panel_label(label)) << label;
}

TEST(PanelWindow, AHiddenUnfocusedUtilityWindowKeptAbove) {
  const auto options = panel_window_options("20250314-093005-042", true);
  EXPECT_EQ(options.url, "index.html?win=recording&id=20250314-093005-042");
  EXPECT_EQ(options.title, "kelvo recording");
  ASSERT_TRUE(options.inner_size);
  EXPECT_EQ(options.inner_size->width, 360);
  EXPECT_EQ(options.inner_size->height, 318);
  EXPECT_FALSE(options.resizable);
  EXPECT_FALSE(options.decorations);
  EXPECT_TRUE(options.always_on_top);
  EXPECT_TRUE(options.skip_taskbar);
  EXPECT_TRUE(options.tool_window);
  EXPECT_FALSE(options.visible);
  EXPECT_FALSE(options.focus);
  // The page says "Copied to clipboard" only when the copy before it worked.
  EXPECT_EQ(panel_window_options("20250314-093005-042", false).url,
            "index.html?win=recording&id=20250314-093005-042&copied=0");
}

}  // namespace
}  // namespace kelvo::recording
