// The Wayland session the other Wayland cases stand on (scripts/wayland-session): its monitors, a
// window of a known colour seen exactly by the screenshot portal, keys and the pointer sent through
// RemoteDesktop reaching a window, and the clipboard through wl-copy and wl-paste.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wayland_desktop.h"
#include "tests/support/wayland_window.h"

namespace {

using wltools::ColourWindow;
using wltools::Image;
using wltools::Mismatch;
using wltools::Monitor;
using wltools::mismatch;
using wltools::screenshots_left;
const auto run = wltools::output_of;

std::vector<std::pair<int, int>> asked_sizes() {
  std::vector<std::pair<int, int>> sizes;
  const char* asked = std::getenv("KELVO_TEST_MONITORS");
  std::stringstream list(asked ? asked : "");
  for (std::string size; std::getline(list, size, ',');) {
    int w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) == 2) sizes.emplace_back(w, h);
  }
  return sizes;
}

TEST(WaylandSession, MonitorsAreThoseAskedForAndTheScreenshotCoversThem) {
  const auto monitors = wltools::monitors();
  auto asked = asked_sizes();
  ASSERT_FALSE(asked.empty()) << "KELVO_TEST_MONITORS is not set: run under scripts/wayland-session";
  std::vector<std::pair<int, int>> seen;
  int right = 0, bottom = 0;
  for (const Monitor& m : monitors) {
    seen.emplace_back(m.width, m.height);
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
    EXPECT_EQ(m.scale, 1.0) << m.connector;
  }
  std::sort(asked.begin(), asked.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, asked);
  for (std::size_t i = 0; i < monitors.size(); ++i)
    for (std::size_t j = i + 1; j < monitors.size(); ++j) {
      const Monitor &a = monitors[i], &b = monitors[j];
      EXPECT_FALSE(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height)
          << a.connector << " overlaps " << b.connector;
    }

  const Image shot = wltools::portal_screenshot();
  EXPECT_EQ(shot.width, static_cast<unsigned>(right));
  EXPECT_EQ(shot.height, static_cast<unsigned>(bottom));
  EXPECT_EQ(screenshots_left(), std::vector<std::filesystem::path>{}) << "the portal's file stays behind";
}

TEST(WaylandSession, ColourWindowOnEachMonitorIsSeenExactlyInAPortalScreenshot) {
  const auto monitors = wltools::monitors();
  ASSERT_GE(monitors.size(), 2u);
  const std::vector<std::pair<std::string, std::array<int, 3>>> colours = {
      {"d03020", {0xd0, 0x30, 0x20}}, {"2080c0", {0x20, 0x80, 0xc0}}, {"30a050", {0x30, 0xa0, 0x50}}};
  std::vector<std::unique_ptr<ColourWindow>> windows;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    windows.push_back(std::make_unique<ColourWindow>(COLOUR_WINDOW_PATH, m.x + m.width / 2, m.y + m.height / 2,
                                                     colours[i % colours.size()].first));
    ASSERT_EQ(windows.back()->wait_for("shown"), "shown") << m.connector;
  }
  // The compositor shows a window's first frame a moment after the client drew it.
  std::vector<Mismatch> found(monitors.size());
  Image shot;
  for (int attempt = 0; attempt < 40; ++attempt) {
    shot = wltools::portal_screenshot();
    bool all = true;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      found[i] = mismatch(shot, monitors[i], colours[i % colours.size()].second);
      all = all && found[i].count == 0;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i)
    EXPECT_EQ(found[i].count, 0) << monitors[i].connector << ": first at " << found[i].x << "," << found[i].y
                                 << " is " << found[i].seen[0] << "," << found[i].seen[1] << "," << found[i].seen[2];
  if (HasFailure()) testsupport::write_png(shot, "/tmp/kelvo-wayland-colour-windows.png");
  EXPECT_EQ(screenshots_left(), std::vector<std::filesystem::path>{}) << "the portal's file stays behind";
}

TEST(WaylandSession, KeysSentThroughRemoteDesktopReachTheFocusedWindow) {
  const Monitor m = wltools::monitors().front();
  ColourWindow window(COLOUR_WINDOW_PATH, m.x + 10, m.y + 10, "808080");
  ASSERT_EQ(window.wait_for("focus"), "focus");
  wltools::RemoteDesktop desktop;
  // What the window sees of each key: mutter presses the Shift a keysym's level needs itself, and a
  // modifier held is seen before the key.
  struct Case {
    std::uint32_t keysym;
    std::vector<std::uint32_t> modifiers;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {XKB_KEY_a, {}, {"a"}},
      {XKB_KEY_A, {}, {"Shift_L", "A"}},
      {XKB_KEY_Return, {}, {"Return"}},
      {XKB_KEY_space, {}, {"space"}},
      {XKB_KEY_F5, {}, {"F5"}},
      {XKB_KEY_7, {}, {"7"}},
      {XKB_KEY_Escape, {}, {"Escape"}},
      {XKB_KEY_s, {XKB_KEY_Control_L}, {"Control_L", "s"}},
      {XKB_KEY_Tab, {XKB_KEY_Control_L, XKB_KEY_Shift_L}, {"Control_L", "Shift_L", "ISO_Left_Tab"}},
  };
  for (const Case& c : cases)
    for (const std::string& name : c.seen) {
      if (name == c.seen.front()) desktop.key(c.keysym, c.modifiers);
      EXPECT_EQ(window.wait_for("key ", std::chrono::seconds(5)), "key " + name) << c.seen.back();
    }
}

