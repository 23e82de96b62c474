// The screenshot as a user takes it: known windows on two monitors, Print, a drag, a click, Space,
// Escape, a right-click, Shift+Print, all with xdotool; then the stored PNGs, the clipboard and
// the windows are looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/web_processes.h"
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include "tests/support/desktop_test.h"

namespace fs = std::filesystem;
using namespace xtools;

namespace {

class Screenshot : public DesktopTest {
 protected:
  void paint_desktop(Display* d) override {
    paint(d, 100, 100, 200, 150, 0xFF0000);   // left monitor
    paint(d, 1150, 300, 200, 150, 0x00C000);  // right monitor
  }

  std::set<std::string> captures() { return testprog::capture_pngs(profile.data() / "captures"); }

  bool start_capture(const std::string& key = "Print") { return capture_shown(key); }

  // Moves the pointer over the green window and waits for the overlay to show it picked: its
  // pixels unveiled. The overlay under the pointer has then seen it and taken the keys.
  bool hover_green_window() {
    run("xdotool mousemove 1250 375");
    // Unveiled under the picked window's light blue tint: neither the veiled (0, 115, 0) nor the
    // bare desktop's (0, 192, 0).
    return kelvo->wait_for([&] {
      auto [r, g, b] = screen_image(display.get(), 1250, 375, 1, 1).at(0, 0);
      return r < 10 && g > 170 && b > 15 && b < 40;
    });
  }

  // The one capture that appears after `before`, once its PNG is complete.
  std::string next_capture(const std::set<std::string>& before) {
    std::string found;
    kelvo->wait_for([&] {
      for (const auto& c : captures())
        if (!before.count(c)) found = c;
      return !found.empty() && decode_png(testprog::slurp(found)).width != 0;
    });
    return found;
  }

  bool overlays_gone() {
    return kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 5000);
  }

};

TEST_F(Screenshot, ADragStoresAndCopiesExactlyThatPartOfTheScreen) {
  Image expected = screen_image(display.get(), 150, 150, 200, 150);
  ASSERT_TRUE(start_capture()) << kelvo->err();
  auto before = captures();
  drag(150, 150, 350, 300);
  std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << kelvo->out() << kelvo->err();
  Image stored = decode_png(testprog::slurp(png));
  ASSERT_EQ(stored.width, 200u);
  ASSERT_EQ(stored.height, 150u);
  EXPECT_EQ(stored.rgba, expected.rgba);
  EXPECT_EQ(stored.at(0, 0), (std::array<int, 3>{255, 0, 0}));
  EXPECT_TRUE(overlays_gone());

  Image copied = decode_png(run("xclip -selection clipboard -t image/png -o"));
  EXPECT_EQ(copied.width, 200u);
  EXPECT_EQ(copied.rgba, expected.rgba);
}

TEST_F(Screenshot, AClickTakesTheWindowAndSpaceTheMonitor) {
  ASSERT_TRUE(start_capture()) << kelvo->err();
  auto before = captures();
  ASSERT_TRUE(hover_green_window()) << "the window under the pointer was not picked";
  run("xdotool click 1");
  std::string window = next_capture(before);
  ASSERT_FALSE(window.empty()) << kelvo->out();
  Image w = decode_png(testprog::slurp(window));
  EXPECT_EQ(w.width, 200u);
  EXPECT_EQ(w.height, 150u);
  EXPECT_EQ(w.at(100, 75), (std::array<int, 3>{0, 192, 0}));
  ASSERT_TRUE(overlays_gone());

  ASSERT_TRUE(start_capture());
  before = captures();
  ASSERT_TRUE(hover_green_window()) << "the right overlay did not see the pointer";
  run("xdotool mousemove 1500 900 key space");
  std::string monitor = next_capture(before);
  ASSERT_FALSE(monitor.empty()) << kelvo->out();
  Image m = decode_png(testprog::slurp(monitor));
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
  Image expected = screen_image(display.get(), 800, 500, 400, 100);
  ASSERT_TRUE(start_capture());
  auto before = captures();
  drag(800, 500, 1200, 600);
  std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << kelvo->out();
  Image stored = decode_png(testprog::slurp(png));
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

// Two editors open at once, the second from the spare made ready after the first took one: both in
// the overlays' web process, and closing them leaves one spare and no process behind.
TEST_F(Screenshot, ShiftPrintTwiceOpensTwoEditorsAndLeavesOneSpareAndNoProcessBehind) {
  std::set<pid_t> processes;
  ASSERT_TRUE(kelvo->wait_for([&] { return !(processes = testprog::web_processes(kelvo->pid())).empty(); }));
  const std::string spare_ready = "call /plugin%3Aevent%7Clisten from spare-editor";
  auto spares_ready = [&] {
    const std::string err = kelvo->err();
    int n = 0;
    for (auto at = err.find(spare_ready); at != std::string::npos; at = err.find(spare_ready, at + 1)) ++n;
    return n;
  };
  std::vector<std::string> ids;
  ASSERT_TRUE(kelvo->wait_for([&] { return spares_ready() == 1; })) << "no spare editor ready\n" << kelvo->err();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(start_capture("shift+Print")) << kelvo->err();
    auto before = captures();
    drag(400 + 100 * round, 400, 600, 550);
    std::string png = next_capture(before);
    ASSERT_FALSE(png.empty()) << kelvo->out();
    ids.push_back(fs::path(png).stem().string());
    EXPECT_TRUE(kelvo->wait_for([&] { return !run("xdotool search --onlyvisible --name '^kelvo — " + ids.back() + "$'").empty(); }))
        << "no editor window for " << ids.back();
    // The page has its capture once it listens for the settings: a key before that is not its.
    const std::string listening = "call /plugin%3Aevent%7Clisten from editor-" + ids.back();
    EXPECT_TRUE(kelvo->wait_for([&] { return kelvo->err().find(listening) != std::string::npos; }))
        << "the editor of " << ids.back() << " never had its capture";
  }
  EXPECT_FALSE(run("xdotool search --onlyvisible --name '^kelvo — " + ids[0] + "$'").empty()) << "the first editor went";
  // The first editor took the spare; the next is built only once no editor is left to type in.
  EXPECT_EQ(spares_ready(), 1) << "a spare editor was built while an editor was open";
  EXPECT_EQ(testprog::web_processes(kelvo->pid()), processes) << "an editor started a web process of its own";
  // Escape closes the editor in front, which has the keyboard: the second, then the first.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    const std::string window = "xdotool search --onlyvisible --name '^kelvo — " + *id + "$'";
    EXPECT_TRUE(kelvo->wait_for([&] { return run("xdotool getwindowfocus getwindowname").find(*id) != std::string::npos; }))
        << "the editor of " << *id << " has no focus";
    run("xdotool key Escape");
    EXPECT_TRUE(kelvo->wait_for([&] { return run(window).empty(); })) << "the editor of " << *id << " stayed open";
  }
  // Mapped: the two overlays and the one spare, all parked.
  EXPECT_TRUE(kelvo->wait_for([&] { return spares_ready() == 2; })) << "no spare editor once both had gone";
  const auto parked = windows_named("^kelvo$");
  EXPECT_EQ(std::count_if(parked.begin(), parked.end(), [](const Geometry& g) { return g.viewable; }), 3);
  EXPECT_FALSE(any_on_screen(parked));
  EXPECT_EQ(testprog::web_processes(kelvo->pid()), processes);
}

