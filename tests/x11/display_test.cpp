// Monitors and the grab against the X server of scripts/x-session: two RandR monitors of
// 960x1080 side by side, and windows painted in known colours.
#include "platform/display.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace {

using platform::Monitor;
using platform::Rect;

struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

// A plain window filled by the server with one colour, mapped for as long as it lives.
class Painted {
 public:
  Painted(::Display* d, Rect r, unsigned long rgb) : d_(d) {
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.override_redirect = True;
    w_ = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(d, w_);
    XSync(d, False);
  }
  ~Painted() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  ::Window w_;
};

std::array<std::uint8_t, 4> at(const fw::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

class X11DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::X11Display::open();
    ASSERT_TRUE(opened) << opened.error();
    display = std::move(*opened);
    x.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(x);
  }
  std::unique_ptr<platform::X11Display> display;
  std::unique_ptr<::Display, DisplayCloser> x;
};

TEST_F(X11DisplayTest, ListsTheTwoRandrMonitorsInPhysicalPixels) {
  auto monitors = display->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "kelvo-left");
  EXPECT_EQ((*monitors)[0].rect, (Rect{0, 0, 960, 1080}));
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_EQ((*monitors)[1].name, "kelvo-right");
  EXPECT_EQ((*monitors)[1].rect, (Rect{960, 0, 960, 1080}));
  EXPECT_FALSE((*monitors)[1].primary);
  for (const Monitor& m : *monitors) EXPECT_EQ(m.scale, 1.0) << m.name;
}

bool all_scaled(const fw::Result<std::vector<Monitor>>& monitors, double scale) {
  if (!monitors || monitors->size() != 2) return false;
  for (const Monitor& m : *monitors)
    if (m.scale != scale) return false;
  return true;
}

TEST_F(X11DisplayTest, ScaleIsGdksMonitorScaleOnAnyThread) {
  // GDK reads GDK_SCALE once, when it opens the display: a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("GDK_SCALE", "2", 1);
        gtk_init(nullptr, nullptr);
        auto d = platform::X11Display::open();
        if (!d) std::exit(2);
        bool on_main = all_scaled((*d)->monitors(), 2.0);
        // From another thread while the main loop runs, as on the capture thread.
        // The thread starts once the loop runs, and quits it through the loop: a quit before the
        // run starts is lost, and the thread would otherwise find the main context free.
        bool elsewhere = false;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::thread capture;
        auto start = [&] {
          capture = std::thread([&] {
            elsewhere = all_scaled((*d)->monitors(), 2.0);
            g_idle_add(+[](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
          });
        };
        g_idle_add(+[](gpointer f) { (*static_cast<decltype(start)*>(f))(); return G_SOURCE_REMOVE; }, &start);
        g_main_loop_run(loop);
        capture.join();
        std::exit(on_main && elsewhere ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(X11DisplayTest, GrabGivesThePaintedColoursOpaqueOnEveryMonitorAtOnce) {
  // Distinct bytes per channel, so a swapped channel shows.
  Painted across(x.get(), {900, 100, 120, 50}, 0x123456);
  Painted corner(x.get(), {0, 1000, 40, 80}, 0xfedcba);
  auto monitors = display->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  auto images = display->grab(*monitors);
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 2u);
  const fw::RgbaImage& left = (*images)[0];
  const fw::RgbaImage& right = (*images)[1];
  ASSERT_EQ(left.width, 960u);
  ASSERT_EQ(left.height, 1080u);
  ASSERT_EQ(left.pixels.size(), 960u * 1080u * 4u);
  ASSERT_EQ(right.pixels.size(), 960u * 1080u * 4u);
  const std::array<std::uint8_t, 4> blue{0x12, 0x34, 0x56, 255}, sand{0xfe, 0xdc, 0xba, 255};
  for (std::uint32_t y : {100u, 149u})
    for (std::uint32_t px : {900u, 959u}) EXPECT_EQ(at(left, px, y), blue) << px << "," << y;
  for (std::uint32_t y : {100u, 149u})
    for (std::uint32_t px : {0u, 59u}) EXPECT_EQ(at(right, px, y), blue) << px << "," << y;
  EXPECT_NE(at(right, 60, 100), blue);
  EXPECT_EQ(at(left, 0, 1000), sand);
  EXPECT_EQ(at(left, 39, 1079), sand);
  for (std::size_t i = 3; i < left.pixels.size(); i += 4) ASSERT_EQ(left.pixels[i], 255) << i;
  for (std::size_t i = 3; i < right.pixels.size(); i += 4) ASSERT_EQ(right.pixels[i], 255) << i;
}

TEST_F(X11DisplayTest, PartsOfAMonitorOutsideTheScreenAreOpaqueBlack) {
  Painted corner(x.get(), {1880, 1040, 40, 40}, 0x405060);
  auto images = display->grab({{"odd", {1900, 1060, 40, 40}, true, 1.0}});
  ASSERT_TRUE(images) << images.error();
  const fw::RgbaImage& image = (*images)[0];
  ASSERT_EQ(image.pixels.size(), 40u * 40u * 4u);
  const std::array<std::uint8_t, 4> colour{0x40, 0x50, 0x60, 255}, black{0, 0, 0, 255};
  EXPECT_EQ(at(image, 0, 0), colour);
  EXPECT_EQ(at(image, 19, 19), colour);
  EXPECT_EQ(at(image, 20, 0), black);
  EXPECT_EQ(at(image, 0, 20), black);
  EXPECT_EQ(at(image, 39, 39), black);
}

}  // namespace