TEST(WaylandSession, PointerClicksLandWhereTheySentThemOnEveryMonitor) {
  const auto monitors = wltools::monitors();
  wltools::RemoteDesktop desktop;
  for (const Monitor& m : monitors) {
    ColourWindow window(COLOUR_WINDOW_PATH, m.x + m.width / 2, m.y + m.height / 2, "ffffff");
    ASSERT_EQ(window.wait_for("shown"), "shown") << m.connector;
    ASSERT_EQ(window.wait_for("focus"), "focus") << m.connector;
    // A window just shown takes the pointer a frame or more later; until it says so, move again.
    std::string entered;
    for (int attempt = 0; attempt < 40 && entered.empty(); ++attempt) {
      desktop.move(m.x + m.width / 2, m.y + m.height / 2);
      entered = window.wait_for("enter", std::chrono::milliseconds(250));
    }
    ASSERT_EQ(entered, "enter") << m.connector;
    const std::vector<std::pair<int, int>> points = {
        {0, 0}, {m.width - 1, m.height - 1}, {m.width / 3, m.height / 2}, {17, m.height - 5}, {m.width - 1, 0}};
    for (const auto& [x, y] : points) {
      desktop.click(m.x + x, m.y + y);
      EXPECT_EQ(window.wait_for("button ", std::chrono::seconds(5)),
                "button 1 " + std::to_string(x) + " " + std::to_string(y))
          << m.connector;
    }
    desktop.click(m.x + 40, m.y + 30, wltools::button_right);
    EXPECT_EQ(window.wait_for("button ", std::chrono::seconds(5)), "button 3 40 30") << m.connector;
  }
  EXPECT_THROW(desktop.move(-1, -1), std::runtime_error);
}

// GNOME runs a custom shortcut's command only while gsd-media-keys runs, which the session starts.
TEST(WaylandSession, CustomShortcutRunsItsCommandOnItsKeys) {
  const std::string path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/kelvo-session-test/";
  const std::string schema = "org.gnome.settings-daemon.plugins.media-keys";
  const std::filesystem::path fired =
      std::filesystem::temp_directory_path() / ("kelvo-shortcut-" + std::to_string(getpid()));
  std::filesystem::remove(fired);
  const std::string custom = "gsettings set " + schema + ".custom-keybinding:" + path + " ";
  ASSERT_EQ(std::system((custom + "name 'kelvo session test'").c_str()), 0);
  ASSERT_EQ(std::system((custom + "command 'touch " + fired.string() + "'").c_str()), 0);
  ASSERT_EQ(std::system((custom + "binding '<Control><Alt>k'").c_str()), 0);
  ASSERT_EQ(std::system(("gsettings set " + schema + " custom-keybindings \"['" + path + "']\"").c_str()), 0);

  wltools::RemoteDesktop desktop;
  // gsd-media-keys takes a new binding a moment after the setting changes.
  for (int attempt = 0; attempt < 40 && !std::filesystem::exists(fired); ++attempt) {
    desktop.key(XKB_KEY_k, {XKB_KEY_Control_L, XKB_KEY_Alt_L});
    for (int i = 0; i < 5 && !std::filesystem::exists(fired); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(fired));
  std::system(("gsettings reset " + schema + " custom-keybindings").c_str());
  std::filesystem::remove(fired);
}

TEST(WaylandSession, ClipboardRoundTripsThroughWlCopyAndWlPaste) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("kelvo-clipboard-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  Image picture{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0)};
  for (std::size_t i = 0; i < picture.rgba.size(); ++i) picture.rgba[i] = static_cast<std::uint8_t>(i * 37);
  ASSERT_TRUE(testsupport::write_png(picture, (folder / "picture.png").string()));
  std::ofstream(folder / "text") << "kelvo \xe2\x9c\x93 clipboard\nsecond line";

  const std::vector<std::pair<std::string, std::string>> cases = {{"text/plain;charset=utf-8", "text"},
                                                                  {"image/png", "picture.png"}};
  for (const auto& [type, file] : cases) {
    std::ifstream in(folder / file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(std::system(("wl-copy --type '" + type + "' < '" + (folder / file).string() + "'").c_str()), 0);
    EXPECT_NE(("\n" + run("wl-paste --list-types")).find("\n" + type + "\n"), std::string::npos) << type;
    EXPECT_EQ(run("wl-paste --no-newline --type '" + type + "'"), bytes) << type;
  }
  EXPECT_EQ(std::system("wl-copy --clear"), 0);
  EXPECT_EQ(run("wl-paste --list-types 2>&1"), "No selection\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
