// The export frame message: its byte layout, and the reader's checks in their order.
#include "src/video/export_frame.h"

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

using kelvo::video::Crop;
using kelvo::video::CropPixels;
using kelvo::video::ExportFrame;
using kelvo::video::read_export_frame;
using kelvo::video::write_export_frame;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

ExportFrame frame_of(Crop crop, std::size_t pixel_bytes, double source_ms = 10, double output_ms = 20) {
  ExportFrame frame;
  frame.handle = 7;
  frame.source_ms = source_ms;
  frame.output_ms = output_ms;
  frame.crop = crop;
  frame.pixels.resize(pixel_bytes);
  for (std::size_t i = 0; i < pixel_bytes; ++i) frame.pixels[i] = std::uint8_t(i * 7 + 1);
  return frame;
}

fw::Payload raw(const ExportFrame& frame) { return fw::Payload(write_export_frame(frame)); }

// frame_of's frame with further crops, each with `pixel_bytes` bytes.
ExportFrame with_more(ExportFrame frame, std::initializer_list<std::pair<Crop, std::size_t>> more) {
  for (auto [crop, pixel_bytes] : more) {
    CropPixels c{crop, std::vector<std::uint8_t>(pixel_bytes)};
    for (std::size_t i = 0; i < pixel_bytes; ++i) c.pixels[i] = std::uint8_t(i * 5 + 3);
    frame.more.push_back(std::move(c));
  }
  return frame;
}

// The header's count of further crops, set by hand.
fw::Bytes with_count(fw::Bytes body, std::uint32_t count) {
  for (int i = 0; i < 4; ++i) body[4 + i] = std::uint8_t(count >> (8 * i));
  return body;
}

TEST(ExportFrame, WorkedExampleByteForByte) {
  ExportFrame red;
  red.handle = 1;
  red.source_ms = 100;
  red.output_ms = 2 * 1000.0 / 30;  // any output clock; the bytes below follow from it
  red.crop = {3, 5, 1, 1};
  red.pixels = {0xff, 0x00, 0x00, 0xff};
  const fw::Bytes expected = {
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40,                          //
      0xab, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x50, 0x40,                          //
      0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,                          //
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          //
      0xff, 0x00, 0x00, 0xff};
  EXPECT_EQ(write_export_frame(red), expected);

  auto read = read_export_frame(fw::Payload(expected));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->handle, 1u);
  EXPECT_EQ(read->source_ms, 100.0);
  EXPECT_EQ(read->output_ms, 66.66666666666667);
  EXPECT_EQ(read->crop.x, 3u);
  EXPECT_EQ(read->crop.y, 5u);
  EXPECT_EQ(read->crop.w, 1u);
  EXPECT_EQ(read->crop.h, 1u);
  EXPECT_EQ(read->pixels, (fw::Bytes{0xff, 0x00, 0x00, 0xff}));
}

TEST(ExportFrame, ReadsEveryFieldAtItsOffsetLittleEndian) {
  fw::Bytes body = {
      0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,  // handle, no further crops
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xbf,  // -1.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8f, 0x40,  // 1000.0
      0x11, 0x00, 0x00, 0x00, 0x22, 0x01, 0x00, 0x00,  // x 0x11, y 0x122
      0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // w 2, h 3
  };
  for (int i = 0; i < 24; ++i) body.push_back(std::uint8_t(100 + i));
  auto read = read_export_frame(fw::Payload(body));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->handle, 0x04030201u);
  EXPECT_EQ(read->source_ms, -1.0);
  EXPECT_EQ(read->output_ms, 1000.0);
  EXPECT_EQ(read->crop.x, 0x11u);
  EXPECT_EQ(read->crop.y, 0x122u);
  EXPECT_EQ(read->crop.w, 2u);
  EXPECT_EQ(read->crop.h, 3u);
  EXPECT_EQ(read->pixels, fw::Bytes(body.begin() + 40, body.end()));
}

