// The pixels of the generated recording icon.
#include "src/shell/tray.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

TEST(TrayIcon, RecordingPixels) {
  auto icon = kelvo::tray::recording_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  auto at = [&](int x, int y) {
    const auto* p = &icon.pixels[(std::size_t(y) * 32 + x) * 4];
    return std::make_tuple(int(p[0]), int(p[1]), int(p[2]), int(p[3]));
  };
  struct Case {
    int x, y;
    std::tuple<int, int, int, int> rgba;
  } cases[] = {
      {15, 15, {255, 59, 48, 255}},    {16, 16, {255, 59, 48, 255}},   {0, 0, {255, 255, 255, 0}},
      {31, 31, {255, 255, 255, 0}},    {15, 4, {255, 61, 50, 255}},    {15, 3, {255, 255, 255, 255}},
      {15, 1, {255, 255, 255, 252}},   {24, 24, {255, 161, 155, 255}}, {26, 26, {255, 255, 255, 165}},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.x, c.y), c.rgba) << c.x << "," << c.y;
  EXPECT_EQ(std::get<3>(at(15, 0)), 0);
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) EXPECT_EQ(icon.pixels[i], 255) << i / 4;
}

}  // namespace
