// The editor as a user meets it: Shift+Print and a drag open it on the new capture; a rectangle
// drawn with the rectangle tool and Ctrl+C put the annotated image on the clipboard and close the
// window; the capture's document keeps the rectangle, reopening it from the tray's Recent list
// shows it again, and Ctrl+Z followed by the autosave takes it out of the document. In the
// objects panel, dragging a row onto another with the mouse restacks the shapes. A right-click
// beside the canvas opens no menu of the web view's own, whose reload would drop unsaved edits.
// Thirty editors opened in a row each show their capture at its own pixels, centred.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/tray_menu.h"
// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/editor_desktop.h"

using nlohmann::json;
using namespace xtools;

namespace {

class Editor : public EditorDesktopTest {
 protected:
  // The screen row of the objects panel's first swatch of the colour, or -1. The panel is the
  // window's right-hand 260 pixels; swatches sit in its left part.
  int swatch_row(const Geometry& g, const Rgb& colour) {
    const int left = g.x + g.w - 260;
    Image panel = screen_image(display.get(), left, g.y, 80, 240);
    for (unsigned y = 0; y < panel.height; ++y)
      for (unsigned x = 0; x < panel.width; ++x)
        if (near(panel.at(x, y), colour, 4)) return g.y + int(y);
    return -1;
  }
};

TEST_F(Editor, ARectangleIsCopiedStoredShownAgainAndUndone) {
  ASSERT_TRUE(capture_shown("shift+Print")) << kelvo->err();
  drag(350, 350, 350 + kWidth, 350 + kHeight, 4);
  std::string id = new_capture_id({});
  ASSERT_FALSE(id.empty()) << kelvo->err();

  auto editor = shown_editor(id);
  ASSERT_TRUE(editor) << "the editor did not show capture " << id << ": " << not_shown << "\n" << kelvo->err();
  auto [ox, oy] = editor->origin;
  // The smallest editor window, where the toolbar has least room: for looking at, not asserted here.
  const auto shot = std::filesystem::temp_directory_path() / ("kelvo-editor-small-" + window_manager() + ".png");
  write_png(screen_image(display.get(), 0, 0, 1920, 1080), shot.string());
  std::cout << "the editor of a small capture: " << shot << "\n";
  ASSERT_TRUE(toolbar_key(editor->window, "r")) << "the rectangle tool was not picked";
  drag(ox + 50, oy + 40, ox + 250, oy + 160, 4);
  EXPECT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 50, oy + 100), kRed); }, 20000))
      << "no rectangle on screen: " << show(on_screen(ox + 50, oy + 100));

  run("xdotool key ctrl+c");
  ASSERT_TRUE(kelvo->wait_for([&] { return !shown_window(id); })) << "the editor stayed open\n" << kelvo->err();

  Image copied = decode_png(run("xclip -selection clipboard -t image/png -o"));
  ASSERT_EQ(copied.width, kWidth);
  ASSERT_EQ(copied.height, kHeight);
  for (auto [x, y] : {std::pair{50u, 100u}, {250u, 100u}, {150u, 40u}, {150u, 160u}})
    EXPECT_TRUE(near(copied.at(x, y), kRed)) << "edge at " << x << "," << y << ": " << show(copied.at(x, y));
  for (auto [x, y] : {std::pair{150u, 100u}, {10u, 10u}, {290u, 190u}, {50u, 20u}})
    EXPECT_EQ(copied.at(x, y), kDesktop) << "away from the edge at " << x << "," << y;

  json stored = stored_document(id);
  ASSERT_FALSE(stored.is_discarded());
  ASSERT_EQ(stored["doc"]["shapes"].size(), 1u) << stored.dump();
  const json& shape = stored["doc"]["shapes"][0];
  EXPECT_EQ(shape["kind"], "rect");
  EXPECT_EQ(shape["color"], "#FF3B30");
  EXPECT_NEAR(shape["x"].get<double>(), 50, 1);
  EXPECT_NEAR(shape["y"].get<double>(), 40, 1);
  EXPECT_NEAR(shape["w"].get<double>(), 200, 1);
  EXPECT_NEAR(shape["h"].get<double>(), 120, 1);
  EXPECT_TRUE(stored["history"].is_object());

  traymenu::TrayItem tray;
  ASSERT_TRUE(kelvo->wait_for([&] { return tray.find(traymenu::child_pid()); }));
  auto recent = tray.item("Recent");
  ASSERT_TRUE(recent && !recent->children.empty());
  tray.click(recent->children[0].id);
  editor = shown_editor(id);
  ASSERT_TRUE(editor) << "the editor did not open again: " << not_shown << "\n" << kelvo->err();
  std::tie(ox, oy) = editor->origin;
  EXPECT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 50, oy + 100), kRed); }, 20000))
      << "the rectangle is not shown again: " << show(on_screen(ox + 50, oy + 100));

  run("xdotool key ctrl+z");
  EXPECT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 50, oy + 100), kDesktop); }, 20000));
  ASSERT_TRUE(kelvo->wait_for([&] {
    json now = stored_document(id);
    return !now.is_discarded() && now["doc"]["shapes"].empty();
  }, 20000)) << stored_document(id).dump();
  json undone = stored_document(id);
  EXPECT_EQ(undone["history"]["nodes"].size(), 2u);
  EXPECT_EQ(undone["history"]["currentId"], undone["history"]["rootId"]);
}

