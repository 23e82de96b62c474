// Output size, scaling, NV12 conversion and the H.264 writer's rules, over the fake writer; then
// real files the encoder writes, read back by our decoder and checked with ffprobe.
#include "src/recording/encoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "framework/types.h"
#include "src/recording/decoder.h"
#include "src/recording/recorder.h"
#include "src/recording/recording_format.h"
#include "tests/support/xtools.h"
#include "tests/support/fakes/media.h"

namespace kelvo {
namespace {

using xtools::run;

TEST(OutputSize, Table) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080}, {3840, 1600, 1920, 800}, {5120, 1440, 1920, 540}, {2000, 1126, 1920, 1080},
      {1000, 600, 1000, 600},   {1922, 1922, 1920, 1920}, {1920, 1080, 1920, 1080}, {1921, 1081, 1920, 1080},
      {3440, 1440, 1920, 804},  {4000, 1000, 1920, 480},  {17, 17, 16, 16},        {3, 1, 2, 2},
      {10000, 2, 1920, 2},      {0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    auto [w, h] = encoder::output_size(c.w, c.h);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
  }
}

// One 2 × 2 picture of one colour, converted whole.
std::array<int, 3> convert_flat(int r, int g, int b) {
  std::array<std::uint8_t, 16> bgra{};
  for (int i = 0; i < 4; ++i) {
    bgra[i * 4] = static_cast<std::uint8_t>(b);
    bgra[i * 4 + 1] = static_cast<std::uint8_t>(g);
    bgra[i * 4 + 2] = static_cast<std::uint8_t>(r);
  }
  std::array<std::uint8_t, 6> nv12{};
  bgra_to_nv12_region(bgra.data(), 2, 2, nv12.data(), Region{0, 0, 2, 2});
  for (int i = 1; i < 4; ++i) EXPECT_EQ(nv12[i], nv12[0]);
  return {nv12[0], nv12[4], nv12[5]};
}

TEST(Nv12, ColourVectors) {
  struct Case {
    int r, g, b, y, cb, cr;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},     {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 63, 102, 241},      {0, 255, 0, 172, 41, 25},    {0, 0, 255, 32, 241, 118},
      {255, 59, 48, 102, 103, 215},
  };
  for (const auto& c : cases) {
    auto got = convert_flat(c.r, c.g, c.b);
    EXPECT_EQ(got, (std::array<int, 3>{c.y, c.cb, c.cr})) << c.r << "," << c.g << "," << c.b;
  }
}

TEST(Nv12, OneWhiteThreeBlackBlock) {
  std::array<std::uint8_t, 16> bgra{};
  bgra[0] = bgra[1] = bgra[2] = 255;
  std::array<std::uint8_t, 6> nv12{};
  bgra_to_nv12_region(bgra.data(), 2, 2, nv12.data(), Region{0, 0, 2, 2});
  EXPECT_EQ(nv12[0], 235);
  EXPECT_EQ(nv12[1], 16);
  EXPECT_EQ(nv12[2], 16);
  EXPECT_EQ(nv12[3], 16);
  EXPECT_EQ(nv12[4], 128);
  EXPECT_EQ(nv12[5], 128);
}

// Which luma samples of a 10 × 12 picture a region writes.
std::vector<bool> written_luma(Region region) {
  const std::uint32_t w = 10, h = 12;
  std::vector<std::uint8_t> bgra(w * h * 4, 255);
  std::vector<std::uint8_t> nv12(w * h * 3 / 2, 0);
  bgra_to_nv12_region(bgra.data(), w, h, nv12.data(), region);
  std::vector<bool> out(w * h);
  for (std::uint32_t i = 0; i < w * h; ++i) out[i] = nv12[i] != 0;
  return out;
}

TEST(Nv12, RegionWidening) {
  auto a = written_luma(Region{3, 5, 7, 9});
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 10; ++x)
      EXPECT_EQ(a[y * 10 + x], x >= 2 && x <= 7 && y >= 4 && y <= 9) << x << "," << y;
  auto b = written_luma(Region{0, 0, 1, 1});
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) EXPECT_EQ(b[y * 10 + x], x < 2 && y < 2) << x << "," << y;
  auto right = written_luma(Region{10, 0, 20, 12});
  auto below = written_luma(Region{0, 12, 10, 20});
  for (std::uint32_t i = 0; i < 120; ++i) {
    EXPECT_FALSE(right[i]);
    EXPECT_FALSE(below[i]);
  }
}

// 3840 × 2160 to 1920 × 1080: each output pixel is the mean of its 2 × 2 source block.
TEST(Scale, HalvingAveragesTwoByTwo) {
  const std::uint32_t sw = 3840, sh = 2160, dw = 1920, dh = 1080;
  std::vector<std::uint8_t> src(std::size_t{sw} * sh * 4);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) {
      std::uint8_t* p = &src[(std::size_t{y} * sw + x) * 4];
      p[0] = static_cast<std::uint8_t>((x % 2) * 100 + (y % 2) * 40);  // box mean 70
      p[1] = static_cast<std::uint8_t>(x % 2 == 0 && y % 2 == 0 ? 4 : 0);  // box mean 1
      p[2] = 200;
      p[3] = 7;
    }
  std::vector<std::uint8_t> dst(std::size_t{dw} * dh * 4, 0);
  scale_bgra_region(src.data(), sw, sh, dst.data(), dw, dh, Region{0, 0, dw, dh});
  for (std::size_t i = 0; i < dst.size(); i += 4) {
    ASSERT_EQ(dst[i], 70);
    ASSERT_EQ(dst[i + 1], 1);
    ASSERT_EQ(dst[i + 2], 200);
    ASSERT_EQ(dst[i + 3], 255);
  }
}

