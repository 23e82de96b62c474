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
  // The accent colour of the text box's dashed outline.
  static constexpr Rgb kAccent{0x00, 0x7a, 0xff};
};

TEST_F(EditorText, TypingGoesOnInTheTextAfterAFamilyAndASizeArePickedInTheFormatBar) {
  std::string id;
  auto editor = open_editor(id);
  ASSERT_TRUE(editor) << "the editor did not show the capture: " << not_shown << "\n" << kelvo->err();
  const Geometry& g = editor->window;

  // The text box takes the focus in the frame that first draws it, so its outline on screen says
  // the typing goes into it.
  ASSERT_TRUE(toolbar_key(g, "t")) << "the text tool was not picked";
  const int text_x = g.x + g.w / 2 - 100, text_y = g.y + g.h / 2 - 60;
  run("xdotool mousemove " + at(text_x, text_y) + " sleep 0.1 click 1");
  ASSERT_TRUE(kelvo->wait_for([&] { return colour_near(text_x, text_y, 30, kAccent); }, 20000)) << "no text box";
  run("xdotool type --delay 40 Fo");

  // The format bar sits centred 64 px above the window's bottom, the family drop-down first in
  // it. A click opens the drop-down's menu; the keys walk from the current family to "Georgia",
  // shown as the desktop's serif. The list holds each real font once: the interface font (GTK's
  // "Sans" here), Arial's sans-serif unless it is that same font, then the serif.
  // The menu closes before the page has the pick; the typing goes on at once, as a user's does,
  // and letters typed before the pick lands are the text's all the same. The typed "F" then
  // shows in the serif family. Only the letter's stem is looked at: the caret blinks after the "o".
  const bool arial_listed = run("fc-match -f '%{family[0]}' sans-serif") != run("fc-match -f '%{family[0]}' Sans");
  const int bar_y = g.y + g.h - 64 - 18;
  const int popups = popups_shown();
  const auto letter = [&] { return screen_image(display.get(), text_x + 1, text_y, 10, 30).rgba; };
  ASSERT_TRUE(kelvo->wait_for([&] { return colour_near(text_x + 6, text_y + 12, 6, kRed); }, 20000)) << "no F typed";
  const auto sans = letter();
  run("xdotool mousemove " + at(g.x + g.w / 2 - 90, bar_y) + " sleep 0.1 click 1");
  ASSERT_TRUE(kelvo->wait_for([&] { return popups_shown() > popups; }, 20000)) << "the family list did not open";
  run(std::string("xdotool key ") + (arial_listed ? "Down Down" : "Down") + " Return");
  ASSERT_TRUE(kelvo->wait_for([&] { return popups_shown() == popups; }, 20000)) << "the family list stayed open";
  run("xdotool type --delay 40 nt");
  ASSERT_TRUE(kelvo->wait_for([&] { return letter() != sans; }, 20000)) << "the text did not take the picked family";

  // The size field follows the drop-down; once it shows its caret, a size typed there and Enter
  // apply it.
  const int size_x = g.x + g.w / 2 + 20;
  run("xdotool mousemove " + at(size_x, bar_y));
  ASSERT_TRUE(changes_in("xdotool click 1", size_x - 30, bar_y - 16, 60, 32)) << "the size field took no focus";
  run("xdotool key ctrl+a");
  run("xdotool type --delay 40 30");
  run("xdotool key Return");
  run("xdotool type --delay 40 ' and more'");
  run("xdotool key ctrl+Return");

  // The autosave writes the committed text 2 s later.
  json stored;
  ASSERT_TRUE(kelvo->wait_for([&] {
    stored = stored_document(id);
    return !stored.is_discarded() && stored["doc"]["shapes"].size() == 1;
  }, 20000)) << "no text was stored: " << stored.dump();
  const json& text = stored["doc"]["shapes"][0];
  EXPECT_EQ(text["kind"], "text");
  EXPECT_EQ(text["text"], "Font and more") << "typed letters were lost to the format bar";
  EXPECT_EQ(text["fontFamily"], "Georgia");
  EXPECT_EQ(text["fontSize"], 30);
}

}  // namespace
