// The window snapshot's rules, apart from any server: which windows are listed, in what order and
// with what rectangle; and the repair of titles.
#include "platform/windows.h"

#include <gtest/gtest.h>

namespace {

using platform::Rect;
using platform::WindowFacts;

WindowFacts plain(std::uint64_t id, Rect outer) {
  WindowFacts f;
  f.id = id;
  f.viewable = true;
  f.outer = outer;
  return f;
}

std::vector<std::uint64_t> ids(const std::vector<platform::TopLevelWindow>& windows) {
  std::vector<std::uint64_t> out;
  for (const auto& w : windows) out.push_back(w.id);
  return out;
}

TEST(SelectWindows, ListsTopmostFirst) {
  auto windows = platform::select_windows({plain(1, {0, 0, 10, 10}), plain(2, {5, 5, 10, 10}), plain(3, {0, 0, 1, 1})});
  EXPECT_EQ(ids(windows), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST(SelectWindows, LeavesOutWhatAUserCannotPick) {
  struct Case {
    const char* what;
    void (*change)(WindowFacts&);
    bool listed;
  } cases[] = {
      {"plain", [](WindowFacts&) {}, true},
      {"empty title", [](WindowFacts& f) { f.title.clear(); }, true},
      {"own process", [](WindowFacts& f) { f.own_process = true; }, false},
      {"not viewable", [](WindowFacts& f) { f.viewable = false; }, false},
      {"InputOnly", [](WindowFacts& f) { f.input_only = true; }, false},
      {"override-redirect", [](WindowFacts& f) { f.override_redirect = true; }, false},
      {"hidden (minimised)", [](WindowFacts& f) { f.hidden = true; }, false},
      {"desktop or dock", [](WindowFacts& f) { f.desktop_or_dock = true; }, false},
      {"zero width", [](WindowFacts& f) { f.outer.w = 0; }, false},
      {"shadow as wide as the window", [](WindowFacts& f) { f.shadow_left = 60, f.shadow_right = 40; }, false},
  };
  for (const Case& c : cases) {
    WindowFacts f = plain(7, {10, 20, 100, 50});
    f.title = "title";
    c.change(f);
    EXPECT_EQ(platform::select_windows({f}).size(), c.listed ? 1u : 0u) << c.what;
  }
}

TEST(SelectWindows, VisibleRectangleIsFramePlusWindowMinusShadow) {
  struct Case {
    const char* what;
    std::int32_t frame[4];   // left, right, top, bottom
    std::int32_t shadow[4];  // left, right, top, bottom
    Rect rect;
  } cases[] = {
      {"bare", {0, 0, 0, 0}, {0, 0, 0, 0}, {100, 200, 300, 150}},
      {"window manager frame", {2, 3, 25, 4}, {0, 0, 0, 0}, {98, 175, 305, 179}},
      {"client-side shadow", {0, 0, 0, 0}, {10, 11, 12, 13}, {110, 212, 279, 125}},
      {"both", {1, 1, 20, 1}, {5, 5, 5, 5}, {104, 185, 292, 161}},
  };
  for (const Case& c : cases) {
    WindowFacts f = plain(1, {100, 200, 300, 150});
    f.frame_left = c.frame[0], f.frame_right = c.frame[1], f.frame_top = c.frame[2], f.frame_bottom = c.frame[3];
    f.shadow_left = c.shadow[0], f.shadow_right = c.shadow[1], f.shadow_top = c.shadow[2], f.shadow_bottom = c.shadow[3];
    auto windows = platform::select_windows({f});
    ASSERT_EQ(windows.size(), 1u) << c.what;
    EXPECT_EQ(windows[0].rect, c.rect) << c.what;
  }
}

TEST(SelectWindows, FrameLeftOfTheEdgeOfTheRangeIsNotWrapped) {
  WindowFacts f = plain(1, {-2147483647 - 1, 0, 100, 100});
  f.frame_left = 10;
  EXPECT_TRUE(platform::select_windows({f}).empty());
  WindowFacts g = plain(2, {-20, -30, 10, 10});
  g.frame_top = 5;
  auto windows = platform::select_windows({g});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].rect, (Rect{-20, -35, 10, 15}));
}

TEST(ValidUtf8, ReplacesEachBrokenSequence) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::valid_utf8(c.in), c.out) << c.in;
}

}  // namespace
