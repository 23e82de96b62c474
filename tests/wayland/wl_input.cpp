// Input and pictures of the Wayland session from a shell, through tests/support/wayland_desktop.h:
//   wl_input key KEYSYM [MODIFIER...]     e.g. wl_input key Print Control_L
//   wl_input click X Y [left|right|middle]
//   wl_input drag X0 Y0 X1 Y1
//   wl_input monitors                     one line each: CONNECTOR X Y WIDTH HEIGHT SCALE
//   wl_input screenshot FILE.png          the whole desktop through the screenshot portal
// Coordinates are the desktop layout's. Errors go to stderr with status 1, bad use status 2.
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/wayland_desktop.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: wl_input key KEYSYM [MODIFIER...] | click X Y [left|right|middle] | drag X0 Y0 X1 Y1 |"
               " monitors | screenshot FILE.png\n");
  return 2;
}

std::uint32_t keysym(const char* name) {
  const xkb_keysym_t sym = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) throw std::runtime_error(std::string("no keysym named ") + name);
  return sym;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    const std::string& what = args[0];
    if (what == "monitors" && args.size() == 1) {
      for (const wltools::Monitor& m : wltools::monitors())
        std::printf("%s %d %d %d %d %g\n", m.connector.c_str(), m.x, m.y, m.width, m.height, m.scale);
    } else if (what == "screenshot" && args.size() == 2) {
      if (!testsupport::write_png(wltools::portal_screenshot(), args[1]))
        throw std::runtime_error("could not write " + args[1]);
    } else if (what == "key" && args.size() >= 2) {
      std::vector<std::uint32_t> modifiers;
      for (std::size_t i = 2; i < args.size(); ++i) modifiers.push_back(keysym(args[i].c_str()));
      const std::uint32_t key = keysym(args[1].c_str());
      wltools::RemoteDesktop desktop;
      desktop.key(key, modifiers);
    } else if (what == "click" && (args.size() == 3 || args.size() == 4)) {
      const std::string button = args.size() == 4 ? args[3] : "left";
      const int code = button == "left"    ? wltools::button_left
                       : button == "right" ? wltools::button_right
                       : button == "middle" ? wltools::button_middle
                                            : 0;
      if (!code) return usage();
      wltools::RemoteDesktop desktop;
      desktop.click(std::stoi(args[1]), std::stoi(args[2]), code);
    } else if (what == "drag" && args.size() == 5) {
      wltools::RemoteDesktop desktop;
      desktop.drag(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]));
    } else {
      return usage();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wl_input: %s\n", error.what());
    return 1;
  }
  return 0;
}