TEST(Scale, UnevenBoxes) {
  // 2000 × 1126 to 1920 × 1080: box widths and heights of 1 or 2, most 1 × 1.
  const std::uint32_t sw = 2000, sh = 1126, dw = 1920, dh = 1080;
  std::size_t counts[3][3] = {};
  for (std::uint32_t x = 0; x < dw; ++x) {
    std::uint64_t sx0 = std::uint64_t{x} * sw / dw;
    std::uint64_t sx1 = std::min<std::uint64_t>(sw, std::max<std::uint64_t>(sx0 + 1, std::uint64_t{x + 1} * sw / dw));
    for (std::uint32_t y = 0; y < dh; ++y) {
      std::uint64_t sy0 = std::uint64_t{y} * sh / dh;
      std::uint64_t sy1 = std::min<std::uint64_t>(sh, std::max<std::uint64_t>(sy0 + 1, std::uint64_t{y + 1} * sh / dh));
      ASSERT_LE(sx1 - sx0, 2u);
      ASSERT_LE(sy1 - sy0, 2u);
      ++counts[sx1 - sx0][sy1 - sy0];
    }
  }
  EXPECT_GT(counts[1][1], counts[2][2] + counts[1][2] + counts[2][1]);
  EXPECT_GT(counts[2][2], 0u);
  EXPECT_GT(counts[1][2], 0u);
  EXPECT_GT(counts[2][1], 0u);
  // A column fed by source columns 0 and 1 averages them; one fed by one column copies it.
  std::vector<std::uint8_t> src(std::size_t{sw} * sh * 4, 0);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) src[(std::size_t{y} * sw + x) * 4] = static_cast<std::uint8_t>(x % 2 ? 11 : 10);
  std::vector<std::uint8_t> dst(std::size_t{dw} * dh * 4, 0);
  scale_bgra_region(src.data(), sw, sh, dst.data(), dw, dh, Region{0, 0, dw, dh});
  for (std::uint32_t x = 0; x < dw; ++x) {
    std::uint64_t sx0 = std::uint64_t{x} * sw / dw;
    std::uint64_t sx1 = std::max<std::uint64_t>(sx0 + 1, std::uint64_t{x + 1} * sw / dw);
    int expect = sx1 - sx0 == 2 ? 11 : (sx0 % 2 ? 11 : 10);  // (10 + 11 + 1) / 2 rounds up
    ASSERT_EQ(dst[std::size_t{x} * 4], expect) << x;
  }
}

