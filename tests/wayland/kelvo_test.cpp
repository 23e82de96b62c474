// kelvo on the GNOME Wayland desktop of scripts/wayland-session, as a user meets it: a window of a
// known colour full screen on each monitor, the program started on a fresh profile, its keys sent
// through RemoteDesktop (reaching it through GNOME's custom shortcuts), the pointer dragged across
// the monitors; then the stored PNGs, the clipboard (wl-paste) and the screen (portal screenshots)
// are looked at.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/wayland_desktop.h"
#include "tests/support/wayland_window.h"

namespace fs = std::filesystem;
using wltools::Image;
using wltools::Monitor;

namespace {

using Colour = std::array<int, 3>;

// What kelvo says of a key another program's shortcut holds.
constexpr const char* fw_taken = "another program has already taken this key combination";

struct Painted {
  std::string rgb;
  Colour colour;
};
const Painted painted[] = {{"d03020", {0xd0, 0x30, 0x20}}, {"2080c0", {0x20, 0x80, 0xc0}}, {"30a050", {0x30, 0xa0, 0x50}}};

Image crop(const Image& image, int x, int y, int w, int h) {
  Image out{static_cast<unsigned>(w), static_cast<unsigned>(h), std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (int row = 0; row < h; ++row)
    std::copy_n(&image.rgba[(std::size_t(y + row) * image.width + x) * 4], std::size_t(w) * 4,
                &out.rgba[std::size_t(row) * w * 4]);
  return out;
}

class KelvoOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    monitors = wltools::monitors();
    ASSERT_GE(monitors.size(), 2u) << "run under scripts/wayland-session";
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const Monitor& m = monitors[i];
      windows.push_back(std::make_unique<wltools::ColourWindow>(COLOUR_WINDOW_PATH, m.x + m.width / 2,
                                                                m.y + m.height / 2, colour_of(i).rgb));
      ASSERT_EQ(windows.back()->wait_for("shown"), "shown") << m.connector;
    }
    // The compositor shows a window's first frame a moment after the client drew it.
    ASSERT_TRUE(poll_screen([&](const Image& shot) { return shows_windows(shot); })) << "the colour windows never showed";
    desktop = screen;
    wltools::share_dconf(profile.home / ".config");
    before_start();
    kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 1);
    // Set up once the autostart entry is written, its last step; the hotkeys are in GNOME's
    // shortcuts before that.
    ASSERT_TRUE(kelvo->wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); }, 60000))
        << kelvo->err();
    remote = std::make_unique<wltools::RemoteDesktop>();
  }

  void TearDown() override {
    if (HasFailure() && screen.width) {
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      const fs::path shot = fs::temp_directory_path() / ("kelvo-wayland-" + std::string(test->name()) + ".png");
      if (testsupport::write_png(screen, shot.string())) std::fprintf(stderr, "last screenshot: %s\n", shot.c_str());
      if (kelvo) std::fprintf(stderr, "kelvo's stderr:\n%s\n", kelvo->err().c_str());
    }
    remote.reset();
    kelvo.reset();
    windows.clear();
  }

  // What the desktop holds before the program starts.
  virtual void before_start() {}

  static const Painted& colour_of(std::size_t monitor) { return painted[monitor % std::size(painted)]; }

  bool shows_windows(const Image& shot) const {
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (wltools::mismatch(shot, monitors[i], colour_of(i).colour).count) return false;
    return true;
  }

  // Portal screenshots until one satisfies the condition (kept in `screen` either way), or the time
  // is up; a screenshot takes a quarter of a second, so this polls no faster.
  template <typename Condition>
  bool poll_screen(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      screen = wltools::portal_screenshot();
      if (condition(screen)) return true;
    } while (std::chrono::steady_clock::now() < end && (!kelvo || kelvo->running()));
    return false;
  }

  bool all_veiled(const Image& shot) const {
    std::vector<Colour> under;
    for (std::size_t i = 0; i < monitors.size(); ++i) under.push_back(colour_of(i).colour);
    return wltools::veils_every_monitor(shot, monitors, under);
  }

  // How often the overlays' pages said they show a capture.
  std::size_t overlays_ready() const {
    const std::string err = kelvo->err(), ready = "call /overlay_ready from overlay-";
    std::size_t n = 0;
    for (auto at = err.find(ready); at != std::string::npos; at = err.find(ready, at + 1)) ++n;
    return n;
  }

  // The key pressed through RemoteDesktop; true once every monitor shows the frozen frame veiled.
  // GNOME takes kelvo's binding a moment after it was written: a press it did not take yet is
  // pressed again. The screen is looked at once the overlays are up: a screenshot of the test's
  // own while kelvo's is being taken would delay it.
  bool capture_shown(std::uint32_t modifier = 0) {
    const std::size_t before = overlays_ready();
    bool up = false;
    for (int attempt = 0; attempt < 12 && !up && kelvo->running(); ++attempt) {
      press_key(XKB_KEY_Print, modifier);
      up = kelvo->wait_for([&] { return overlays_ready() >= before + monitors.size(); }, 10000);
    }
    return up && poll_screen([&](const Image& shot) { return all_veiled(shot); });
  }

  void press_key(std::uint32_t keysym, std::uint32_t modifier = 0) {
    if (modifier) remote->key(keysym, {modifier});
    else remote->key(keysym);
  }

  std::set<std::string> captures() const { return testprog::capture_pngs(profile.data() / "captures"); }

  // The one capture that appears after `before`, once its PNG is complete.
  std::string next_capture(const std::set<std::string>& before) {
    std::string found;
    kelvo->wait_for([&] {
      for (const auto& c : captures())
        if (!before.count(c)) found = c;
      return !found.empty() && testsupport::decode_png(testprog::slurp(found)).width != 0;
    });
    return found;
  }

  // A monitor's edge between the first two monitors, and a rectangle across it.
  struct Rect {
    int x, y, w, h;
  };
  Rect across_boundary() const {
    const Monitor &a = monitors[0], &b = monitors[1];
    const int top = std::max(a.y, b.y), bottom = std::min(a.y + a.height, b.y + b.height);
    return {a.x + a.width - 150, top + (bottom - top) / 3, 300, (bottom - top) / 3};
  }

  std::vector<Monitor> monitors;
  std::vector<std::unique_ptr<wltools::ColourWindow>> windows;
  Image screen, desktop;
  testprog::Profile profile;
  std::unique_ptr<testprog::Program> kelvo;
  std::unique_ptr<wltools::RemoteDesktop> remote;
};