TEST(ExportFrame, ChecksInOrderWithTheirTexts) {
  fw::Bytes header_39(39, 0);
  fw::Bytes huge = write_export_frame(frame_of({0, 0, 1u << 31, 1u << 31}, 0));
  fw::Bytes huge_longer = write_export_frame(frame_of({0, 0, 1u << 31, 1u << 31}, 64));
  struct Case {
    const char* name;
    fw::Payload body;
    const char* error;
  } cases[] = {
      {"json body", fw::Json::array({1, 0, 0, 0}), "expected raw bytes"},
      {"json of the bytes", fw::Json(write_export_frame(frame_of({0, 0, 1, 1}, 4))), "expected raw bytes"},
      {"empty", fw::Bytes{}, "export frame: short header"},
      {"39 bytes", header_39, "export frame: short header"},
      {"2^31 x 2^31 in 40 bytes", huge, "export frame: bad size"},
      {"2^31 x 2^31 in 104 bytes", huge_longer, "export frame: bad size"},
      {"2^31 x 2^31 with nan times", raw(frame_of({0, 0, 1u << 31, 1u << 31}, 0, nan, nan)),
       "export frame: bad size"},
      // The largest area that passes: four times it still fits in 64 bits.
      {"area 2^62 - 1", raw(frame_of({0, 0, (1u << 31) - 1, (1u << 31) + 1}, 0)),
       "export frame: expected 18446744073709551612 bytes of pixels, got 0"},
      {"2 x 2 in 55 bytes", raw(frame_of({0, 0, 2, 2}, 15)), "export frame: expected 16 bytes of pixels, got 15"},
      {"2 x 2 in 57 bytes", raw(frame_of({0, 0, 2, 2}, 17)), "export frame: expected 16 bytes of pixels, got 17"},
      {"pixels without a crop", raw(frame_of({0, 0, 0, 5}, 4)), "export frame: expected 0 bytes of pixels, got 4"},
      {"wrong length before nan", raw(frame_of({0, 0, 2, 2}, 15, nan, nan)),
       "export frame: expected 16 bytes of pixels, got 15"},
      {"nan output time", raw(frame_of({0, 0, 2, 2}, 16, 10, nan)), "export frame: bad time"},
      {"nan source time", raw(frame_of({0, 0, 2, 2}, 16, nan, 10)), "export frame: bad time"},
      {"infinite output time", raw(frame_of({0, 0, 0, 0}, 0, 10, inf)), "export frame: bad time"},
      {"negative infinite source time", raw(frame_of({0, 0, 0, 0}, 0, -inf, 10)), "export frame: bad time"},
  };
  for (const auto& c : cases) {
    auto read = read_export_frame(c.body);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(ExportFrame, PassesWhatTheChecksLeaveToOthers) {
  struct Case {
    const char* name;
    ExportFrame frame;
  } cases[] = {
      {"no overlay", frame_of({0, 0, 0, 0}, 0)},
      {"zero width, any height", frame_of({9, 9, 0, 1u << 31}, 0)},
      {"crop beyond any recording", frame_of({0xffffffff, 0xfffffffe, 2, 1}, 8)},
      {"negative and backward times", frame_of({1, 2, 1, 1}, 4, -5, -1e300)},
  };
  for (const auto& c : cases) {
    fw::Bytes body = write_export_frame(c.frame);
    EXPECT_EQ(body.size(), 40 + c.frame.pixels.size()) << c.name;
    auto read = read_export_frame(fw::Payload(body));
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(read->handle, c.frame.handle) << c.name;
    EXPECT_EQ(read->source_ms, c.frame.source_ms) << c.name;
    EXPECT_EQ(read->output_ms, c.frame.output_ms) << c.name;
    EXPECT_EQ(read->crop.x, c.frame.crop.x) << c.name;
    EXPECT_EQ(read->crop.y, c.frame.crop.y) << c.name;
    EXPECT_EQ(read->crop.w, c.frame.crop.w) << c.name;
    EXPECT_EQ(read->crop.h, c.frame.crop.h) << c.name;
    EXPECT_EQ(read->pixels, c.frame.pixels) << c.name;
  }
}

TEST(ExportFrame, FurtherCropsFollowTheFirstWithTheirPlaces) {
  const ExportFrame sent = with_more(frame_of({2, 2, 2, 1}, 8), {{{40, 10, 1, 2}, 8}, {{4, 0, 3, 1}, 12}});
  const fw::Bytes body = write_export_frame(sent);
  ASSERT_EQ(body.size(), 40u + 8 + (16 + 8) + (16 + 12));
  EXPECT_EQ(fw::Bytes(body.begin() + 4, body.begin() + 8), (fw::Bytes{2, 0, 0, 0})) << "the count of further crops";
  EXPECT_EQ(fw::Bytes(body.begin() + 48, body.begin() + 64),
            (fw::Bytes{40, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}))
      << "the second crop's place right after the first crop's pixels";
  auto read = read_export_frame(fw::Payload(body));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pixels, sent.pixels);
  ASSERT_EQ(read->more.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read->more[i].crop.x, sent.more[i].crop.x) << i;
    EXPECT_EQ(read->more[i].crop.y, sent.more[i].crop.y) << i;
    EXPECT_EQ(read->more[i].crop.w, sent.more[i].crop.w) << i;
    EXPECT_EQ(read->more[i].crop.h, sent.more[i].crop.h) << i;
    EXPECT_EQ(read->more[i].pixels, sent.more[i].pixels) << i;
  }
}

