// Clipboard image output against the in-memory clipboard: the bitmap's bytes, the formats, the
// retry and its error text.
#include "src/image/clipboard.h"

#include <gtest/gtest.h>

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

TEST(PutImage, OffersTheEncodedBytesAndTheBitmapFile) {
  for (auto [encoding, mime] : {std::pair{ImageEncoding::png, "image/png"}, {ImageEncoding::jpeg, "image/jpeg"}}) {
    platform::FakeClipboard fake;
    ASSERT_TRUE(clipboard::put_image(fake, encoded(encoding)));
    ASSERT_EQ(fake.entries.size(), 2u);
    EXPECT_EQ(fake.entries[0].mime, mime);
    EXPECT_EQ(fake.entries[0].data, (fw::Bytes{1, 2, 3}));
    EXPECT_EQ(fake.entries[1].mime, "image/bmp");
    const fw::Bytes& bmp = fake.entries[1].data;
    ASSERT_EQ(bmp.size(), 14u + 44u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(bmp, 2), 58u);
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(fw::Bytes(bmp.begin() + 14, bmp.end()), clipboard::bitmap_bytes(encoded(encoding).image));
  }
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