TEST(Scale, CopyModeDropsLastColumnAndRow) {
  const std::uint32_t sw = 5, sh = 5, dw = 4, dh = 4;
  std::vector<std::uint8_t> src(sw * sh * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> dst(dw * dh * 4, 0);
  scale_bgra_region(src.data(), sw, sh, dst.data(), dw, dh, Region{0, 0, 9, 9});
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(dst[(y * dw + x) * 4 + k], src[(y * sw + x) * 4 + k]);  // the fourth byte unchanged too
}

TEST(Scale, RegionOnlyAndHalfUp) {
  // Two source columns, blue 0 and 1, into one: (0 + 1 + 1) / 2 = 1.
  std::array<std::uint8_t, 8> src{0, 0, 0, 0, 1, 0, 0, 0};
  std::array<std::uint8_t, 4> dst{9, 9, 9, 9};
  scale_bgra_region(src.data(), 2, 1, dst.data(), 1, 1, Region{0, 0, 1, 1});
  // 2 × 1 into 1 × 1 is copy mode (one pixel wider): the first pixel is copied.
  EXPECT_EQ(dst[0], 0);
  std::array<std::uint8_t, 12> wide{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  std::array<std::uint8_t, 4> one{9, 9, 9, 9};
  // 3 × 1 into 1 × 1 averages; boxes of values 0, 1 and 1 give (2 + 1) / 3 = 1.
  scale_bgra_region(wide.data(), 3, 1, one.data(), 1, 1, Region{0, 0, 1, 1});
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(one[3], 255);
  // 4 × 1 into 2 × 1: boxes {0, 1} and {1, 0}: each rounds half up to 1.
  std::array<std::uint8_t, 16> four{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::array<std::uint8_t, 8> two{};
  scale_bgra_region(four.data(), 4, 1, two.data(), 2, 1, Region{0, 0, 2, 1});
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[4], 1);
  // Pixels outside the region stay as they were.
  std::array<std::uint8_t, 8> part{5, 5, 5, 5, 5, 5, 5, 5};
  scale_bgra_region(four.data(), 4, 1, part.data(), 2, 1, Region{1, 0, 2, 1});
  EXPECT_EQ(part[0], 5);
  EXPECT_EQ(part[4], 1);
}

// ---- the fast paths against the plain loops ----

// The rules written as plainly as they read: area averaging (or copy mode) into an output-size
// picture, then NV12 from it, then the activity grid of it.
void plain_scale(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh, std::vector<std::uint8_t>& dst,
                 std::uint32_t dw, std::uint32_t dh, Region region) {
  const std::uint32_t x1 = std::min(region.x1, dw), y1 = std::min(region.y1, dh);
  const bool copy = sw <= dw + 1 && sh <= dh + 1;
  for (std::uint32_t y = region.y0; y < y1; ++y)
    for (std::uint32_t x = region.x0; x < x1; ++x) {
      std::uint8_t* q = &dst[(std::size_t{y} * dw + x) * 4];
      if (copy) {
        if (x < sw && y < sh) std::copy_n(&src[(std::size_t{y} * sw + x) * 4], 4, q);
        continue;
      }
      const std::uint64_t sx0 = std::uint64_t{x} * sw / dw, sy0 = std::uint64_t{y} * sh / dh;
      const std::uint64_t sx1 = std::min<std::uint64_t>(sw, std::max(sx0 + 1, std::uint64_t{x + 1} * sw / dw));
      const std::uint64_t sy1 = std::min<std::uint64_t>(sh, std::max(sy0 + 1, std::uint64_t{y + 1} * sh / dh));
      const std::uint64_t n = (sx1 - sx0) * (sy1 - sy0);
      for (int k = 0; k < 3; ++k) {
        std::uint64_t sum = 0;
        for (std::uint64_t sy = sy0; sy < sy1; ++sy)
          for (std::uint64_t sx = sx0; sx < sx1; ++sx) sum += src[(sy * sw + sx) * 4 + k];
        q[k] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
      q[3] = 255;
    }
}

void plain_nv12(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& nv12,
                Region region) {
  const std::uint32_t x1 = std::min((region.x1 + 1) & ~1u, w), y1 = std::min((region.y1 + 1) & ~1u, h);
  auto px = [&](std::uint32_t x, std::uint32_t y, int k) { return int{bgra[(std::size_t{y} * w + x) * 4 + k]}; };
  for (std::uint32_t y = region.y0 & ~1u; y < y1; y += 2)
    for (std::uint32_t x = region.x0 & ~1u; x < x1; x += 2) {
      int mean[3];
      for (int k = 0; k < 3; ++k) mean[k] = (px(x, y, k) + px(x + 1, y, k) + px(x, y + 1, k) + px(x + 1, y + 1, k) + 2) / 4;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx)
          nv12[std::size_t{y + dy} * w + x + dx] = static_cast<std::uint8_t>(
              ((47 * px(x + dx, y + dy, 2) + 157 * px(x + dx, y + dy, 1) + 16 * px(x + dx, y + dy, 0) + 128) >> 8) + 16);
      std::uint8_t* c = &nv12[std::size_t{w} * h + std::size_t{y / 2} * w + x];
      c[0] = static_cast<std::uint8_t>(128 + ((113 * mean[0] - 87 * mean[1] - 26 * mean[2] + 128) >> 8));
      c[1] = static_cast<std::uint8_t>(128 + ((113 * mean[2] - 103 * mean[1] - 10 * mean[0] + 128) >> 8));
    }
}

std::vector<std::uint8_t> plain_grid(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> grid;
  for (std::uint32_t y = 0; y < h; y += 4)
    for (std::uint32_t x = 0; x < w; x += 4)
      for (int k = 0; k < 4; ++k) grid.push_back(bgra[(std::size_t{y} * w + x) * 4 + k]);
  return grid;
}

std::vector<std::uint8_t> random_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (auto& b : p) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return p;
}

struct Sizes {
  std::uint32_t sw, sh, dw, dh;
};
// Copy mode (equal, one larger, smaller than the output), the recorder's scalings of common
// screens, odd sizes, stretched and squeezed boxes, the largest box the float division takes and
// boxes past it that are divided exactly.
const Sizes conversion_sizes[] = {
    {1920, 1080, 1920, 1080}, {1921, 1081, 1920, 1080}, {17, 19, 16, 18},   {30, 30, 32, 34},   {6, 6, 6, 6},
    {3840, 2160, 1920, 1080}, {2560, 1440, 1920, 1080}, {2000, 1126, 1920, 1080}, {3441, 1443, 1920, 804},
    {101, 37, 26, 14},        {37, 101, 14, 26},        {10000, 1, 1920, 2}, {5, 3, 2, 2},       {1003, 997, 6, 4},
    {128, 128, 2, 2},         {100, 200, 2, 2},         {6, 1200, 2, 4},
    // Rows that end in every narrower step after the wide ones: 32 + 16 + 8 + 6 columns, and more.
    {62, 6, 62, 6},           {126, 10, 126, 10},
};

// Runs `check` with the conversion held to each vector width this processor has, widest last.
template <typename Check>
void at_every_simd_width(Check check) {
  const Simd widest = limit_conversion_simd(Simd::avx512);
  for (Simd s : {Simd::plain, Simd::sse2, Simd::avx2, Simd::avx512}) {
    if (s > widest) break;
    SCOPED_TRACE(testing::Message() << "vector width " << static_cast<int>(s));
    limit_conversion_simd(s);
    check();
  }
  limit_conversion_simd(widest);
}

TEST(FastScaleAndNv12, MatchThePlainLoopsOnRandomPictures) {
  at_every_simd_width([] {
  std::uint32_t seed = 7;
  for (const Sizes& c : conversion_sizes) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    const auto src = random_picture(c.sw, c.sh, ++seed);
    const Region whole{0, 0, c.dw, c.dh};
    std::vector<std::uint8_t> scaled(std::size_t{c.dw} * c.dh * 4, 0), plain(scaled.size(), 0);
    scale_bgra_region(src.data(), c.sw, c.sh, scaled.data(), c.dw, c.dh, whole);
    plain_scale(src, c.sw, c.sh, plain, c.dw, c.dh, whole);
    ASSERT_EQ(scaled, plain) << "scale_bgra_region";
    std::vector<std::uint8_t> nv12(std::size_t{c.dw} * c.dh * 3 / 2, 0), expected(nv12.size(), 0);
    bgra_to_nv12_region(plain.data(), c.dw, c.dh, nv12.data(), whole);
    plain_nv12(plain, c.dw, c.dh, expected, whole);
    ASSERT_EQ(nv12, expected) << "bgra_to_nv12_region";

    FrameConverter converter(c.sw, c.sh, c.dw, c.dh);
    std::vector<std::uint8_t> fused(nv12.size(), 0), samples{1, 2, 3};
    converter.convert(src.data(), fused.data(), whole, &samples);
    ASSERT_EQ(fused, expected) << "FrameConverter";
    ASSERT_EQ(samples, plain_grid(plain, c.dw, c.dh)) << "the activity grid";
  }
  });
}

