// The history panel as a user meets it: clicks on its tiles and its resize handle must not keep
// the editor's keys. After a click on one tile and a Ctrl+click on another, Enter applies the
// marked state rather than jumping to the clicked tile; after a press on the handle and a shape
// drawn on the canvas, Enter copies the image and closes the window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/editor_desktop.h"

using nlohmann::json;
using namespace xtools;

namespace {

// The panel's width once its handle has been dragged 60 px to the left of the smallest width.
constexpr int kPanelWidth = 320;

class EditorHistory : public EditorDesktopTest {
 protected:
  std::string current_label() {
    json doc = stored_document(id);
    if (doc.is_discarded() || !doc["history"].is_object()) return "";
    const json& history = doc["history"];
    return history["nodes"][history["currentId"].get<std::string>()].value("label", "");
  }

  // Opens the editor on a new capture of the painted window: true once the capture is drawn.
  bool open_editor() {
    auto editor = EditorDesktopTest::open_editor(id);
    if (!editor) return false;
    window = editor->window;
    std::tie(ox, oy) = editor->origin;
    return true;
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
  ASSERT_TRUE(open_editor()) << "the editor did not show the capture: " << not_shown << "\n" << kelvo->err();
  ASSERT_TRUE(toolbar_key(*window, "r")) << "the rectangle tool was not picked";
  drag(ox + 20, oy + 20, ox + 120, oy + 100, 4);
  const int red_x = ox + 20, red_y = oy + 60;
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kRed); }, 20000))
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
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kDesktop); }, 20000))
      << "the click on the first tile did not jump to the capture";
  // Hovering the rectangle's tile previews its state; the Ctrl+click's mark shows on the tile
  // before Enter.
  run("xdotool mousemove " + std::to_string(tile_x) + " " + std::to_string(tiles[1]));
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kRed); }, 20000))
      << "hovering the second tile shows no preview";
  ASSERT_TRUE(changes_in("xdotool keydown ctrl click 1 keyup ctrl", tile_x - 60, tiles[1] - 40, 120, 80))
      << "the Ctrl+click shows no mark on the tile";
  run("xdotool key Return");
  EXPECT_TRUE(kelvo->wait_for([&] { return current_label().rfind("Apply", 0) == 0; }, 20000))
      << "Enter did not apply the marked state; the current state is \"" << current_label() << "\"";
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(red_x, red_y), kRed); }, 20000))
      << "the rectangle is not shown again";

  // A press on the handle takes the focus; one on the canvas, drawing, takes it away again.
  run("xdotool mousemove " + std::to_string(window->x + window->w - kPanelWidth) + " " + std::to_string(handle_y) +
      " click 1");
  ASSERT_TRUE(toolbar_key(*window, "4")) << "the fourth colour was not picked after a press on the handle";
  drag(ox + 40, oy + 120, ox + 170, oy + 180, 4);
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 100, oy + 180), kGreen); }, 20000))
      << "no second rectangle on screen: " << show(on_screen(ox + 100, oy + 180));
  run("xdotool key Return");
  ASSERT_TRUE(kelvo->wait_for([&] { return !shown_window(id); }, 5000)) << "Enter did not copy and close the editor";
  Image copied = decode_png(run("xclip -selection clipboard -t image/png -o"));
  ASSERT_EQ(copied.width, kWidth);
  EXPECT_TRUE(near(copied.at(20, 60), kRed)) << show(copied.at(20, 60));
  EXPECT_TRUE(near(copied.at(100, 180), kGreen)) << show(copied.at(100, 180));
}

}  // namespace
