// Masters written by our encoder for the tracking tests and bench: a textured square on a plain
// ground at 30 fps, standing, then moving by known steps, then standing again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/types.h"
#include "src/recording/encoder.h"

namespace trackmaster {

// Masters are free to use any rate: frame i is at i × this many 100-ns units, so frame 3 is at
// 99.9999 ms.
inline constexpr std::int64_t fixture_frame = 333333;
inline double time_of(int i) { return static_cast<double>(i * fixture_frame) / 10000.0; }

struct Square {
  int x = 0, y = 0;  // top-left corner, px
};

// Still at x = 60 up to frame `still`, then 3 px a frame to the right for 30 frames, then still.
inline Square square_at(int i, int still = 30) {
  const int moved = i <= still ? 0 : i >= still + 30 ? 30 : i - still;
  return {60 + 3 * moved, 96};
}

// Writes `frames` frames of width × height; the square's side is `side` and its texture moves
// with it. An error is the encoder's text.
inline fw::Result<void> write_square_master(const std::string& path, std::uint32_t width, std::uint32_t height,
                                            int frames, const std::function<Square(int)>& where, int side = 48) {
  auto encoder = kelvo::encoder::start(path, width, height, true);
  if (!encoder) return fw::fail(encoder.error());
  fw::Bytes nv12(std::size_t{width} * height * 3 / 2, 128);
  for (int i = 0; i < frames; ++i) {
    const Square at = where(i);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const int u = int(x) - at.x, v = int(y) - at.y;
        std::uint8_t luma = 100;
        if (u >= 0 && v >= 0 && u < side && v < side) {
          // 4 × 4 blocks of hashed grey, coarse enough to survive the codec and the half scale.
          std::uint32_t h = std::uint32_t(u / 4) * 73856093u ^ std::uint32_t(v / 4) * 19349663u;
          h ^= h >> 13;
          h *= 0x5bd1e995u;
          h ^= h >> 15;
          luma = std::uint8_t(30 + h % 200);
        }
        nv12[std::size_t{y} * width + x] = luma;
      }
    auto used = kelvo::encoder::encode_frame(*encoder, nv12.data(), nv12.size(), std::int64_t{i} * fixture_frame);
    if (!used) return fw::fail(used.error());
  }
  return kelvo::encoder::finish(std::move(*encoder));
}

}  // namespace trackmaster
