// Playing a recording in the video editor, as a user watches it: a screen whose colour changes
// every half second, recorded, opened with Edit… on its panel and played with Space, read at the
// canvas's pixels on the X server while it plays. The second half of the recording changes only
// a small block, so it counts as idle and plays at the idle speed, here 2×.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/desktop_test.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using xtools::Geometry;
using xtools::Image;
using xtools::run;

using Rgb = std::array<int, 3>;

// The recorded region on the left monitor, inside the test window.
constexpr int kLeft = 200, kTop = 150, kWidth = 640, kHeight = 400;
constexpr int kWinX = 150, kWinY = 100, kWinW = 740, kWinH = 500;
// Magenta squares in two corners of the region show where the editor draws the video.
constexpr int kMarker = 30, kMarkA = 10, kMarkBX = 600, kMarkBY = 360;
// The stage, in region pixels, that takes each colour in turn; later only the block inside it
// does. The block is under 0.2 % of the region, so its changes are no activity.
constexpr int kStageL = 60, kStageT = 60, kStageR = 580, kStageB = 340;
constexpr int kBlockX = 400, kBlockY = 100, kBlock = 16;
constexpr unsigned long kStill = 0x808080;
constexpr std::array<unsigned long, 10> kColours = {0xff2020, 0x20c020, 0x2040ff, 0xf0f020, 0x20e0e0,
                                                    0xff8000, 0x8020c0, 0xf0f0f0, 0x101010, 0x804020};
constexpr auto kHold = std::chrono::milliseconds(500);
// The panel in the left monitor's bottom-right corner.
constexpr int kPanelX = 584, kPanelY = 746;

Rgb rgb(unsigned long c) { return {int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)}; }
bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}
bool magenta(const Rgb& c) { return c[0] > 190 && c[1] < 90 && c[2] > 190; }
// Which of the ten colours a pixel shows, after the video's coding: -1 for none.
int colour_index(const Rgb& c) {
  for (std::size_t i = 0; i < kColours.size(); ++i)
    if (near(c, rgb(kColours[i]), 48)) return int(i);
  return -1;
}

struct Placement {
  double x = 0, y = 0, scale = 1;
  int sx(double vx) const { return int(std::lround(x + vx * scale)); }
  int sy(double vy) const { return int(std::lround(y + vy * scale)); }
};

// What one pixel showed while the recording played: each colour's first sighting.
struct Sightings {
  std::array<std::optional<Clock::time_point>, kColours.size()> first;
  int count() const {
    int n = 0;
    for (const auto& t : first) n += t.has_value();
    return n;
  }
  void see(int index, Clock::time_point at) {
    if (index >= 0 && !first[std::size_t(index)]) first[std::size_t(index)] = at;
  }
  // The mean wall time from one colour to the next, over the first and last seen: the
  // recording holds each for half a second of its own time.
  std::optional<double> seconds_per_colour() const {
    int a = -1, b = -1;
    for (int i = 0; i < int(first.size()); ++i) {
      if (!first[std::size_t(i)]) continue;
      if (a < 0) a = i;
      b = i;
    }
    if (a < 0 || b <= a) return std::nullopt;
    return std::chrono::duration<double>(*first[std::size_t(b)] - *first[std::size_t(a)]).count() / (b - a);
  }
  std::string seen() const {
    std::string out;
    for (std::size_t i = 0; i < first.size(); ++i) out += first[i] ? char('0' + i) : '.';
    return out;
  }
};

