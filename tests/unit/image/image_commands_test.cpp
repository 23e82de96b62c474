// Finishing a capture apart from the desktop: the clamp, the centre rule, the composite, the first
// document; and the PNG decoder's refusals.
#include "src/image/image_commands.h"

#include <gtest/gtest.h>

using namespace kelvo;

namespace {

MonitorFrame frame(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t red) {
  MonitorFrame f{x, y, w, h, 1.0, fw::Bytes(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) f.rgba[i] = red, f.rgba[i + 3] = 255;
  return f;
}

fw::Bytes pixel(const fw::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  auto at = image.pixels.begin() + (std::size_t{y} * image.width + x) * 4;
  return fw::Bytes(at, at + 4);
}

TEST(FinishCapture, CompositesAcrossMonitorsWithBlackWhereNoneIs) {
  // An L-shaped desktop: (0,0,100,100), (100,50,100,100); a third frame duplicates the first.
  CaptureSession session;
  session.frames.push_back(frame(0, 0, 100, 100, 10));
  session.frames.push_back(frame(100, 50, 100, 100, 20));
  session.frames.push_back(frame(0, 0, 100, 100, 30));
  Rect selection{90, 40, 20, 20};
  auto image = composite_selection(session, selection);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(pixel(*image, 0, 0), (fw::Bytes{30, 0, 0, 255}));   // the later duplicate wins
  EXPECT_EQ(pixel(*image, 15, 15), (fw::Bytes{20, 0, 0, 255}));  // the second monitor
  EXPECT_EQ(pixel(*image, 15, 5), (fw::Bytes{0, 0, 0, 255}));    // the gap
  EXPECT_EQ(editor_monitor(session, selection), (Rect{100, 50, 100, 100}));  // centre (100, 50)
  EXPECT_EQ(editor_monitor(session, Rect{150, 0, 5, 10}), (Rect{0, 0, 100, 100}));  // in the gap: the first
}

TEST(FinishCapture, TheSelectionIsKeptToTheDesktopBeforeAnythingIsAllocated) {
  CaptureSession session;
  session.frames.push_back(frame(0, 0, 100, 100, 10));
  session.frames.push_back(frame(100, 50, 100, 100, 20));
  EXPECT_EQ(clamp_selection(session, Rect{-50, 90, 4000000000u, 4000000000u}), (Rect{0, 90, 200, 60}));
  EXPECT_EQ(clamp_selection(session, Rect{500, 500, 10, 10}), std::nullopt);
  auto huge = composite_selection(session, Rect{0, 0, 4000000000u, 4000000000u});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "selection of 4000000000x4000000000 pixels is too large");
}

TEST(FinishCapture, FirstDocumentIsExact) {
  EXPECT_EQ(first_document_text("/d/\"q\"\\captures/20250101-120000-123.png", 300, 200),
            R"({"doc":{"background":{"height":200,"path":"/d/\"q\"\\captures/20250101-120000-123.png","width":300},)"
            R"("markerOrder":[],"shapes":[],"version":1},"history":null})");
  EXPECT_EQ(first_document_text(std::string("/a\xff.png"), 1, 1),
            R"({"doc":{"background":{"height":1,"path":"/a)" "\xEF\xBF\xBD" R"(.png","width":1},"markerOrder":[],"shapes":[],"version":1},"history":null})");
}

TEST(DecodePng, RefusesWhatIsNotAWholePngAndWhatIsTooLarge) {
  fw::RgbaImage image{5, 4, fw::Bytes(80, 200)};
  fw::Bytes png = *capture::encode_png(image);
  auto round = decode_png(png);
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(round->pixels, image.pixels);

  fw::Bytes truncated(png.begin(), png.begin() + png.size() / 2);
  // An IHDR claiming 30000 x 30000 pixels (3.6 GB decoded), with a valid CRC.
  fw::Bytes big = *capture::encode_png(fw::RgbaImage{1, 1, {0, 0, 0, 255}});
  big[16] = 0, big[17] = 0, big[18] = 0x75, big[19] = 0x30;
  big[20] = 0, big[21] = 0, big[22] = 0x75, big[23] = 0x30;
  // Recompute the IHDR CRC (bytes 12..28 are type + data).
  std::uint32_t crc = 0xffffffffu;
  for (int i = 12; i < 29; ++i) {
    crc ^= big[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffffu;
  for (int k = 0; k < 4; ++k) big[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  for (const fw::Bytes& bad : {fw::Bytes{}, fw::Bytes{'{', '}'}, truncated, big}) {
    auto decoded = decode_png(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().rfind("decode png: ", 0), 0u) << decoded.error();
  }
  EXPECT_NE(decode_png(big).error().find("512 MiB"), std::string::npos) << decode_png(big).error();
}

}  // namespace
