// Looking at the screen the way a user's tools do: shell commands, and the program's overlay
// windows as xwininfo reports them.
#pragma once

#include <cstdio>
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

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

// The program's overlay windows by their title, as xwininfo sees them.
inline std::vector<Geometry> overlay_windows() {
  std::vector<Geometry> found;
  std::istringstream ids(run("xdotool search --name '^kelvo$' 2>/dev/null"));
  std::string id;
  while (ids >> id) {
    std::string info = run("xwininfo -id " + id);
    std::smatch m;
    Geometry g;
    auto grab = [&](const char* label) {
      std::regex re(std::string(label) + R"(:\s+(-?\d+))");
      return std::regex_search(info, m, re) ? std::stoi(m[1]) : 0;
    };
    g.x = grab("Absolute upper-left X");
    g.y = grab("Absolute upper-left Y");
    g.w = grab("Width");
    g.h = grab("Height");
    g.viewable = info.find("IsViewable") != std::string::npos;
    found.push_back(g);
  }
  return found;
}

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

}  // namespace xtools
