// The real program against what a crash, a power cut or a full disk leaves behind: a recording
// killed while it runs, and stored files damaged in every way a half-written or foreign file can
// be, at start-up and when the user opens them.
#include <gtest/gtest.h>

#include "tests/support/notification_service.h"
#include "tests/support/tray_menu.h"
#include "tests/support/desktop_test.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using xtools::run;

constexpr int kLeft = 200, kTop = 150, kWidth = 640, kHeight = 480;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A capture or recording id of the local time `days` and `seconds` ago.
std::string id_ago(int days, int seconds = 0) {
  std::time_t t = std::time(nullptr) - std::time_t{days} * 86400 - seconds;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S-000", &local);
  return text;
}

// The Recent row of a capture id: its date and time.
std::string recent_label(const std::string& id) {
  return id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + " " + id.substr(9, 2) + ":" +
         id.substr(11, 2) + ":" + id.substr(13, 2);
}

// The presentation time of the last picture ffprobe decodes, in seconds; -1 when none.
double last_decoded_time(const fs::path& video) {
  std::istringstream times(
      run("ffprobe -v quiet -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + quoted(video)));
  double last = -1;
  for (std::string line; std::getline(times, line);)
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])))) last = std::stod(line);
  return last;
}

// The peak resident size of a process in bytes (VmHWM), 0 when it cannot be read.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// One service for the whole test program: the bus keeps the name with the first one.
notifyservice::TestServer& notifications() {
  static notifyservice::TestServer server(true);
  return server;
}

class RecordingCrash : public xtools::DesktopTest {
 protected:
  // A window under the region repainting a moving checker, so every frame differs.
  void paint_desktop(Display* d) override {
    window_ = xtools::paint(d, 100, 100, 800, 600, 0x808080);
    painter_.emplace(window_, std::chrono::milliseconds(50), [](Display* own, Window w, GC gc, int step) {
      XSetForeground(own, gc, 0x808080);
      XFillRectangle(own, w, gc, 0, 0, 800, 600);
      XSetForeground(own, gc, 0x202020);
      for (int row = 0; row < 16; ++row)
        for (int col = (row + step) % 2; col < 21; col += 2)
          XFillRectangle(own, w, gc, col * 40 - step % 40, row * 40 - step % 40, 40, 40);
    });
  }
  void TearDown() override {
    DesktopTest::TearDown();
    painter_.reset();
  }

  fs::path recordings() const { return profile.data() / "recordings"; }

  static bool border_shown() {
    return xtools::on_screen_at(xtools::windows_named("^kelvo recording$"), kLeft - 3, kTop - 3, kWidth + 6, kHeight + 6);
  }

  Window window_ = 0;
  std::optional<xtools::Painter> painter_;
};

TEST_F(RecordingCrash, AKilledRecordingDecodesToItsLastSecondsAndTheProgramStartsBesideIt) {
  ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
  xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
  ASSERT_TRUE(kelvo->wait_for(border_shown)) << kelvo->err();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_TRUE(kelvo->running());
  ::kill(kelvo->pid(), SIGKILL);
  kelvo->wait_exit();

  std::vector<fs::path> videos;
  for (const auto& entry : fs::directory_iterator(recordings()))
    if (entry.path().extension() == ".mp4") videos.push_back(entry.path());
  ASSERT_EQ(videos.size(), 2u) << "the recording and its master";
  std::map<fs::path, std::uintmax_t> sizes;
  for (const auto& video : videos) {
    EXPECT_GE(last_decoded_time(video), 4.0) << video;
    sizes[video] = fs::file_size(video);
  }

  // A second start beside the leftovers: it comes up, and leaves them as they are.
  fs::remove(profile.home / ".config/autostart/kelvo.desktop");
  kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 2);
  ASSERT_TRUE(kelvo->wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); }))
      << kelvo->err();
  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); })) << kelvo->err();
  for (const auto& [video, size] : sizes) {
    ASSERT_TRUE(fs::exists(video)) << video;
    EXPECT_EQ(fs::file_size(video), size) << video;
    EXPECT_GE(last_decoded_time(video), 4.0) << video;
  }
  EXPECT_TRUE(kelvo->running());
}