// Box sums on either side of each rounding step: sum + n / 2 one below and at a multiple of n,
// for small boxes, the largest, and boxes of 41, 61 and 1006 pixels, where a float division
// without its bias comes out one too low.
TEST(FastScaleAndNv12, AreaMeansRoundAtTheEdgesOfEachStep) {
  for (const Sizes& c : {Sizes{9, 9, 3, 3}, Sizes{7, 5, 2, 2}, Sizes{128, 128, 2, 2}, Sizes{82, 2, 2, 2},
                         Sizes{122, 4, 2, 4}, Sizes{1006, 4, 2, 2}, Sizes{123, 100, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    std::vector<std::uint8_t> src(std::size_t{c.sw} * c.sh * 4);
    for (int level : {1, 37, 128, 200, 255})
      for (int below : {0, 1}) {
        // In each box, `raised` pixels at `level` and the rest one lower.
        for (std::uint32_t y = 0; y < c.dh; ++y)
          for (std::uint32_t x = 0; x < c.dw; ++x) {
            const std::uint32_t sx0 = x * c.sw / c.dw, sx1 = std::max(sx0 + 1, (x + 1) * c.sw / c.dw);
            const std::uint32_t sy0 = y * c.sh / c.dh, sy1 = std::max(sy0 + 1, (y + 1) * c.sh / c.dh);
            const std::uint32_t n = (sx1 - sx0) * (sy1 - sy0), raised = n - n / 2 - below;
            std::uint32_t i = 0;
            for (std::uint32_t sy = sy0; sy < sy1; ++sy)
              for (std::uint32_t sx = sx0; sx < sx1; ++sx, ++i)
                for (int k = 0; k < 4; ++k)
                  src[(std::size_t{sy} * c.sw + sx) * 4 + k] = static_cast<std::uint8_t>(i < raised ? level : level - 1);
          }
        std::vector<std::uint8_t> scaled(std::size_t{c.dw} * c.dh * 4, 0), plain(scaled.size(), 0);
        scale_bgra_region(src.data(), c.sw, c.sh, scaled.data(), c.dw, c.dh, Region{0, 0, c.dw, c.dh});
        plain_scale(src, c.sw, c.sh, plain, c.dw, c.dh, Region{0, 0, c.dw, c.dh});
        ASSERT_EQ(scaled, plain) << "level " << level << (below ? ", one below the step" : ", on the step");
      }
  }
}

// The encoder thread's second pass: after the whole frame, the cursor's rectangle alone again
// from the patched pixels, over what the first pass left.
TEST(FastScaleAndNv12, RedoingTheCursorRectangleMatchesThePlainLoops) {
  at_every_simd_width([] {
  std::uint32_t seed = 99;
  for (const Sizes& c : {Sizes{1920, 1080, 1920, 1080}, Sizes{1921, 1081, 1920, 1080}, Sizes{2560, 1440, 1920, 1080},
                         Sizes{101, 37, 26, 14}, Sizes{30, 30, 32, 34}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    auto src = random_picture(c.sw, c.sh, ++seed);
    const Region whole{0, 0, c.dw, c.dh};
    std::vector<std::uint8_t> plain(std::size_t{c.dw} * c.dh * 4, 0), expected(std::size_t{c.dw} * c.dh * 3 / 2, 0);
    plain_scale(src, c.sw, c.sh, plain, c.dw, c.dh, whole);
    plain_nv12(plain, c.dw, c.dh, expected, whole);
    FrameConverter converter(c.sw, c.sh, c.dw, c.dh);
    std::vector<std::uint8_t> fused(expected.size(), 0);
    converter.convert(src.data(), fused.data(), whole);

    for (auto [left, top, right, bottom] : {std::array<std::int32_t, 4>{3, 5, 14, 16}, {0, 0, 1, 1},
                                            std::array<std::int32_t, 4>{std::int32_t(c.sw) - 7, std::int32_t(c.sh) - 9,
                                                                        std::int32_t(c.sw), std::int32_t(c.sh)}}) {
      for (std::int32_t y = top; y < bottom; ++y)
        for (std::int32_t x = left; x < right; ++x)
          for (int k = 0; k < 3; ++k) src[(std::size_t(y) * c.sw + std::size_t(x)) * 4 + k] ^= 0x5a;
      const Region redo{std::uint32_t(left) & ~1u, std::uint32_t(top) & ~1u,
                        std::min(c.dw, (std::uint32_t(right) * c.dw / c.sw + 2) & ~1u),
                        std::min(c.dh, (std::uint32_t(bottom) * c.dh / c.sh + 2) & ~1u)};
      plain_scale(src, c.sw, c.sh, plain, c.dw, c.dh, redo);
      plain_nv12(plain, c.dw, c.dh, expected, redo);
      converter.convert(src.data(), fused.data(), redo);
      ASSERT_EQ(fused, expected) << left << "," << top << " to " << right << "," << bottom;
    }
  }
  });
}

// ---- the writer's rules over the fake ----

struct FakeWriters {
  std::shared_ptr<media::FakeWriterLog> log = std::make_shared<media::FakeWriterLog>();
  std::vector<media::H264Settings> seen;
  encoder::WriterFactory factory() {
    return [this](const media::H264Settings& s, media::WriterAttempt attempt)
               -> fw::Result<std::unique_ptr<media::VideoWriter>> {
      seen.push_back(s);
      if (attempt == media::WriterAttempt::hardware) return fw::fail("no hardware H.264 encoder");
      return std::unique_ptr<media::VideoWriter>(std::make_unique<media::FakeVideoWriter>(s, log));
    };
  }
};

TEST(Encoder, TimesAreStrictlyIncreasingAndNotNegative) {
  FakeWriters w;
  auto e = encoder::start("/nonexistent/x.mp4", 16, 16, false, w.factory());
  ASSERT_TRUE(e) << e.error();
  std::vector<std::uint8_t> frame(16 * 16 * 3 / 2);
  for (std::int64_t t : {0, 0, 0}) ASSERT_TRUE(encoder::encode_frame(*e, frame.data(), frame.size(), t));
  EXPECT_EQ(w.log->times, (std::vector<std::int64_t>{0, 1, 2}));

  FakeWriters w2;
  auto e2 = encoder::start("/nonexistent/x.mp4", 16, 16, false, w2.factory());
  ASSERT_TRUE(e2);
  auto first = encoder::encode_frame(*e2, frame.data(), frame.size(), -50);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0);
  auto a = encoder::encode_frame(*e2, frame.data(), frame.size(), 10);
  auto b = encoder::encode_frame(*e2, frame.data(), frame.size(), 5);
  EXPECT_EQ(*a, 10);
  EXPECT_EQ(*b, 11);
  EXPECT_EQ(e2->frames_written, 3u);
  EXPECT_EQ(e2->last_time, 11);
}

TEST(Encoder, ShortBufferRefusedCountersKept) {
  FakeWriters w;
  auto e = encoder::start("/nonexistent/x.mp4", 1921, 1081, false, w.factory());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->width, 1920u);
  EXPECT_EQ(e->height, 1080u);
  EXPECT_EQ(e->source_width, 1921u);
  std::vector<std::uint8_t> frame(1920 * 1080 * 3 / 2);
  ASSERT_TRUE(encoder::encode_frame(*e, frame.data(), frame.size(), 100));
  auto short_one = encoder::encode_frame(*e, frame.data(), frame.size() - 1, 200);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "encode frame: short NV12 buffer");
  EXPECT_EQ(e->frames_written, 1u);
  EXPECT_EQ(e->last_time, 100);
  std::vector<std::uint8_t> longer(frame.size() + 10);
  EXPECT_TRUE(encoder::encode_frame(*e, longer.data(), longer.size(), 300));
}

