// The real program on the desktops users have besides the plain two monitors: a 4K monitor (alone
// or beside a 1080p one) at a GDK scale of 2 and a font resolution of 192, and at scale 1 with 144;
// three monitors in a row; monitors that leave part of the screen uncovered. Each suite needs its
// layout of scripts/x-session (--layout 4k, 4k-hd, two, three or uncovered) and skips in any other;
// everything is checked by the screen's pixels and the stored files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

// After gtest: Xlib's macros clash with its names.
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/screen_image.h"
#include "tests/support/xpaint.h"
#include "tests/support/xtools.h"

namespace {

namespace fs = std::filesystem;
using namespace xtools;

struct Box {
  int x, y, w, h;
};

std::string layout() {
  const char* name = std::getenv("KELVO_TEST_LAYOUT");
  return name ? name : "";
}

std::string at(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

const std::array<int, 3> kDesktop{0x3a, 0x7b, 0xd5};

// The program on a fresh profile over a plain desktop with the test's windows, started with the
// GDK scale and font resolution of the case; the screen is kept as a PNG when a case fails.
class LayoutTest : public ::testing::Test {
 protected:
  virtual void paint_desktop(Display*) {}

  void start(int gdk_scale = 1, int dpi = 96) {
    display.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int root_x, root_y;
    unsigned border, depth;
    Window root;
    XGetGeometry(display.get(), DefaultRootWindow(display.get()), &root, &root_x, &root_y, &width, &height, &border,
                 &depth);
    set_desktop_colour("#3a7bd5");
    // What a desktop's settings give every program started after them.
    run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -merge");
    setenv("GDK_SCALE", std::to_string(gdk_scale).c_str(), 1);
    paint_desktop(display.get());
    // A compositing manager draws the windows' shadows in its own time: the desktop is what the
    // screen shows once it no longer changes.
    desktop = screen();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Image now = screen();
      if (now.rgba == desktop.rgba) break;
      desktop = std::move(now);
    }
    kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 1);
    unsetenv("GDK_SCALE");
    ASSERT_TRUE(kelvo->wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); }))
        << kelvo->err();
  }

  void TearDown() override {
    if (!HasFailure() || !display) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    for (auto& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    auto shot = fs::temp_directory_path() / ("kelvo-" + name + "-failure.png");
    if (write_png(screen(), shot.string())) std::cerr << "screen: " << shot << "\n";
  }

  Image screen() { return screen_image(display.get(), 0, 0, width, height); }

  // Presses the key and waits until every monitor shows its overlay: the desktop under a veil at
  // each monitor's centre, and the program's windows covering exactly the monitors.
  bool capture_shown(const std::string& key, const std::vector<Box>& monitors) {
    run("xdotool key " + key);
    return kelvo->wait_for([&] {
      auto overlays = overlay_windows();
      for (const Box& m : monitors) {
        if (!on_screen_at(overlays, m.x, m.y, m.w, m.h)) return false;
        auto seen = screen_image(display.get(), m.x + m.w / 2, m.y + m.h - 20, 1, 1).at(0, 0);
        if (seen[0] + seen[1] + seen[2] + 60 > kDesktop[0] + kDesktop[1] + kDesktop[2]) return false;
      }
      return !any_on_screen(windows_named("^kelvo frozen frame$"));
    });
  }

  std::set<std::string> captures() { return testprog::capture_pngs(profile.data() / "captures"); }

  // The capture that appears after `before`, once its PNG is complete.
  Image next_capture(const std::set<std::string>& before) {
    Image image;
    kelvo->wait_for([&] {
      for (const auto& c : captures())
        if (!before.count(c)) image = decode_png(testprog::slurp(c));
      return image.width != 0;
    });
    return image;
  }

  // The editor window of the capture that appears after `before`, once it shows.
  std::optional<Geometry> editor_after(const std::set<std::string>& before) {
    std::optional<Geometry> shown;
    kelvo->wait_for([&] {
      for (const auto& c : captures())
        if (!before.count(c)) shown = shown_window(fs::path(c).stem().string());
      return shown.has_value();
    });
    return shown;
  }

  bool overlays_gone() {
    return kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 10000);
  }

  testprog::Profile profile;
  std::unique_ptr<Display, DisplayCloser> display;
  std::unique_ptr<testprog::Program> kelvo;
  unsigned width = 0, height = 0;
  Image desktop;  // the screen right before the program started
};

