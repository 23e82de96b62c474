// The synthetic 1080p screen the export benchmarks record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/recording/recording_format.h"

namespace bench {

// A minute of the recording's frames.
inline constexpr std::uint32_t W = 1920, H = 1080, N = 60 * kelvo::recording_format::frame_rate;

// A textured NV12 frame that moves a little every frame, as a screen with scrolling content would.
inline void fill(std::uint32_t i, std::vector<std::uint8_t>& nv12) {
  for (std::uint32_t y = 0; y < H; ++y) {
    std::uint8_t* row = &nv12[std::size_t{y} * W];
    for (std::uint32_t x = 0; x < W; ++x) row[x] = static_cast<std::uint8_t>(16 + ((x + y + i * 4) % 200));
  }
  std::memset(&nv12[std::size_t{W} * H], 128, std::size_t{W} * H / 2);
  for (std::uint32_t y = 300; y < 500; ++y) std::memset(&nv12[std::size_t{y} * W + (i % 100) * 10], 230, 400);
}

}  // namespace bench
