// Compositing the overlay crop onto NV12 frames and the poster's NV12 to BGRA conversion,
// against the worked values and against a slow per-pixel model of the same rules.
#include "src/video/video_composite.h"

#include <random>

#include <gtest/gtest.h>

using kelvo::video::blend_channel;
using kelvo::video::composite_crop_nv12;
using kelvo::video::Crop;
using kelvo::video::nv12_to_bgra;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The conversions and the blend as the rules state them, one pixel at a time, with `/ 255`.
int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
Rgb model_rgb(int luma, int u, int v) {
  return {clamp8((1192 * luma + 1836 * (v - 128) - 18560) >> 10),
          clamp8((1192 * luma - 218 * (u - 128) - 546 * (v - 128) - 18560) >> 10),
          clamp8((1192 * luma + 2163 * (u - 128) - 18560) >> 10)};
}
int model_luma(Rgb c) { return ((47 * c.r + 157 * c.g + 16 * c.b + 128) >> 8) + 16; }
int model_u(Rgb c) { return clamp8(((-26 * c.r - 87 * c.g + 113 * c.b + 128) >> 8) + 128); }
int model_v(Rgb c) { return clamp8(((113 * c.r - 103 * c.g - 10 * c.b + 128) >> 8) + 128); }
int model_blend(int c, int o, int a) { return (c * (255 - a) + o * a + 127) / 255; }

struct Frame {
  std::uint32_t w, h;
  Bytes bytes;
  Frame(std::uint32_t w, std::uint32_t h, std::uint8_t luma = 16, std::uint8_t u = 128, std::uint8_t v = 128)
      : w(w), h(h), bytes(std::size_t(w) * h * 3 / 2) {
    std::fill(bytes.begin(), bytes.begin() + std::size_t(w) * h, luma);
    for (std::size_t i = std::size_t(w) * h; i < bytes.size(); i += 2) {
      bytes[i] = u;
      bytes[i + 1] = v;
    }
  }
  std::uint8_t& luma(std::uint64_t px, std::uint64_t py) { return bytes[py * w + px]; }
  std::uint8_t& u(std::uint64_t px, std::uint64_t py) { return bytes[std::size_t(w) * h + py / 2 * w + px / 2 * 2]; }
  std::uint8_t& v(std::uint64_t px, std::uint64_t py) { return (&u(px, py))[1]; }
  void composite(const Crop& crop, const Bytes& rgba) { composite_crop_nv12(bytes, w, h, crop, rgba); }
};

Frame random_frame(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  Frame f(w, h);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) f.bytes[i] = std::uint8_t(16 + rng() % 220);
  for (std::size_t i = std::size_t(w) * h; i < f.bytes.size(); ++i) f.bytes[i] = std::uint8_t(16 + rng() % 225);
  return f;
}

// The rules read literally: every block of the frame, every pixel tested against the crop.
void model_composite(Frame& f, const Crop& crop, const Bytes& rgba) {
  const std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t(crop.x) + crop.w, f.w);
  const std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t(crop.y) + crop.h, f.h);
  if (x_end <= crop.x || y_end <= crop.y || rgba.size() < std::uint64_t(crop.w) * crop.h * 4) return;
  auto over = [&](std::uint64_t px, std::uint64_t py) -> const std::uint8_t* {
    if (px < crop.x || px >= x_end || py < crop.y || py >= y_end) return nullptr;
    const std::uint8_t* p = &rgba[((py - crop.y) * crop.w + (px - crop.x)) * 4];
    return p[3] ? p : nullptr;
  };
  for (std::uint64_t by = 0; by < f.h; by += 2)
    for (std::uint64_t bx = 0; bx < f.w; bx += 2) {
      const std::uint64_t pxs[4][2] = {{bx, by}, {bx + 1, by}, {bx, by + 1}, {bx + 1, by + 1}};
      bool any = false;
      for (auto& p : pxs) any |= over(p[0], p[1]) != nullptr;
      if (!any) continue;
      const int u = f.u(bx, by), v = f.v(bx, by);
      Rgb sum{0, 0, 0};
      for (auto& p : pxs) {
        Rgb c = model_rgb(f.luma(p[0], p[1]), u, v);
        if (const std::uint8_t* o = over(p[0], p[1])) {
          c = {model_blend(c.r, o[0], o[3]), model_blend(c.g, o[1], o[3]), model_blend(c.b, o[2], o[3])};
          f.luma(p[0], p[1]) = std::uint8_t(model_luma(c));
        }
        sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
      }
      const Rgb avg{(sum.r + 2) >> 2, (sum.g + 2) >> 2, (sum.b + 2) >> 2};
      f.u(bx, by) = std::uint8_t(model_u(avg));
      f.v(bx, by) = std::uint8_t(model_v(avg));
    }
}

