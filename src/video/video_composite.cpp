// Compositing the overlay crop onto NV12 and the NV12 to BGRA conversion. Each 2 × 2 block
// shares one chroma pair, so the work goes block by block: the chroma terms of the block are
// formed once, and a block that the crop leaves transparent costs its four alpha tests.
#include "src/video/video_composite.h"

#include <algorithm>

namespace kelvo::video {

namespace {

int clamp8(int v) { return std::clamp(v, 0, 255); }

std::uint8_t luma_of(int r, int g, int b) { return std::uint8_t(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }
std::uint8_t u_of(int r, int g, int b) { return std::uint8_t(clamp8(((-26 * r - 87 * g + 113 * b + 128) >> 8) + 128)); }
std::uint8_t v_of(int r, int g, int b) { return std::uint8_t(clamp8(((113 * r - 103 * g - 10 * b + 128) >> 8) + 128)); }

// The chroma's share of the YUV to RGB conversion, the same for the four pixels of a block.
struct ChromaTerms {
  int r, g, b;
  ChromaTerms(int u, int v)
      : r(1836 * (v - 128)), g(-218 * (u - 128) - 546 * (v - 128)), b(2163 * (u - 128)) {}
};

struct Rgb {
  int r, g, b;
};

inline Rgb to_rgb(int luma, const ChromaTerms& c) {
  int y = 1192 * luma - 18560;
  return {clamp8((y + c.r) >> 10), clamp8((y + c.g) >> 10), clamp8((y + c.b) >> 10)};
}

// W and H even and the frame long enough, which keeps every block inside the buffer.
bool frame_fits(std::size_t size, std::uint64_t w, std::uint64_t h) {
  return w % 2 == 0 && h % 2 == 0 && size >= w * h + w * h / 2;
}

}  // namespace

void composite_crop_nv12(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                         const Crop& crop, std::span<const std::uint8_t> rgba) {
  const std::uint64_t w = width, h = height;
  if (!frame_fits(frame.size(), w, h)) return;
  const std::uint64_t x = crop.x, y = crop.y;
  const std::uint64_t x_end = std::min<std::uint64_t>(x + crop.w, w);
  const std::uint64_t y_end = std::min<std::uint64_t>(y + crop.h, h);
  if (x_end <= x || y_end <= y || rgba.size() / 4 < std::uint64_t(crop.w) * crop.h) return;

  const std::size_t stride = std::size_t(crop.w) * 4;
  std::uint8_t* luma = frame.data();
  std::uint8_t* chroma = luma + w * h;
  for (std::uint64_t by = y & ~std::uint64_t(1); by < y_end; by += 2) {
    // The first block row may start above the crop; the last may end below it.
    const std::uint8_t* rows[2] = {by >= y ? rgba.data() + (by - y) * stride : nullptr,
                                   by + 1 < y_end ? rgba.data() + (by + 1 - y) * stride : nullptr};
    std::uint8_t* luma_rows[2] = {luma + by * w, luma + (by + 1) * w};
    std::uint8_t* pair_row = chroma + by / 2 * w;
    for (std::uint64_t bx = x & ~std::uint64_t(1); bx < x_end; bx += 2) {
      const bool cols[2] = {bx >= x, bx + 1 < x_end};
      auto overlay = [&](int row, int col) -> const std::uint8_t* {
        if (!rows[row] || !cols[col]) return nullptr;
        const std::uint8_t* p = rows[row] + (bx + col - x) * 4;
        return p[3] ? p : nullptr;
      };
      const std::uint8_t* over[4] = {overlay(0, 0), overlay(0, 1), overlay(1, 0), overlay(1, 1)};
      if (!over[0] && !over[1] && !over[2] && !over[3]) continue;

      std::uint8_t* pair = pair_row + bx;
      const ChromaTerms terms(pair[0], pair[1]);
      int sum_r = 0, sum_g = 0, sum_b = 0;
      // Every pixel of the block feeds the new chroma; only those under the overlay get new luma.
      auto add = [&](std::uint8_t* l, const std::uint8_t* o) {
        Rgb c = to_rgb(*l, terms);
        if (o) {
          c = {blend_channel(c.r, o[0], o[3]), blend_channel(c.g, o[1], o[3]), blend_channel(c.b, o[2], o[3])};
          *l = luma_of(c.r, c.g, c.b);
        }
        sum_r += c.r;
        sum_g += c.g;
        sum_b += c.b;
      };
      add(luma_rows[0] + bx, over[0]);
      add(luma_rows[0] + bx + 1, over[1]);
      add(luma_rows[1] + bx, over[2]);
      add(luma_rows[1] + bx + 1, over[3]);
      const int r = (sum_r + 2) >> 2, g = (sum_g + 2) >> 2, b = (sum_b + 2) >> 2;
      pair[0] = u_of(r, g, b);
      pair[1] = v_of(r, g, b);
    }
  }
}

std::vector<std::uint8_t> nv12_to_bgra(std::span<const std::uint8_t> frame, std::uint32_t width,
                                       std::uint32_t height) {
  const std::uint64_t w = width, h = height;
  std::vector<std::uint8_t> out(w * h * 4, 255);
  // A frame that cannot hold its planes gives the blank poster rather than a read past it.
  if (!frame_fits(frame.size(), w, h)) return out;
  const std::uint8_t* luma = frame.data();
  const std::uint8_t* chroma = luma + w * h;
  std::uint8_t* dst = out.data();
  for (std::uint64_t py = 0; py < h; ++py) {
    const std::uint8_t* l = luma + py * w;
    const std::uint8_t* pair = chroma + py / 2 * w;
    for (std::uint64_t px = 0; px < w; px += 2, pair += 2) {
      const ChromaTerms terms(pair[0], pair[1]);
      for (int i = 0; i < 2; ++i, dst += 4) {
        Rgb c = to_rgb(l[px + i], terms);
        dst[0] = std::uint8_t(c.b);
        dst[1] = std::uint8_t(c.g);
        dst[2] = std::uint8_t(c.r);
      }
    }
  }
  return out;
}

void composite_crop_bgrx(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height, std::size_t stride,
                         const Crop& crop, std::span<const std::uint8_t> rgba) {
  if (crop.w == 0 || crop.h == 0 || rgba.size() < std::size_t{crop.w} * crop.h * 4) return;
  if (stride < std::size_t{width} * 4 || frame.size() < stride * height) return;
  const std::uint32_t right = std::uint32_t(std::min<std::uint64_t>(std::uint64_t{crop.x} + crop.w, width));
  const std::uint32_t bottom = std::uint32_t(std::min<std::uint64_t>(std::uint64_t{crop.y} + crop.h, height));
  for (std::uint32_t y = crop.y; y < bottom; ++y) {
    const std::uint8_t* o = rgba.data() + (std::size_t{y - crop.y} * crop.w) * 4;
    std::uint8_t* f = frame.data() + stride * y;
    for (std::uint32_t x = crop.x; x < right; ++x) {
      const std::uint8_t* op = o + std::size_t{x - crop.x} * 4;
      const std::uint32_t a = op[3];
      if (a == 0) continue;
      std::uint8_t* fp = f + std::size_t{x} * 4;
      fp[0] = blend_channel(fp[0], op[2], a);
      fp[1] = blend_channel(fp[1], op[1], a);
      fp[2] = blend_channel(fp[2], op[0], a);
    }
  }
}

}  // namespace kelvo::video
