// Updates as a user meets them, in the program with its own page: the tray's check opens the
// updates window and announces the release; installing is refused while something would be
// lost; then the signed release's installer starts and the program ends. The release is served
// by a loopback HTTPS server under a test CA and signed with a test key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/loopback_https.h"
#include "tests/support/notification_service.h"
#include "tests/support/program.h"
#include "tests/support/tray_menu.h"
// After GLib: Xlib's macros clash with its names.
#include "tests/support/screen_image.h"
#include "tests/support/xtools.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testprog::Profile;
using testprog::Program;

namespace {

const std::string kEditorText =
    "Close the annotation editor and finish or cancel any capture before updating. Your closed edits stay in Recent.";

// Notes how it was started, as a real installer would start kelvo again.
const char* installer_script = R"SH(#!/bin/sh
dir=$(dirname "$0")
{
  echo "args=$*"
  echo "pid=$$"
  echo "sid=$(awk '{print $6}' /proc/$$/stat)"
  echo "dir=$dir"
  echo "mode=$(stat -c %a "$dir")"
  echo "stdin=$(readlink /proc/$$/fd/0)"
} > "$HOME/installer-marker.part"
mv "$HOME/installer-marker.part" "$HOME/installer-marker"
)SH";

std::map<std::string, std::string> read_marker(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::istringstream lines(testprog::slurp(path));
  std::string line;
  while (std::getline(lines, line))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// What the updates panel of a window showed, report by report.
std::vector<json> views(const std::string& out, const std::string& window = "updates") {
  std::vector<json> found;
  std::istringstream lines(out);
  std::string line;
  const std::string prefix = "REPORT view@" + window + " ";
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) found.push_back(json::parse(line.substr(prefix.size()), nullptr, false));
  return found;
}

bool showed(const std::string& out, const char* key, const std::string& text, const std::string& window = "updates") {
  for (const json& v : views(out, window))
    if (v.is_object() && v[key] == text) return true;
  return false;
}

int count_lines(const std::string& out, const std::string& prefix) {
  int n = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) n += line.rfind(prefix, 0) == 0;
  return n;
}

class UpdatesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-release-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "www");
    certs.emplace(root / "tls");
    key.emplace(root / "key");
    server.emplace(certs->cert, certs->key, root / "www");

    loopback::write_file(installer(), installer_script);
    json manifest = {{"version", "0.5.0"},
                     {"notes", "Faster captures."},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server->url("/files/setup-0.5.0")},
                         {"signature", key->sign(installer(), loopback::SigningKey::comment_for("0.5.0"))}}}}}};
    loopback::write_file(root / "www/latest.json", manifest.dump());

    // A plain desktop, so that the overlay's veil over it shows.
    xtools::set_desktop_colour("#3a7bd5");
    // Test profiles never ask the shipped endpoint.
    fs::create_directories(profile.data());
    std::ofstream(profile.data() / "settings.json") << R"({"checkForUpdates": false})";
    mkfifo(fifo.c_str(), 0600);
    setenv("UPDATES_PROBE_FIFO", fifo.c_str(), 1);
    setenv("UPDATES_PROBE_ENDPOINT", server->url("/files/latest.json").c_str(), 1);
    setenv("UPDATES_PROBE_PUBKEY", key->pubkey().c_str(), 1);
    setenv("UPDATES_PROBE_CA", certs->ca.c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(root);
  }

  fs::path installer() const { return root / "www/setup-0.5.0"; }
  void send(const std::string& line) { std::ofstream(fifo) << line << "\n"; }

  fs::path root;
  std::optional<loopback::Certificates> certs;
  std::optional<loopback::SigningKey> key;
  std::optional<loopback::HttpsServer> server;
  Profile profile;
  fs::path fifo = profile.home / "commands";
};

