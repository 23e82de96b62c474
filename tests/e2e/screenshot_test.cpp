// The screenshot as a user takes it: known windows on two monitors, Print, a drag, a click, Space,
// Escape, a right-click, Shift+Print, all with xdotool; then the stored PNGs, the clipboard and
// the windows are looked at.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/xtools.h"
#include "tests/support/xpaint.h"

namespace fs = std::filesystem;
using testprog::Profile;
using testprog::Program;
using namespace xtools;

namespace {

struct Image {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<int, 3> at(unsigned x, unsigned y) const {
    const auto* p = &rgba[(std::size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

Image decode(const std::string& bytes) {
  Image image;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return image;
  png.format = PNG_FORMAT_RGBA;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return {};
  image.width = png.width;
  image.height = png.height;
  return image;
}

// What the screen shows in a rectangle, read before the capture freezes it.
Image screen(Display* d, int x, int y, unsigned w, unsigned h) {
  Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  XImage* xi = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap);
  for (unsigned j = 0; j < h; ++j)
    for (unsigned i = 0; i < w; ++i) {
      unsigned long p = XGetPixel(xi, static_cast<int>(i), static_cast<int>(j));
      auto* o = &image.rgba[(std::size_t{j} * w + i) * 4];
      o[0] = (p >> 16) & 255;
      o[1] = (p >> 8) & 255;
      o[2] = p & 255;
      o[3] = 255;
    }
  XDestroyImage(xi);
  return image;
}

class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    display.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    run("xsetroot -solid '#3a7bd5'");
    paint(display.get(), 100, 100, 200, 150, 0xFF0000);   // left monitor
    paint(display.get(), 1150, 300, 200, 150, 0x00C000);  // right monitor
    kelvo = std::make_unique<Program>(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo->wait_for([&] { return fs::exists(profile.home / ".config/kelvo/registry.json"); })) << kelvo->err();
    kelvo->wait_for([] { return false; }, 1500);  // the overlays' pages load
  }

  std::set<std::string> captures() {
    std::set<std::string> found;
    if (!fs::exists(profile.data() / "captures")) return found;
    for (const auto& e : fs::directory_iterator(profile.data() / "captures"))
      if (e.path().extension() == ".png") found.insert(e.path().string());
    return found;
  }

  // Presses a key and waits until both overlays cover their monitors.
  bool start_capture(const std::string& key = "Print") {
    run("xdotool key " + key);
    return kelvo->wait_for([] {
      auto w = overlay_windows();
      return on_screen_at(w, 0, 0, 960, 1080) && on_screen_at(w, 960, 0, 960, 1080);
    });
  }

  // The one capture that appears after `before`.
  std::string next_capture(const std::set<std::string>& before) {
    std::string found;
    kelvo->wait_for([&] {
      for (const auto& c : captures())
        if (!before.count(c)) found = c;
      return !found.empty();
    });
    kelvo->wait_for([] { return false; }, 300);  // the file is complete once the command ends
    return found;
  }

  bool overlays_gone() {
    return kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 5000);
  }

  void drag(int x0, int y0, int x1, int y1) {
    run("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " sleep 0.1 mousedown 1 sleep 0.1");
    run("xdotool mousemove " + std::to_string((x0 + x1) / 2) + " " + std::to_string((y0 + y1) / 2) + " sleep 0.1");
    run("xdotool mousemove " + std::to_string(x1) + " " + std::to_string(y1) + " sleep 0.1 mouseup 1");
  }

  Profile profile;
  std::unique_ptr<Display, DisplayCloser> display;
  std::unique_ptr<Program> kelvo;
};

TEST_F(Screenshot, ADragStoresAndCopiesExactlyThatPartOfTheScreen) {
  Image expected = screen(display.get(), 150, 150, 200, 150);
  ASSERT_TRUE(start_capture()) << kelvo->err();
  auto before = captures();
  drag(150, 150, 350, 300);
  std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << kelvo->out() << kelvo->err();
  Image stored = decode(testprog::slurp(png));
  ASSERT_EQ(stored.width, 200u);
  ASSERT_EQ(stored.height, 150u);
  EXPECT_EQ(stored.rgba, expected.rgba);
  EXPECT_EQ(stored.at(0, 0), (std::array<int, 3>{255, 0, 0}));
  EXPECT_TRUE(overlays_gone());

  Image copied = decode(run("xclip -selection clipboard -t image/png -o"));
  EXPECT_EQ(copied.width, 200u);
  EXPECT_EQ(copied.rgba, expected.rgba);
}

TEST_F(Screenshot, AClickTakesTheWindowAndSpaceTheMonitor) {
  ASSERT_TRUE(start_capture()) << kelvo->err();
  auto before = captures();
  run("xdotool mousemove 1250 375 sleep 0.3 click 1");
  std::string window = next_capture(before);
  ASSERT_FALSE(window.empty()) << kelvo->out();
  Image w = decode(testprog::slurp(window));
  EXPECT_EQ(w.width, 200u);
  EXPECT_EQ(w.height, 150u);
  EXPECT_EQ(w.at(100, 75), (std::array<int, 3>{0, 192, 0}));
  ASSERT_TRUE(overlays_gone());

  ASSERT_TRUE(start_capture());
  before = captures();
  run("xdotool mousemove 1500 900 sleep 0.3 key space");
  std::string monitor = next_capture(before);
  ASSERT_FALSE(monitor.empty()) << kelvo->out();
  Image m = decode(testprog::slurp(monitor));
  EXPECT_EQ(m.width, 960u);
  EXPECT_EQ(m.height, 1080u);
  EXPECT_EQ(m.at(1250 - 960, 375), (std::array<int, 3>{0, 192, 0}));
}

TEST_F(Screenshot, EscapeAndARightClickCancel) {
  for (const char* cancel : {"key Escape", "mousemove 500 500 sleep 0.2 click 3"}) {
    auto before = captures();
    ASSERT_TRUE(start_capture()) << cancel;
    run(std::string("xdotool ") + cancel);
    EXPECT_TRUE(overlays_gone()) << cancel;
    EXPECT_EQ(captures(), before) << cancel;
  }
}

TEST_F(Screenshot, ADragAcrossBothMonitorsTakesTheUnion) {
  Image expected = screen(display.get(), 800, 500, 400, 100);
  ASSERT_TRUE(start_capture());
  auto before = captures();
  drag(800, 500, 1200, 600);
  std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << kelvo->out();
  Image stored = decode(testprog::slurp(png));
  EXPECT_EQ(stored.width, 400u);
  EXPECT_EQ(stored.height, 100u);
  EXPECT_EQ(stored.rgba, expected.rgba);
}

TEST_F(Screenshot, ShiftPrintOpensTheEditorForTheNewCapture) {
  ASSERT_TRUE(start_capture("shift+Print")) << kelvo->err();
  auto before = captures();
  drag(400, 400, 600, 550);
  std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << kelvo->out();
  std::string id = fs::path(png).stem().string();
  EXPECT_TRUE(kelvo->wait_for([&] { return !run("xdotool search --name '" + id + "'").empty(); }))
      << "no editor window for " << id;
}

}  // namespace