TEST(Encoder, WriteFailureKeepsCounters) {
  FakeWriters w;
  auto e = encoder::start("/nonexistent/x.mp4", 16, 16, false, w.factory());
  std::vector<std::uint8_t> frame(16 * 16 * 3 / 2);
  w.log->fail_write = "Invalid argument (0xFFFFFFEA)";
  auto r = encoder::encode_frame(*e, frame.data(), frame.size(), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "encode frame: Invalid argument (0xFFFFFFEA)");
  EXPECT_EQ(e->frames_written, 0u);
  EXPECT_EQ(e->last_time, -1);
}

TEST(Encoder, NothingWasRecorded) {
  FakeWriters w;
  auto e = encoder::start("/nonexistent/x.mp4", 16, 16, false, w.factory());
  ASSERT_TRUE(e);
  auto r = encoder::finish(std::move(*e));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nothing was recorded");
  EXPECT_FALSE(w.log->finished);
  EXPECT_TRUE(w.log->dropped);  // released, not finalised
}

TEST(Encoder, FinishAndItsFailure) {
  FakeWriters w;
  auto e = encoder::start("/nonexistent/x.mp4", 16, 16, false, w.factory());
  std::vector<std::uint8_t> frame(16 * 16 * 3 / 2);
  ASSERT_TRUE(encoder::encode_frame(*e, frame.data(), frame.size(), 0));
  EXPECT_TRUE(encoder::finish(std::move(*e)));
  EXPECT_TRUE(w.log->finished);

  FakeWriters w2;
  auto e2 = encoder::start("/nonexistent/x.mp4", 16, 16, false, w2.factory());
  ASSERT_TRUE(encoder::encode_frame(*e2, frame.data(), frame.size(), 0));
  w2.log->fail_finish = "I/O error (0xFFFFFFFB)";
  auto r = encoder::finish(std::move(*e2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "finish video: I/O error (0xFFFFFFFB)");
}

TEST(Encoder, SettingsOfShareableAndMaster) {
  FakeWriters w;
  ASSERT_TRUE(encoder::start("/nonexistent/a.mp4", 2560, 1440, false, w.factory()));
  ASSERT_TRUE(encoder::start("/nonexistent/b.mp4", 2560, 1440, true, w.factory()));
  ASSERT_EQ(w.seen.size(), 4u);  // two attempts each
  EXPECT_EQ(w.seen[1].width, 1920u);
  EXPECT_EQ(w.seen[1].height, 1080u);
  EXPECT_EQ(w.seen[1].frame_rate, 30u);
  EXPECT_EQ(w.seen[3].frame_rate, 30u);
  EXPECT_EQ(w.seen[1].bitrate, 4976640u);
  EXPECT_EQ(w.seen[1].keyframe_spacing, 0u);
  EXPECT_EQ(w.seen[3].bitrate, 9953280u);
  EXPECT_EQ(w.seen[3].keyframe_spacing, 60u);
  EXPECT_EQ(w.seen[1].frame_threads, 6u);
  EXPECT_EQ(w.seen[3].frame_threads, 6u);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvo-encoder-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

using EncoderAttempts = TempDir;

TEST_F(EncoderAttempts, FirstFailsSecondWorksFileDeletedBeforeEach) {
  const std::string path = (dir_ / "x.mp4").string();
  std::ofstream(path) << "old";
  auto log = std::make_shared<media::FakeWriterLog>();
  std::vector<media::WriterAttempt> attempts;
  auto factory = [&](const media::H264Settings& s, media::WriterAttempt attempt)
      -> fw::Result<std::unique_ptr<media::VideoWriter>> {
    EXPECT_FALSE(std::filesystem::exists(path)) << "attempt " << static_cast<int>(attempt);
    attempts.push_back(attempt);
    std::ofstream(path) << "partial";  // an attempt leaves something behind
    if (attempt == media::WriterAttempt::hardware) return fw::fail("hardware is missing");
    return std::unique_ptr<media::VideoWriter>(std::make_unique<media::FakeVideoWriter>(s, log));
  };
  auto e = encoder::start(path, 64, 48, false, factory);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(attempts, (std::vector<media::WriterAttempt>{media::WriterAttempt::hardware, media::WriterAttempt::software}));
}

TEST_F(EncoderAttempts, BothFailGiveTheSecondText) {
  const std::string path = (dir_ / "x.mp4").string();
  std::ofstream(path) << "old";
  int calls = 0;
  auto factory = [&](const media::H264Settings&, media::WriterAttempt attempt)
      -> fw::Result<std::unique_ptr<media::VideoWriter>> {
    EXPECT_FALSE(std::filesystem::exists(path));
    ++calls;
    std::ofstream(path) << "partial";
    return fw::fail(attempt == media::WriterAttempt::hardware ? "first" : "second");
  };
  auto e = encoder::start(path, 64, 48, false, factory);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "could not start the H.264 encoder: second");
  EXPECT_EQ(calls, 2);
}

// ---- real files: written by the encoder, read back by the decoder and by ffprobe ----

struct Colour {
  std::uint8_t r, g, b;
};

const Colour colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {20, 20, 20}, {255, 59, 48},
                          {128, 128, 128}, {40, 160, 220}};