TEST_F(UpdatesE2E, TheTrayFindsTheReleaseTheGuardsRefuseThenItsInstallerStartsAndKelvoEnds) {
  // A capture of today, so that start-up's pruning keeps it.
  std::time_t now = std::time(nullptr);
  char id[32];
  std::strftime(id, sizeof id, "%Y%m%d-%H%M%S-000", std::localtime(&now));
  const std::string capture = id;
  fs::create_directories(profile.data() / "captures");
  fs::copy_file(WARN_ICON_PATH, profile.data() / "captures" / (capture + ".png"));
  std::ofstream(profile.data() / "captures" / (capture + ".json"))
      << R"({"version":1,"background":{"path":"x","width":32,"height":32},"shapes":[],"markerOrder":[]})";

  notifyservice::TestServer notifications(true);
  ASSERT_TRUE(notifications.owned());
  Program kelvo(UPDATES_PROBE_PATH, profile, 1);
  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(kelvo.pid()); })) << kelvo.err();

  // The tray's item opens the updates window, whose check finds the release.
  ASSERT_TRUE(tray.item("Check for updates…"));
  tray.click(tray.item("Check for updates…")->id);
  ASSERT_TRUE(kelvo.wait_for([&] { return showed(kelvo.out(), "status", "Version 0.5.0 is available."); }))
      << kelvo.out() << kelvo.err();
  ASSERT_TRUE(xtools::shown_window("^kelvo updates$")) << "no updates window on the screen";
  ASSERT_TRUE(kelvo.wait_for([&] { return notifications.received().size() == 1; }, 10000));
  EXPECT_EQ(notifications.received()[0].first, "kelvo update available");
  EXPECT_EQ(notifications.received()[0].second, "Version 0.5.0 is ready. Open kelvo Settings to install and restart.");
  EXPECT_TRUE(kelvo.wait_for([&] { return tray.item("Update to v0.5.0…").has_value(); }));
  EXPECT_FALSE(tray.item("Check for updates…"));

  // Until the last step the installer is not on the server, so a guard that let an install
  // through would end in a 404, not in an installer run.
  fs::rename(installer(), root / "www/kept");
  auto refused = [&](const std::string& text) {
    const std::size_t shown = views(kelvo.out()).size();
    send("click Install and restart");
    EXPECT_TRUE(kelvo.wait_for([&] {
      auto v = views(kelvo.out());
      for (std::size_t i = shown; i < v.size(); ++i)
        if (v[i]["alert"] == text) return true;
      return false;
    })) << text << "\n" << kelvo.out() << kelvo.err();
  };
  refused("Download request failed with status: 404 Not Found");

  // An annotation editor is open.
  tray.click(tray.item("Recent")->children.at(0).id);
  ASSERT_TRUE(kelvo.wait_for([&] { return xtools::shown_window("^kelvo — " + capture + "$").has_value(); }))
      << kelvo.err();
  refused(kEditorText);
  send("close editor-" + capture);
  ASSERT_TRUE(kelvo.wait_for([&] { return count_lines(kelvo.out(), "REPLY close ok") == 1; })) << kelvo.out();

  // A capture's overlays are shown: the updates window is out of reach, so the install goes
  // through the probe.
  tray.click(tray.item("Capture\tPrint")->id);
  ASSERT_TRUE(kelvo.wait_for(xtools::overlays_cover_both_monitors)) << kelvo.err();
  send("install_update {}");
  ASSERT_TRUE(kelvo.wait_for([&] { return count_lines(kelvo.out(), "REPLY install_update") == 1; })) << kelvo.out();
  EXPECT_EQ(count_lines(kelvo.out(), "REPLY install_update error " + json(kEditorText).dump()), 1) << kelvo.out();
  send("cancel_capture {}");
  ASSERT_TRUE(kelvo.wait_for([] { return !xtools::any_on_screen(xtools::overlay_windows()); })) << kelvo.err();

  // A recording runs, started as a user does: the tray's item, then a drag over the veiled
  // desktop once the overlay shows it.
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(display);
  auto brightness = [&] {
    auto rgb = xtools::screen_image(display.get(), 1440, 1000, 1, 1).at(0, 0);
    return rgb[0] + rgb[1] + rgb[2];
  };
  const int desktop = brightness();
  tray.click(tray.item("Record screen\tControl+Print")->id);
  ASSERT_TRUE(kelvo.wait_for([&] { return xtools::overlays_cover_both_monitors() && brightness() + 60 <= desktop; }))
      << kelvo.err();
  xtools::drag(1100, 200, 1420, 440);
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.item("Stop recording\tControl+Print").has_value(); })) << kelvo.err();
  refused("Stop the screen recording before updating.");
  tray.click(tray.item("Stop recording\tControl+Print")->id);
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.item("Record screen\tControl+Print").has_value(); }, 20000))
      << kelvo.err();

  // Nothing in the way: the verified installer starts on its own, and kelvo ends.
  fs::rename(root / "www/kept", installer());
  send("click Install and restart");
  EXPECT_EQ(kelvo.wait_exit(30000), 0) << kelvo.out() << kelvo.err();
  // The installer runs on apart from kelvo; give it a moment to write its notes.
  const fs::path marker = profile.home / "installer-marker";
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) usleep(50000);
  ASSERT_TRUE(fs::exists(marker)) << "the installer did not run\n" << kelvo.err();
  auto seen = read_marker(marker);
  EXPECT_EQ(seen["args"], "--passive");
  EXPECT_EQ(seen["sid"], seen["pid"]) << "the installer leads a session of its own";
  EXPECT_NE(seen["sid"], std::to_string(getsid(0)));
  EXPECT_EQ(seen["mode"], "700");
  EXPECT_EQ(fs::path(seen["dir"]).parent_path(), profile.home / ".cache/kelvo");
  EXPECT_EQ(seen["stdin"], "/dev/null");
  EXPECT_EQ(server->count("REQUEST /files/setup-0.5.0 application/octet-stream"), 2);
  EXPECT_EQ(notifications.received().size(), 1u);
}

