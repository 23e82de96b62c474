// Looking at the screen the way a user's tools do: shell commands, windows found by title as
// xwininfo reports them, and drags with xdotool.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace xtools {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);  // binary-safe
  if (p) pclose(p);
  return out;
}

// The desktop's background as a window manager's compositor paints it too: a root pixmap of one
// colour (a plain background colour is not what a compositor shows).
inline void set_desktop_colour(const std::string& colour) { run("hsetroot -solid '" + colour + "' >/dev/null 2>&1"); }

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

// A window as xwininfo sees it.
inline Geometry window_geometry(const std::string& id) {
  std::string info = run("xwininfo -id " + id);
  std::smatch m;
  auto grab = [&](const char* label) {
    std::regex re(std::string(label) + R"(:\s+(-?\d+))");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : 0;
  };
  return Geometry{grab("Absolute upper-left X"), grab("Absolute upper-left Y"), grab("Width"), grab("Height"),
                  info.find("IsViewable") != std::string::npos};
}

// The window manager the test's desktop runs ("openbox", "xfwm4"), or "none" on a bare server.
inline std::string window_manager() {
  const char* wm = std::getenv("KELVO_TEST_WM");
  return wm && *wm ? wm : "none";
}

// Whether the window manager has framed the window with a title bar.
inline bool decorated(const std::string& id) {
  std::smatch m;
  std::string extents = run("xprop -id " + id + " _NET_FRAME_EXTENTS 2>/dev/null");
  static const std::regex re(R"(= (\d+), (\d+), (\d+), (\d+))");
  return std::regex_search(extents, m, re) && std::stoi(m[3]) > 0;
}

// The windows whose title matches the pattern, as xdotool's --name reads it.
inline std::vector<Geometry> windows_named(const std::string& title_pattern) {
  std::vector<Geometry> found;
  std::istringstream ids(run("xdotool search --name '" + title_pattern + "' 2>/dev/null"));
  std::string id;
  while (ids >> id) found.push_back(window_geometry(id));
  return found;
}

// The first shown window whose title matches the pattern.
inline std::optional<Geometry> shown_window(const std::string& title_pattern) {
  for (const auto& g : windows_named(title_pattern))
    if (g.viewable) return g;
  return std::nullopt;
}

// True when the window with the keyboard focus has a title containing the text.
inline bool focused_window_named(const std::string& text) {
  return run("xdotool getwindowfocus getwindowname 2>/dev/null").find(text) != std::string::npos;
}

// The program's overlay windows by their title.
inline std::vector<Geometry> overlay_windows() { return windows_named("^kelvo$"); }

inline bool on_screen_at(const std::vector<Geometry>& windows, int x, int y, int w, int h) {
  for (const auto& g : windows)
    if (g.viewable && g.x == x && g.y == y && g.w == w && g.h == h) return true;
  return false;
}

inline bool any_on_screen(const std::vector<Geometry>& windows) {
  for (const auto& g : windows)
    if (g.viewable && g.x > -10000 && g.y > -10000) return true;
  return false;
}

// Both overlays cover their monitors, the session's two side by side at 960x1080.
inline bool overlays_cover_both_monitors() {
  auto w = overlay_windows();
  return on_screen_at(w, 0, 0, 960, 1080) && on_screen_at(w, 960, 0, 960, 1080);
}

// A left-button drag, moved through `steps` points so the page sees the pointer travel.
inline void drag(int x0, int y0, int x1, int y1, int steps = 2) {
  auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  run("xdotool mousemove " + at(x0, y0) + " sleep 0.1 mousedown 1 sleep 0.1");
  for (int step = 1; step <= steps; ++step)
    run("xdotool mousemove " + at(x0 + (x1 - x0) * step / steps, y0 + (y1 - y0) * step / steps) + " sleep 0.1");
  run("xdotool sleep 0.1 mouseup 1");
}

}  // namespace xtools
