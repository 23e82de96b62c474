// The editor's tests on the shared desktop: one painted window to capture, the editor opened on a
// capture of it, and the pixels and stored document the tests look at. Include after gtest and
// GLib: Xlib's macros clash with their names.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/desktop_test.h"

namespace xtools {

using Rgb = std::array<int, 3>;

inline bool near(const Rgb& a, const Rgb& b, int tolerance = 2) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

inline std::string show(const Rgb& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// The editor window of a capture and where the capture's top-left pixel shows on screen.
struct ShownEditor {
  Geometry window;
  std::pair<int, int> origin;
};

class EditorDesktopTest : public DesktopTest {
 protected:
  // The painted window's colour, all the captures show.
  static constexpr Rgb kDesktop{0x2e, 0x8b, 0x57};
  // The first colour of the default palette, the editor's colour on a fresh profile.
  static constexpr Rgb kRed{0xff, 0x3b, 0x30};
  // The fourth palette colour, key 4.
  static constexpr Rgb kGreen{0x34, 0xc7, 0x59};
  // The capture open_editor drags out.
  static constexpr unsigned kWidth = 300, kHeight = 200;

  void paint_desktop(Display* d) override { paint(d, 300, 300, 500, 400, 0x2e8b57); }

  std::filesystem::path captures() const { return profile.data() / "captures"; }

  Rgb on_screen(int x, int y) { return screen_image(display.get(), x, y, 1, 1).at(0, 0); }

  // The id of a capture stored since `before` was listed, or "" once the wait is over.
  std::string new_capture_id(const std::set<std::string>& before) {
    std::string found;
    kelvo->wait_for([&] {
      if (!std::filesystem::exists(captures())) return false;
      for (const auto& e : std::filesystem::directory_iterator(captures()))
        if (e.path().extension() == ".png" && !before.count(e.path().stem().string())) found = e.path().stem().string();
      return !found.empty();
    });
    return found;
  }

  // Where the fitted capture's top-left pixel shows: centred in the window, above the toolbar
  // band. A panel opened later leaves it there.
  static std::pair<int, int> image_origin(const Geometry& g) {
    return {g.x + (g.w - int(kWidth)) / 2, g.y + (g.h - 64 - int(kHeight)) / 2};
  }

  // The light canvas area around the picture, whatever its checkered shade; never the desktop's.
  static bool canvas_area(const Rgb& c) { return c[0] >= 200 && c[1] >= 200 && c[2] >= 200; }

  // Waits for the editor window of the capture, found by its title (which names the id), until
  // it shows what a user would act on: the capture drawn by the editor, with the canvas area
  // around it (a window not yet painted still shows the desktop, whose painted window has the
  // capture's colour at the same place), and the keyboard focus on the window.
  std::optional<ShownEditor> shown_editor(const std::string& id) {
    std::optional<Geometry> g;
    if (!kelvo->wait_for([&] { return (g = shown_window(id)).has_value(); })) return missing("no editor window of " + id);
    auto [ox, oy] = image_origin(*g);
    auto drawn = [&, ox = ox, oy = oy] {
      return near(on_screen(ox + 150, oy + 100), kDesktop) && canvas_area(on_screen(ox - 6, oy + 100)) &&
             canvas_area(on_screen(ox + int(kWidth) + 5, oy + 100)) && canvas_area(on_screen(ox + 150, oy - 6));
    };
    if (!kelvo->wait_for(drawn))
      return missing("the editor did not draw the capture at (" + std::to_string(ox) + "," + std::to_string(oy) + ")");
    if (!kelvo->wait_for([&] { return focused_window_named(id); }))
      return missing("the editor has no focus; it is on \"" + run("xdotool getwindowfocus getwindowname 2>&1") + "\"");
    return ShownEditor{*g, {ox, oy}};
  }

  // A tool or colour key, seen in the toolbar band at the window's bottom.
  bool toolbar_key(const Geometry& g, const std::string& key) {
    return changes_in("xdotool key " + key, g.x, g.y + g.h - 60, g.w, 52);
  }

  // Menus, such as a drop-down's list, pop up as mapped override-redirect windows: each as
  // "WxH+X+Y TYPE", its window type as it names itself (what a failure says opened).
  std::vector<std::string> popups() {
    Display* d = display.get();
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<std::string> shown;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return shown;
    const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
      std::string type = "untyped";
      Atom actual;
      int format;
      unsigned long items, left;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], type_atom, 0, 1, False, AnyPropertyType, &actual, &format, &items, &left,
                             &data) == Success &&
          data && actual == XA_ATOM && format == 32 && items == 1) {
        if (char* name = XGetAtomName(d, *reinterpret_cast<Atom*>(data))) {
          type = name;
          XFree(name);
        }
      }
      if (data) XFree(data);
      shown.push_back(std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) + "+" +
                      std::to_string(a.y) + " " + type);
    }
    if (children) XFree(children);
    return shown;
  }
  int popups_shown() { return int(popups().size()); }

  // True when some pixel of the square around (x, y) has the colour.
  bool colour_near(int x, int y, int radius, const Rgb& colour, int tolerance = 40) {
    Image area = screen_image(display.get(), x - radius, y - radius, unsigned(2 * radius + 1), unsigned(2 * radius + 1));
    for (unsigned j = 0; j < area.height; ++j)
      for (unsigned i = 0; i < area.width; ++i)
        if (near(area.at(i, j), colour, tolerance)) return true;
    return false;
  }

  // Why shown_editor or open_editor found no editor, for the failure's message.
  std::string not_shown;

  std::nullopt_t missing(std::string why) {
    not_shown = std::move(why);
    return std::nullopt;
  }

  nlohmann::json stored_document(const std::string& id) {
    return nlohmann::json::parse(testprog::slurp(captures() / (id + ".json")), nullptr, false);
  }

  // Opens the editor on a new capture of the painted window and sets `id` to the capture's.
  std::optional<ShownEditor> open_editor(std::string& id) {
    if (!capture_shown("shift+Print")) return missing("Shift+Print showed no capture");
    drag(350, 350, 350 + kWidth, 350 + kHeight, 4);
    id = new_capture_id({});
    if (id.empty()) return missing("the drag stored no capture");
    return shown_editor(id);
  }
};

}  // namespace xtools
