// Texts in the editor as a user types them: a font family picked from the format bar's drop-down
// and a size entered in its field while typing, after which the typing goes on in the text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/editor_desktop.h"

using nlohmann::json;
using namespace xtools;

namespace {

std::string at(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

class EditorText : public EditorDesktopTest {
 protected:
  void pause(int ms) { kelvo->wait_for([] { return false; }, ms); }
};

TEST_F(EditorText, TypingGoesOnInTheTextAfterAFamilyAndASizeArePickedInTheFormatBar) {
  std::string id;
  auto editor = open_editor(id);
  ASSERT_TRUE(editor) << "the editor did not show the capture\n" << kelvo->err();
  const Geometry& g = editor->window;

  run("xdotool key t");
  run("xdotool mousemove " + at(g.x + g.w / 2 - 100, g.y + g.h / 2 - 60) + " sleep 0.1 click 1");
  // The text box takes the focus on its first frame.
  pause(1000);
  run("xdotool type --delay 40 Fo");

  // The format bar sits centred 64 px above the window's bottom, the family drop-down first in
  // it. A click opens the drop-down's menu; the keys walk from the current family to "Georgia".
  const int bar_y = g.y + g.h - 64 - 18;
  run("xdotool mousemove " + at(g.x + g.w / 2 - 90, bar_y) + " sleep 0.1 click 1");
  pause(1200);
  run("xdotool key Down Down Down Return");
  pause(600);
  run("xdotool type --delay 40 nt");

  // The size field follows the drop-down; a size typed there and Enter apply it.
  run("xdotool mousemove " + at(g.x + g.w / 2 + 20, bar_y) + " sleep 0.1 click 1 sleep 0.5 key ctrl+a");
  run("xdotool type --delay 40 30");
  run("xdotool key Return sleep 0.6");
  run("xdotool type --delay 40 ' and more'");
  run("xdotool key ctrl+Return");

  // The autosave writes the committed text 2 s later.
  json stored;
  ASSERT_TRUE(kelvo->wait_for([&] {
    stored = stored_document(id);
    return !stored.is_discarded() && stored["doc"]["shapes"].size() == 1;
  }, 8000)) << "no text was stored: " << stored.dump();
  const json& text = stored["doc"]["shapes"][0];
  EXPECT_EQ(text["kind"], "text");
  EXPECT_EQ(text["text"], "Font and more") << "typed letters were lost to the format bar";
  EXPECT_EQ(text["fontFamily"], "Georgia");
  EXPECT_EQ(text["fontSize"], 30);
}

}  // namespace