TEST_F(Editor, DraggingAnObjectRowOntoAnotherRestacksTheShapes) {
  std::string id;
  auto editor = open_editor(id);
  ASSERT_TRUE(editor) << "the editor did not show the capture: " << not_shown << "\n" << kelvo->err();
  auto [ox, oy] = editor->origin;
  // A red and then a green rectangle, the green one drawn from outside the red one; the red
  // one's right edge crosses the green one's top edge.
  ASSERT_TRUE(toolbar_key(editor->window, "r")) << "the rectangle tool was not picked";
  drag(ox + 20, oy + 20, ox + 120, oy + 100, 4);
  ASSERT_TRUE(toolbar_key(editor->window, "4")) << "the fourth colour was not picked";
  drag(ox + 200, oy + 150, ox + 60, oy + 60, 4);
  const int cx = ox + 120, cy = oy + 60;
  ASSERT_TRUE(kelvo->wait_for([&] { return near(on_screen(cx, cy), kGreen); }, 20000))
      << "the later rectangle is not on top: " << show(on_screen(cx, cy));

  run("xdotool key o");
  auto g = shown_window(id);
  ASSERT_TRUE(g);
  int red = -1, green = -1;
  ASSERT_TRUE(kelvo->wait_for(
      [&] { return (red = swatch_row(*g, kRed)) >= 0 && (green = swatch_row(*g, kGreen)) >= 0; }, 20000))
      << "no objects panel with both rows";
  ASSERT_LT(green, red) << "the topmost shape is not listed first";

  // The red row, dragged up onto the green one.
  const int row_x = g->x + g->w - 260 + 90;
  drag(row_x, red + 5, row_x, green + 5, 8);
  ASSERT_TRUE(kelvo->wait_for([&] {
    json now = stored_document(id);
    if (now.is_discarded() || now["doc"]["shapes"].size() != 2) return false;
    return now["doc"]["shapes"][1]["color"] == "#FF3B30";
  }, 20000)) << "the drag did not restack the shapes: " << stored_document(id).dump();
  json stored = stored_document(id);
  EXPECT_EQ(stored["doc"]["shapes"][0]["color"], "#34C759");
  const json& history = stored["history"];
  EXPECT_EQ(history["nodes"][history["currentId"].get<std::string>()]["label"], "Reorder");
  EXPECT_EQ(history["nodes"].size(), 4u);
  EXPECT_TRUE(kelvo->wait_for(
      [&] { return swatch_row(*g, kRed) >= 0 && swatch_row(*g, kRed) < swatch_row(*g, kGreen); }, 20000))
      << "the panel does not list the red rectangle first";

  run("xdotool key o");
  EXPECT_TRUE(kelvo->wait_for([&] { return near(on_screen(cx, cy), kRed); }, 20000))
      << "the red rectangle is not drawn on top: " << show(on_screen(cx, cy));
}

