// Clipboard image output against the in-memory clipboard: the bitmap's bytes, the formats, the
// retry and its error text.
#include "src/image/clipboard.h"

#include <gtest/gtest.h>

#include "src/capture/capture.h"
#include "tests/support/fakes/clipboard.h"

using namespace kelvo;

namespace {

std::uint32_t le32(const fw::Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

TEST(Bitmap, HeaderRowsBottomUpPaddedAndFlattened) {
  // 3 x 2: top row red, half-transparent red, blue; bottom row green, white, black.
  fw::RgbaImage image{3, 2, {255, 0, 0, 255, 255, 0, 0, 128, 0, 0, 255, 255,
                             0, 255, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}};
  fw::Bytes dib = clipboard::bitmap_bytes(image);
  ASSERT_EQ(dib.size(), 64u);
  EXPECT_EQ(le32(dib, 0), 40u);
  EXPECT_EQ(le32(dib, 4), 3u);
  EXPECT_EQ(le32(dib, 8), 2u);
  EXPECT_EQ(dib[12] | dib[13] << 8, 1);
  EXPECT_EQ(dib[14] | dib[15] << 8, 24);
  EXPECT_EQ(le32(dib, 16), 0u);
  EXPECT_EQ(le32(dib, 20), 24u);
  for (std::size_t at : {24, 28, 32, 36}) EXPECT_EQ(le32(dib, at), 0u);
  fw::Bytes bottom(dib.begin() + 40, dib.begin() + 52), top(dib.begin() + 52, dib.end());
  EXPECT_EQ(bottom, (fw::Bytes{0, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(top, (fw::Bytes{0, 0, 255, 127, 127, 255, 255, 0, 0, 0, 0, 0}));

  fw::RgbaImage four{4, 1, fw::Bytes(16, 255)};
  fw::Bytes unpadded = clipboard::bitmap_bytes(four);
  EXPECT_EQ(unpadded.size(), 52u);
  EXPECT_EQ(le32(unpadded, 20), 12u);
}

EncodedImage encoded(ImageEncoding encoding) {
  return EncodedImage{{1, 2, 3}, fw::RgbaImage{1, 1, {9, 8, 7, 255}}, false, encoding};
}

void expect_bitmap_file(const fw::Bytes& bmp, const fw::RgbaImage& image) {
  ASSERT_EQ(bmp.size(), 14u + 44u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(le32(bmp, 2), 58u);
  EXPECT_EQ(le32(bmp, 10), 54u);
  EXPECT_EQ(fw::Bytes(bmp.begin() + 14, bmp.end()), clipboard::bitmap_bytes(image));
}

TEST(PutImage, APngGoesOutWithTheBitmapFile) {
  platform::FakeClipboard fake;
  ASSERT_TRUE(clipboard::put_image(fake, encoded(ImageEncoding::png)));
  ASSERT_EQ(fake.entries.size(), 2u);
  EXPECT_EQ(fake.entries[0].mime, "image/png");
  EXPECT_EQ(fake.entries[0].data, (fw::Bytes{1, 2, 3}));
  EXPECT_EQ(fake.entries[1].mime, "image/bmp");
  expect_bitmap_file(fake.entries[1].data, encoded(ImageEncoding::png).image);
}

// Browsers read only a PNG; it is made from the JPEG's own pixels when one is asked for.
TEST(PutImage, AJpegGoesOutWithAPngOfTheSamePixelsMadeOnRequestAndTheBitmapFile) {
  platform::FakeClipboard fake;
  EncodedImage jpeg = encoded(ImageEncoding::jpeg);
  jpeg.image = fw::RgbaImage{2, 1, {9, 8, 7, 255, 200, 100, 50, 255}};
  ASSERT_TRUE(clipboard::put_image(fake, jpeg));
  ASSERT_EQ(fake.entries.size(), 3u);
  EXPECT_EQ(fake.entries[0].mime, "image/jpeg");
  EXPECT_EQ(fake.entries[0].data, (fw::Bytes{1, 2, 3}));
  EXPECT_EQ(fake.entries[1].mime, "image/png");
  EXPECT_TRUE(fake.entries[1].data.empty());
  ASSERT_TRUE(fake.entries[1].produce);
  auto png = fake.entries[1].produce();
  ASSERT_TRUE(png) << png.error();
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 1u);
  EXPECT_EQ(decoded->pixels, jpeg.image.pixels);
  EXPECT_EQ(fake.entries[2].mime, "image/bmp");
  ASSERT_EQ(fake.entries[2].data.size(), 14u + 48u);
  EXPECT_EQ(fw::Bytes(fake.entries[2].data.begin() + 14, fake.entries[2].data.end()), clipboard::bitmap_bytes(jpeg.image));
}

TEST(PutImage, RetriesOnceThenReportsBothFailures) {
  platform::FakeClipboard fake;
  fake.failures = 1;
  EXPECT_TRUE(clipboard::put_image(fake, encoded(ImageEncoding::png)));
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.entries.size(), 2u);

  platform::FakeClipboard busy;
  busy.failures = 2;
  auto failed = clipboard::put_image(busy, encoded(ImageEncoding::png));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "clipboard failed twice: clipboard busy; clipboard busy");

  platform::FakeClipboard untouched;
  untouched.entries.push_back({"text/plain", {'x'}});
  EXPECT_EQ(clipboard::put_image(untouched, encoded(ImageEncoding::webp)).error(), "WebP cannot be put on the clipboard");
  EXPECT_EQ(untouched.calls, 0);
  EXPECT_EQ(untouched.entries.size(), 1u);
}

}  // namespace
