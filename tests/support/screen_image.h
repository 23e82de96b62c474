// What the X screen shows in a rectangle, as an RGBA picture. Include after gtest: Xlib's macros
// clash with it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/rgba_image.h"

namespace xtools {

using testsupport::decode_png;
using testsupport::Image;
using testsupport::write_png;

inline Image screen_image(Display* d, int x, int y, unsigned w, unsigned h) {
  Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  XImage* xi = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap);
  if (!xi) return {};
  for (unsigned j = 0; j < h; ++j)
    for (unsigned i = 0; i < w; ++i) {
      unsigned long p = XGetPixel(xi, static_cast<int>(i), static_cast<int>(j));
      auto* o = &image.rgba[(std::size_t{j} * w + i) * 4];
      o[0] = (p >> 16) & 255;
      o[1] = (p >> 8) & 255;
      o[2] = p & 255;
      o[3] = 255;
    }
  XDestroyImage(xi);
  return image;
}

}  // namespace xtools
