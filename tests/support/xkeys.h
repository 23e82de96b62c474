// Keys on the test's X server as other programs hold them. Include after gtest: Xlib's macros
// clash with it.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>

namespace xtools {

// Every keycode the server maps to the keysym, unshifted: Xvfb maps Print to two.
inline std::vector<KeyCode> keycodes_of(Display* d, KeySym keysym) {
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  std::vector<KeyCode> codes;
  for (int code = min; code <= max; ++code)
    if (XkbKeycodeToKeysym(d, KeyCode(code), 0, 0) == keysym) codes.push_back(KeyCode(code));
  return codes;
}

// Print without modifiers taken on the root window, every keycode of it, as a desktop's own
// screenshot binding holds it: another client's grab of it is then refused. The grab lasts until
// `d` closes or the keycodes returned are ungrabbed.
inline std::vector<KeyCode> grab_print(Display* d) {
  const std::vector<KeyCode> codes = keycodes_of(d, XK_Print);
  for (KeyCode code : codes) XGrabKey(d, code, 0, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  return codes;
}

}  // namespace xtools
