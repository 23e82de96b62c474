// The editor window's geometry and the image size read from a capture document; the video
// editor's monitor, size and place from the cursor and the work areas.
#include "src/shell/win.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/shell/numbers.h"

using namespace kelvo;

namespace {

TEST(EditorGeometry, SizedFromTheImageAtTheScaleCappedAndCentred) {
  struct Case {
    std::uint32_t iw, ih;
    Rect monitor;
    std::uint32_t w, h;
    std::int32_t x, y;
    double scale = 1;
  } cases[] = {
      {1000, 600, {0, 0, 1920, 1080}, 1048, 740, 436, 170},
      {3000, 2000, {0, 0, 1920, 1080}, 1728, 972, 96, 54},
      {100, 100, {0, 0, 1920, 1080}, 720, 480, 600, 300},
      {0, 0, {0, 0, 1920, 1080}, 720, 480, 600, 300},
      {800, 600, {0, 0, 1920, 1080}, 848, 740, 536, 170},
      {1000, 300, {1920, -200, 700, 400}, 720, 480, 1920, -200},  // narrower than the minimum
      {4000000000u, 4000000000u, {0, 0, 1920, 1080}, 1728, 972, 96, 54},
      // The page's frame and smallest size grow with the scale; the image keeps its pixels.
      {2000, 1200, {0, 0, 3840, 2160}, 2096, 1480, 872, 340, 2},
      {100, 100, {0, 0, 3840, 2160}, 1440, 960, 1200, 600, 2},
      {100, 100, {0, 0, 3840, 2160}, 1080, 720, 1380, 720, 1.5},
      {100, 100, {0, 0, 3840, 2160}, 720, 480, 1560, 840, 0},  // a scale that is no scale counts as 1
      {8000, 8000, {0, 0, 3840, 2160}, 3456, 1944, 192, 108, 2},
      // Whole page pixels, so that the page's area holds the image's every pixel.
      {1401, 901, {0, 0, 3840, 2160}, 1498, 1182, 1171, 489, 2},
      {8000, 8000, {0, 0, 1931, 1091}, 1736, 980, 97, 55, 2},  // an odd cap, rounded down
  };
  for (const auto& c : cases) {
    auto g = win::editor_geometry(c.iw, c.ih, c.monitor, c.scale);
    EXPECT_EQ(g.size.width, c.w) << c.iw << "x" << c.ih;
    EXPECT_EQ(g.size.height, c.h) << c.iw << "x" << c.ih;
    EXPECT_EQ(g.position.x, c.x) << c.iw << "x" << c.ih;
    EXPECT_EQ(g.position.y, c.y) << c.iw << "x" << c.ih;
  }
}

TEST(EditorImageSize, BackgroundMembersElse800By600) {
  struct Case {
    const char* json;
    std::uint32_t w, h;
  } cases[] = {
      {R"({"doc":{"background":{"width":300,"height":200}}})", 300, 200},
      {R"({"doc":{"shapes":[]}})", 800, 600},
      {R"({"doc":{"background":{"width":-1,"height":2.5}}})", 800, 600},
      {R"({"doc":{"background":{"width":4294967297,"height":"7"}}})", 1, 600},
      {R"([1,2])", 800, 600},
  };
  for (const auto& c : cases) {
    auto s = win::editor_image_size(fw::Json::parse(c.json));
    EXPECT_EQ(s.width, c.w) << c.json;
    EXPECT_EQ(s.height, c.h) << c.json;
  }
}

// Opening a capture from Recent reads its stored text: a damaged one is the parser's error, never a
// crash, and a document of wrong types still opens at the default size.
TEST(EditorImageSize, StoredTextsAsTheyMayBeDamaged) {
  const std::string good = R"({"doc":{"background":{"width":300,"height":200}},"history":null})";
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // the start of it; null: opens at w × h
    std::uint32_t w = 0, h = 0;
  } cases[] = {
      {"whole", good, nullptr, 300, 200},
      {"truncated", good.substr(0, 30), "[json.exception.parse_error.101] parse error at line 1, column 31"},
      {"empty", "", "[json.exception.parse_error.101] parse error at line 1, column 1"},
      {"invalid JSON", "{doc: 1}", "[json.exception.parse_error.101] parse error at line 1, column 2"},
      {"NaN", R"({"doc":{"background":{"width":NaN}}})", "[json.exception.parse_error.101] parse error"},
      {"huge number", R"({"doc":{"background":{"width":1e999}}})", "[json.exception.out_of_range.406] number overflow"},
      {"invalid UTF-8", "{\"doc\":\"\xFF\"}", "[json.exception.parse_error.101] parse error"},
      {"history 100,000 deep", R"({"doc":{},"history":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "recursion limit exceeded"},
      {"history 127 deep", R"({"doc":{},"history":)" + std::string(127, '[') + std::string(127, ']') + "}", nullptr, 800, 600},
      {"doc a list", R"({"doc":[1],"history":7})", nullptr, 800, 600},
      {"background a text", R"({"doc":{"background":"big"}})", nullptr, 800, 600},
      {"null", "null", nullptr, 800, 600},
  };
  for (const auto& c : cases) {
    auto size = win::editor_image_size_of(c.text);
    if (c.error) {
      ASSERT_FALSE(size) << c.what;
      EXPECT_EQ(size.error().rfind(c.error, 0), 0u) << c.what << ": " << size.error();
    } else {
      ASSERT_TRUE(size) << c.what << ": " << size.error();
      EXPECT_EQ(size->width, c.w) << c.what;
      EXPECT_EQ(size->height, c.h) << c.what;
    }
  }
}

fw::MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t bottom_bar = 0) {
  fw::MonitorInfo m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {x, y};
  m.work_size = {w, h - bottom_bar};
  return m;
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();

// The cursor's monitor, else the primary, then nine tenths of its work area centred in it.
TEST(VideoEditorPlacement, TheWorkAreaOfTheCursorsMonitorElseThePrimary) {
  const auto main = monitor(0, 0, 1920, 1080, 40);
  const auto left = monitor(-2560, 0, 2560, 1440, 40);
  const auto beside = monitor(1920, 0, 1280, 1024);
  const auto far = monitor(2147482000, 0, 2000, 1000);
  struct Case {
    const char* what;
    std::vector<fw::MonitorInfo> monitors;
    std::optional<fw::MonitorInfo> primary;
    std::optional<fw::CursorPosition> cursor;  // none: it could not be read
    std::optional<win::EditorGeometry> expected;  // none: no monitor, the window system places it
  } cases[] = {
      {"1920 x 1040 work area at the origin", {main}, main, fw::CursorPosition{500.7, 300.2},
       win::EditorGeometry{{1728, 936}, {96, 52}}},
      {"a secondary monitor left of the origin", {main, left}, main, fw::CursorPosition{-1000.5, 700},
       win::EditorGeometry{{2304, 1260}, {-2432, 70}}},
      {"outside every monitor: the primary", {main, left}, main, fw::CursorPosition{5000, 5000},
       win::EditorGeometry{{1728, 936}, {96, 52}}},
      {"the cursor unreadable: the primary", {left, main}, main, std::nullopt, win::EditorGeometry{{1728, 936}, {96, 52}}},
      {"-0.7 truncates to 0, on the monitor at the origin", {left, main}, left, fw::CursorPosition{-0.7, 10},
       win::EditorGeometry{{1728, 936}, {96, 52}}},
      {"-1 is on the monitor left of it", {main, left}, main, fw::CursorPosition{-1, 10},
       win::EditorGeometry{{2304, 1260}, {-2432, 70}}},
      {"a right edge belongs to the next monitor", {main, beside}, main, fw::CursorPosition{1920, 10},
       win::EditorGeometry{{1152, 921}, {1984, 51}}},
      {"not a number is 0", {left, main}, left, fw::CursorPosition{nan, nan}, win::EditorGeometry{{1728, 936}, {96, 52}}},
      {"far past the 32-bit range saturates", {main, far}, main, fw::CursorPosition{1e12, 10},
       win::EditorGeometry{{1800, 900}, {2147482100, 50}}},
      {"outside every monitor and no primary", {left}, std::nullopt, fw::CursorPosition{100, 100}, std::nullopt},
      {"no monitors at all", {}, std::nullopt, fw::CursorPosition{0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<fw::PhysicalPosition> point;
    if (c.cursor) point = win::cursor_point(*c.cursor);
    const auto chosen = win::video_editor_monitor(c.monitors, c.primary, point);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.what;
    if (!chosen) continue;
    const auto g = win::video_editor_geometry(*chosen);
    EXPECT_EQ(g.size.width, c.expected->size.width) << c.what;
    EXPECT_EQ(g.size.height, c.expected->size.height) << c.what;
    EXPECT_EQ(g.position.x, c.expected->position.x) << c.what;
    EXPECT_EQ(g.position.y, c.expected->position.y) << c.what;
  }
}

TEST(VideoEditorGeometry, NineTenthsTruncatedAndTheSpareHalvedTowardZero) {
  struct Case {
    fw::PhysicalPosition work_position;
    fw::PhysicalSize work_size;
    win::EditorGeometry expected;
  } cases[] = {
      {{0, 0}, {1001, 1009}, {{900, 908}, {50, 50}}},
      {{-3, -5}, {11, 7}, {{9, 6}, {-2, -5}}},
      {{0, 30}, {1, 1}, {{0, 0}, {0, 30}}},
      {{100, 100}, {0, 0}, {{0, 0}, {100, 100}}},
      // The largest work area: the product stays inside 0 … 4294967295.
      {{0, 0}, {4294967295u, 4294967295u}, {{3865470565u, 3865470565u}, {214748365, 214748365}}},
      // A sum past the 32-bit range wraps as the window system's arithmetic does.
      {{int_max, int_min}, {100, 100}, {{90, 90}, {int_min + 4, int_min + 5}}},
  };
  for (const auto& c : cases) {
    fw::MonitorInfo m;
    m.work_position = c.work_position;
    m.work_size = c.work_size;
    const auto g = win::video_editor_geometry(m);
    const std::string what = std::to_string(c.work_size.width) + "x" + std::to_string(c.work_size.height);
    EXPECT_EQ(g.size.width, c.expected.size.width) << what;
    EXPECT_EQ(g.size.height, c.expected.size.height) << what;
    EXPECT_EQ(g.position.x, c.expected.position.x) << what;
    EXPECT_EQ(g.position.y, c.expected.position.y) << what;
  }
}

TEST(CursorPoint, TruncatedTowardZeroSaturatingNotANumberZero) {
  struct Case {
    double value;
    std::int32_t expected;
  } cases[] = {
      {1.9, 1},         {-1.9, -1},      {-0.5, 0},       {nan, 0},
      {inf, int_max},   {-inf, int_min}, {3e9, int_max},  {-3e9, int_min},
      {2147483647.9, int_max}, {-2147483648.9, int_min}, {-2147483647.5, -2147483647},
  };
  for (const auto& c : cases) {
    const auto p = win::cursor_point({c.value, c.value});
    EXPECT_EQ(p.x, c.expected) << c.value;
    EXPECT_EQ(p.y, c.expected) << c.value;
  }
}

TEST(Numbers, UnsignedTruncationHeldToItsRange) {
  struct Case {
    double value;
    std::uint32_t expected;
  } cases[] = {
      {nan, 0}, {-inf, 0}, {-0.9, 0}, {-5, 0}, {0.99, 0}, {1728.9, 1728}, {4294967294.5, 4294967294u},
      {4294967295.0, 4294967295u}, {4294967296.0, 4294967295u}, {1e300, 4294967295u}, {inf, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers::truncate_u32(c.value), c.expected) << c.value;
}

}  // namespace