Bytes solid(std::uint32_t w, std::uint32_t h, Rgb c, std::uint8_t a) {
  Bytes out;
  for (std::uint32_t i = 0; i < w * h; ++i)
    out.insert(out.end(), {std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b), a});
  return out;
}

TEST(Composite, BlendDivisionIsExactOverEveryInput) {
  for (std::uint32_t a = 0; a < 256; ++a)
    for (std::uint32_t c = 0; c < 256; ++c)
      for (std::uint32_t o = 0; o < 256; ++o)
        if (blend_channel(c, o, a) != model_blend(int(c), int(o), int(a)))
          FAIL() << "c " << c << " o " << o << " a " << a;
  // The multiply-shift stays exact up to the largest 16-bit numerator, well past the blend's 65152.
  for (std::uint32_t n = 0; n <= 65535; ++n) ASSERT_EQ((n * 0x8081u) >> 23, n / 255) << n;
}

TEST(Composite, OpaqueRedGivesLuma63AndBlockChroma102And241) {
  std::mt19937 rng(5);
  Frame f = random_frame(8, 6, rng);
  f.composite({2, 2, 2, 2}, solid(2, 2, {255, 0, 0}, 255));
  for (auto [px, py] : {std::pair{2, 2}, {3, 2}, {2, 3}, {3, 3}}) EXPECT_EQ(f.luma(px, py), 63);
  EXPECT_EQ(f.u(2, 2), 102);
  EXPECT_EQ(f.v(2, 2), 241);
}

TEST(Composite, OpaquePixelsReplaceTheColourExactly) {
  // Whatever lies below, an opaque pixel's luma is its own colour's, and a block covered by one
  // colour gets that colour's chroma.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    Frame f = random_frame(6, 4, rng);
    Rgb c{int(rng() % 256), int(rng() % 256), int(rng() % 256)};
    f.composite({0, 0, 6, 4}, solid(6, 4, c, 255));
    for (std::uint32_t py = 0; py < 4; ++py)
      for (std::uint32_t px = 0; px < 6; ++px) ASSERT_EQ(f.luma(px, py), model_luma(c));
    for (std::uint32_t bx = 0; bx < 6; bx += 2) {
      ASSERT_EQ(f.u(bx, 0), model_u(c));
      ASSERT_EQ(f.v(bx, 2), model_v(c));
    }
  }
}

TEST(Composite, OpaqueGreyOverAWholeBlockGivesNeutralChroma) {
  for (int grey : {0, 1, 77, 128, 200, 254, 255}) {
    Frame f(4, 4, 120, 40, 220);
    f.composite({0, 0, 2, 2}, solid(2, 2, {grey, grey, grey}, 255));
    EXPECT_EQ(f.u(0, 0), 128) << grey;
    EXPECT_EQ(f.v(0, 0), 128) << grey;
    EXPECT_EQ(f.u(2, 0), 40) << grey;  // the next block is not under the crop
  }
}

