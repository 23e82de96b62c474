// The Wayland display's rules: the portal's answer read, and its one image cut per monitor.
#include <gtest/gtest.h>

#include <string>

#include "platform/display.h"
#include "platform/screenshot_portal.h"

namespace {

using platform::Monitor;
using platform::Rect;

// An image whose every pixel tells where it was: red and green are x and y (mod 256), blue the
// next four bits of both.
fw::RgbaImage coordinates(std::uint32_t width, std::uint32_t height) {
  fw::RgbaImage image{width, height, fw::Bytes(std::size_t(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t(y) * width + x) * 4;
      p[0] = x & 0xff;
      p[1] = y & 0xff;
      p[2] = (((x >> 8) & 0xf) << 4) | ((y >> 8) & 0xf);
      p[3] = 7;  // the file's alpha, which a screen does not have
    }
  return image;
}

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
Pixel at(const fw::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}
Pixel from(std::uint32_t x, std::uint32_t y) {
  return {int(x & 0xff), int(y & 0xff), int((((x >> 8) & 0xf) << 4) | ((y >> 8) & 0xf)), 255};
}

// A monitor of a compositor that lays monitors out in logical pixels: its physical rectangle over
// its scale.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, int scale) {
  Monitor m;
  m.rect = Rect{x, y, w, h};
  m.scale = scale;
  m.layout = Rect{x / scale, y / scale, w / scale, h / scale};
  return m;
}
// One of a compositor that lays them out in physical pixels (GNOME's default).
Monitor physical(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, int scale) {
  Monitor m = monitor(x, y, w, h, scale);
  m.layout = m.rect;
  return m;
}

TEST(CutScreenshot, EachMonitorGetsItsOwnPixelsAtItsScale) {
  struct Probe {
    std::uint32_t x, y;  // on the monitor
    Pixel seen;
  };
  struct Case {
    const char* what;
    fw::RgbaImage shot;
    std::vector<Monitor> monitors;
    std::vector<std::vector<Probe>> probes;  // per monitor
  };
  const Pixel black{0, 0, 0, 255};
  Case cases[] = {
      {"two monitors side by side, the second lower and larger (a ragged layout)",
       coordinates(1280 + 1920, 1080),
       {monitor(0, 0, 1280, 720, 1), monitor(1280, 0, 1920, 1080, 1)},
       {{{0, 0, from(0, 0)}, {1279, 719, from(1279, 719)}},
        {{0, 0, from(1280, 0)}, {1919, 1079, from(3199, 1079)}, {17, 900, from(1297, 900)}}}},
      {"both at scale 2: the image is in physical pixels of the logical layout",
       coordinates(2 * (640 + 960), 2 * 540),
       {monitor(0, 0, 1280, 720, 2), monitor(1280, 0, 1920, 1080, 2)},
       {{{0, 0, from(0, 0)}, {1279, 719, from(1279, 719)}}, {{0, 0, from(1280, 0)}, {1919, 1079, from(3199, 1079)}}}},
      {"mixed scales: an image at twice the layout, the scale-1 monitor takes every second pixel",
       coordinates(2 * (1280 + 960), 2 * 720),
       {monitor(0, 0, 1280, 720, 1), monitor(2560, 0, 1920, 1080, 2)},
       {{{0, 0, from(1, 1)}, {10, 20, from(21, 41)}, {1279, 719, from(2559, 1439)}},
        {{0, 0, from(2560, 0)}, {1919, 1079, from(4479, 1079)}}}},
      {"GNOME's physical layout, one monitor at scale 2: the image is the monitors' pixels side by side",
       coordinates(1280 + 1920, 1080),
       {physical(0, 0, 1280, 720, 1), physical(1280, 0, 1920, 1080, 2)},
       {{{1279, 719, from(1279, 719)}}, {{0, 0, from(1280, 0)}, {1919, 1079, from(3199, 1079)}, {400, 300, from(1680, 300)}}}},
      {"a monitor left of and above the origin",
       coordinates(1920 + 1280, 1080),
       {monitor(-1280, 0, 1280, 720, 1), monitor(0, 0, 1920, 1080, 1)},
       {{{0, 0, from(0, 0)}, {5, 6, from(5, 6)}}, {{0, 0, from(1280, 0)}}}},
      {"an image shorter than the layout: what it does not show is opaque black",
       coordinates(1280 + 1920, 720),
       {monitor(0, 0, 1280, 720, 1), monitor(1280, 0, 1920, 1080, 1)},
       {{{1279, 719, from(1279, 719)}}, {{0, 719, from(1280, 719)}, {0, 720, black}, {1919, 1079, black}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cut = platform::cut_screenshot(c.shot, c.monitors);
    ASSERT_EQ(cut.size(), c.monitors.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].width, c.monitors[i].rect.w);
      EXPECT_EQ(cut[i].height, c.monitors[i].rect.h);
      ASSERT_EQ(cut[i].pixels.size(), std::size_t(cut[i].width) * cut[i].height * 4);
      for (const auto& p : c.probes[i]) EXPECT_EQ(at(cut[i], p.x, p.y), p.seen) << "monitor " << i << " at " << p.x << "," << p.y;
    }
  }
}

TEST(CutScreenshot, AnEqualScaleCopiesEveryPixelExactly) {
  const auto shot = coordinates(300 + 200, 150);
  auto cut = platform::cut_screenshot(shot, {monitor(0, 0, 300, 150, 1), monitor(300, 0, 200, 100, 1)});
  ASSERT_EQ(cut.size(), 2u);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) ASSERT_EQ(at(cut[1], x, y), from(300 + x, y)) << x << "," << y;
}

TEST(PhysicalRect, FollowsTheCompositorsLayout) {
  struct Case {
    Rect layout;
    int scale;
    bool physical_layout;
    Rect physical;
  } cases[] = {
      {{960, 0, 960, 540}, 2, false, {1920, 0, 1920, 1080}},   // logical layout: times the scale
      {{1280, 0, 1920, 1080}, 2, true, {1280, 0, 1920, 1080}},  // physical layout: as it is
      {{-1280, 0, 1280, 720}, 1, false, {-1280, 0, 1280, 720}},
      {{0, 0, 1280, 720}, 3, false, {0, 0, 3840, 2160}},
  };
  for (const auto& c : cases) {
    const Rect got = platform::physical_rect(c.layout, c.scale, c.physical_layout);
    EXPECT_TRUE(got.x == c.physical.x && got.y == c.physical.y && got.w == c.physical.w && got.h == c.physical.h)
        << got.x << "," << got.y << " " << got.w << "x" << got.h;
  }
}

TEST(ScreenshotFile, ReadsTheResponseOfTheRequest) {
  struct Case {
    const char* response;  // GVariant text of the Response signal's parameters
    bool ok;
    std::string text;  // the path, or a part of the error
  } cases[] = {
      {"(uint32 0, {'uri': <'file:///home/u/Pictures/Screenshot%20from%20now.png'>})", true,
       "/home/u/Pictures/Screenshot from now.png"},
      {"(uint32 1, @a{sv} {})", false, "refused"},
      {"(uint32 2, @a{sv} {})", false, "could not take"},
      {"(uint32 1, {'uri': <'file:///tmp/x.png'>})", false, "refused"},  // a file with a refusal is not taken
      {"(uint32 0, @a{sv} {})", false, "without an image"},
      {"(uint32 0, {'uri': <uint32 5>})", false, "without an image"},
      {"(uint32 0, {'uri': <'https://example.org/x.png'>})", false, "not a local file"},
      {"('no', 1)", false, "could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    GVariant* response = g_variant_ref_sink(g_variant_new_parsed(c.response));
    auto file = platform::screenshot_file(response);
    g_variant_unref(response);
    ASSERT_EQ(file.has_value(), c.ok) << (file ? *file : file.error());
    if (c.ok)
      EXPECT_EQ(*file, c.text);
    else
      EXPECT_NE(file.error().find(c.text), std::string::npos) << file.error();
  }
}

}  // namespace
