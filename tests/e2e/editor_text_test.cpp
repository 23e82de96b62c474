// Texts in the editor as a user types them: a font family picked from the format bar's drop-down
// and a size entered in its field while typing, after which the typing goes on in the text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/desktop_test.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace xtools;

namespace {

constexpr unsigned kWidth = 300, kHeight = 200;

std::string at(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

class EditorText : public DesktopTest {
 protected:
  void paint_desktop(Display* d) override { paint(d, 300, 300, 500, 400, 0x2e8b57); }

  fs::path captures() const { return profile.data() / "captures"; }

  // Opens the editor on a capture of the painted window; its window and capture id.
  std::optional<Geometry> open_editor(std::string& id) {
    run("xdotool key shift+Print");
    if (!kelvo->wait_for([] { return on_screen_at(overlay_windows(), 0, 0, 960, 1080); })) return std::nullopt;
    drag(350, 350, 350 + kWidth, 350 + kHeight, 4);
    kelvo->wait_for([&] {
      if (!fs::exists(captures())) return false;
      for (const auto& e : fs::directory_iterator(captures()))
        if (e.path().extension() == ".png") id = e.path().stem().string();
      return !id.empty();
    });
    std::optional<Geometry> g;
    if (id.empty() || !kelvo->wait_for([&] { return (g = shown_window(id)).has_value(); })) return std::nullopt;
    // The page has drawn once the capture's green shows in the middle of the window.
    kelvo->wait_for([&] {
      auto c = screen_image(display.get(), g->x + g->w / 2, g->y + (g->h - 64) / 2, 1, 1).at(0, 0);
      return c == std::array<int, 3>{0x2e, 0x8b, 0x57};
    });
    return g;
  }

  void pause(int ms) { kelvo->wait_for([] { return false; }, ms); }
};

TEST_F(EditorText, TypingGoesOnInTheTextAfterAFamilyAndASizeArePickedInTheFormatBar) {
  std::string id;
  auto g = open_editor(id);
  ASSERT_TRUE(g) << "the editor did not show the capture\n" << kelvo->err();

  run("xdotool key t");
  run("xdotool mousemove " + at(g->x + g->w / 2 - 100, g->y + g->h / 2 - 60) + " sleep 0.1 click 1 sleep 0.3");
  run("xdotool type --delay 40 Fo");

  // The format bar sits centred 64 px above the window's bottom, the family drop-down first in
  // it. A click opens the drop-down's menu; the keys walk from the current family to "Georgia".
  const int bar_y = g->y + g->h - 64 - 18;
  run("xdotool mousemove " + at(g->x + g->w / 2 - 90, bar_y) + " sleep 0.1 click 1");
  pause(700);
  run("xdotool key Down Down Down Return");
  pause(300);
  run("xdotool type --delay 40 nt");

  // The size field follows the drop-down; a size typed there and Enter apply it.
  run("xdotool mousemove " + at(g->x + g->w / 2 + 20, bar_y) + " sleep 0.1 click 1 sleep 0.2 key ctrl+a");
  run("xdotool type --delay 40 30");
  run("xdotool key Return sleep 0.3");
  run("xdotool type --delay 40 ' and more'");
  run("xdotool key ctrl+Return");

  // The autosave writes the committed text 2 s later.
  json stored;
  ASSERT_TRUE(kelvo->wait_for([&] {
    stored = json::parse(testprog::slurp(captures() / (id + ".json")), nullptr, false);
    return !stored.is_discarded() && stored["doc"]["shapes"].size() == 1;
  }, 8000)) << "no text was stored: " << stored.dump();
  const json& text = stored["doc"]["shapes"][0];
  EXPECT_EQ(text["kind"], "text");
  EXPECT_EQ(text["text"], "Font and more") << "typed letters were lost to the format bar";
  EXPECT_EQ(text["fontFamily"], "Georgia");
  EXPECT_EQ(text["fontSize"], 30);
}

}  // namespace
