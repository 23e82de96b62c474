// The history panel as a user meets it: clicks on its tiles and its resize handle must not keep
// the editor's keys. After a click on one tile and a Ctrl+click on another, Enter applies the
// marked state rather than jumping to the clicked tile; after a press on the handle and a shape
// drawn on the canvas, Enter copies the image and closes the window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/desktop_test.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace xtools;

namespace {

using Rgb = std::array<int, 3>;
constexpr Rgb kDesktop{0x2e, 0x8b, 0x57};
constexpr Rgb kRed{0xff, 0x3b, 0x30};  // the first palette colour, the editor's colour on a fresh profile
constexpr Rgb kGreen{0x34, 0xc7, 0x59};  // the fourth palette colour, key 4
constexpr unsigned kWidth = 300, kHeight = 200;
// The panel's width once its handle has been dragged 60 px to the left of the smallest width.
constexpr int kPanelWidth = 320;

bool near(const Rgb& a, const Rgb& b, int tolerance = 2) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

std::string show(const Rgb& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

class EditorHistory : public DesktopTest {
 protected:
  void paint_desktop(Display* d) override { paint(d, 300, 300, 500, 400, 0x2e8b57); }

  fs::path captures() const { return profile.data() / "captures"; }

  Rgb on_screen(int x, int y) { return screen_image(display.get(), x, y, 1, 1).at(0, 0); }

  json stored_document() {
    return json::parse(testprog::slurp(captures() / (id + ".json")), nullptr, false);
  }

  std::string current_label() {
    json doc = stored_document();
    if (doc.is_discarded() || !doc["history"].is_object()) return "";
    const json& history = doc["history"];
    return history["nodes"][history["currentId"].get<std::string>()].value("label", "");
  }

  // Opens the editor on a new capture of the painted window: true once the capture is drawn.
  bool open_editor() {
    run("xdotool key shift+Print");
    if (!kelvo->wait_for([] { return on_screen_at(overlay_windows(), 0, 0, 960, 1080); })) return false;
    drag(350, 350, 350 + kWidth, 350 + kHeight, 4);
    kelvo->wait_for([&] {
      if (!fs::exists(captures())) return false;
      for (const auto& e : fs::directory_iterator(captures()))
        if (e.path().extension() == ".png") id = e.path().stem().string();
      return !id.empty();
    });
    if (id.empty() || !kelvo->wait_for([&] { return (window = shown_window(id)).has_value(); })) return false;
    // The fitted capture sits centred above the toolbar band; a panel opened later leaves it there.
    ox = window->x + (window->w - int(kWidth)) / 2;
    oy = window->y + (window->h - 64 - int(kHeight)) / 2;
    return kelvo->wait_for([&] { return near(on_screen(ox + 150, oy + 100), kDesktop); });
  }

  // The vertical centres of the history tiles in the panel's first column, top first: runs of the
  // capture's colour down a line through the thumbnails, right of any drawn shape and left of the
  // collapse toggles.
  std::vector<int> first_column_tiles() {
    const int x = window->x + window->w - kPanelWidth + 1 + 14 + 46;
    Image line = screen_image(display.get(), x, window->y, 1, unsigned(window->h));
    std::vector<int> centres;
    int start = -1;
    for (int y = 0; y <= int(line.height); ++y) {
      bool inside = y < int(line.height) && near(line.at(0, unsigned(y)), kDesktop, 10);
      if (inside && start < 0) start = y;
      if (!inside && start >= 0) {
        if (y - start >= 30) centres.push_back(window->y + (start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }

  std::string id;
  std::optional<Geometry> window;
  int ox = 0, oy = 0;
};

TEST_F(EditorHistory, ClickedTilesAndTheHandleLeaveTheEditorsKeysAlone) {
  ASSERT_TRUE(open_editor()) << "the editor did not show the capture\n" << kelvo->err();
  run("xdotool key r");
  drag(ox + 20, oy + 20, ox + 120, oy + 100, 4);
  const int red_x = ox + 20, red_y = oy + 60;
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kRed); }, 3000))
      << "no rectangle on screen: " << show(on_screen(red_x, red_y));

  // The panel opens at its smallest width; its handle, dragged left, widens it.
  run("xdotool key h");
  const int handle_x = window->x + window->w - 260, handle_y = window->y + window->h - 100;
  drag(handle_x, handle_y, handle_x - (kPanelWidth - 260), handle_y, 4);
  std::vector<int> tiles;
  ASSERT_TRUE(kelvo->wait_for([&] { return (tiles = first_column_tiles()).size() == 2; }, 5000))
      << "not the two thumbnails of the capture and the rectangle: " << tiles.size();
  const int tile_x = window->x + window->w - kPanelWidth + 1 + 14 + 46;

  // A click on the capture's tile jumps to it; a Ctrl+click marks the rectangle's state.
  run("xdotool mousemove " + std::to_string(tile_x) + " " + std::to_string(tiles[0]) + " click 1");
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kDesktop); }, 3000))
      << "the click on the first tile did not jump to the capture";
  run("xdotool mousemove " + std::to_string(tile_x) + " " + std::to_string(tiles[1]) +
      " keydown ctrl click 1 keyup ctrl sleep 0.2 key Return");
  EXPECT_TRUE(kelvo->wait_for([&] { return current_label().rfind("Apply", 0) == 0; }, 8000))
      << "Enter did not apply the marked state; the current state is \"" << current_label() << "\"";
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kRed); }, 3000))
      << "the rectangle is not shown again";

  // A press on the handle takes the focus; one on the canvas, drawing, takes it away again.
  run("xdotool mousemove " + std::to_string(window->x + window->w - kPanelWidth) + " " + std::to_string(handle_y) +
      " click 1 sleep 0.2 key 4");
  drag(ox + 40, oy + 120, ox + 170, oy + 180, 4);
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 100, oy + 180), kGreen); }, 3000))
      << "no second rectangle on screen: " << show(on_screen(ox + 100, oy + 180));
  run("xdotool key Return");
  ASSERT_TRUE(kelvo->wait_for([&] { return !shown_window(id); }, 5000)) << "Enter did not copy and close the editor";
  Image copied = decode_png(run("xclip -selection clipboard -t image/png -o"));
  ASSERT_EQ(copied.width, kWidth);
  EXPECT_TRUE(near(copied.at(20, 60), kRed)) << show(copied.at(20, 60));
  EXPECT_TRUE(near(copied.at(100, 180), kGreen)) << show(copied.at(100, 180));
}

}  // namespace
