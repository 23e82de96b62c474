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

  // Waits for the editor window of the capture, found by its title (which names the id), and for
  // the capture drawn in it.
  std::optional<ShownEditor> shown_editor(const std::string& id) {
    std::optional<Geometry> g;
    if (!kelvo->wait_for([&] { return (g = shown_window(id)).has_value(); })) return std::nullopt;
    auto [ox, oy] = image_origin(*g);
    if (!kelvo->wait_for([&] { return near(on_screen(ox + 150, oy + 100), kDesktop); })) return std::nullopt;
    return ShownEditor{*g, {ox, oy}};
  }

  nlohmann::json stored_document(const std::string& id) {
    return nlohmann::json::parse(testprog::slurp(captures() / (id + ".json")), nullptr, false);
  }

  // Opens the editor on a new capture of the painted window and sets `id` to the capture's.
  std::optional<ShownEditor> open_editor(std::string& id) {
    run("xdotool key shift+Print");
    if (!kelvo->wait_for([] { return on_screen_at(overlay_windows(), 0, 0, 960, 1080); })) return std::nullopt;
    drag(350, 350, 350 + kWidth, 350 + kHeight, 4);
    id = new_capture_id({});
    if (id.empty()) return std::nullopt;
    return shown_editor(id);
  }
};

}  // namespace xtools
