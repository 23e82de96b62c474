// The settings window as a user meets it: opened from the tray, the copy hotkey typed over in its
// field, saved with Enter; the new key then captures and copies at once, and the old one is dead.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tests/support/tray_menu.h"
// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/desktop_test.h"

using nlohmann::json;
using namespace xtools;

namespace {

constexpr unsigned long kPainted = 0x8b2e57;

class Settings : public DesktopTest {
 protected:
  void paint_desktop(Display* d) override { paint(d, 1100, 200, 400, 300, kPainted); }

  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()); })) << kelvo->err();
  }

  // True when some pixel of the row between the two x positions is dark, as text is.
  bool text_in_row(int x0, int x1, int y) {
    Image row = screen_image(display.get(), x0, y, unsigned(x1 - x0), 1);
    for (unsigned x = 0; x < row.width; ++x) {
      auto [r, g, b] = row.at(x, 0);
      if (r < 120 && g < 120 && b < 120) return true;
    }
    return false;
  }

  // The accent-blue ring a focused field draws, somewhere around the 200 px field at (x, y).
  bool focus_ring(int x, int y) {
    Image area = screen_image(display.get(), x - 6, y - 20, 212, 40);
    for (unsigned j = 0; j < area.height; ++j)
      for (unsigned i = 0; i < area.width; ++i) {
        auto [r, g, b] = area.at(i, j);
        if (r < 100 && g > 80 && g < 190 && b > 200) return true;
      }
    return false;
  }

  json settings_file() { return json::parse(testprog::slurp(profile.data() / "settings.json"), nullptr, false); }

  traymenu::TrayItem tray;
};

TEST_F(Settings, ACopyHotkeySavedInTheWindowWorksAtOnceAndTheOldOneNoLonger) {
  auto open = tray.item("Settings…");
  ASSERT_TRUE(open);
  tray.click(open->id);
  std::optional<Geometry> window;
  ASSERT_TRUE(kelvo->wait_for([&] { return (window = shown_window("^kelvo settings$")).has_value(); })) << kelvo->err();

  // The Copy field is the first row of the form, in its 200 px control column on the right.
  const int field_x = window->x + window->w - 24 - 14 - 200, field_y = window->y + 99;
  ASSERT_TRUE(kelvo->wait_for([&] { return text_in_row(field_x + 4, field_x + 196, field_y); }))
      << "the form did not show the copy hotkey\n" << kelvo->err();
  ASSERT_TRUE(kelvo->wait_for([] { return focused_window_named("kelvo settings"); })) << "the window has no focus";

  // The web view queues keys apart from pointer events: the keys go only once the click has
  // focused the field, as its focus ring shows.
  ASSERT_FALSE(focus_ring(field_x, field_y)) << "the copy field is focused before the click";
  run("xdotool mousemove " + std::to_string(field_x + 100) + " " + std::to_string(field_y) + " click 1");
  ASSERT_TRUE(kelvo->wait_for([&] { return focus_ring(field_x, field_y); }, 20000)) << "the click did not focus the field";
  run("xdotool key ctrl+a type --delay 40 'Ctrl+Alt+K'");
  run("xdotool key Return");

  // The tray menu is rebuilt last, once the save has taken effect.
  ASSERT_TRUE(kelvo->wait_for([&] { return tray.item("Capture\tControl+Alt+k").has_value(); }))
      << "the save did not reach the program\n" << kelvo->err();
  json file = settings_file();
  ASSERT_FALSE(file.is_discarded());
  EXPECT_EQ(file["hotkeys"], (json{{"copy", "Ctrl+Alt+K"}, {"edit", "Shift+PrintScreen"}, {"record", "Ctrl+PrintScreen"}}));
  EXPECT_EQ(file["theme"], "system");

  // The new key starts a capture whose selection lands on the clipboard.
  ASSERT_TRUE(capture_shown("ctrl+alt+k")) << "Ctrl+Alt+K started no capture\n" << kelvo->err();
  drag(1150, 250, 1350, 400);
  Image copied;
  EXPECT_TRUE(kelvo->wait_for([&] {
    copied = decode_png(run("xclip -selection clipboard -t image/png -o 2>/dev/null"));
    return copied.width != 0;
  })) << kelvo->err();
  EXPECT_EQ(copied.width, 200u);
  EXPECT_EQ(copied.height, 150u);
  if (copied.width) {
    EXPECT_EQ(copied.at(100, 75), (std::array<int, 3>{0x8b, 0x2e, 0x57}));
  }
  ASSERT_TRUE(kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 5000));

  // The old key is no longer the program's.
  EXPECT_FALSE(capture_shown("Print", 2000)) << "Print still starts a capture";

  // A window of the desktop like any other: framed by the window manager, which closes it.
  if (window_manager() != "none") {
    std::istringstream ids(run("xdotool search --name '^kelvo settings$' 2>/dev/null"));
    std::string id;
    while (ids >> id && !window_geometry(id).viewable) {}
    EXPECT_TRUE(decorated(id)) << run("xprop -id " + id + " _NET_FRAME_EXTENTS");
    const auto shot = std::filesystem::temp_directory_path() / ("kelvo-settings-" + window_manager() + ".png");
    write_png(screen_image(display.get(), 0, 0, 1920, 1080), shot.string());
    std::cout << "the settings window: " << shot << "\n";
    // And scrolled to its end, where the image export's format list is.
    const Geometry g = window_geometry(id);
    run("xdotool mousemove " + std::to_string(g.x + g.w / 2) + " " + std::to_string(g.y + g.h / 2) +
        " click --repeat 20 --delay 20 5 sleep 0.5");
    const auto end = std::filesystem::temp_directory_path() / ("kelvo-settings-end-" + window_manager() + ".png");
    write_png(screen_image(display.get(), 0, 0, 1920, 1080), end.string());
    std::cout << "the settings window scrolled to its end: " << end << "\n";
    run("xdotool windowfocus --sync " + id + " sleep 0.3 key alt+F4");
    EXPECT_TRUE(kelvo->wait_for([] { return !shown_window("^kelvo settings$"); }, 10000)) << "Alt+F4 did not close it";
  }
}

}  // namespace