TEST_F(KelvoOnWayland, ADragAcrossTheMonitorsStoresAndCopiesExactlyThoseScreenPixels) {
  ASSERT_TRUE(capture_shown()) << "Print showed no frozen overlay on every monitor";
  const auto before = captures();
  const Rect r = across_boundary();
  remote->drag(r.x, r.y, r.x + r.w, r.y + r.h, 20);
  const std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << "no capture stored";
  const Image stored = testsupport::decode_png(testprog::slurp(png));
  const Image expected = crop(desktop, r.x, r.y, r.w, r.h);
  EXPECT_EQ(stored.width, expected.width);
  EXPECT_EQ(stored.height, expected.height);
  EXPECT_TRUE(stored.rgba == expected.rgba) << "the stored pixels are not the screen's";
  EXPECT_EQ(stored.at(0, 0), colour_of(0).colour);
  EXPECT_EQ(stored.at(stored.width - 1, stored.height - 1), colour_of(1).colour);

  // The overlays close, and the screen is the desktop's again.
  EXPECT_TRUE(poll_screen([&](const Image& shot) { return shows_windows(shot); })) << "the overlays stayed";
  const Image copied = testsupport::decode_png(wltools::output_of("wl-paste --no-newline --type image/png"));
  EXPECT_EQ(copied.width, expected.width) << "wl-paste gave no PNG of the capture";
  EXPECT_TRUE(copied.rgba == expected.rgba) << "the clipboard's PNG is not the capture";
  EXPECT_EQ(wltools::screenshots_left(), std::vector<fs::path>{}) << "the portal's file stays behind";
}

TEST_F(KelvoOnWayland, SpaceStoresTheMonitorUnderThePointer) {
  ASSERT_TRUE(capture_shown());
  const Monitor& m = monitors[1];
  remote->move(m.x + m.width / 2, m.y + m.height / 2);
  const auto before = captures();
  // The overlay there has the keyboard once the pointer is in it; until the capture is stored,
  // Space is pressed again (a press the overlay has not had the keyboard for goes nowhere).
  std::string png;
  for (int attempt = 0; attempt < 20 && png.empty() && kelvo->running(); ++attempt) {
    remote->key(XKB_KEY_space);
    kelvo->wait_for([&] { return captures() != before; }, 3000);
    if (captures() != before) png = next_capture(before);
  }
  ASSERT_FALSE(png.empty()) << "Space stored nothing";
  const Image stored = testsupport::decode_png(testprog::slurp(png));
  const Image expected = crop(desktop, m.x, m.y, m.width, m.height);
  EXPECT_EQ(stored.width, unsigned(m.width));
  EXPECT_EQ(stored.height, unsigned(m.height));
  EXPECT_TRUE(stored.rgba == expected.rgba) << "the stored monitor is not the screen's";
  EXPECT_EQ(captures().size(), before.size() + 1) << "a second Space stored another capture";
}

TEST_F(KelvoOnWayland, TheEditKeyOpensTheEditorWithTheCapture) {
  ASSERT_TRUE(capture_shown(XKB_KEY_Shift_L)) << "Shift+Print showed no frozen overlay";
  const auto before = captures();
  const Rect r = across_boundary();
  remote->drag(r.x, r.y, r.x + r.w, r.y + r.h, 20);
  const std::string png = next_capture(before);
  ASSERT_FALSE(png.empty()) << "no capture stored";
  const std::string id = fs::path(png).stem().string();
  // The editor's page has its capture once it listens for the settings.
  const std::string listening = "call /plugin%3Aevent%7Clisten from editor-" + id;
  EXPECT_TRUE(kelvo->wait_for([&] { return kelvo->err().find(listening) != std::string::npos; }))
      << "no editor opened with " << id;
  // On the screen: a window over the colour windows that is not the veiled overlay.
  EXPECT_TRUE(poll_screen([&](const Image& shot) { return !shows_windows(shot) && !all_veiled(shot); }))
      << "no editor window on the screen";
}

