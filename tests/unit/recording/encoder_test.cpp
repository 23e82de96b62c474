// Output size, scaling, NV12 conversion and the H.264 writer's rules, over the fake writer.
#include "src/recording/encoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavutil/error.h>
}

#include "tests/support/small_disk.h"
#include "tests/support/fakes/media.h"

namespace kelvo {
namespace {

// Fixtures written straight through the writer are free to use any rate.
constexpr std::uint32_t fixture_fps = 30;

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
  EXPECT_EQ(w.seen[1].min_frame_threads, 6u);
  EXPECT_EQ(w.seen[3].min_frame_threads, 6u);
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

// A system error reads as every failed system call does, not as FFmpeg's negated tag.
TEST(MediaErrorText, Format) {
  EXPECT_EQ(media::error_text(AVERROR(EINVAL)), "Invalid argument (os error 22)");
  EXPECT_EQ(media::error_text(AVERROR(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(media::error_text(AVERROR(ENOSPC)), "No space left on device (os error 28)");
  EXPECT_EQ(media::error_text(AVERROR_EOF), "End of file (0xDFB9B0BB)");
  // A code FFmpeg has no message for: the code alone.
  EXPECT_EQ(media::error_text(-0x7ABCDEF0), "0x85432110");
}

// A writer that meets a full disk says so plainly.
TEST(MediaErrorText, AFullDiskStopsTheWriterInWords) {
  testprog::SmallDisk disk(64 << 10);
  if (disk.refused()) GTEST_SKIP() << *disk.refused();
  disk.fill();
  media::H264Settings settings;
  settings.path = (disk.path() / "x.mp4").string();
  settings.width = 64;
  settings.height = 48;
  settings.frame_rate = fixture_fps;
  fw::Result<void> outcome;
  auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
  if (!writer) {
    outcome = fw::fail(writer.error());
  } else {
    std::vector<std::uint8_t> nv12(64 * 48 * 3 / 2, 128);
    for (int i = 0; i < 90 && outcome; ++i) outcome = (*writer)->write(nv12.data(), i * (media::time_units_per_second / fixture_fps));
    if (outcome) outcome = (*writer)->finish();
  }
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("No space left on device (os error 28)"), std::string::npos) << outcome.error();
  EXPECT_EQ(outcome.error().find("0x"), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace kelvo