TEST(Composite, LeavesTheFrameUnchangedWhenNothingTakesPart) {
  std::mt19937 rng(3);
  const Frame original = random_frame(8, 6, rng);
  Bytes transparent = solid(5, 3, {255, 10, 200}, 0);
  Bytes short_by_one = solid(2, 2, {255, 0, 0}, 255);
  short_by_one.pop_back();
  struct Case {
    const char* name;
    Crop crop;
    Bytes rgba;
  } cases[] = {
      {"every alpha 0, odd place", {1, 1, 5, 3}, transparent},
      {"zero width", {2, 2, 0, 3}, {}},
      {"zero height", {2, 2, 3, 0}, {}},
      {"right of the frame", {8, 0, 2, 2}, solid(2, 2, {255, 0, 0}, 255)},
      {"below the frame", {0, 6, 2, 2}, solid(2, 2, {255, 0, 0}, 255)},
      {"far outside", {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, solid(1, 1, {255, 0, 0}, 255)},
      {"one byte short", {0, 0, 2, 2}, short_by_one},
  };
  for (const auto& c : cases) {
    Frame f = original;
    f.composite(c.crop, c.rgba);
    EXPECT_EQ(f.bytes, original.bytes) << c.name;
  }
}

TEST(Composite, OddCornerRecomputesTheBlockChromaButNotItsOtherLumas) {
  std::mt19937 rng(8);
  const Frame original = random_frame(8, 8, rng);
  Frame f = original;
  f.composite({3, 5, 1, 1}, solid(1, 1, {255, 0, 0}, 255));
  EXPECT_EQ(f.luma(3, 5), 63);
  // The block (2, 4) holds the crop's pixel; its three others keep their luma but feed the chroma.
  const int u = original.bytes[64 + 2 * 8 + 2], v = original.bytes[64 + 2 * 8 + 3];
  Rgb sum{255, 0, 0};
  for (auto [px, py] : {std::pair{2, 4}, {3, 4}, {2, 5}}) {
    Rgb c = model_rgb(original.bytes[py * 8 + px], u, v);
    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
  }
  const Rgb avg{(sum.r + 2) >> 2, (sum.g + 2) >> 2, (sum.b + 2) >> 2};
  EXPECT_EQ(f.u(2, 4), model_u(avg));
  EXPECT_EQ(f.v(2, 4), model_v(avg));
  ASSERT_NE(f.u(2, 4), original.bytes[64 + 2 * 8 + 2]);
  // Nothing else moved.
  Frame expected = original;
  expected.luma(3, 5) = 63;
  expected.u(2, 4) = f.u(2, 4);
  expected.v(2, 4) = f.v(2, 4);
  EXPECT_EQ(f.bytes, expected.bytes);
}

TEST(Composite, CropPastTheRightEdgeTouchesOnlyTheLastBlockColumn) {
  std::mt19937 rng(21);
  const Frame original = random_frame(8, 4, rng);
  // Five columns of crop from x = 7; each crop pixel distinct so a wrong row stride shows.
  Bytes rgba;
  for (int i = 0; i < 5 * 3; ++i) rgba.insert(rgba.end(), {std::uint8_t(i * 17), std::uint8_t(255 - i * 9), 40, 255});
  Frame f = original;
  f.composite({7, 0, 5, 3}, rgba);
  Frame expected = original;
  model_composite(expected, {7, 0, 5, 3}, rgba);
  EXPECT_EQ(f.bytes, expected.bytes);
  for (std::uint32_t py = 0; py < 3; ++py) {
    const std::uint8_t* o = &rgba[py * 5 * 4];
    EXPECT_EQ(f.luma(7, py), model_luma({o[0], o[1], o[2]})) << py;
  }
  // Column 6 shares the blocks but not the crop: its luma stays, as does the row below the crop.
  for (std::uint32_t py = 0; py < 4; ++py)
    for (std::uint32_t px = 0; px < 7; ++px) EXPECT_EQ(f.luma(px, py), original.bytes[py * 8 + px]);
  EXPECT_EQ(f.luma(7, 3), original.bytes[3 * 8 + 7]);
  // Of the chroma, only the last pair of each row changes; the lower row holds just (7, 2).
  for (std::size_t row = 0; row < 2; ++row) {
    const std::size_t start = 32 + row * 8;
    EXPECT_EQ(Bytes(f.bytes.begin() + start, f.bytes.begin() + start + 6),
              Bytes(original.bytes.begin() + start, original.bytes.begin() + start + 6));
    EXPECT_NE(Bytes(f.bytes.begin() + start + 6, f.bytes.begin() + start + 8),
              Bytes(original.bytes.begin() + start + 6, original.bytes.begin() + start + 8));
  }
}

TEST(Composite, MatchesThePerPixelModelOnRandomCrops) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint32_t w = 2 * (1 + rng() % 8), h = 2 * (1 + rng() % 6);
    const Frame original = random_frame(w, h, rng);
    Crop crop{std::uint32_t(rng() % (w + 3)), std::uint32_t(rng() % (h + 3)), std::uint32_t(rng() % (w + 2)),
              std::uint32_t(rng() % (h + 2))};
    Bytes rgba(std::size_t(crop.w) * crop.h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(rng());
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
      const auto pick = rng() % 4;  // clear and opaque as often as partial
      if (pick == 0) rgba[i] = 0;
      if (pick == 1) rgba[i] = 255;
    }
    Frame f = original, expected = original;
    f.composite(crop, rgba);
    model_composite(expected, crop, rgba);
    ASSERT_EQ(f.bytes, expected.bytes) << "trial " << trial << " frame " << w << "x" << h << " crop " << crop.x
                                       << "," << crop.y << " " << crop.w << "x" << crop.h;
  }
}