// A flat frame of a colour through our converter, with its expected Y, Cb, Cr.
fw::Bytes flat_nv12(std::uint32_t w, std::uint32_t h, Colour c) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = c.b;
    bgra[i + 1] = c.g;
    bgra[i + 2] = c.r;
    bgra[i + 3] = 255;
  }
  fw::Bytes nv12(std::size_t{w} * h * 3 / 2);
  bgra_to_nv12_region(bgra.data(), w, h, nv12.data(), Region{0, 0, w, h});
  return nv12;
}

class EncoderFiles : public TempDir {
 protected:
  // Writes one frame per requested time; returns the used times and the frames.
  std::vector<std::int64_t> write(const std::string& path, std::uint32_t w, std::uint32_t h, bool master,
                                  const std::vector<std::int64_t>& requested, std::vector<fw::Bytes>* frames) {
    auto e = encoder::start(path, w, h, master);
    EXPECT_TRUE(e) << e.error();
    if (!e) return {};
    std::vector<std::int64_t> used;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      fw::Bytes nv12 = flat_nv12(e->width, e->height, colours[i % std::size(colours)]);
      auto t = encoder::encode_frame(*e, nv12.data(), nv12.size(), requested[i]);
      EXPECT_TRUE(t) << t.error();
      used.push_back(*t);
      if (frames) frames->push_back(std::move(nv12));
    }
    auto done = encoder::finish(std::move(*e));
    EXPECT_TRUE(done) << done.error();
    return used;
  }
};

