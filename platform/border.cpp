// The recording border over Xlib and the SHAPE extension.
#include "platform/border.h"

#include <poll.h>

#include <cerrno>

#include "framework/x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace platform {

void run_border_window(const Rect& rect, const Signal& close, const std::function<void(fw::Result<void>)>& shown) {
  auto opened = fw::x11::open_display();
  if (!opened) return shown(fw::fail(opened.error()));
  ::Display* d = opened->get();
  int event_base, error_base;
  if (!XShapeQueryExtension(d, &event_base, &error_base)) return shown(fw::fail("the X server does not offer SHAPE"));

  int screen = DefaultScreen(d);
  XColor red{};
  red.red = 255 * 257;
  red.green = 59 * 257;
  red.blue = 48 * 257;
  red.flags = DoRed | DoGreen | DoBlue;
  unsigned long pixel = XAllocColor(d, DefaultColormap(d, screen), &red) ? red.pixel : 0xff3b30;

  unsigned w = rect.w + 6, h = rect.h + 6;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = pixel;
  attributes.event_mask = VisibilityChangeMask;
  ::Window window = XCreateWindow(d, DefaultRootWindow(d), rect.x - 3, rect.y - 3, w, h, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  if (auto error = fw::x11::sync(d)) return shown(fw::fail("create the border window: " + error->text));

  XStoreName(d, window, "kelvo recording");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, window, &hints);

  // The frame: the outer rectangle less the recorded one; no input shape, so clicks go below.
  XRectangle outer{0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(h)};
  XRectangle inner{3, 3, static_cast<unsigned short>(rect.w), static_cast<unsigned short>(rect.h)};
  XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, &outer, 1, ShapeSet, Unsorted);
  XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, &inner, 1, ShapeSubtract, Unsorted);
  XShapeCombineRectangles(d, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XMapRaised(d, window);
  if (auto error = fw::x11::sync(d)) {
    XDestroyWindow(d, window);
    fw::x11::sync(d);
    return shown(fw::fail("show the border window: " + error->text));
  }
  shown({});

  while (!close.raised()) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == VisibilityNotify && event.xvisibility.state != VisibilityUnobscured) {
        XRaiseWindow(d, window);
        XFlush(d);
      }
    }
    fw::x11::take_error(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {close.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XDestroyWindow(d, window);
  fw::x11::sync(d);
}

}  // namespace platform