// The page splits a frame's overlay into crops that share no 2 x 2 block; laid on one after
// another they must give what the one crop around them gives, the rest of it transparent.
TEST(Composite, CropsInBlocksOfTheirOwnGiveWhatOneCropAroundThemGives) {
  struct Case {
    const char* name;
    std::vector<Crop> crops;
  } cases[] = {
      {"far apart", {{1, 1, 3, 3}, {20, 9, 5, 4}}},
      {"odd edges in neighbouring blocks", {{1, 1, 3, 3}, {4, 1, 3, 5}}},
      {"one above the other", {{2, 0, 9, 3}, {3, 4, 2, 1}, {0, 6, 24, 2}}},
      {"one reaching past the frame", {{0, 0, 2, 2}, {22, 10, 6, 6}}},
  };
  std::mt19937 rng(99);
  for (const auto& c : cases) {
    const std::uint32_t w = 24, h = 14;
    const Frame original = random_frame(w, h, rng);
    std::uint32_t x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (const auto& crop : c.crops) {
      x0 = std::min(x0, crop.x), y0 = std::min(y0, crop.y);
      x1 = std::max(x1, crop.x + crop.w), y1 = std::max(y1, crop.y + crop.h);
    }
    const Crop around{x0, y0, x1 - x0, y1 - y0};
    Bytes whole(std::size_t(around.w) * around.h * 4, 0);
    Frame apart = original;
    for (const auto& crop : c.crops) {
      Bytes rgba(std::size_t(crop.w) * crop.h * 4);
      for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(rng());
      // Every pixel drawn, so that a block two crops shared would show.
      for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = std::uint8_t(1 + rgba[i] % 255);
      for (std::uint32_t r = 0; r < crop.h; ++r)
        std::copy_n(rgba.begin() + std::size_t(r) * crop.w * 4, crop.w * 4,
                    whole.begin() + ((std::size_t(crop.y - y0) + r) * around.w + (crop.x - x0)) * 4);
      apart.composite(crop, rgba);
    }
    Frame together = original;
    together.composite(around, whole);
    EXPECT_EQ(apart.bytes, together.bytes) << c.name;
  }
}