TEST_F(EncoderFiles, VariableGapsDecodeToTheUsedTimes) {
  const std::string path = (dir_ / "x.mp4").string();
  // A first time above 0, a regular step, a dropped frame, a one-unit gap, a repeated time, a
  // falling time, then regular again.
  const std::int64_t p = recording_format::frame_duration;
  std::vector<std::int64_t> requested{5000000,     5000000 + p, 5000000 + 3 * p, 5000000 + 3 * p + 1,
                                      5000000 + 3 * p + 1, 5000000 + p, 5000000 + 5 * p, 5000000 + 6 * p,
                                      5000000 + 7 * p, 5000000 + 9 * p};
  std::vector<fw::Bytes> frames;
  auto used = write(path, 320, 240, false, requested, &frames);
  ASSERT_EQ(used.size(), requested.size());
  EXPECT_EQ(used[0], 5000000);
  EXPECT_EQ(used[4], used[3] + 1);
  EXPECT_EQ(used[5], used[4] + 1);

  auto d = decoder::open(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->width, 320u);
  EXPECT_EQ(d->height, 240u);
  std::vector<std::int64_t> decoded;
  for (std::size_t i = 0;; ++i) {
    auto f = decoder::read_frame(*d);
    ASSERT_TRUE(f) << f.error();
    if (!*f) break;
    ASSERT_LT(i, frames.size());
    decoded.push_back((*f)->time);
    const fw::Bytes& got = (*f)->nv12;
    ASSERT_EQ(got.size(), frames[i].size());
    // Flat colours survive within ±2 (sampled away from block edges: every sample).
    int worst = 0;
    for (std::size_t k = 0; k < got.size(); k += 7) worst = std::max(worst, std::abs(int(got[k]) - int(frames[i][k])));
    EXPECT_LE(worst, 2) << "frame " << i;
  }
  EXPECT_EQ(decoded, used);
}

// The stream as ffprobe reports it.
void probe_stream(const std::string& path, bool master, const std::vector<std::int64_t>& used) {
  std::string streams = run("ffprobe -v error -show_streams -of json '" + path + "'");
  auto j = fw::Json::parse(streams, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << streams;
  ASSERT_EQ(j["streams"].size(), 1u) << streams;  // one stream, no audio
  auto s = j["streams"][0];
  EXPECT_EQ(s["codec_type"], "video");
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "High");
  EXPECT_EQ(s["pix_fmt"], "yuv420p");
  EXPECT_EQ(s["color_range"], "tv");
  EXPECT_EQ(s["color_space"], "bt709");
  EXPECT_EQ(s["color_transfer"], "bt709");
  EXPECT_EQ(s["color_primaries"], "bt709");
  EXPECT_EQ(s["sample_aspect_ratio"], "1:1");
  EXPECT_EQ(s["has_b_frames"], 0);
  EXPECT_EQ(s["time_base"], "1/10000000");
  if (s.contains("field_order")) {
    EXPECT_EQ(s["field_order"], "progressive");
  }

  std::string packets = run("ffprobe -v error -select_streams v -show_packets -show_entries packet=pts,dts,flags -of json '" + path + "'");
  auto pj = fw::Json::parse(packets, nullptr, false);
  ASSERT_FALSE(pj.is_discarded());
  std::vector<std::int64_t> pts;
  std::vector<std::size_t> keys;
  for (const auto& p : pj["packets"]) {
    EXPECT_EQ(p["pts"], p["dts"]);  // no B-frames
    if (p["flags"].get<std::string>().find('K') != std::string::npos) keys.push_back(pts.size());
    pts.push_back(p["pts"].get<std::int64_t>());
  }
  std::sort(pts.begin(), pts.end());
  EXPECT_EQ(pts, used);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 0u);
  if (master) {
    keys.push_back(pts.size());
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 60u) << "key frames " << keys[i - 1];
  }

  std::string frames = run("ffprobe -v error -select_streams v -show_frames -show_entries frame=pict_type,interlaced_frame -of json '" + path + "'");
  auto fj = fw::Json::parse(frames, nullptr, false);
  ASSERT_FALSE(fj.is_discarded());
  for (const auto& f : fj["frames"]) {
    EXPECT_NE(f["pict_type"], "B");
    EXPECT_EQ(f["interlaced_frame"], 0);
  }
}

TEST_F(EncoderFiles, ShareableAndMasterAsFfprobeSeesThem) {
  std::vector<std::int64_t> requested;
  for (int i = 0; i < 150; ++i) requested.push_back(2000000 + (std::int64_t{i} + (i % 7 == 3 ? 1 : 0)) * recording_format::frame_duration);
  const std::string shareable = (dir_ / "s.mp4").string();
  const std::string master = (dir_ / "s.master.mp4").string();
  auto used_s = write(shareable, 640, 360, false, requested, nullptr);
  auto used_m = write(master, 640, 360, true, requested, nullptr);
  probe_stream(shareable, false, used_s);
  probe_stream(master, true, used_m);
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> top_boxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> boxes;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    auto byte = [&](std::size_t i) { return std::uint64_t(static_cast<unsigned char>(bytes[at + i])); };
    std::uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    boxes.push_back(bytes.substr(at + 4, 4));
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (std::size_t i = 8; i < 16; ++i) size = size << 8 | byte(i);
    }
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