// Record mode as the user sees it: the overlay's hint carries the red dot of a recording to be
// made, which Print's overlay has not. Escape leaves it.
TEST_F(KelvoOnWayland, TheRecordKeyOpensRecordMode) {
  // The dot's red in the top strip of each monitor, where the hint is.
  auto dot_on_every_monitor = [&](const Image& shot) {
    for (const Monitor& m : monitors) {
      bool found = false;
      for (int y = m.y; y < m.y + 80 && !found; ++y)
        for (int x = m.x; x < m.x + m.width && !found; ++x) {
          const auto p = shot.at(unsigned(x), unsigned(y));
          found = std::abs(p[0] - 0xff) <= 8 && std::abs(p[1] - 0x3b) <= 8 && std::abs(p[2] - 0x30) <= 8;
        }
      if (!found) return false;
    }
    return true;
  };
  ASSERT_TRUE(capture_shown()) << "Print showed no frozen overlay";
  EXPECT_FALSE(dot_on_every_monitor(screen)) << "Print's overlay shows the record dot";
  remote->key(XKB_KEY_Escape);
  ASSERT_TRUE(poll_screen([&](const Image& shot) { return shows_windows(shot); })) << "Escape left the overlays";

  ASSERT_TRUE(capture_shown(XKB_KEY_Control_L)) << "Ctrl+Print showed no frozen overlay";
  EXPECT_TRUE(poll_screen(dot_on_every_monitor)) << "no record dot in the overlays' hint";
  remote->key(XKB_KEY_Escape);
  EXPECT_TRUE(poll_screen([&](const Image& shot) { return shows_windows(shot); })) << "Escape left the overlays";
  EXPECT_TRUE(captures().empty());
}

// At rest (after its start, after a capture was cancelled) not one pixel of the screen is kelvo's.
TEST_F(KelvoOnWayland, AtRestItChangesNoPixel) {
  // Its windows are made and parked in its first seconds: the spare editor ready is the last.
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->err().find("from spare-editor") != std::string::npos; }, 60000))
      << "no spare editor made";
  EXPECT_TRUE(shows_windows(wltools::portal_screenshot()));
  ASSERT_TRUE(capture_shown());
  remote->key(XKB_KEY_Escape);
  EXPECT_TRUE(poll_screen([&](const Image& shot) { return shows_windows(shot); })) << "Escape left pixels of kelvo's";
  EXPECT_TRUE(captures().empty()) << "Escape stored a capture";
  EXPECT_EQ(wltools::screenshots_left(), std::vector<fs::path>{}) << "the portal's file stays behind";
}

// Print bound by another program's custom shortcut when kelvo starts: kelvo says it is taken, and
// binds it once that shortcut is gone, while it runs.
class KelvoWithPrintHeld : public KelvoOnWayland {
 protected:
  static constexpr const char* schema = "org.gnome.settings-daemon.plugins.media-keys";
  static constexpr const char* other = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/other-tool/";

  void before_start() override {
    const std::string custom = std::string("gsettings set ") + schema + ".custom-keybinding:" + other + " ";
    ASSERT_EQ(testprog::run(custom + "name 'another tool'"), 0);
    ASSERT_EQ(testprog::run(custom + "command 'true'"), 0);
    ASSERT_EQ(testprog::run(custom + "binding 'Print'"), 0);
    ASSERT_EQ(testprog::run(std::string("gsettings set ") + schema + " custom-keybindings \"['" + other + "']\""), 0);
  }
  void release() {
    // kelvo's own bindings stay listed; only the other tool's goes.
    std::string listed = wltools::output_of(std::string("gsettings get ") + schema + " custom-keybindings");
    for (std::size_t at; (at = listed.find("'" + std::string(other) + "'")) != std::string::npos;) {
      std::size_t end = at + std::string(other).size() + 2;
      if (end < listed.size() && listed[end] == ',') end += 2;
      else if (at >= 2 && listed[at - 2] == ',') at -= 2;
      listed.erase(at, end - at);
    }
    if (listed.rfind("@as ", 0) == 0) listed.erase(0, 4);
    while (!listed.empty() && listed.back() == '\n') listed.pop_back();
    testprog::run(std::string("gsettings set ") + schema + " custom-keybindings " + testprog::quote(listed));
    testprog::run(std::string("gsettings reset-recursively ") + schema + ".custom-keybinding:" + other);
  }
  void TearDown() override {
    release();
    KelvoOnWayland::TearDown();
  }
};

TEST_F(KelvoWithPrintHeld, PrintIsToldTakenThenBoundOnceTheOtherShortcutGoes) {
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->err().find("PrintScreen: " + std::string(fw_taken)) != std::string::npos; }))
      << "Print was not told taken";
  release();
  EXPECT_TRUE(capture_shown()) << "Print showed no overlay once free";
}

}  // namespace