TEST(Composite, ToBgraConvertsBlackWhiteAndRedPerBlock) {
  // Blocks: black (16, 128, 128), white (235, 128, 128), red (63, 102, 241).
  Frame f(6, 2);
  const int lumas[3] = {16, 235, 63}, us[3] = {128, 128, 102}, vs[3] = {128, 128, 241};
  for (int b = 0; b < 3; ++b) {
    for (int py = 0; py < 2; ++py)
      for (int px = 2 * b; px < 2 * b + 2; ++px) f.luma(px, py) = std::uint8_t(lumas[b]);
    f.u(2 * b, 0) = std::uint8_t(us[b]);
    f.v(2 * b, 0) = std::uint8_t(vs[b]);
  }
  const Bytes bgra = nv12_to_bgra(f.bytes, 6, 2);
  ASSERT_EQ(bgra.size(), 6u * 2 * 4);
  const Bytes black = {0, 0, 0, 255}, white = {255, 255, 255, 255}, red = {0, 0, 255, 255};
  for (int py = 0; py < 2; ++py)
    for (int px = 0; px < 6; ++px) {
      const Bytes got(bgra.begin() + (py * 6 + px) * 4, bgra.begin() + (py * 6 + px) * 4 + 4);
      EXPECT_EQ(got, px < 2 ? black : px < 4 ? white : red) << px << "," << py;
    }
}

TEST(Composite, ToBgraMatchesThePerPixelModel) {
  std::mt19937 rng(77);
  const Frame f = random_frame(10, 6, rng);
  const Bytes bgra = nv12_to_bgra(f.bytes, 10, 6);
  ASSERT_EQ(bgra.size(), 10u * 6 * 4);
  for (std::uint32_t py = 0; py < 6; ++py)
    for (std::uint32_t px = 0; px < 10; ++px) {
      const std::size_t chroma = 60 + py / 2 * 10 + px / 2 * 2;
      const Rgb c = model_rgb(f.bytes[py * 10 + px], f.bytes[chroma], f.bytes[chroma + 1]);
      const std::uint8_t* p = &bgra[(py * 10 + px) * 4];
      ASSERT_EQ(Rgb({p[2], p[1], p[0]}), c) << px << "," << py;
      ASSERT_EQ(p[3], 255);
    }
}

}  // namespace

// ---- composite_crop_bgrx: the preview's picture ----

