// Painting known windows on the test's X server. Include after gtest: Xlib's macros clash with it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace xtools {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A plain X window painted one colour, where the test puts it: a program's window as a window
// manager keeps it (placed where it asks, listed among the clients), without a frame, so that its
// pixels lie exactly where the test put them with or without a manager.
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
  // The Motif hints' "decorations: none".
  const long motif[5] = {2, 0, 0, 0, 0};
  Atom motif_hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d, win, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  XMapRaised(d, win);
  // A window manager maps it in its own time, and may move it once: wait until it shows at its place.
  for (int i = 0; i < 200; ++i) {
    XWindowAttributes a{};
    Window child;
    int rx = 0, ry = 0;
    XSync(d, False);
    if (XGetWindowAttributes(d, win, &a) && a.map_state == IsViewable &&
        XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &rx, &ry, &child) && rx == x && ry == y)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return win;
}

// Gives `win` a picture drawn once into its background: the server itself puts it back wherever
// the window is uncovered, in one step, so no grab ever catches it half drawn.
template <class Draw>
void set_background_picture(Display* d, Window win, unsigned w, unsigned h, Draw draw) {
  Pixmap picture = XCreatePixmap(d, win, w, h, unsigned(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, picture, 0, nullptr);
  draw(d, picture, gc);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, win, picture);
  XFreePixmap(d, picture);
  XClearWindow(d, win);
  XSync(d, False);
}

// A window whose picture has no two neighbouring pixels alike, across or down: a picture shown
// shrunken, enlarged or resampled cannot match it.
inline Window paint_pattern(Display* d, int x, int y, unsigned w, unsigned h) {
  Window win = paint(d, x, y, w, h, 0);
  set_background_picture(d, win, w, h, [w, h](Display* d, Drawable p, GC gc) {
    for (unsigned i = 0; i < w; ++i) {
      XSetForeground(d, gc, ((i * 37) % 256) << 16 | ((i * 11) % 128) << 8 | (i % 2 ? 0xff : 0x40));
      XDrawLine(d, p, gc, int(i), 0, int(i), int(h) - 1);
    }
    for (unsigned j = 1; j < h; j += 2) {
      XSetForeground(d, gc, ((j * 53) % 256) << 16 | (128 + (j * 7) % 128) << 8 | 0x80);
      XDrawLine(d, p, gc, 0, int(j), int(w) - 1, int(j));
    }
  });
  return win;
}

}  // namespace xtools
