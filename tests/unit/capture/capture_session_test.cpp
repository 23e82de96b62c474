// The overlay records, labels and window picking of a capture session.
#include "src/capture/capture_session.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using kelvo::CaptureSession;
using kelvo::MonitorFrame;
using kelvo::OverlayInfo;
using kelvo::Rect;

MonitorFrame frame(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  MonitorFrame f;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  f.scale = scale;
  return f;
}

TEST(OverlayInfo, JsonFormOnThreeMonitors) {
  CaptureSession session;
  session.session = 4;
  session.mode = kelvo::CaptureMode::edit;
  session.frames = {frame(-1920, 0, 1920, 1080, 1.25), frame(0, 0, 2560, 1440), frame(2560, 200, 800, 600, NAN)};
  std::vector<std::string> texts;
  for (std::uint64_t i = 0; i < 3; ++i) texts.push_back(kelvo::to_json(*OverlayInfo::for_monitor(session, i)).dump());
  EXPECT_EQ(texts[0],
            R"({"session":4,"index":0,"count":3,"x":-1920,"y":0,"width":1920,"height":1080,"scale":1.25,"mode":"edit","virtualRect":{"x":-1920,"y":0,"w":5280,"h":1440},"windowPicks":true})");
  EXPECT_EQ(texts[2],
            R"({"session":4,"index":2,"count":3,"x":2560,"y":200,"width":800,"height":600,"scale":null,"mode":"edit","virtualRect":{"x":-1920,"y":0,"w":5280,"h":1440},"windowPicks":true})");
  EXPECT_FALSE(OverlayInfo::for_monitor(session, 3));
  // A desktop that lists no windows tells every overlay so, for its hint.
  session.window_picks = false;
  EXPECT_EQ(kelvo::to_json(*OverlayInfo::for_monitor(session, 1))["windowPicks"], false);
}

TEST(OverlayInfo, VirtualRectAndScaleForms) {
  EXPECT_EQ(kelvo::to_json(kelvo::bounding_rect({{-1920, 0, 1920, 1080}, {0, 0, 2560, 1440}})).dump(),
            R"({"x":-1920,"y":0,"w":4480,"h":1440})");
  EXPECT_EQ(kelvo::to_json(kelvo::bounding_rect({{10, 20, 30, 40}})).dump(), R"({"x":10,"y":20,"w":30,"h":40})");
  // Edges past the 32-bit range do not wrap.
  Rect wide = kelvo::bounding_rect({{INT32_MAX - 10, 0, 4000000000u, 1}});
  EXPECT_EQ(wide.w, 4000000000u);
  CaptureSession s;
  s.frames = {frame(0, 0, 10, 10, 1.1)};
  EXPECT_EQ(kelvo::to_json(*OverlayInfo::for_monitor(s, 0))["scale"].dump(), "1.1");
  s.frames = {frame(0, 0, 10, 10, INFINITY)};
  EXPECT_TRUE(kelvo::to_json(*OverlayInfo::for_monitor(s, 0))["scale"].is_null());
}

TEST(OverlayLabels, OnlyOverlayDashDecimal) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> index;
  } cases[] = {
      {"overlay-0", 0},       {"overlay-12", 12},      {"overlay-+3", 3},
      {"overlay-", {}},       {"overlay-+", {}},       {"overlay--1", {}},
      {"overlay-a", {}},      {"overlay-1x", {}},      {"overlay-99999999999999999999", {}},
      {"editor-1", {}},       {"overlay", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::overlay_label_index(c.label), c.index) << c.label;
}

TEST(WindowPicking, TopmostContainingWindowWins) {
  std::vector<kelvo::WindowInfo> windows = {
      {{100, 100, 50, 50}, "small on top"},
      {{0, 0, 400, 300}, "big below"},
      {{-800, -100, 300, 200}, "left of primary"},
  };
  struct Case {
    std::int32_t x, y;
    std::optional<Rect> hit;
  } cases[] = {
      {120, 120, Rect{100, 100, 50, 50}},
      {150, 120, Rect{0, 0, 400, 300}},  // right edge of the small one is outside it
      {399, 299, Rect{0, 0, 400, 300}},
      {400, 10, std::nullopt},
      {-700, -50, Rect{-800, -100, 300, 200}},
      {5000, 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto hit = kelvo::pick_window(windows, c.x, c.y);
    ASSERT_EQ(hit.has_value(), c.hit.has_value()) << c.x << "," << c.y;
    if (hit) {
      EXPECT_EQ(kelvo::to_json(*hit), kelvo::to_json(*c.hit));
    }
  }
  EXPECT_FALSE(kelvo::pick_window({}, 0, 0));
}

}  // namespace
