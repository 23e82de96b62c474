// RGBA pictures for tests: a PNG decoded, or what the X screen shows in a rectangle. Include
// after gtest: Xlib's macros clash with it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace xtools {

struct Image {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<int, 3> at(unsigned x, unsigned y) const {
    const auto* p = &rgba[(std::size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// An empty image when the bytes are not a PNG.
inline Image decode_png(const std::string& bytes) {
  Image image;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return image;
  png.format = PNG_FORMAT_RGBA;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return {};
  image.width = png.width;
  image.height = png.height;
  return image;
}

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

// A PNG of the whole screen, to look at when a test fails.
inline bool write_png(const Image& image, const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
}

}  // namespace xtools
