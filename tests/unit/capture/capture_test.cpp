// The plain PNG encoder of captures: what it writes reads back as the same pixels.
#include "src/capture/capture.h"

#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// A stored capture's picture that the editor could never show is refused by the check, with a
// text that says why; a whole one of a size the editor holds passes.
class CapturePngCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-png-XXXXXX";
    dir = mkdtemp(tmpl);
    fw::RgbaImage image{40, 30, fw::Bytes(40 * 30 * 4, 90)};
    png = kelvo::capture::encode_png(image).value();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  fw::Result<void> check(const fw::Bytes& bytes, std::uint64_t max_pixels = 1200) {
    const std::string path = (dir / "capture.png").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return kelvo::capture::check_capture_png(path, max_pixels);
  }
  std::filesystem::path dir;
  fw::Bytes png;
};

TEST_F(CapturePngCheck, AWholePictureWithinTheCapPasses) {
  auto whole = check(png);
  EXPECT_TRUE(whole) << whole.error();
}

TEST_F(CapturePngCheck, EveryFileCutShortIsRefused) {
  for (std::size_t length = 1; length < png.size(); ++length) {
    auto cut = check(fw::Bytes(png.begin(), png.begin() + std::ptrdiff_t(length)));
    ASSERT_FALSE(cut) << length;
    const char* expected = length < 8 ? "the capture's image is not a PNG file" : "cut short";
    EXPECT_NE(cut.error().find(expected), std::string::npos) << length << ": " << cut.error();
  }
}

TEST_F(CapturePngCheck, APictureOverTheCapIsRefusedBeforeItIsRead) {
  auto over = check(png, 1199);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the capture's image of 40 x 30 pixels is larger than the editor opens (1199 pixels)");
  // A header that claims a huge picture over a few bytes of data.
  fw::Bytes huge = png;
  huge[16] = huge[20] = 0x01;  // 16,777,256 x 16,777,246 pixels
  EXPECT_FALSE(check(huge, kelvo::capture::openable_capture_pixels(1920 * 1080)));
}

TEST_F(CapturePngCheck, AFileLargerThanAnyPictureOfTheCapIsRefused) {
  // An ancillary chunk of 2 MiB before the end: no PNG of 1,200 pixels needs that much.
  fw::Bytes padded(png.begin(), png.end() - 12);
  const std::uint32_t length = 2u << 20;
  padded.insert(padded.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                               std::uint8_t(length), 'z', 'T', 'X', 't'});
  padded.resize(padded.size() + length + 4, 0);
  padded.insert(padded.end(), png.end() - 12, png.end());
  auto large = check(padded);
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().find("is larger than any image the editor opens"), std::string::npos) << large.error();
  EXPECT_TRUE(check(padded, 1u << 20)) << "the same file within a larger cap";
}

TEST(OpenableCapturePixels, IsTheDesktopAndNeverUnderAnEightKMonitor) {
  EXPECT_EQ(kelvo::capture::openable_capture_pixels(0), 7680u * 4320);
  EXPECT_EQ(kelvo::capture::openable_capture_pixels(1920u * 1080), 7680u * 4320);
  EXPECT_EQ(kelvo::capture::openable_capture_pixels(3u * 7680 * 4320), 3u * 7680 * 4320);
}

}  // namespace
