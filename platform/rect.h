// Rectangles of the virtual desktop in physical pixels, with edge arithmetic in 64 bits so that
// no sum of a signed position and an unsigned size overflows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace platform {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;

  std::int64_t right() const { return std::int64_t{x} + w; }
  std::int64_t bottom() const { return std::int64_t{y} + h; }
  bool empty() const { return w == 0 || h == 0; }
  bool contains(std::int64_t px, std::int64_t py) const { return px >= x && py >= y && px < right() && py < bottom(); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The rectangle between the edges, or nothing when it would be empty. Edges must lie in the
// 32-bit range for positions; sizes that do not fit 32 bits are clamped.
inline std::optional<Rect> rect_between(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
  if (right <= left || bottom <= top) return std::nullopt;
  constexpr std::int64_t most = std::numeric_limits<std::uint32_t>::max();
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(std::min(right - left, most)),
              static_cast<std::uint32_t>(std::min(bottom - top, most))};
}

inline std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  return rect_between(std::max<std::int64_t>(a.x, b.x), std::max<std::int64_t>(a.y, b.y), std::min(a.right(), b.right()),
                      std::min(a.bottom(), b.bottom()));
}

}  // namespace platform
