// The export encoder: format choice, the quality search, the shrink loop, the PNG optimiser's
// choice and the flattening onto white.
#include "src/image/export_image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <random>

#include "src/capture/capture.h"

using namespace kelvo;
using namespace kelvo::export_image;

namespace {

fw::RgbaImage noise(std::uint32_t w, std::uint32_t h, bool opaque = true) {
  std::mt19937 rng(7);
  fw::RgbaImage image{w, h, fw::Bytes(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = (opaque && i % 4 == 3) ? 255 : rng() & 0xff;
  return image;
}

// Screenshot-like: flat areas with some edges, which filters and deflate shrink well.
fw::RgbaImage panels(std::uint32_t w, std::uint32_t h) {
  fw::RgbaImage image{w, h, fw::Bytes(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = (x / 40 + y / 30) % 2 ? 230 : 40;
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0x0f);
      p[3] = 255;
    }
  return image;
}

// The first pixel of a JPEG as RGB.
fw::Bytes first_jpeg_pixel(const fw::Bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  fw::Bytes row(std::size_t{d.output_width} * 3);
  JSAMPROW rows[] = {row.data()};
  jpeg_read_scanlines(&d, rows, 1);
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return fw::Bytes(row.begin(), row.begin() + 3);
}

TEST(QualitySearch, TriesTheQualitiesInTheOrderOfTheBisection) {
  // 72 and 69 over the budget, 66 and 67 within: sizes fall with the quality.
  std::vector<std::pair<int, bool>> tried;
  int fits_up_to = 0;
  LossyEncoder fake = [&](const fw::RgbaImage&, LossyKind, int q, bool best) -> fw::Result<fw::Bytes> {
    tried.emplace_back(q, best);
    return fw::Bytes(q <= fits_up_to ? 100 : 200, static_cast<std::uint8_t>(q));
  };
  auto image = noise(4, 4);
  struct Case {
    int quality;
    int fits_up_to;
    bool best;
    std::vector<std::pair<int, bool>> expected;
    int settled;
  } cases[] = {
      {85, 67, true, {{85, false}, {60, false}, {72, false}, {66, false}, {69, false}, {67, false}, {67, true}}, 67},
      {85, 67, false, {{85, false}, {60, false}, {72, false}, {66, false}, {69, false}, {67, false}}, 67},
      {62, 61, false, {{62, false}, {60, false}}, 60},
      {50, 50, true, {{50, false}, {50, true}}, 50},
      {50, 0, true, {{50, false}}, 50},  // over the budget: no search, no final encode
  };
  for (const auto& c : cases) {
    tried.clear();
    fits_up_to = c.fits_up_to;
    auto result = encode_lossy_within_budget(image, LossyKind::jpeg, c.quality, 150, c.best, fake);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tried, c.expected) << c.quality;
    EXPECT_EQ(result->front(), c.settled) << c.quality;
  }
}

TEST(QualitySearch, SixtyOverTheBudgetSettlesThereForTheCallerToShrink) {
  std::vector<int> tried;
  LossyEncoder fake = [&](const fw::RgbaImage&, LossyKind, int q, bool) -> fw::Result<fw::Bytes> {
    tried.push_back(q);
    return fw::Bytes(500, static_cast<std::uint8_t>(q));
  };
  auto result = encode_lossy_within_budget(noise(2, 2), LossyKind::webp, 90, 100, true, fake);
  ASSERT_TRUE(result);
  EXPECT_EQ(tried, (std::vector<int>{90, 60}));
  EXPECT_EQ(result->front(), 60);
  LossyEncoder failing = [](const fw::RgbaImage&, LossyKind, int, bool) -> fw::Result<fw::Bytes> { return fw::fail("boom"); };
  EXPECT_EQ(encode_lossy_within_budget(noise(2, 2), LossyKind::jpeg, 90, 100, false, failing).error(), "boom");
}

TEST(Shrink, SizesAndFactors) {
  struct Case {
    std::uint32_t w, h;
    double factor;
    std::uint32_t nw, nh;
  } cases[] = {{4000, 3000, 0.25, 1000, 750}, {40, 20, 0.3004, 12, 6}, {5, 3, 0.5, 3, 2}, {1, 1, 0.25, 1, 1}, {3, 3, 0.1, 1, 1}};
  for (const auto& c : cases) {
    auto s = scaled_size(c.w, c.h, c.factor);
    EXPECT_EQ(s.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.nh) << c.w << "x" << c.h;
  }
  EXPECT_NEAR(shrink_factor(100, 1000), 0.95 * std::sqrt(0.1), 1e-12);
  EXPECT_EQ(shrink_factor(1, 1000000), 0.25);
  EXPECT_EQ(shrink_factor(1000, 1000), 0.95);
}

TEST(Shrink, LanczosKeepsFlatColourAndAlpha) {
  fw::RgbaImage flat{50, 30, fw::Bytes(50 * 30 * 4)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 200, flat.pixels[i + 1] = 10, flat.pixels[i + 2] = 99, flat.pixels[i + 3] = 128;
  }
  auto small = scale_image(flat, 0.3);
  EXPECT_EQ(small.width, 15u);
  EXPECT_EQ(small.height, 9u);
  for (std::size_t i = 0; i < small.pixels.size(); i += 4)
    ASSERT_EQ(fw::Bytes(small.pixels.begin() + i, small.pixels.begin() + i + 4), (fw::Bytes{200, 10, 99, 128}));
}

TEST(ExportImage, MaxDimensionScalesBeforeEncoding) {
  ImageExport settings;
  settings.max_dimension = 100;
  settings.max_bytes = 0;
  auto result = encode_export_image(panels(400, 300), settings, true, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->resized);
  EXPECT_EQ(result->image.width, 100u);
  EXPECT_EQ(result->image.height, 75u);
  auto decoded = decode_png(result->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 100u);
}

TEST(ExportImage, TheBudgetLoopShrinksUntilTheLongerSideIsBelow33) {
  ImageExport settings;
  settings.max_bytes = 100;
  settings.format = ImageFormat::png;
  // Noise PNGs stay far over 100 bytes: 40 x 20 shrinks by the smallest step to 10 x 5 and stops.
  auto shrunk = encode_export_image(noise(40, 20), settings, false, std::nullopt);
  ASSERT_TRUE(shrunk) << shrunk.error();
  EXPECT_TRUE(shrunk->resized);
  EXPECT_EQ(shrunk->image.width, 10u);
  EXPECT_EQ(shrunk->image.height, 5u);
  EXPECT_GT(shrunk->bytes.size(), 100u);
  auto kept = encode_export_image(noise(32, 32), settings, false, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->resized);
  EXPECT_EQ(kept->image.width, 32u);
}

TEST(ExportImage, FormatByDestination) {
  struct Case {
    ImageFormat format;
    bool clipboard;
    ImageEncoding expected;
  } cases[] = {
      {ImageFormat::automatic, true, ImageEncoding::png}, {ImageFormat::webp, true, ImageEncoding::png},
      {ImageFormat::jpeg, true, ImageEncoding::jpeg},     {ImageFormat::webp, false, ImageEncoding::webp},
      {ImageFormat::automatic, false, ImageEncoding::png}, {ImageFormat::png, false, ImageEncoding::png},
  };
  for (const auto& c : cases) {
    ImageExport settings;
    settings.format = c.format;
    settings.max_bytes = 0;
    auto result = encode_export_image(panels(64, 48), settings, c.clipboard, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->encoding, c.expected) << image_format_name(c.format) << c.clipboard;
    EXPECT_FALSE(result->resized);
  }
}

TEST(ExportImage, AutoTakesJpegWhenThePngIsOverTheBudget) {
  ImageExport settings;
  settings.max_bytes = 60000;
  auto image = noise(200, 150);  // PNG about 90 kB, JPEG far smaller
  auto result = encode_export_image(image, settings, false, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->encoding, ImageEncoding::jpeg);
  EXPECT_LE(result->bytes.size(), 60000u);
  EXPECT_EQ(result->bytes[0], 0xFF);
  EXPECT_EQ(result->bytes[1], 0xD8);
}

TEST(PngOptimiser, RunsOnlyForAPngAtMostFourTimesOverTheBudget) {
  auto image = panels(300, 200);
  fw::Bytes callers = *capture::encode_png(image);
  const auto size = callers.size();
  // Within the budget, or more than four times over: the caller's bytes come back unchanged.
  for (std::uint64_t budget : {std::uint64_t{size}, std::uint64_t{size / 5}}) {
    auto kept = encode_png_optimized(image, budget, callers);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, callers) << budget;
  }
  auto optimized = encode_png_optimized(image, size / 2, callers);
  ASSERT_TRUE(optimized) << optimized.error();
  EXPECT_LT(optimized->size(), size);
  auto decoded = decode_png(*optimized);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, image.pixels);
}

TEST(PngOptimiser, KeepsAlphaWhereThereIsSome) {
  auto image = noise(30, 20, false);
  auto optimized = capture::optimize_png(*capture::encode_png(image));
  ASSERT_TRUE(optimized) << optimized.error();
  EXPECT_EQ(decode_png(*optimized)->pixels, image.pixels);
  EXPECT_EQ(capture::optimize_png(fw::Bytes{1, 2, 3}).error().rfind("decode png: ", 0), 0u);
}

TEST(FlattenOnWhite, BlendsWithRounding) {
  fw::RgbaImage image{3, 1, {255, 0, 0, 128, 10, 20, 30, 255, 0, 0, 0, 0}};
  EXPECT_EQ(flatten_on_white(image), (fw::Bytes{255, 127, 127, 10, 20, 30, 255, 255, 255}));
  // A transparent pixel is white in JPEG output.
  fw::RgbaImage clear{16, 16, fw::Bytes(16 * 16 * 4, 0)};
  auto jpeg = encode_lossy(clear, LossyKind::jpeg, 90, false);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(first_jpeg_pixel(*jpeg), (fw::Bytes{255, 255, 255}));
}

}  // namespace
