// What the X screen shows in a rectangle, as an RGBA picture. Include after gtest: Xlib's macros
// clash with it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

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

// Where the screen fails to show `picture` with its top-left pixel at (x, y), one screen pixel per
// picture pixel: the first pixel that differs, as "x,y: (r,g,b) for (r,g,b)" in picture pixels,
// or "" when every pixel is the picture's.
inline std::string first_difference(Display* d, int x, int y, const Image& picture) {
  const Image shown = screen_image(d, x, y, picture.width, picture.height);
  if (shown.width != picture.width || shown.height != picture.height) return "the screen could not be read there";
  const auto rgb = [](const std::array<int, 3>& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
  };
  for (unsigned j = 0; j < picture.height; ++j)
    for (unsigned i = 0; i < picture.width; ++i)
      if (shown.at(i, j) != picture.at(i, j))
        return std::to_string(i) + "," + std::to_string(j) + ": " + rgb(shown.at(i, j)) + " for " + rgb(picture.at(i, j));
  return "";
}

}  // namespace xtools