// The captures folder at its count of captures with ids of tomorrow, their PNGs written one a
// second from `first_written` on, the oldest first; then two captures made now.
class ScreenshotAtTheCount : public Screenshot {
 protected:
  void put_tomorrows_captures(int count, fs::file_time_type first_written) {
    const fs::path dir = profile.data() / "captures";
    fs::create_directories(dir);
    std::ofstream(profile.data() / "settings.json")
        << R"({"retention": {"days": 7, "maxEntries": )" + std::to_string(count) + "}}";
    const std::time_t tomorrow = std::time(nullptr) + 86400;
    std::tm local{};
    localtime_r(&tomorrow, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    for (int i = 0; i < count; ++i) {
      char time[16];
      std::snprintf(time, sizeof time, "-1200%02d-000", i);
      const std::string id = std::string(day) + time;
      earlier.push_back((dir / (id + ".png")).string());
      std::ofstream(dir / (id + ".png")) << "png";
      std::ofstream(dir / (id + ".json")) << "{}";
      fs::last_write_time(dir / (id + ".png"), first_written + std::chrono::seconds(i));
    }
  }
  void make_two_captures() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(start_capture()) << kelvo->err();
      auto before = captures();
      drag(150, 150, 350, 300);
      made.push_back(next_capture(before));
      ASSERT_FALSE(made.back().empty()) << kelvo->out() << kelvo->err();
      ASSERT_TRUE(overlays_gone());
    }
  }
  std::vector<std::string> earlier;  // oldest first
  std::vector<std::string> made;
};

// The clock was set back a day with the captures folder at its count: the captures made
// before have ids of tomorrow. The two made now are the newest all the same and both stay; the
// ones made first go.
class ScreenshotAfterTheClockWentBack : public ScreenshotAtTheCount {
 protected:
  void prepare_program() override { put_tomorrows_captures(3, fs::file_time_type::clock::now() - std::chrono::hours(1)); }
};

TEST_F(ScreenshotAfterTheClockWentBack, CapturesMadeAfterItSurviveTheNextCapture) {
  ASSERT_NO_FATAL_FAILURE(make_two_captures());
  // Retention after the second capture has taken the second oldest.
  ASSERT_TRUE(kelvo->wait_for([&] { return !fs::exists(earlier[1]); })) << kelvo->out();
  EXPECT_EQ(captures(), (std::set<std::string>{made[0], made[1], earlier[2]}));
  // The new ids sort below the earlier ones: the ages, not the ids, decided.
  EXPECT_LT(fs::path(made[1]).filename(), fs::path(earlier[0]).filename());
}

// Ten captures made while the clock ran a day fast, ids and pictures dated tomorrow, then the
// clock set right with the folder at its count: the two captures made now both stay, and the
// ones dated ahead go, the first made first.
class ScreenshotAfterAClockThatRanAhead : public ScreenshotAtTheCount {
 protected:
  void prepare_program() override { put_tomorrows_captures(10, fs::file_time_type::clock::now() + std::chrono::hours(24)); }
};

TEST_F(ScreenshotAfterAClockThatRanAhead, BothCapturesMadeNowSurviveTheNext) {
  ASSERT_NO_FATAL_FAILURE(make_two_captures());
  ASSERT_TRUE(kelvo->wait_for([&] { return !fs::exists(earlier[1]); })) << kelvo->out();
  std::set<std::string> expected(earlier.begin() + 2, earlier.end());
  expected.insert(made.begin(), made.end());
  EXPECT_EQ(captures(), expected);
}

}  // namespace
