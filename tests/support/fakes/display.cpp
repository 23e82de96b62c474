#include "tests/support/fakes/display.h"

#include <algorithm>
#include <utility>

namespace platform {

FakeDisplay::FakeDisplay(std::vector<Monitor> monitors, Pixel pixel_of) : listed(std::move(monitors)), pixel(std::move(pixel_of)) {}

fw::Result<std::vector<Monitor>> FakeDisplay::monitors() {
  if (monitors_error) return fw::fail(*monitors_error);
  return listed;
}

fw::Result<std::vector<fw::RgbaImage>> FakeDisplay::grab(const std::vector<Monitor>& monitors) {
  ++grabs;
  if (grab_error) return fw::fail(*grab_error);
  std::vector<fw::RgbaImage> images;
  for (const Monitor& m : monitors) {
    fw::RgbaImage image{m.rect.w, m.rect.h, fw::Bytes(std::size_t{m.rect.w} * m.rect.h * 4)};
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < m.rect.h; ++y) {
      for (std::uint32_t x = 0; x < m.rect.w; ++x, out += 4) {
        std::array<std::uint8_t, 4> p{128, 128, 128, 255};
        if (pixel) p = pixel(static_cast<std::int32_t>(m.rect.x + std::int64_t{x}), static_cast<std::int32_t>(m.rect.y + std::int64_t{y}));
        std::copy(p.begin(), p.end(), out);
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace platform
