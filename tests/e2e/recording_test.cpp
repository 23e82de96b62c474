// Screen recording on the real program: Ctrl+Print, a drag over a window repainting a moving
// pattern, the border and the tray while it runs, clicks, wheel turns and keys in the region, the
// stop, and the recording's files, videos, events, clipboard and notification afterwards.
#include <gtest/gtest.h>

#include "tests/support/notification_service.h"
#include "tests/support/tray_menu.h"
#include "tests/support/desktop_test.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using traymenu::TrayItem;
using xtools::run;

constexpr int kLeft = 200, kTop = 150, kWidth = 640, kHeight = 480;

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

class Recording : public xtools::DesktopTest {
 protected:
  // A window under the region repainting a checker that moves 4 pixels right and down twenty
  // times a second, so every frame differs.
  void paint_desktop(Display* d) override {
    window_ = xtools::paint(d, 100, 100, 800, 600, 0x808080);
    painter_.emplace(window_, std::chrono::milliseconds(50), [](Display* own, Window w, GC gc, int step) {
      constexpr int square = 40;
      // The checker repeats every two squares; it starts two squares up and left to cover the edge.
      const int shift = (step * 4) % (2 * square) - 2 * square;
      std::vector<XRectangle> dark;
      for (int row = 0; row * square + shift < 600; ++row)
        for (int col = 0; col * square + shift < 800; ++col)
          if ((row + col) % 2 == 0)
            dark.push_back({short(col * square + shift), short(row * square + shift), square, square});
      XSetForeground(own, gc, 0x808080);
      XFillRectangle(own, w, gc, 0, 0, 800, 600);
      XSetForeground(own, gc, 0x202020);
      XFillRectangles(own, w, gc, dark.data(), int(dark.size()));
    });
  }
  void TearDown() override {
    DesktopTest::TearDown();
    painter_.reset();
  }

  fs::path recordings() const { return profile.data() / "recordings"; }

  std::set<std::string> finished_ids() const { return testprog::finished_recordings(recordings()); }

  // The border around the region and the panel after a recording share their title.
  static bool border_shown() {
    return xtools::on_screen_at(xtools::windows_named("^kelvo recording$"), kLeft - 3, kTop - 3, kWidth + 6, kHeight + 6);
  }
  // The region lies on the left monitor: the panel sits in its bottom-right corner.
  static bool panel_shown() { return xtools::on_screen_at(xtools::windows_named("^kelvo recording$"), 584, 746, 360, 318); }

  // Starts a recording of the region and waits for its border and the tray's stop row.
  void start_recording(TrayItem& tray) {
    ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
    xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
    ASSERT_TRUE(kelvo->wait_for(border_shown)) << kelvo->err();
    ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Stop recording\tControl+Print"); }));
    EXPECT_EQ(tray.string_property("Title"), "kelvo — recording (Ctrl+PrintScreen to stop)");
  }

  // One service for the whole test program: the bus keeps the name with the first one.
  static notifyservice::TestServer& service() {
    static notifyservice::TestServer server(true);
    return server;
  }

  // A notification sent since this test began.
  bool notified(const std::string& title, const std::string& body = "") {
    return kelvo->wait_for([&] {
      auto received = service().received();
      for (std::size_t i = notes_before_; i < received.size(); ++i)
        if (received[i].first == title && (body.empty() || received[i].second == body)) return true;
      return false;
    }, 30000);
  }

  // ffprobe's view of a video: its streams and its frames' times and key flags.
  struct Probe {
    json streams;
    std::vector<double> times;
    std::vector<int> key_frames;
    double duration = 0;
  };
  static Probe probe(const fs::path& video) {
    Probe p;
    auto info = json::parse(run("ffprobe -v error -show_streams -show_format -of json " + shell_quote(video.string())));
    p.streams = info["streams"];
    p.duration = std::stod(info["format"]["duration"].get<std::string>());
    std::istringstream frames(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 " +
                                  shell_quote(video.string())));
    std::string line;
    // ffprobe puts an empty line after a frame with side data (the first one), so frames are
    // counted by what was read, not by lines.
    while (std::getline(frames, line)) {
      auto comma = line.find(',');
      if (comma == std::string::npos) continue;
      if (std::stoi(line.substr(0, comma)) == 1) p.key_frames.push_back(int(p.times.size()));
      p.times.push_back(std::stod(line.substr(comma + 1)));
    }
    return p;
  }

  bool service_owned_ = service().owned();
  std::size_t notes_before_ = service().received().size();
  Window window_ = 0;
  std::optional<xtools::Painter> painter_;
};