TEST(ExportFrame, ChecksFurtherCropsWithTheirTexts) {
  const fw::Bytes one = write_export_frame(frame_of({0, 0, 1, 1}, 4));
  struct Case {
    const char* name;
    fw::Bytes body;
    const char* error;  // null: read
  } cases[] = {
      {"a count with nothing after the first crop", with_count(one, 1), "export frame: the body ends before crop 2 of 2"},
      {"a count far beyond the body", with_count(one, 0xffffffff),
       "export frame: the body ends before crop 2 of 4294967296"},
      {"half a place", with_count([&] { fw::Bytes b = one; b.resize(b.size() + 8); return b; }(), 1),
       "export frame: the body ends before crop 2 of 2"},
      {"a further crop of 2^31 x 2^31", write_export_frame(with_more(frame_of({0, 0, 1, 1}, 4), {{{8, 8, 1u << 31, 1u << 31}, 0}})),
       "export frame: bad size"},
      {"a further crop short of pixels", write_export_frame(with_more(frame_of({0, 0, 1, 1}, 4), {{{8, 8, 2, 2}, 15}})),
       "export frame: expected 36 bytes of pixels, got 35"},
      {"a further crop too long", write_export_frame(with_more(frame_of({0, 0, 1, 1}, 4), {{{8, 8, 2, 2}, 17}})),
       "export frame: expected 36 bytes of pixels, got 37"},
      {"crops that share a 2 x 2 block", write_export_frame(with_more(frame_of({0, 0, 3, 3}, 36), {{{3, 0, 2, 2}, 16}})),
       "export frame: crops overlap"},
      {"a crop inside another", write_export_frame(with_more(frame_of({0, 0, 8, 8}, 256), {{{2, 2, 1, 1}, 4}})),
       "export frame: crops overlap"},
      {"crops side by side in their own blocks",
       write_export_frame(with_more(frame_of({0, 0, 2, 2}, 16), {{{2, 0, 2, 2}, 16}, {{0, 2, 4, 2}, 32}})), nullptr},
      {"a cross: neither holds a corner of the other",
       write_export_frame(with_more(frame_of({0, 4, 12, 2}, 96), {{{4, 0, 2, 12}, 96}})), "export frame: crops overlap"},
      {"a crop whose blocks start where another's end",
       write_export_frame(with_more(frame_of({0, 0, 3, 1}, 12), {{{5, 0, 1, 1}, 4}, {{4, 0, 1, 2}, 8}})),
       "export frame: crops overlap"},
      {"an empty further crop anywhere", write_export_frame(with_more(frame_of({0, 0, 4, 4}, 64), {{{1, 1, 0, 3}, 0}})),
       nullptr},
  };
  for (const auto& c : cases) {
    auto read = read_export_frame(fw::Payload(c.body));
    if (!c.error) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

// Many crops at once, against the rule checked pair by pair: crops at odd places and sizes on
// a small frame, so that some messages hold a shared block and some do not.
TEST(ExportFrame, TheOverlapCheckAgreesWithEveryPair) {
  auto blocks = [](const Crop& c) {
    return std::array<std::uint64_t, 4>{c.x & ~1u, (std::uint64_t(c.x) + c.w + 1) & ~std::uint64_t(1), c.y & ~1u,
                                        (std::uint64_t(c.y) + c.h + 1) & ~std::uint64_t(1)};
  };
  auto share = [&](const Crop& a, const Crop& b) {
    if (!a.w || !a.h || !b.w || !b.h) return false;
    const auto p = blocks(a), q = blocks(b);
    return p[0] < q[1] && q[0] < p[1] && p[2] < q[3] && q[2] < p[3];
  };
  std::mt19937 random(56);
  int overlapping = 0, apart = 0;
  for (int round = 0; round < 400; ++round) {
    const int count = 1 + int(random() % 12);
    const std::uint32_t span = 8 + random() % 56;
    std::vector<Crop> crops;
    for (int i = 0; i < count; ++i)
      crops.push_back({std::uint32_t(random() % span), std::uint32_t(random() % span), std::uint32_t(random() % 5),
                       std::uint32_t(random() % 5)});
    bool expected = false;
    for (std::size_t i = 0; i < crops.size(); ++i)
      for (std::size_t j = i + 1; j < crops.size(); ++j) expected = expected || share(crops[i], crops[j]);
    ExportFrame frame = frame_of(crops[0], 4 * std::size_t(crops[0].w) * crops[0].h);
    for (std::size_t i = 1; i < crops.size(); ++i)
      frame.more.push_back({crops[i], std::vector<std::uint8_t>(4 * std::size_t(crops[i].w) * crops[i].h)});
    auto read = read_export_frame(raw(frame));
    EXPECT_EQ(!read, expected) << "round " << round;
    if (!read) {
      EXPECT_EQ(read.error(), "export frame: crops overlap");
    }
    (expected ? overlapping : apart) += 1;
  }
  // Both answers were met often enough to mean something.
  EXPECT_GT(overlapping, 50);
  EXPECT_GT(apart, 50);
}

}  // namespace