// The box of the hint's letters on a monitor: the grey of its text over its light surface, found
// in the strip at the monitor's top where the hint lies (the veiled desktop is blue, the surface
// and its border lighter than any letter's middle).
Box hint_letters(const Image& shot, const Box& m) {
  int left = m.x + m.w, top = m.y + m.h, right = -1, bottom = -1;
  for (int y = m.y; y < m.y + 200; ++y)
    for (int x = m.x; x < m.x + m.w; ++x) {
      auto [r, g, b] = shot.at(unsigned(x), unsigned(y));
      if (std::abs(r - g) < 12 && std::abs(g - b) < 12 && r < 180)
        left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  return right < 0 ? Box{0, 0, 0, 0} : Box{left, top, right - left + 1, bottom - top + 1};
}

// ---- a 4K monitor -----------------------------------------------------------------------------

struct Scaling {
  int gdk_scale;
  int dpi;
};

class HiDpi : public LayoutTest, public ::testing::WithParamInterface<Scaling> {
 protected:
  void SetUp() override {
    // The 4K monitor alone, or with a 96-DPI one beside it (GTK gives both the same scale).
    if (layout() == "4k-hd") whole.push_back({3840, 0, 1920, 1080});
    else if (layout() != "4k") GTEST_SKIP() << "needs scripts/x-session --layout 4k or 4k-hd";
    // The program's timing steps, which say how each frozen frame went.
    setenv("G_MESSAGES_DEBUG", "kelvo-timing", 1);
    start(GetParam().gdk_scale, GetParam().dpi);
    unsetenv("G_MESSAGES_DEBUG");
  }
  void paint_desktop(Display* d) override {
    paint(d, 400, 300, 600, 400, 0xd02020);      // under the drag's top-left
    paint(d, 1100, 700, 500, 300, 0x20a040);     // under its bottom-right
    paint(d, 2200, 1300, 300, 200, 0x00c000);    // the window a click takes
  }
  std::vector<Box> whole{{0, 0, 3840, 2160}};
};

TEST_P(HiDpi, AtRestTheScreenStaysAsItWas) {
  const Image& before = desktop;
  EXPECT_FALSE(kelvo->wait_for([] { return false; }, 10000));
  ASSERT_TRUE(kelvo->running()) << kelvo->err();
  const Image after = screen();
  ASSERT_EQ(after.rgba.size(), before.rgba.size());
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < after.rgba.size(); i += 4)
    if (std::memcmp(&after.rgba[i], &before.rgba[i], 3) != 0 && differing++ == 0) first = i / 4;
  EXPECT_EQ(differing, 0u) << "first at " << first % width << "," << first / width;
}

TEST_P(HiDpi, TheFirstCaptureShowsTheHintOnEveryMonitor) {
  run("xdotool mousemove " + at(whole.back().x + 300, whole.back().y + 500));
  ASSERT_TRUE(capture_shown("Print", whole)) << kelvo->err();
  std::vector<Box> hints(whole.size());
  EXPECT_TRUE(kelvo->wait_for([&] {
    const Image shot = screen();
    for (std::size_t i = 0; i < whole.size(); ++i) hints[i] = hint_letters(shot, whole[i]);
    return std::all_of(hints.begin(), hints.end(), [](const Box& b) { return b.w > 100; });
  }, 10000)) << "no hint on some monitor";
  // Centred and whole on its monitor, also where the text is too large for it (it then ends in an
  // ellipsis).
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const std::string where = "monitor " + std::to_string(i) + ": " + std::to_string(hints[i].x) + "+" +
                              std::to_string(hints[i].w);
    EXPECT_NEAR(hints[i].x + hints[i].w / 2, whole[i].x + whole[i].w / 2, 16) << where;
    EXPECT_GT(hints[i].x, whole[i].x + 8) << where;
    EXPECT_LT(hints[i].x + hints[i].w, whole[i].x + whole[i].w - 8) << where;
  }
  // Each frozen frame went once its overlay showed the frame, none for having waited too long
  // (which left the frame without the hint over a monitor for seconds).
  EXPECT_EQ(kelvo->err().find("cover-give-up"), std::string::npos) << kelvo->err();
  run("xdotool key Escape");
  EXPECT_TRUE(overlays_gone());
}