TEST_F(Recording, ARegionIsRecordedWithItsInputAndPutOnTheClipboard) {
  ASSERT_TRUE(service_owned_);
  TrayItem tray;
  start_recording(tray);
  if (HasFatalFailure()) return;

  run("xdotool mousemove 300 250 sleep 0.2 click 1 sleep 0.2 mousemove 500 400 sleep 0.2 click 3 sleep 0.2");
  run("xdotool click 4 sleep 0.2 click 5 sleep 0.2");
  run("xdotool type --delay 150 Hi");
  run("xdotool sleep 0.2 key ctrl+a sleep 0.5");
  auto stop = tray.item("Stop recording\tControl+Print");
  ASSERT_TRUE(stop);
  tray.click(stop->id);

  ASSERT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == 1; }, 30000)) << kelvo->err();
  const std::string id = *finished_ids().begin();
  auto file = [&](const char* suffix) { return recordings() / (id + suffix); };
  for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".png", ".json"})
    EXPECT_TRUE(fs::exists(file(suffix))) << suffix;
  // The panel opens in place of the "Recording saved" notification.
  ASSERT_TRUE(kelvo->wait_for(panel_shown)) << kelvo->err();

  auto events = json::parse(testprog::slurp(file(".events.json")));
  EXPECT_EQ(events["width"], kWidth);
  EXPECT_EQ(events["scale"], 1.0);
  const double duration_ms = events["durationMs"];
  for (const char* suffix : {".mp4", ".master.mp4"}) {
    Probe p = probe(file(suffix));
    ASSERT_EQ(p.streams.size(), 1u) << suffix;
    EXPECT_EQ(p.streams[0]["codec_name"], "h264") << suffix;
    EXPECT_EQ(p.streams[0]["width"], kWidth) << suffix;
    EXPECT_EQ(p.streams[0]["height"], kHeight) << suffix;
    ASSERT_FALSE(p.times.empty()) << suffix;
    for (std::size_t i = 1; i < p.times.size(); ++i) EXPECT_LT(p.times[i - 1], p.times[i]) << suffix << " frame " << i;
    EXPECT_NEAR(p.duration * 1000, duration_ms, 34) << suffix;
    if (std::string(suffix) == ".master.mp4") {
      for (std::size_t i = 1; i < p.key_frames.size(); ++i) EXPECT_LE(p.key_frames[i] - p.key_frames[i - 1], 60);
      EXPECT_LE(int(p.times.size()) - (p.key_frames.empty() ? 0 : p.key_frames.back()), 60);
      EXPECT_GE(events["cursor"].size() / 4, p.times.size());
    }
  }

  // Clicks: t, button, x, y, upT; at their places in the region.
  const auto& clicks = events["clicks"];
  ASSERT_EQ(clicks.size(), 10u) << clicks;
  EXPECT_EQ(clicks[2], 100.0);
  EXPECT_EQ(clicks[3], 100.0);
  EXPECT_EQ(clicks[7], 300.0);
  EXPECT_EQ(clicks[8], 250.0);
  EXPECT_NE(clicks[1], clicks[6]);
  EXPECT_GE(clicks[4].get<double>(), clicks[0].get<double>());
  EXPECT_GE(clicks[9].get<double>(), clicks[5].get<double>());
  const auto& wheel = events["wheel"];
  ASSERT_EQ(wheel.size(), 8u) << wheel;
  EXPECT_EQ(wheel[3], 1.0);
  EXPECT_EQ(wheel[7], -1.0);
  const auto& keys = events["keys"];
  ASSERT_EQ(keys.size(), 3u) << keys;
  EXPECT_EQ(keys[0]["key"], "H");
  EXPECT_EQ(keys[0]["shift"], true);
  EXPECT_EQ(keys[0]["text"], "H");
  EXPECT_EQ(keys[1]["key"], "I");
  EXPECT_EQ(keys[1]["text"], "i");
  EXPECT_EQ(keys[2]["key"], "A");
  EXPECT_EQ(keys[2]["ctrl"], true);
  EXPECT_FALSE(keys[2].contains("text"));

  auto info = json::parse(testprog::slurp(file(".json")));
  EXPECT_EQ(info["id"], id);
  EXPECT_EQ(info["path"], file(".mp4").string());
  EXPECT_EQ(info["posterPath"], file(".png").string());
  EXPECT_EQ(info["width"], kWidth);
  EXPECT_EQ(info["height"], kHeight);
  // The info file drops fractions of a millisecond; the events file rounds to a tenth.
  const auto whole = info["durationMs"].get<std::uint64_t>();
  EXPECT_TRUE(whole == std::uint64_t(std::floor(duration_ms - 0.05)) || whole == std::uint64_t(std::floor(duration_ms + 0.05)))
      << whole << " ms against " << duration_ms;
  EXPECT_EQ(info["bytes"], fs::file_size(file(".mp4")));
  EXPECT_EQ(info["editable"], true);

  std::string png = testprog::slurp(file(".png"));
  ASSERT_GT(png.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 480u);
  EXPECT_EQ(be32(20), 360u);

  std::string targets = run("xclip -selection clipboard -t TARGETS -o");
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;
  EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos) << targets;
  EXPECT_EQ(run("xclip -selection clipboard -t text/uri-list -o"), "file://" + file(".mp4").string() + "\r\n");

  EXPECT_TRUE(kelvo->wait_for([&] { return tray.item("Record screen\tControl+Print").has_value(); }));
  EXPECT_EQ(tray.string_property("Title"), "kelvo");
  EXPECT_FALSE(border_shown());
}