TEST_F(Editor, ARightClickBesideTheCanvasOpensNoMenuOfTheWebView) {
  std::string id;
  auto editor = open_editor(id);
  ASSERT_TRUE(editor) << "the editor did not show the capture: " << not_shown << "\n" << kelvo->err();
  auto [ox, oy] = editor->origin;
  // The smallest editor window, where the toolbar has least room: for looking at, not asserted here.
  const auto shot = std::filesystem::temp_directory_path() / ("kelvo-editor-small-" + window_manager() + ".png");
  write_png(screen_image(display.get(), 0, 0, 1920, 1080), shot.string());
  std::cout << "the editor of a small capture: " << shot << "\n";
  ASSERT_TRUE(toolbar_key(editor->window, "r")) << "the rectangle tool was not picked";
  drag(ox + 20, oy + 20, ox + 120, oy + 100, 4);
  run("xdotool key o");
  auto g = shown_window(id);
  ASSERT_TRUE(g);
  ASSERT_TRUE(kelvo->wait_for([&] { return swatch_row(*g, kRed) >= 0; }, 20000)) << "no objects panel";

  const auto before = popups();
  const auto listed = [](const std::vector<std::string>& windows) {
    std::string all;
    for (const auto& w : windows) all += "\n  " + w;
    return all;
  };
  // The empty lower part of the objects panel, then the toolbar's rounded end.
  for (auto [x, y] : {std::pair{g->x + g->w - 130, g->y + g->h - 60}, {g->x + 10, g->y + g->h - 34}}) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    std::vector<std::string> now;
    EXPECT_FALSE(kelvo->wait_for([&] { return (now = popups()).size() > before.size(); }, 800))
        << "a menu opened at " << x << "," << y << "; popped up before:" << listed(before) << "\nnow:" << listed(now);
  }
  EXPECT_TRUE(shown_window(id));
  EXPECT_TRUE(near(on_screen(ox + 20, oy + 60), kRed));
}

// Editors opened one after another on 800 x 600 captures of a patterned window: each shows its
// capture at its own pixels, centred above the toolbar band, whichever window it got: the spare
// kept ready (each editor closed before the next) or one built while another editor is open (every
// third is left open under the next).
class EditorsInARow : public EditorDesktopTest {
 protected:
  static constexpr int kLeft = 80, kTop = 200, kW = 800, kH = 600;
  void paint_desktop(Display* d) override { paint_pattern(d, kLeft, kTop, kW, kH); }

  bool close_editor(const std::string& id) {
    const std::string window = "xdotool search --onlyvisible --name '^kelvo — " + id + "$'";
    run(window + " windowactivate --sync 2>/dev/null");
    if (!kelvo->wait_for([&] { return focused_window_named(id); })) return false;
    run("xdotool key Escape");
    return kelvo->wait_for([&] { return run(window).empty(); });
  }
};

TEST_F(EditorsInARow, ThirtyEditorsEachShowTheirCaptureAtItsOwnPixelsCentred) {
  std::set<std::string> seen;
  std::vector<std::string> open;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("editor " + std::to_string(round + 1));
    ASSERT_TRUE(capture_shown("shift+Print")) << kelvo->err();
    drag(kLeft, kTop, kLeft + kW, kTop + kH, 4);
    const std::string id = new_capture_id(seen);
    ASSERT_FALSE(id.empty()) << kelvo->err();
    seen.insert(id);
    open.push_back(id);
    const Image capture = decode_png(testprog::slurp(captures() / (id + ".png")));
    ASSERT_EQ(capture.width, unsigned(kW));
    ASSERT_EQ(capture.height, unsigned(kH));

    std::optional<Geometry> g;
    ASSERT_TRUE(kelvo->wait_for([&] { return (g = shown_window(id)).has_value(); })) << "no editor window";
    const int ox = g->x + (g->w - kW) / 2, oy = g->y + (g->h - 64 - kH) / 2;
    std::string difference;
    EXPECT_TRUE(kelvo->wait_for([&] {
      g = shown_window(id);
      return g && (difference = first_difference(display.get(), ox, oy, capture)).empty();
    }, 20000)) << "the capture is not shown 1:1 at " << ox << "," << oy << " in the window at " << g->x << "," << g->y
               << " " << g->w << "x" << g->h << ": " << difference;
    if (round % 3 == 0) continue;
    for (auto it = open.rbegin(); it != open.rend(); ++it) ASSERT_TRUE(close_editor(*it)) << "the editor stayed open";
    open.clear();
  }
}

}  // namespace
