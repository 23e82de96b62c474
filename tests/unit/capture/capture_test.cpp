// The plain PNG encoder of captures: what it writes reads back as the same pixels.
#include "src/capture/capture.h"

#include <png.h>

#include <gtest/gtest.h>

namespace {

TEST(EncodePng, WritesAnRgbaPngThatReadsBackExactly) {
  fw::RgbaImage image{3, 2, {}};
  for (int i = 0; i < 6; ++i) image.pixels.insert(image.pixels.end(), {std::uint8_t(i * 40), 7, 200, std::uint8_t(255 - i)});
  auto png = kelvo::capture::encode_png(image);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  EXPECT_EQ((*png)[25], 6) << "colour type RGBA";
  EXPECT_EQ((*png)[24], 8) << "8 bits a channel";

  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size()));
  read.format = PNG_FORMAT_RGBA;
  fw::Bytes back(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ(read.width, 3u);
  EXPECT_EQ(read.height, 2u);
  EXPECT_EQ(back, image.pixels);
}

TEST(EncodePng, RefusesPixelsThatDoNotMatchTheSize) {
  EXPECT_FALSE(kelvo::capture::encode_png(fw::RgbaImage{2, 2, fw::Bytes(15)}));
  EXPECT_FALSE(kelvo::capture::encode_png(fw::RgbaImage{0, 0, {}}));
}

}  // namespace