TEST_F(Recording, TheHotkeyStopsAndQuitWaitsForTheFiles) {
  ASSERT_TRUE(service_owned_);
  TrayItem tray;
  start_recording(tray);
  if (HasFatalFailure()) return;
  run("xdotool sleep 1 key ctrl+Print");
  ASSERT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == 1; }, 30000)) << kelvo->err();
  ASSERT_TRUE(kelvo->wait_for(panel_shown)) << kelvo->err();
  EXPECT_TRUE(kelvo->wait_for([&] { return !border_shown(); }));

  start_recording(tray);
  if (HasFatalFailure()) return;
  run("xdotool sleep 1");
  auto quit = tray.item("Quit kelvo");
  ASSERT_TRUE(quit);
  tray.click(quit->id);
  EXPECT_EQ(kelvo->wait_exit(30000), 0) << kelvo->err();
  ASSERT_EQ(finished_ids().size(), 2u);
  for (const auto& id : finished_ids()) {
    for (const char* suffix : {".mp4", ".master.mp4"}) {
      Probe p = probe(recordings() / (id + suffix));
      ASSERT_EQ(p.streams.size(), 1u) << id << suffix;
      EXPECT_FALSE(p.times.empty()) << id << suffix;
    }
    auto info = json::parse(testprog::slurp(recordings() / (id + ".json")));
    EXPECT_EQ(info["bytes"], fs::file_size(recordings() / (id + ".mp4")));
  }
}

// A second kelvo started while the first records says so and leaves; the first records on, with
// its border and its tray, and its recording ends whole.
TEST_F(Recording, ASecondStartDuringARecordingLeavesItRunning) {
  ASSERT_TRUE(service_owned_);
  TrayItem tray;
  start_recording(tray);
  if (HasFatalFailure()) return;
  testprog::Program second(KELVO_PATH, profile, 2);
  EXPECT_EQ(second.wait_exit(30000), 0) << second.err();
  EXPECT_TRUE(notified("kelvo is already running"));
  EXPECT_EQ(second.err().find("hotkey registration failed"), std::string::npos) << second.err();
  EXPECT_TRUE(border_shown());
  EXPECT_TRUE(tray.item("Stop recording\tControl+Print"));
  run("xdotool sleep 1 key ctrl+Print");
  ASSERT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == 1; }, 30000)) << kelvo->err();
  const std::string id = *finished_ids().begin();
  EXPECT_FALSE(probe(recordings() / (id + ".mp4")).times.empty());
  // It ran on past the second start's end: the stop came a second after that.
  auto info = json::parse(testprog::slurp(recordings() / (id + ".json")));
  EXPECT_GE(info["durationMs"].get<int>(), 1000) << info.dump();
}

TEST_F(Recording, ATinySelectionIsRefusedWithoutFiles) {
  ASSERT_TRUE(service_owned_);
  ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
  xtools::drag(300, 300, 310, 310);
  EXPECT_TRUE(notified("Recording failed", "The selection is too small to record."));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(recordings()) || fs::is_empty(recordings(), ec));
}

}  // namespace