TEST_P(HiDpi, ADragAClickAndSpaceTakeWhereTheUserPoints) {
  const Image expected = screen_image(display.get(), 400, 300, 1000, 600);
  ASSERT_TRUE(capture_shown("Print", whole)) << kelvo->err();
  auto before = captures();
  drag(400, 300, 1400, 900);
  Image stored = next_capture(before);
  ASSERT_EQ(stored.width, 1000u) << kelvo->out();
  ASSERT_EQ(stored.height, 600u);
  EXPECT_TRUE(stored.rgba == expected.rgba) << "the stored pixels are not the screen's";
  ASSERT_TRUE(overlays_gone());

  // A click takes the window under the pointer: picked once its pixels show unveiled.
  ASSERT_TRUE(capture_shown("Print", whole));
  before = captures();
  run("xdotool mousemove 2350 1400");
  ASSERT_TRUE(kelvo->wait_for([&] {
    auto [r, g, b] = screen_image(display.get(), 2350, 1400, 1, 1).at(0, 0);
    return r < 10 && g > 170 && b > 15 && b < 40;
  })) << "the window under the pointer was not picked";
  run("xdotool click 1");
  Image window = next_capture(before);
  EXPECT_EQ(window.width, 300u);
  EXPECT_EQ(window.height, 200u);
  ASSERT_TRUE(overlays_gone());

  ASSERT_TRUE(capture_shown("Print", whole));
  before = captures();
  run("xdotool mousemove 3000 1800 sleep 0.3 key space");
  Image monitor = next_capture(before);
  EXPECT_EQ(monitor.width, 3840u);
  EXPECT_EQ(monitor.height, 2160u);
}

