// The real program against what a crash, a power cut or a full disk leaves behind: a recording
// killed while it runs, and stored files damaged in every way a half-written or foreign file can
// be, at start-up and when the user opens them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/notification_service.h"
#include "tests/support/tray_menu.h"
#include "tests/support/desktop_test.h"

#include <signal.h>
#include <sys/stat.h>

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

// The single recording in the folder: its id, from the ".mp4" beside the master.
std::string recording_id(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".master.mp4")) return name.substr(0, name.size() - 11);
  }
  return "";
}

// The last cursor time of a recording's events file, in ms; -1 without one.
double last_event_ms(const fs::path& events) {
  std::ifstream in(events, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("cursor") || doc["cursor"].size() < 4) return -1;
  return doc["cursor"][doc["cursor"].size() - 4].get<double>();
}

// Every file of a whole recording is there: both videos decode to `seconds`, the events reach
// `event_ms`, the info can be read as an editable recording.
void expect_whole(const fs::path& folder, const std::string& id, double seconds, double event_ms) {
  for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".json", ".png"})
    EXPECT_TRUE(fs::exists(folder / (id + suffix))) << id << suffix;
  EXPECT_FALSE(fs::exists(folder / (id + ".events.part"))) << "the journal goes once the files are whole";
  for (const char* suffix : {".mp4", ".master.mp4"}) EXPECT_GE(last_decoded_time(folder / (id + suffix)), seconds) << suffix;
  EXPECT_GE(last_event_ms(folder / (id + ".events.json")), event_ms);
  const auto info = nlohmann::json::parse(bytes_of(folder / (id + ".json")), nullptr, false);
  ASSERT_TRUE(info.is_object()) << bytes_of(folder / (id + ".json"));
  EXPECT_GE(info["durationMs"].get<double>(), seconds * 1000);
  EXPECT_EQ(info["width"], kWidth);
}

// The session ends (SIGTERM at log-out) 4 s into a recording: the recording is stopped and
// written whole, and the program ends as the tray's Quit ends it.
TEST_F(RecordingCrash, SigtermDuringARecordingWritesItWholeThenExits) {
  ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
  xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
  ASSERT_TRUE(kelvo->wait_for(border_shown)) << kelvo->err();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(kelvo->running());
  ::kill(kelvo->pid(), SIGTERM);
  EXPECT_EQ(kelvo->wait_exit(20000), 0) << kelvo->err();
  const std::string id = recording_id(recordings());
  ASSERT_FALSE(id.empty());
  expect_whole(recordings(), id, 3.5, 3500);
}

// Killed 6 s in, the recording's videos decode to their last seconds; the next start makes it
// whole, with the events up to about a second before the kill.
TEST_F(RecordingCrash, AKilledRecordingIsMadeWholeByTheNextStart) {
  ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
  xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
  ASSERT_TRUE(kelvo->wait_for(border_shown)) << kelvo->err();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_TRUE(kelvo->running());
  ::kill(kelvo->pid(), SIGKILL);
  kelvo->wait_exit();
  const std::string id = recording_id(recordings());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(fs::exists(recordings() / (id + ".events.part"))) << "the journal is on disk";
  EXPECT_TRUE(fs::exists(recordings() / (id + ".json"))) << "the info is written at the start";
  for (const char* suffix : {".mp4", ".master.mp4"}) EXPECT_GE(last_decoded_time(recordings() / (id + suffix)), 4.0);

  kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 2);
  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); })) << kelvo->err();
  expect_whole(recordings(), id, 4.0, 4000);
  EXPECT_TRUE(kelvo->running());
}

// A start on a profile whose settings file (asking to keep ten years) and value store are damaged:
// it comes up on the defaults, says so once, deletes no capture or recording, writes no autostart
// entry, keeps the settings file aside and the store as it is, and clears the temporaries of
// interrupted saves. The tray's "Launch at startup" then saves the defaults with its change, and
// the next start still deletes nothing: only the settings window gives a retention again.
TEST(DamagedStart, NeitherStopsTheStartNorDeletesAnything) {
  ASSERT_TRUE(notifications().owned());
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

    const fs::path entry = profile.home / ".config/autostart/kelvo.desktop";
    const std::size_t seen = notifications().received().size();
    auto kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 1);
    traymenu::TrayItem tray;
    ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); })) << kelvo->err();
    ASSERT_TRUE(kelvo->wait_for([&] { return notifications().received().size() > seen; }, 10000));
    EXPECT_EQ(notifications().received()[seen].first, "Settings could not be read");
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(data / "settings.json"));
    EXPECT_EQ(bytes_of(data / "settings.json.damaged"), c.settings);
    EXPECT_EQ(bytes_of(registry), c.registry);
    EXPECT_FALSE(fs::exists(entry)) << "the start at log-in is left as it was";
    EXPECT_LT(peak_memory(kelvo->pid()), std::uint64_t{1} << 30);
    EXPECT_TRUE(kelvo->running());
    if (&c != &cases[0]) continue;

    auto toggle = tray.item("Launch at startup");
    ASSERT_TRUE(toggle);
    tray.click(toggle->id);
    ASSERT_TRUE(kelvo->wait_for([&] { return fs::exists(data / "settings.json") && fs::exists(entry); })) << kelvo->err();
    kelvo.reset();
    kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); })) << kelvo->err();
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(bytes_of(data / "settings.json.damaged"), c.settings);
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

// Stored files that are FIFOs (the settings file through a symbolic link, the value store, a
// capture's document): none of them holds the start or the tray.
TEST(FifoFiles, NeverBlockTheStartOrTheTray) {
  ASSERT_TRUE(notifications().owned());
  testprog::Profile profile;
  const fs::path data = profile.data();
  fs::create_directories(data / "captures");
  fs::create_directories(profile.home / ".config/kelvo");
  ASSERT_EQ(::mkfifo((profile.home / "elsewhere").c_str(), 0600), 0);
  fs::create_symlink(profile.home / "elsewhere", data / "settings.json");
  ASSERT_EQ(::mkfifo((profile.home / ".config/kelvo/registry.json").c_str(), 0600), 0);
  const std::string id = id_ago(0, 30);
  put(data / "captures" / (id + ".png"), "not read");
  ASSERT_EQ(::mkfifo((data / "captures" / (id + ".json")).c_str(), 0600), 0);

  const std::size_t seen = notifications().received().size();
  testprog::Program kelvo(KELVO_PATH, profile, 1);
  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(traymenu::child_pid()) && tray.item("Recent"); }, 15000)) << kelvo.err();
  EXPECT_NE(kelvo.err().find("could not update PrintScreen registry value"), std::string::npos) << kelvo.err();
  auto row = tray.item(recent_label(id));
  ASSERT_TRUE(row);
  tray.click(row->id);
  std::pair<std::string, std::string> note;
  ASSERT_TRUE(kelvo.wait_for([&] {
    const auto received = notifications().received();
    for (std::size_t i = seen; i < received.size(); ++i)
      if (received[i].first == "Could not open capture") note = received[i];
    return !note.first.empty();
  }, 10000)) << kelvo.err();
  EXPECT_EQ(note.second, "not a regular file");
  // The tray still answers.
  EXPECT_TRUE(tray.item("Quit kelvo"));
  EXPECT_GT(notifications().received().size(), seen);
  EXPECT_TRUE(kelvo.running());
}

}  // namespace