class VideoPlaybackE2E : public xtools::DesktopTest {
 protected:
  // The test window: still grey with the markers until the test says go, then the stage through
  // the ten colours, then the block alone through them, then still.
  void paint_desktop(Display* d) override {
    window_ = xtools::paint(d, kWinX, kWinY, kWinW, kWinH, kStill);
    painter_ = std::thread([this] {
      Display* own = XOpenDisplay(nullptr);
      if (!own) return;
      GC gc = XCreateGC(own, window_, 0, nullptr);
      const int ox = kLeft - kWinX, oy = kTop - kWinY;
      auto fill = [&](unsigned long colour, int x, int y, int w, int h) {
        XSetForeground(own, gc, colour);
        XFillRectangle(own, window_, gc, ox + x, oy + y, unsigned(w), unsigned(h));
      };
      // The overlays of the capture expose the window, which then shows its grey background
      // alone: the markers are painted again with every step.
      auto markers = [&] {
        fill(0xff00ff, kMarkA, kMarkA, kMarker, kMarker);
        fill(0xff00ff, kMarkBX, kMarkBY, kMarker, kMarker);
        XFlush(own);
      };
      while (!go_ && !done_) {
        markers();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (unsigned long colour : kColours) {
        if (done_) break;
        fill(colour, kStageL, kStageT, kStageR - kStageL, kStageB - kStageT);
        markers();
        std::this_thread::sleep_for(kHold);
      }
      fill(kStill, kStageL, kStageT, kStageR - kStageL, kStageB - kStageT);
      for (unsigned long colour : kColours) {
        if (done_) break;
        fill(colour, kBlockX, kBlockY, kBlock, kBlock);
        markers();
        std::this_thread::sleep_for(kHold);
      }
      fill(kStill, kBlockX, kBlockY, kBlock, kBlock);
      markers();
      painted_ = true;
      XFreeGC(own, gc);
      XCloseDisplay(own);
    });
  }
  void TearDown() override {
    DesktopTest::TearDown();
    done_ = true;
    if (painter_.joinable()) painter_.join();
    if (HasFailure() && kelvo) std::cerr << "program output:\n" << kelvo->err() << kelvo->out();
  }

  fs::path recordings() const { return profile.data() / "recordings"; }
  std::set<std::string> finished_ids() const { return testprog::finished_recordings(recordings()); }
  bool border_shown() {
    return xtools::on_screen_at(xtools::windows_named("^kelvo recording$"), kLeft - 3, kTop - 3, kWidth + 6, kHeight + 6);
  }
  std::optional<std::string> panel() {
    std::istringstream ids(run("xdotool search --name '^kelvo recording$' 2>/dev/null"));
    for (std::string window; ids >> window;) {
      auto g = xtools::window_geometry(window);
      if (g.viewable && g.x == kPanelX && g.y == kPanelY && g.w == 360 && g.h == 318) return window;
    }
    return std::nullopt;
  }
  // The panel's preview shows its video once the magenta markers appear in it.
  bool panel_plays() {
    Image area = xtools::screen_image(display.get(), kPanelX + 12, kPanelY + 12, 336, 220);
    for (unsigned y = 0; y < area.height; ++y)
      for (unsigned x = 0; x < area.width; ++x)
        if (magenta(area.at(x, y))) return true;
    return false;
  }
  std::optional<Geometry> editor_window() {
    std::istringstream ids(run("xdotool search --name 'edit recording$' 2>/dev/null"));
    for (std::string window; ids >> window;)
      if (auto g = xtools::window_geometry(window); g.viewable) return g;
    return std::nullopt;
  }
  // Where the editor draws the video: the markers' bounds, once they have the recorded proportions.
  std::optional<Placement> placement(const Geometry& g) {
    Image area = xtools::screen_image(display.get(), g.x, g.y, unsigned(g.w), unsigned(g.h * 2 / 3));
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    for (unsigned y = 0; y < area.height; ++y)
      for (unsigned x = 0; x < area.width; ++x)
        if (magenta(area.at(x, y))) {
          x0 = std::min(x0, int(x)), y0 = std::min(y0, int(y));
          x1 = std::max(x1, int(x)), y1 = std::max(y1, int(y));
        }
    if (x1 < 0) return std::nullopt;
    const double sx = (x1 + 1 - x0) / double(kMarkBX + kMarker - kMarkA);
    const double sy = (y1 + 1 - y0) / double(kMarkBY + kMarker - kMarkA);
    if (sx < 0.3 || std::abs(sx - sy) > 0.02) return std::nullopt;
    return Placement{g.x + x0 - kMarkA * sx, g.y + y0 - kMarkA * sx, sx};
  }

  Window window_ = 0;
  std::thread painter_;
  std::atomic<bool> go_{false}, done_{false}, painted_{false};
};

TEST_F(VideoPlaybackE2E, SpacePlaysEveryColourAtOneTimesAndTheIdleStretchAtTwoTimes) {
  ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
  xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
  ASSERT_TRUE(kelvo->wait_for([&] { return border_shown(); })) << "no recording border";
  // The pointer waits outside the region, so the cursor effect covers none of the pixels read.
  run("xdotool mousemove 1000 700");
  go_ = true;
  ASSERT_TRUE(kelvo->wait_for([&] { return painted_.load(); }, 30000)) << "the painter did not finish";
  run("xdotool sleep 0.6 key ctrl+Print");
  ASSERT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == 1; })) << "the recording did not finish";
  const std::string id = *finished_ids().begin();
  ASSERT_TRUE(kelvo->wait_for([&] { return panel().has_value() && !border_shown(); })) << "no panel";
  ASSERT_TRUE(kelvo->wait_for([&] { return panel_plays(); }, 20000)) << "the panel does not play the recording";

  // Idle stretches at 2×, as the inspector's Idle speed would set it; the rest is the default.
  std::ofstream(recordings() / (id + ".edit.json"))
      << R"({"doc":{"version":1,"shapes":[],"markerOrder":[],"video":{"speed":{"idleSpeed":2}}},"history":null,"tracks":{}})";

  run("xdotool mousemove " + std::to_string(kPanelX + 123) + " " + std::to_string(kPanelY + 288) + " sleep 0.2 click 1");
  std::optional<Geometry> g;
  ASSERT_TRUE(kelvo->wait_for([&] { return (g = editor_window()).has_value(); })) << "no editor window";
  std::optional<Placement> at;
  ASSERT_TRUE(kelvo->wait_for([&] { return (at = placement(*g)).has_value(); }, 30000)) << "the editor drew no recording";
  ASSERT_TRUE(kelvo->wait_for([&] { return xtools::focused_window_named("edit recording"); })) << "the editor has no focus";
  run("xdotool mousemove 5 5");

  const int stage_x = at->sx((kStageL + kStageR) / 2.0), stage_y = at->sy((kStageT + kStageB) / 2.0);
  const int block_x = at->sx(kBlockX + kBlock / 2.0), block_y = at->sy(kBlockY + kBlock / 2.0);
  auto pixel = [&](int x, int y) { return xtools::screen_image(display.get(), x, y, 1, 1).at(0, 0); };
  ASSERT_TRUE(near(pixel(stage_x, stage_y), rgb(kStill), 24)) << "the first frame is not the still screen";

  // Space plays; the stage's colours, then the block's while the stage is still, as they reach
  // the screen.
  run("xdotool key space");
  Sightings stage, block;
  const auto start = Clock::now();
  for (auto last_change = start; Clock::now() - last_change < std::chrono::seconds(3) &&
                                 Clock::now() - start < std::chrono::seconds(40);) {
    const Rgb s = pixel(stage_x, stage_y);
    const auto now = Clock::now();
    const int before = stage.count() + block.count();
    stage.see(colour_index(s), now);
    if (near(s, rgb(kStill), 24) && stage.count() > 0) block.see(colour_index(pixel(block_x, block_y)), now);
    if (stage.count() + block.count() != before) last_change = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << "stage colours seen " << stage.seen() << ", block colours seen " << block.seen() << "\n";

  EXPECT_GE(stage.count(), 6) << "at 1x the canvas showed " << stage.seen();
  if (auto per = stage.seconds_per_colour()) {
    std::cout << "1x: " << *per << " s per colour\n";
    EXPECT_GT(*per, 0.3);
    EXPECT_LT(*per, 0.8);
  }
  EXPECT_GE(block.count(), 6) << "at 2x the canvas showed " << block.seen();
  if (auto per = block.seconds_per_colour()) {
    std::cout << "2x: " << *per << " s per colour\n";
    EXPECT_GT(*per, 0.12);
    EXPECT_LT(*per, 0.4) << "the idle stretch did not play faster";
  }
}

}  // namespace