TEST_P(HiDpi, ARecordingRecordsThePlaceDragged) {
  ASSERT_TRUE(capture_shown("ctrl+Print", whole)) << kelvo->err();
  drag(600, 400, 2600, 1600);
  // The border frames the recorded rectangle.
  EXPECT_TRUE(kelvo->wait_for([] { return on_screen_at(windows_named("^kelvo recording$"), 597, 397, 2006, 1206); }))
      << kelvo->err();
  run("xdotool sleep 1 key ctrl+Print");
  const fs::path recordings = profile.data() / "recordings";
  ASSERT_TRUE(kelvo->wait_for([&] { return testprog::finished_recordings(recordings).size() == 1; }, 60000))
      << kelvo->err();
  const auto info = nlohmann::json::parse(
      testprog::slurp(recordings / (*testprog::finished_recordings(recordings).begin() + ".json")), nullptr, false);
  ASSERT_TRUE(info.is_object() && info.contains("width") && info.contains("posterPath")) << info.dump();
  // The video may be scaled down to fit the encoder, never reshaped.
  const int w = info["width"], h = info["height"];
  ASSERT_GT(w, 0);
  EXPECT_NEAR(double(h) / w, 1200.0 / 2000.0, 0.01) << w << "x" << h;
  // Its first frame (the poster, a smaller copy) shows the desktop's windows where they lie in
  // the dragged place.
  const Image poster = decode_png(testprog::slurp(info["posterPath"].get<std::string>()));
  ASSERT_GT(poster.width, 0u);
  const double k = poster.width / 2000.0;
  auto near = [](std::array<int, 3> seen, unsigned rgb) {
    const int want[3] = {int(rgb >> 16), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
    for (int i = 0; i < 3; ++i)
      if (std::abs(seen[i] - want[i]) > 40) return false;
    return true;
  };
  for (const auto& [x, y, rgb] : std::vector<std::tuple<int, int, unsigned>>{
           {650, 450, 0xd02020}, {1300, 800, 0x20a040}, {2350, 1400, 0x00c000}, {1800, 500, 0x3a7bd5}}) {
    const auto seen = poster.at(unsigned((x - 600) * k), unsigned((y - 400) * k));
    EXPECT_TRUE(near(seen, rgb)) << "screen " << x << "," << y << " shows " << seen[0] << " " << seen[1] << " " << seen[2];
  }
}

TEST_P(HiDpi, TheEditorOpensCentredAtThePagesSize) {
  ASSERT_TRUE(capture_shown("shift+Print", whole)) << kelvo->err();
  auto before = captures();
  drag(400, 300, 1400, 900);
  const auto editor = editor_after(before);
  ASSERT_TRUE(editor) << kelvo->out();
  const int s = GetParam().gdk_scale;
  // The image with the page's frame around it, at least the page's smallest editor.
  EXPECT_EQ(editor->w, std::max(1000 + 48 * s, 720 * s));
  EXPECT_EQ(editor->h, std::max(600 + 140 * s, 480 * s));
  EXPECT_NEAR(editor->x + editor->w / 2, 1920, 2) << editor->x << "," << editor->y;
  EXPECT_NEAR(editor->y + editor->h / 2, 1080, 2) << editor->x << "," << editor->y;
}

// One capture pixel per screen pixel at every scale: a picture whose neighbouring pixels all differ
// shows on the screen exactly as stored, centred above the toolbar band.
TEST_P(HiDpi, TheEditorShowsTheCaptureAtItsOwnPixels) {
  paint_pattern(display.get(), 2600, 200, 400, 250);
  ASSERT_TRUE(capture_shown("shift+Print", whole)) << kelvo->err();
  auto before = captures();
  drag(2600, 200, 3000, 450);
  const Image stored = next_capture(before);
  ASSERT_EQ(stored.width, 400u) << kelvo->out();
  ASSERT_EQ(stored.height, 250u);
  const auto editor = editor_after(before);
  ASSERT_TRUE(editor) << kelvo->out();
  const int s = GetParam().gdk_scale;
  // Half a pixel from the middle at most, on a whole pixel.
  const int x = editor->x + int(std::lround((editor->w - 400) / 2.0));
  const int y = editor->y + int(std::lround((editor->h - 64 * s - 250) / 2.0));
  std::string difference;
  EXPECT_TRUE(kelvo->wait_for([&] { return (difference = first_difference(display.get(), x, y, stored)).empty(); }, 20000))
      << "the capture is not shown at its own pixels at " << x << "," << y << ": " << difference;
}

INSTANTIATE_TEST_SUITE_P(Scales, HiDpi, ::testing::Values(Scaling{2, 192}, Scaling{1, 144}),
                         [](const auto& info) {
                           return "Scale" + std::to_string(info.param.gdk_scale) + "Dpi" + std::to_string(info.param.dpi);
                         });

// ---- the desktop's text size -------------------------------------------------------------------

class TextSize : public LayoutTest {
 protected:
  void SetUp() override {
    if (layout() != "4k") GTEST_SKIP() << "needs scripts/x-session --layout 4k";
  }
  // The hint's letters and the editor's picture at a font resolution, with the program started
  // anew for it.
  Box hint_at(int dpi) {
    // Each run on a fresh profile, as at a first start, which waits for the hotkeys its last run
    // may still hold for a moment.
    kelvo.reset();
    for (const auto& entry : fs::directory_iterator(profile.home)) fs::remove_all(entry.path());
    start(1, dpi);
    EXPECT_TRUE(capture_shown("Print", monitor)) << kelvo->err();
    Box letters{0, 0, 0, 0};
    // The hint shows a moment after the veiled frame.
    kelvo->wait_for([&] { return (letters = hint_letters(screen(), monitor[0])).w > 100; }, 10000);
    kelvo->wait_for([] { return false; }, 300);
    letters = hint_letters(screen(), monitor[0]);
    run("xdotool key Escape");
    EXPECT_TRUE(overlays_gone());
    return letters;
  }
  // The editor of a capture at a font resolution, once its page has drawn: the screen's pixels
  // of its window.
  Image editor_at(int dpi) {
    kelvo.reset();
    for (const auto& entry : fs::directory_iterator(profile.home)) fs::remove_all(entry.path());
    start(1, dpi);
    EXPECT_TRUE(capture_shown("shift+Print", monitor)) << kelvo->err();
    auto before = captures();
    drag(400, 300, 1400, 900);
    const auto editor = editor_after(before);
    EXPECT_TRUE(editor) << kelvo->out();
    if (!editor) return {};
    Image shot;
    // Drawn once the capture shows in it and the toolbar's button beside it.
    kelvo->wait_for([&] {
      shot = screen_image(display.get(), editor->x, editor->y, unsigned(editor->w), unsigned(editor->h));
      return box_of(shot, is_desktop).w == 1000 && copy_letters(shot).w > 0;
    }, 15000);
    run("xdotool key Escape");
    return shot;
  }

  // The box of the pixels that pass the test, within `in` (the whole shot without it).
  template <typename Test>
  static Box box_of(const Image& shot, Test test, std::optional<Box> in = std::nullopt) {
    const Box area = in.value_or(Box{0, 0, int(shot.width), int(shot.height)});
    int x0 = int(shot.width), y0 = int(shot.height), x1 = -1, y1 = -1;
    for (int y = area.y; y < area.y + area.h; ++y)
      for (int x = area.x; x < area.x + area.w; ++x)
        if (test(shot.at(unsigned(x), unsigned(y)))) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    return x1 < 0 ? Box{0, 0, 0, 0} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  static bool is_desktop(std::array<int, 3> c) { return c == kDesktop; }

  // The letters of the toolbar's Copy button: white on the accent colour, right of the colours.
  static Box copy_letters(const Image& shot) {
    const Box corner{int(shot.width) * 3 / 4, int(shot.height) - 140, int(shot.width) / 4, 140};
    const Box button = box_of(shot, [](std::array<int, 3> c) { return c[0] < 30 && c[1] > 100 && c[1] < 140 && c[2] > 230; }, corner);
    if (button.w == 0) return button;
    // Inside the button's straight middle, clear of its rounded ends' anti-aliased edge.
    const Box middle{button.x + button.h / 2, button.y + 2, button.w - button.h, button.h - 4};
    return box_of(shot, [](std::array<int, 3> c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; }, middle);
  }
  const std::vector<Box> monitor{{0, 0, 3840, 2160}};
};

TEST_F(TextSize, TheEditorsTextFollowsTheDesktopsFontResolutionAndItsPictureStaysExact) {
  const Image at96 = editor_at(96);
  const Image at144 = editor_at(144);
  ASSERT_GT(at96.width, 0u);
  ASSERT_GT(at144.width, 0u);
  const Box letters96 = copy_letters(at96), letters144 = copy_letters(at144);
  ASSERT_GT(letters96.w, 0) << "no Copy button at 96 DPI";
  ASSERT_GT(letters144.w, 0) << "no Copy button at 144 DPI";
  EXPECT_NEAR(double(letters144.w) / letters96.w, 1.5, 0.1) << letters96.w << " -> " << letters144.w;
  EXPECT_NEAR(double(letters144.h) / letters96.h, 1.5, 0.2) << letters96.h << " -> " << letters144.h;
  // The capture at its own pixels at both.
  for (const Image* shot : {&at96, &at144}) {
    const Box picture = box_of(*shot, is_desktop);
    EXPECT_EQ(picture.w, 1000);
    EXPECT_EQ(picture.h, 600);
  }
}

TEST_F(TextSize, TheHintsTextFollowsTheDesktopsFontResolution) {
  const Box at96 = hint_at(96);
  const Box at144 = hint_at(144);
  ASSERT_GT(at96.w, 100) << "no hint at 96 DPI";
  ASSERT_GT(at144.w, 100) << "no hint at 144 DPI";
  EXPECT_NEAR(double(at144.w) / at96.w, 1.5, 0.06) << at96.w << " -> " << at144.w;
  EXPECT_NEAR(double(at144.h) / at96.h, 1.5, 0.2) << at96.h << " -> " << at144.h;
  // Still centred on the monitor.
  EXPECT_NEAR(at144.x + at144.w / 2, 1920, 4);
}

// ---- two and three monitors -------------------------------------------------------------------

class SeveralMonitors : public LayoutTest {
 protected:
  void SetUp() override {
    if (layout() == "two") monitors = {{0, 0, 960, 1080}, {960, 0, 960, 1080}};
    else if (layout() == "three") monitors = {{0, 0, 640, 1080}, {640, 0, 640, 1080}, {1280, 0, 640, 1080}};
    else GTEST_SKIP() << "needs scripts/x-session --layout two or three";
    start();
  }

  // The box of the size label's near-black pixels on each monitor (w 0 where none shows).
  std::vector<Box> label_boxes(const Image& shot) const {
    std::vector<Box> boxes;
    for (const Box& m : monitors) {
      int left = m.x + m.w, top = m.y + m.h, right = -1, bottom = -1;
      for (int y = m.y; y < m.y + m.h; ++y)
        for (int x = m.x; x < m.x + m.w; ++x) {
          auto [r, g, b] = shot.at(unsigned(x), unsigned(y));
          if (r < 30 && g < 32 && b < 42) left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
        }
      boxes.push_back(right < 0 ? Box{0, 0, 0, 0} : Box{left, top, right - left + 1, bottom - top + 1});
    }
    return boxes;
  }

  // Whether a loupe is centred at the point: the desktop shows magnified, unveiled, around it.
  static bool loupe_at(const Image& shot, int cx, int cy) {
    int bare = 0, all = 0;
    for (int y = cy - 40; y <= cy + 40; y += 4)
      for (int x = cx - 40; x <= cx + 40; x += 4) {
        if (std::abs(x - cx) < 3 || std::abs(y - cy) < 3) continue;  // the cross hairs
        ++all;
        if (shot.at(unsigned(x), unsigned(y)) == kDesktop) ++bare;
      }
    return bare * 10 >= all * 9;
  }

  std::vector<Box> monitors;
};

TEST_F(SeveralMonitors, EachOverlayKeepsItsOwnLoupeAndPlacesTheSizeLabelByItsMargins) {
  ASSERT_TRUE(capture_shown("Print", monitors)) << kelvo->err();
  // The pointer goes over the last monitor first, then the drag crosses from the first monitor to
  // the next one.
  run("xdotool mousemove 1500 800 sleep 0.3 mousemove 1510 810 sleep 0.3");
  run("xdotool mousemove 300 200 sleep 0.2 mousedown 1 sleep 0.2");
  for (int step = 1; step <= 4; ++step) run("xdotool mousemove " + at(300 + 700 * step / 4, 200 + 300 * step / 4) + " sleep 0.1");
  // The selection so far reaches the pointer: inside its corner the desktop shows unveiled.
  ASSERT_TRUE(kelvo->wait_for([&] { return screen().at(990, 490) == kDesktop; }, 10000)) << "no selection";
  // The pressing overlay keeps the moves, past its own monitor, where it draws no loupe; the
  // overlay the pointer left before the drag keeps its loupe where it last saw the pointer.
  EXPECT_TRUE(kelvo->wait_for([&] { return loupe_at(screen(), 1610, 910); }, 10000))
      << "no loupe where the last monitor saw the pointer";
  EXPECT_FALSE(loupe_at(screen(), 1100, 600)) << "a loupe beside the pointer on a monitor it was never seen on";

  // Released with Ctrl held: the selection (300,200)-(1000,500) stays, with its size label.
  run("xdotool keydown ctrl sleep 0.1 mouseup 1 sleep 0.1 keyup ctrl");
  // Where each overlay puts the label's top-left: 8 px past the selection's corner, at most 120 px
  // from its monitor's right edge and 30 px from its bottom; none where that lies off the monitor.
  std::vector<std::optional<std::pair<int, int>>> want;
  for (const Box& m : monitors) {
    const int x = m.x + std::min(m.w - 120, 1000 - m.x + 8);
    const int y = m.y + std::min(m.h - 30, 500 - m.y + 8);
    if (x < m.x) want.push_back(std::nullopt);
    else want.push_back(std::pair{x, y});
  }
  std::vector<Box> boxes;
  ASSERT_TRUE(kelvo->wait_for([&] {
    boxes = label_boxes(screen());
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (want[i] && boxes[i].w == 0) return false;
    return true;
  }, 10000)) << "a size label missing";
  kelvo->wait_for([] { return false; }, 500);
  boxes = label_boxes(screen());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Box& b = boxes[i];
    if (!want[i]) {
      EXPECT_EQ(b.w, 0) << "a size label on monitor " << i << " at " << b.x << "," << b.y;
      continue;
    }
    EXPECT_NEAR(b.x, want[i]->first, 1) << "monitor " << i;
    EXPECT_NEAR(b.y, want[i]->second, 1) << "monitor " << i;
    // Physical pixels: 24 tall at any scale.
    EXPECT_NEAR(b.h, 24, 1) << "monitor " << i;
    EXPECT_GT(b.w, 40) << "monitor " << i;
  }
  run("xdotool key Escape");
  EXPECT_TRUE(overlays_gone());
}

// ---- monitors that leave part of the screen uncovered -----------------------------------------

class UncoveredScreen : public LayoutTest {
 protected:
  void SetUp() override {
    if (layout() != "uncovered") GTEST_SKIP() << "needs scripts/x-session --layout uncovered";
    start();
  }
  const std::vector<Box> monitors{{0, 0, 2560, 1440}, {2560, 360, 1920, 1080}};
};

TEST_F(UncoveredScreen, OnlyTheMonitorsGetOverlaysAndSpaceTakesEach) {
  for (const auto& [x, y, w, h] : std::vector<Box>{{1000, 700, 2560, 1440}, {3500, 900, 1920, 1080}}) {
    ASSERT_TRUE(capture_shown("Print", monitors)) << kelvo->err();
    for (const Geometry& g : overlay_windows()) {
      if (!g.viewable || g.x >= int(width) || g.y >= int(height) || g.x + g.w <= 0 || g.y + g.h <= 0) continue;
      EXPECT_TRUE((g.x == 0 && g.y == 0 && g.w == 2560 && g.h == 1440) ||
                  (g.x == 2560 && g.y == 360 && g.w == 1920 && g.h == 1080))
          << "an overlay at " << g.x << "," << g.y << " " << g.w << "x" << g.h;
    }
    // The strip no monitor covers keeps showing the desktop.
    EXPECT_EQ(screen_image(display.get(), 3500, 100, 1, 1).at(0, 0), kDesktop);
    auto before = captures();
    run("xdotool mousemove " + at(x, y) + " sleep 0.3 mousemove " + at(x + 10, y + 10) + " sleep 0.3 key space");
    Image m = next_capture(before);
    EXPECT_EQ(m.width, unsigned(w)) << "Space at " << x << "," << y;
    EXPECT_EQ(m.height, unsigned(h));
    ASSERT_TRUE(overlays_gone());
  }

  // The editor of a capture on the second monitor opens centred on it.
  ASSERT_TRUE(capture_shown("shift+Print", monitors));
  auto before = captures();
  drag(3000, 700, 3400, 1000);
  const auto editor = editor_after(before);
  ASSERT_TRUE(editor) << kelvo->out();
  EXPECT_NEAR(editor->x + editor->w / 2, 2560 + 960, 2) << editor->x << "," << editor->y;
  EXPECT_NEAR(editor->y + editor->h / 2, 360 + 540, 2) << editor->x << "," << editor->y;
}

}  // namespace
