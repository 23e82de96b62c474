// Painting known windows on the test's X server. Include after gtest: Xlib's macros clash with it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace xtools {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A plain X window painted one colour, where the test puts it.
inline Window paint(Display* d, int x, int y, unsigned w, unsigned h, unsigned long rgb) {
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel, &attrs);
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, win, &hints);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

}  // namespace xtools
