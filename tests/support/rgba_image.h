// RGBA pictures for tests: a PNG decoded, or written to look at when a test fails.
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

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

// A PNG of the picture, to look at when a test fails.
inline bool write_png(const Image& image, const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
}

}  // namespace testsupport