// The settings window's panel, fed each phase the way an update would send it; a screenshot of
// each lands in UPDATE_SHOTS_DIR to be looked at.
TEST_F(UpdatesE2E, TheSettingsWindowShowsEveryPhaseOfAnUpdate) {
  Program kelvo(UPDATES_PROBE_PATH, profile, 1);
  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(kelvo.pid()); })) << kelvo.err();
  tray.click(tray.item("Settings…")->id);
  ASSERT_TRUE(kelvo.wait_for(
      [&] { return showed(kelvo.out(), "status", "Check for a newer version of kelvo.", "settings"); }))
      << kelvo.out() << kelvo.err();
  std::optional<xtools::Geometry> window;
  ASSERT_TRUE(kelvo.wait_for([&] { return (window = xtools::shown_window("^kelvo settings$")).has_value(); }));
  const std::string id = xtools::run("xdotool search --name '^kelvo settings$' | head -1");
  fs::create_directories(UPDATE_SHOTS_DIR);

  const json offer = {{"availableVersion", "0.5.0"}, {"notes", "Faster captures.\nFewer clicks."},
                      {"lastChecked", "2026-12-15T19:07:05+00:00"}};
  // A whole status record: the start's, with the offer when there is one, then the changes.
  auto status = [&](json changes, bool offered = true) {
    json s = {{"phase", "idle"}, {"currentVersion", "0.4.0"}, {"availableVersion", nullptr}, {"notes", nullptr},
              {"downloaded", 0},  {"total", nullptr},          {"error", nullptr},            {"lastChecked", nullptr}};
    if (offered) s.update(offer);
    s.update(changes);
    return s;
  };
  const std::string failed = "Download request failed with status: 404 Not Found";
  struct Case {
    const char* name;
    json status;
    const char* message;
    const char* alert;  // nullptr: none
    json progress;      // the bar's value, "none" without one, null without a bar
    bool disabled;
    int buttons;
  } cases[] = {
      {"checking", status({{"phase", "checking"}}, false), "Checking for updates…", nullptr, nullptr, true, 1},
      {"available", status({{"phase", "available"}}), "Version 0.5.0 is available.", nullptr, nullptr, false, 2},
      {"downloading", status({{"phase", "downloading"}, {"downloaded", 65536}}), "Downloading update…", nullptr,
       "none", true, 2},
      {"downloading-half", status({{"phase", "downloading"}, {"downloaded", 1000000}, {"total", 2000000}}),
       "Downloading update · 50%", nullptr, 50, true, 2},
      {"verifying", status({{"phase", "verifying"}, {"downloaded", 2000000}, {"total", 2000000}}),
       "Verifying the signed update…", nullptr, nullptr, true, 2},
      {"installing", status({{"phase", "installing"}}), "Installing… kelvo will restart.", nullptr, nullptr, true, 2},
      {"error", status({{"phase", "error"}, {"error", failed}}), "Version 0.5.0 is available.", failed.c_str(),
       nullptr, false, 2},
      {"current", status({{"phase", "current"}, {"lastChecked", "2026-12-15T19:07:05+00:00"}}, false),
       "You’re up to date.", nullptr, nullptr, false, 1},
  };
  int n = 0;
  std::string previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = views(kelvo.out(), "settings").size();
    send("emit update-status " + c.status.dump());
    json seen;
    EXPECT_TRUE(kelvo.wait_for([&] {
      auto v = views(kelvo.out(), "settings");
      for (std::size_t i = before; i < v.size(); ++i)
        if (v[i]["status"] == c.message) seen = v[i];
      return seen.is_object();
    })) << kelvo.out();
    if (!seen.is_object()) continue;
    EXPECT_EQ(seen["alert"], c.alert ? json(c.alert) : json(nullptr));
    EXPECT_EQ(seen["progress"], c.progress);
    EXPECT_EQ(seen["busy"], c.disabled ? "true" : "false");
    ASSERT_EQ(seen["buttons"].size(), std::size_t(c.buttons));
    for (const json& b : seen["buttons"]) EXPECT_EQ(b["disabled"], c.disabled) << b;
    const std::string painted = "REPORT painted@settings " + json(c.message).dump();
    EXPECT_TRUE(kelvo.wait_for([&] { return count_lines(kelvo.out(), painted) > 0; })) << kelvo.out();
    // The frame drawn, a moment for the compositor to put it on the screen.
    kelvo.wait_for([] { return false; }, 250);
    const std::string shot = std::string(UPDATE_SHOTS_DIR) + "/" + std::to_string(++n) + "-" + c.name + ".png";
    xtools::run("import -window " + id.substr(0, id.find('\n')) + " " + shot);
    ASSERT_TRUE(fs::exists(shot)) << shot;
    const std::string pixels = xtools::run("convert " + shot + " rgb:-");
    EXPECT_NE(pixels, previous) << "the window still shows the phase before";
    previous = pixels;
  }
}

}  // namespace
