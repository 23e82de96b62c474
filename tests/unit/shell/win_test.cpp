// The editor window's geometry and the image size read from a capture document.
#include "src/shell/win.h"

#include <gtest/gtest.h>

using namespace kelvo;

namespace {

TEST(EditorGeometry, SizedFromTheImageCappedAndCentred) {
  struct Case {
    std::uint32_t iw, ih;
    Rect monitor;
    std::uint32_t w, h;
    std::int32_t x, y;
  } cases[] = {
      {1000, 600, {0, 0, 1920, 1080}, 1048, 740, 436, 170},
      {3000, 2000, {0, 0, 1920, 1080}, 1728, 972, 96, 54},
      {100, 100, {0, 0, 1920, 1080}, 720, 480, 600, 300},
      {0, 0, {0, 0, 1920, 1080}, 720, 480, 600, 300},
      {800, 600, {0, 0, 1920, 1080}, 848, 740, 536, 170},
      {1000, 300, {1920, -200, 700, 400}, 720, 480, 1920, -200},  // narrower than the minimum
      {4000000000u, 4000000000u, {0, 0, 1920, 1080}, 1728, 972, 96, 54},
  };
  for (const auto& c : cases) {
    auto g = win::editor_geometry(c.iw, c.ih, c.monitor);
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

}  // namespace