namespace {

using kelvo::video::composite_crop_bgrx;

// A 5 x 3 frame whose rows are 6 bytes longer than their pixels; every byte distinct enough
// that a stray write shows.
constexpr std::uint32_t bgrx_w = 5, bgrx_h = 3;
constexpr std::size_t bgrx_stride = bgrx_w * 4 + 6;

Bytes bgrx_frame() {
  Bytes f(bgrx_stride * bgrx_h);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(i * 13 + 7);
  return f;
}

bool in_padding(std::size_t at) { return at % bgrx_stride >= bgrx_w * 4; }

// The rules read literally: each pixel of the frame that the crop covers, blended.
Bytes model_bgrx(Bytes f, const Crop& crop, const Bytes& rgba) {
  if (rgba.size() < std::uint64_t(crop.w) * crop.h * 4) return f;
  for (std::uint64_t y = 0; y < bgrx_h; ++y)
    for (std::uint64_t x = 0; x < bgrx_w; ++x) {
      if (x < crop.x || x >= std::uint64_t(crop.x) + crop.w || y < crop.y || y >= std::uint64_t(crop.y) + crop.h)
        continue;
      const std::uint8_t* o = &rgba[((y - crop.y) * crop.w + (x - crop.x)) * 4];
      std::uint8_t* p = &f[y * bgrx_stride + x * 4];
      p[0] = std::uint8_t(model_blend(p[0], o[2], o[3]));
      p[1] = std::uint8_t(model_blend(p[1], o[1], o[3]));
      p[2] = std::uint8_t(model_blend(p[2], o[0], o[3]));
    }
  return f;
}

TEST(Composite, BgrxOpaqueReplacesClearLeavesHalfBlends) {
  const Bytes original = bgrx_frame();
  Bytes f = original;
  const Bytes rgba = {10, 200, 30, 255, 99, 99, 99, 0, 250, 20, 140, 128};
  composite_crop_bgrx(f, bgrx_w, bgrx_h, bgrx_stride, {1, 2, 3, 1}, rgba);
  Bytes expected = original;
  const std::size_t opaque = 2 * bgrx_stride + 1 * 4, half = 2 * bgrx_stride + 3 * 4;
  // Channels go B, G, R; the X byte is the frame's own.
  expected[opaque + 0] = 30;
  expected[opaque + 1] = 200;
  expected[opaque + 2] = 10;
  expected[half + 0] = blend_channel(original[half + 0], 140, 128);
  expected[half + 1] = blend_channel(original[half + 1], 20, 128);
  expected[half + 2] = blend_channel(original[half + 2], 250, 128);
  EXPECT_EQ(f, expected);
  ASSERT_NE(expected[half + 1], original[half + 1]);
}

TEST(Composite, BgrxMatchesThePerPixelModelAndClipsAtTheEdges) {
  struct Case {
    const char* name;
    Crop crop;
  } cases[] = {
      {"inside", {1, 1, 3, 2}},
      {"the whole frame", {0, 0, bgrx_w, bgrx_h}},
      {"past the right edge", {3, 0, 4, 2}},
      {"past the bottom edge", {0, 2, 2, 3}},
      {"past the corner", {4, 2, 3, 3}},
      {"larger than the frame on every side", {0, 0, bgrx_w + 4, bgrx_h + 5}},
      {"right of the frame", {bgrx_w, 0, 2, 2}},
      {"below the frame", {0, bgrx_h, 2, 2}},
      {"where x + w passes 2^32", {0xffffffffu, 0, 3, 1}},
  };
  std::mt19937 rng(31);
  const Bytes original = bgrx_frame();
  for (const auto& c : cases) {
    // Each crop pixel distinct, so that a row stride of the clipped width shows.
    Bytes rgba(std::size_t(c.crop.w) * c.crop.h * 4);
    for (auto& b : rgba) b = std::uint8_t(rng());
    for (std::size_t i = 3; i < rgba.size(); i += 4)
      if (rng() % 3 == 0) rgba[i] = 255;
    Bytes f = original;
    composite_crop_bgrx(f, bgrx_w, bgrx_h, bgrx_stride, c.crop, rgba);
    EXPECT_EQ(f, model_bgrx(original, c.crop, rgba)) << c.name;
    for (std::size_t at = 0; at < f.size(); ++at)
      if (in_padding(at)) ASSERT_EQ(f[at], original[at]) << c.name << " padding byte " << at;
  }
}

TEST(Composite, BgrxLeavesTheFrameWhenNothingTakesPart) {
  Bytes short_by_one = solid(2, 2, {255, 0, 0}, 255);
  short_by_one.pop_back();
  struct Case {
    const char* name;
    Crop crop;
    Bytes rgba;
    std::size_t stride = bgrx_stride;
    std::size_t frame_bytes = bgrx_stride * bgrx_h;
  } cases[] = {
      {"every alpha 0", {0, 0, bgrx_w, bgrx_h}, solid(bgrx_w, bgrx_h, {1, 2, 3}, 0)},
      {"rgba one byte short", {0, 0, 2, 2}, short_by_one},
      {"zero width", {1, 1, 0, 2}, {}},
      {"zero height", {1, 1, 2, 0}, {}},
      {"stride shorter than a row", {0, 0, 2, 2}, solid(2, 2, {255, 0, 0}, 255), bgrx_w * 4 - 1},
      {"frame shorter than its rows", {0, 0, 2, 2}, solid(2, 2, {255, 0, 0}, 255), bgrx_stride,
       bgrx_stride * bgrx_h - 1},
  };
  const Bytes original = bgrx_frame();
  for (const auto& c : cases) {
    Bytes f = original;
    composite_crop_bgrx(std::span(f).first(c.frame_bytes), bgrx_w, bgrx_h, c.stride, c.crop, c.rgba);
    EXPECT_EQ(f, original) << c.name;
  }
}

}  // namespace