// A start on a profile whose settings file (asking to keep ten years) and value store are damaged:
// it comes up on the defaults, deletes no capture or recording, leaves both files as they are and
// clears the temporaries of interrupted saves.
TEST(DamagedStart, NeitherStopsTheStartNorDeletesAnything) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string settings = R"({"retention": {"days": 3650, "maxEntries": 1000}, "theme": "dark"})";
  struct Case {
    const char* what;
    std::string settings;
    std::string registry;
  } cases[] = {
      {"truncated settings, a list for the key", settings.substr(0, 40), R"({"Control Panel\\Keyboard": [1, 2]})"},
      {"settings not UTF-8, a text for the key", "{\"theme\": \"d\xFFrk\", \"retention\": {\"days\": 3650}}",
       R"({"Control Panel\\Keyboard": "on"})"},
      {"settings 100,000 deep, the store too", R"({"retention": {"days": 3650}, "x": )" + deep + "}",
       R"({"Control Panel\\Keyboard": {"x": )" + deep + "}}"},
      {"settings of the wrong type, an empty store", R"({"retention": {"days": "3650"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testprog::Profile profile;
    const fs::path data = profile.data();
    const fs::path registry = profile.home / ".config/kelvo/registry.json";
    put(data / "settings.json", c.settings);
    put(registry, c.registry);
    std::vector<fs::path> kept;
    for (int days : {10, 30}) {
      const std::string capture = id_ago(days), recording = id_ago(days, 1);
      for (const char* suffix : {".png", ".json"}) kept.push_back(data / "captures" / (capture + suffix));
      for (const char* suffix : {".mp4", ".json"}) kept.push_back(data / "recordings" / (recording + suffix));
    }
    for (const auto& file : kept) put(file, "kept");
    const std::vector<fs::path> leftovers = {data / "captures" / (id_ago(10) + ".json.tmp"),
                                             data / "recordings" / (id_ago(10, 1) + ".edit.json.tmp"),
                                             data / "recordings" / (id_ago(0, 5) + ".mp4.tmp"),
                                             data / "settings.json.tmp", registry.string() + ".tmp"};
    for (const auto& file : leftovers) put(file, "half");

    testprog::Program kelvo(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo.wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); }))
        << kelvo.err();
    traymenu::TrayItem tray;
    ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); })) << kelvo.err();
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(bytes_of(data / "settings.json"), c.settings);
    EXPECT_EQ(bytes_of(registry), c.registry);
    EXPECT_LT(peak_memory(kelvo.pid()), std::uint64_t{1} << 30);
    EXPECT_TRUE(kelvo.running());
  }
}

// A capture chosen under Recent whose document does not open says why in a notification, and the
// program goes on.
TEST(DamagedCapture, ChosenUnderRecentSaysWhy) {
  ASSERT_TRUE(notifications().owned());
  const std::size_t before = notifications().received().size();
  testprog::Profile profile;
  const fs::path captures = profile.data() / "captures";
  struct Case {
    const char* what;
    std::string document;
    std::string error;  // the start of the body
  } cases[] = {
      {"truncated", R"({"doc":{"background":{"width":3)", "[json.exception.parse_error.101] parse error"},
      {"empty", "", "[json.exception.parse_error.101] parse error"},
      {"NaN", R"({"doc":{"background":{"width":NaN}}})", "[json.exception.parse_error.101] parse error"},
      {"invalid UTF-8", "{\"doc\":\"\xFF\"}", "stream did not contain valid UTF-8"},
      {"history 100,000 deep", R"({"doc":{},"history":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "recursion limit exceeded"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(id_ago(0, 10 * int(i + 1)));
    put(captures / (ids.back() + ".png"), "not read");
    put(captures / (ids.back() + ".json"), cases[i].document);
  }
  testprog::Program kelvo(KELVO_PATH, profile, 1);
  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); })) << kelvo.err();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto row = tray.item(recent_label(ids[i]));
    ASSERT_TRUE(row);
    const std::size_t seen = notifications().received().size();
    tray.click(row->id);
    std::pair<std::string, std::string> note;
    ASSERT_TRUE(kelvo.wait_for([&] {
      auto received = notifications().received();
      if (received.size() <= seen) return false;
      note = received[seen];
      return true;
    }, 20000)) << kelvo.err();
    EXPECT_EQ(note.first, "Could not open capture");
    EXPECT_EQ(note.second.rfind(cases[i].error, 0), 0u) << note.second;
    EXPECT_TRUE(kelvo.running());
  }
  EXPECT_EQ(notifications().received().size(), before + std::size(cases));
  EXPECT_LT(peak_memory(kelvo.pid()), std::uint64_t{1} << 30);
  EXPECT_TRUE(xtools::windows_named("^kelvo \u2014 ").empty()) << "no editor opened";
}

}  // namespace
