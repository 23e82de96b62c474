// The export's two pixel routines on NV12 frames: blending the page's overlay crop onto a
// master frame, and turning an output frame into BGRA for the poster. Integers only,
// BT.709 limited range in fixed point, frame width and height even.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::video {

// A rectangle in pixels of the recording; it may reach beyond the frame.
struct Crop {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// One channel of the blend, (c × (255 − a) + o × a + 127) / 255, the division by 255 as a
// multiply and shift that is exact for every numerator up to 65535.
constexpr std::uint8_t blend_channel(std::uint32_t c, std::uint32_t o, std::uint32_t a) {
  return std::uint8_t(((c * (255 - a) + o * a + 127) * 0x8081u) >> 23);
}

// Blends straight-alpha RGBA crop pixels (w × h × 4 bytes, rows top-down) onto the NV12 frame
// in place. A crop outside the frame, empty, or short of bytes leaves the frame unchanged.
void composite_crop_nv12(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                         const Crop& crop, std::span<const std::uint8_t> rgba);

// Blends straight-alpha RGBA crop pixels onto a frame of B, G, R, X bytes with rows `stride`
// bytes apart, in place; the part of the crop outside the frame is left out.
void composite_crop_bgrx(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, std::size_t stride,
                         const Crop& crop, std::span<const std::uint8_t> rgba);

// The NV12 frame as B, G, R, A bytes per pixel, A 255.
std::vector<std::uint8_t> nv12_to_bgra(std::span<const std::uint8_t> frame, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace kelvo::video
