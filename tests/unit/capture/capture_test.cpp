// The plain PNG encoder of captures: what it writes reads back as the same pixels.
#include "src/capture/capture.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// A byte changed anywhere in a stored picture: the file still runs from its header to its end
// chunk, which a browser shows as a transparent canvas without a word.
TEST_F(CapturePngCheck, EveryByteDamagedAnywhereIsRefused) {
  for (std::size_t at = 0; at < png.size(); ++at) {
    fw::Bytes damaged = png;
    damaged[at] ^= 0x24;
    ASSERT_FALSE(check(damaged)) << "byte " << at << " of " << png.size();
  }
}

// The picture's data cut while its end chunk stays, with every chunk's length and check made to
// match what is left: only the image stream itself can tell.
class CapturePngStream : public CapturePngCheck {
 protected:
  struct Chunk {
    std::string type;
    fw::Bytes data;
  };
  static std::uint32_t crc32(const std::string& type, const fw::Bytes& data) {
    std::uint32_t crc = 0xffffffffu;
    auto add = [&](std::uint8_t byte) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    };
    for (char c : type) add(static_cast<std::uint8_t>(c));
    for (auto b : data) add(b);
    return ~crc;
  }
  static std::uint32_t u32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  static std::vector<Chunk> chunks_of(const fw::Bytes& file) {
    std::vector<Chunk> out;
    for (std::size_t at = 8; at + 12 <= file.size();) {
      const std::uint32_t length = u32(&file[at]);
      out.push_back({std::string(file.begin() + std::ptrdiff_t(at + 4), file.begin() + std::ptrdiff_t(at + 8)),
                     fw::Bytes(file.begin() + std::ptrdiff_t(at + 8), file.begin() + std::ptrdiff_t(at + 8 + length))});
      at += 12 + length;
    }
    return out;
  }
  static fw::Bytes file_of(const std::vector<Chunk>& chunks) {
    fw::Bytes out{137, 80, 78, 71, 13, 10, 26, 10};
    auto put32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
    };
    for (const auto& c : chunks) {
      put32(std::uint32_t(c.data.size()));
      out.insert(out.end(), c.type.begin(), c.type.end());
      out.insert(out.end(), c.data.begin(), c.data.end());
      put32(crc32(c.type, c.data));
    }
    return out;
  }
  // A picture of noise, so that its stream is long, stored in IDAT chunks of 500 bytes.
  std::vector<Chunk> split_picture() {
    fw::RgbaImage image{40, 30, fw::Bytes(40 * 30 * 4)};
    std::uint32_t seed = 12345;
    for (auto& b : image.pixels) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    const auto whole = chunks_of(kelvo::capture::encode_png(image).value());
    std::vector<Chunk> out;
    for (const auto& c : whole) {
      if (c.type != "IDAT") {
        out.push_back(c);
        continue;
      }
      for (std::size_t at = 0; at < c.data.size(); at += 500)
        out.push_back({"IDAT", fw::Bytes(c.data.begin() + std::ptrdiff_t(at),
                                         c.data.begin() + std::ptrdiff_t(std::min(c.data.size(), at + 500)))});
    }
    return out;
  }
};

TEST_F(CapturePngStream, ImageDataCutOrChangedUnderMatchingChecksIsRefused) {
  const auto chunks = split_picture();
  ASSERT_GT(chunks.size(), 6u) << "the picture's stream spans several chunks";
  ASSERT_TRUE(check(file_of(chunks))) << "whole, in many chunks, it passes";
  const std::size_t last_idat = chunks.size() - 2;
  struct Case {
    const char* what;
    std::function<void(std::vector<Chunk>&)> damage;
  } cases[] = {
      {"the last chunk of image data dropped", [&](auto& c) { c.erase(c.begin() + std::ptrdiff_t(last_idat)); }},
      {"the second half of the image data dropped",
       [&](auto& c) { c.erase(c.begin() + std::ptrdiff_t(last_idat / 2 + 1), c.begin() + std::ptrdiff_t(last_idat + 1)); }},
      {"a chunk of image data emptied", [&](auto& c) { c[2].data.clear(); }},
      {"a byte of the stream changed", [&](auto& c) { c[3].data[100] ^= 0x10; }},
      {"the stream's own check changed", [&](auto& c) { c[last_idat].data.back() ^= 0x01; }},
  };
  for (const auto& c : cases) {
    auto damaged = chunks;
    c.damage(damaged);
    auto checked = check(file_of(damaged));
    ASSERT_FALSE(checked) << c.what;
    EXPECT_NE(checked.error().find("the capture's image is damaged"), std::string::npos) << c.what << ": " << checked.error();
  }
}

TEST(OpenableCapturePixels, IsTheDesktopAndNeverUnderAnEightKMonitor) {
  EXPECT_EQ(kelvo::capture::openable_capture_pixels(0), 7680u * 4320);
  EXPECT_EQ(kelvo::capture::openable_capture_pixels(1920u * 1080), 7680u * 4320);
  EXPECT_EQ(kelvo::capture::openable_capture_pixels(3u * 7680 * 4320), 3u * 7680 * 4320);
}

}  // namespace