// A normal stop leaves ordinary files: one index, in front of the media, no fragments.
TEST_F(EncoderFiles, AFinishedFileIsAPlainMp4WithItsIndexInFront) {
  std::vector<std::int64_t> requested;
  for (int i = 0; i < 90; ++i) requested.push_back(std::int64_t{i} * recording_format::frame_duration);
  for (bool master : {false, true}) {
    const std::string path = (dir_ / (master ? "p.master.mp4" : "p.mp4")).string();
    write(path, 320, 240, master, requested, nullptr);
    const auto boxes = top_boxes(path);
    auto at = [&](const char* type) { return std::find(boxes.begin(), boxes.end(), type) - boxes.begin(); };
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1) << path;
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << path;
    EXPECT_LT(at("moov"), at("mdat")) << path;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << path;
    // ffprobe reads the container's own duration: 90 frames of the recording's rate.
    const std::string duration = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
    EXPECT_NEAR(std::atof(duration.c_str()), 90.0 / recording_format::frame_rate, 0.001) << path << ": " << duration;
  }
}

// What a kill leaves: the writer's process ends without finishing, and the file still decodes up
// to its last completed fragment, at most a second or so before the end.
// Ten minutes of frames at times as the record thread takes them (grabs late by up to a frame,
// the next one on schedule again) read back strictly rising to the last frame, by ffprobe and
// through ffmpeg.
TEST_F(EncoderFiles, TenMinutesKeepRisingTimesToTheEnd) {
  std::vector<std::int64_t> requested;
  std::uint32_t state = 7;
  std::int64_t last_slot = -1;
  const auto frame_us = std::chrono::duration_cast<std::chrono::microseconds>(recording_format::frame_period);
  for (std::int64_t i = 0; i < 10 * 60 * recording_format::frame_rate; ++i) {
    state = state * 1103515245u + 12345u;
    const std::int64_t late_us = (state >> 16) % 10 == 0 ? (state >> 8) % 30000 : 0;
    requested.push_back(recording::frame_slot_time(i * frame_us + std::chrono::microseconds(late_us), last_slot));
  }
  for (bool master : {false, true}) {
    const std::string path = (dir_ / (master ? "long.master.mp4" : "long.mp4")).string();
    auto used = write(path, 160, 96, master, requested, nullptr);
    ASSERT_EQ(used.size(), requested.size());
    std::string packets = run("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 '" + path + "'");
    std::vector<std::int64_t> pts, dts;
    std::istringstream lines(packets);
    for (std::string line; std::getline(lines, line);) {
      const auto comma = line.find(',');
      if (comma == std::string::npos) continue;
      pts.push_back(std::stoll(line.substr(0, comma)));
      dts.push_back(std::stoll(line.substr(comma + 1)));
    }
    EXPECT_EQ(pts, used) << path;
    EXPECT_TRUE(std::adjacent_find(dts.begin(), dts.end(), std::greater_equal<>()) == dts.end()) << path;
    const std::string warnings = run("ffmpeg -nostdin -v warning -i '" + path + "' -f null - 2>&1");
    EXPECT_EQ(warnings.find("monoton"), std::string::npos) << path << ": " << warnings.substr(0, 2000);
  }
}

TEST_F(EncoderFiles, AKilledWriterLeavesAFileThatDecodesToItsLastSecond) {
  for (bool master : {false, true}) {
    const std::string path = (dir_ / (master ? "k.master.mp4" : "k.mp4")).string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto e = encoder::start(path, 320, 240, master);
      if (!e) ::_exit(2);
      for (int i = 0; i < 5 * recording_format::frame_rate; ++i) {
        fw::Bytes nv12 = flat_nv12(e->width, e->height, colours[i % std::size(colours)]);
        if (!encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * recording_format::frame_duration)) ::_exit(3);
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << path << ": status " << status;
    auto d = decoder::open(path);
    ASSERT_TRUE(d) << path << ": " << d.error();
    std::int64_t last = -1;
    int pictures = 0;
    for (;;) {
      auto frame = decoder::read_frame(*d);
      ASSERT_TRUE(frame) << path << ": " << frame.error();
      if (!*frame) break;
      last = (*frame)->time;
      ++pictures;
    }
    EXPECT_GE(last, 35'000'000) << path << ": decoded to " << last / 10'000 << " ms in " << pictures << " pictures";

    // What the fragments announce covers every picture that decodes and no more than was written.
    const auto announced = media::fragment_samples(path);
    ASSERT_TRUE(announced) << path;
    EXPECT_GE(*announced, std::uint64_t(pictures)) << path;
    EXPECT_LE(*announced, 150u) << path;

    // Rewritten plain, once into the room its fragments call for and once into a room far too
    // small, which takes the second pass: the same pictures either way, the index in front.
    for (std::optional<std::int64_t> room : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{64}}) {
      const std::string copy = path + (room ? ".small.mp4" : ".room.mp4");
      std::filesystem::copy_file(path, copy);
      ASSERT_TRUE(media::remux_to_plain_mp4(copy, room)) << copy;
      const auto boxes = top_boxes(copy);
      auto at = [&](const char* type) { return std::find(boxes.begin(), boxes.end(), type) - boxes.begin(); };
      EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << copy;
      EXPECT_LT(at("moov"), at("mdat")) << copy;
      EXPECT_FALSE(media::fragment_samples(copy)) << copy;
      auto again = decoder::open(copy);
      ASSERT_TRUE(again) << copy << ": " << again.error();
      int copied = 0;
      for (;;) {
        auto frame = decoder::read_frame(*again);
        ASSERT_TRUE(frame) << copy << ": " << frame.error();
        if (!*frame) break;
        ++copied;
      }
      EXPECT_EQ(copied, pictures) << copy;
    }
  }
}

}  // namespace
}  // namespace kelvo
