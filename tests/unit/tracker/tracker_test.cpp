// The tracker's frame source: the grey pyramid and colour made from NV12, the times, and the
// seeks, over scripted readers and over masters written by our encoder.
#include "src/tracker/tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "src/recording/encoder.h"

namespace kelvo::tracker {
namespace {

// Masters and frames made here are free to use any rate; their frames are this far apart.
constexpr std::int64_t fixture_frame = 333333;

namespace fs = std::filesystem;

// NV12 of w × h with the given luma and every chroma pair (u, v).
using Luma = std::function<std::uint8_t(std::uint32_t, std::uint32_t)>;

fw::Bytes nv12_of(std::uint32_t w, std::uint32_t h, const Luma& luma, std::uint8_t u = 128, std::uint8_t v = 128) {
  fw::Bytes nv12(std::size_t{w} * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) nv12[std::size_t{y} * w + x] = luma(x, y);
  for (std::size_t i = std::size_t{w} * h; i < nv12.size(); i += 2) {
    nv12[i] = u;
    nv12[i + 1] = v;
  }
  return nv12;
}

TrackFrame frame_of(const fw::Bytes& nv12, std::uint32_t w, std::uint32_t h, std::int64_t time = 0) {
  auto frame = track_frame_from_nv12(nv12, w, h, time);
  EXPECT_TRUE(frame) << frame.error();
  return frame ? *frame : TrackFrame{};
}

GrayImage image_of(std::size_t w, std::size_t h, fw::Bytes data) { return GrayImage{w, h, std::move(data)}; }

// ---- levels, box means and colour ----

TEST(TrackFrameLevels, SizesOfA1920By1080Frame) {
  auto frame = frame_of(nv12_of(1920, 1080, [](auto x, auto y) { return std::uint8_t((x + y) % 220 + 16); }), 1920,
                        1080);
  const std::pair<std::size_t, std::size_t> sizes[] = {{960, 540}, {480, 270}, {240, 135}, {120, 67}};
  for (unsigned k = 0; k < 4; ++k) {
    const GrayImage& level = frame.level(k);
    EXPECT_EQ(level.width, sizes[k].first) << k;
    EXPECT_EQ(level.height, sizes[k].second) << k;  // gray8's odd row is dropped for gray16
    EXPECT_EQ(level.data.size(), sizes[k].first * sizes[k].second) << k;
  }
  EXPECT_EQ(&frame.level(0), &frame.gray2);
  EXPECT_EQ(&frame.level(3), &frame.gray16);
  ASSERT_TRUE(frame.color);
  EXPECT_EQ(frame.color->size(), 960u * 540u * 3u);
}

TEST(TrackBoxMean, HalvesRoundUpOnEveryColumn) {
  // 2 × 2 blocks and their means, laid side by side across a frame wide enough for the
  // vector path and its scalar tail (gray2 43 wide).
  struct Block {
    std::uint8_t a, b, c, d, mean;
  };
  const Block blocks[] = {{0, 0, 0, 1, 0}, {1, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, {255, 255, 255, 254, 255},
                          {10, 20, 30, 41, 25}, {10, 20, 30, 40, 25}, {0, 0, 1, 1, 1}, {7, 7, 7, 7, 7},
                          {255, 0, 0, 0, 64}};
  const std::uint32_t w = 86, h = 4;
  auto block_at = [&](std::uint32_t bx, std::uint32_t by) { return blocks[(bx + 3 * by) % std::size(blocks)]; };
  auto nv12 = nv12_of(w, h, [&](std::uint32_t x, std::uint32_t y) {
    const Block& b = block_at(x / 2, y / 2);
    return (y % 2 == 0) ? (x % 2 == 0 ? b.a : b.b) : (x % 2 == 0 ? b.c : b.d);
  });
  auto frame = frame_of(nv12, w, h);
  ASSERT_EQ(frame.gray2.width, 43u);
  for (std::uint32_t by = 0; by < 2; ++by)
    for (std::uint32_t bx = 0; bx < 43; ++bx) EXPECT_EQ(frame.gray2.data[by * 43 + bx], block_at(bx, by).mean) << bx;
  // The same rule on an image.
  GrayImage luma = image_of(w, h, fw::Bytes(nv12.begin(), nv12.begin() + w * h));
  EXPECT_EQ(box_downscale(luma, 2).data, frame.gray2.data);
}

TEST(TrackBoxMean, FactorsFourAndOthers) {
  struct Case {
    unsigned factor;
    std::uint32_t sum;  // spread over the f × f block
    std::uint8_t mean;
  };
  const Case cases[] = {{4, 7, 0},   {4, 8, 1},   {4, 23, 1},  {4, 24, 2}, {4, 16 * 255, 255}, {4, 2040, 128},
                        {4, 2039, 127}, {4, 0, 0}, {3, 4, 0},  {3, 5, 1},  {3, 9 * 255, 255},   {1, 200, 200}};
  for (unsigned f : {4u, 3u, 1u}) {
    std::vector<Case> mine;
    for (const Case& c : cases)
      if (c.factor == f) mine.push_back(c);
    // 37 blocks across (the vector path and its tail), two down, each block a case.
    const std::size_t across = 37, w = f * across, h = 2 * f;
    auto at = [&](std::size_t bx, std::size_t by) { return mine[(bx + 5 * by) % mine.size()]; };
    GrayImage image = image_of(w, h, fw::Bytes(w * h, 0));
    for (std::size_t by = 0; by < 2; ++by)
      for (std::size_t bx = 0; bx < across; ++bx) {
        std::uint32_t left = at(bx, by).sum;
        for (std::size_t k = 0; k < f * f; ++k) {
          const auto v = std::uint8_t(std::min<std::uint32_t>(left, 255));
          image.data[(by * f + k / f) * w + bx * f + k % f] = v;
          left -= v;
        }
      }
    auto out = box_downscale(image, f);
    ASSERT_EQ(out.width, across);
    ASSERT_EQ(out.height, 2u);
    for (std::size_t by = 0; by < 2; ++by)
      for (std::size_t bx = 0; bx < across; ++bx)
        EXPECT_EQ(out.data[by * across + bx], at(bx, by).mean)
            << "factor " << f << " sum " << at(bx, by).sum << " at " << bx;
  }
}

TEST(TrackBoxMean, LeftoversAndSmallImages) {
  // 5 × 3: the right column and the bottom row are ignored.
  GrayImage image = image_of(5, 3, {0, 2, 4, 6, 99, 2, 4, 6, 8, 99, 99, 99, 99, 99, 99});
  auto half = box_downscale(image, 2);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(half.data, (fw::Bytes{2, 6}));
  struct Case {
    std::size_t w, h;
    unsigned factor;
  };
  for (const Case& c : {Case{1, 5, 2}, Case{5, 1, 2}, Case{3, 7, 4}, Case{0, 0, 2}, Case{4, 4, 0}}) {
    auto out = box_downscale(image_of(c.w, c.h, fw::Bytes(c.w * c.h, 9)), c.factor);
    EXPECT_TRUE(out.width == 0 || out.height == 0) << c.w << "x" << c.h << " by " << c.factor;
    EXPECT_TRUE(out.data.empty());
  }
}

TEST(TrackBoxMean, Gray8IsTakenFromGray2) {
  // A 4 × 4 block of gray2 whose 2 × 2 quarters sum to 2, 2, 2 and 1: its own mean is 7/16 → 0,
  // while the mean of the quarters' means (1, 1, 1, 0) would be 1.
  const std::uint8_t g2[4][4] = {{1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 0}, {0, 0, 0, 0}};
  // gray2 8 × 8 (the block tiled), so gray8 is 2 × 2 and gray16 1 × 1; each gray2 pixel is a
  // uniform 2 × 2 of luma.
  auto nv12 = nv12_of(16, 16, [&](std::uint32_t x, std::uint32_t y) { return g2[(y / 2) % 4][(x / 2) % 4]; });
  auto frame = frame_of(nv12, 16, 16);
  EXPECT_EQ(frame.gray4.data, (fw::Bytes{1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0}));
  EXPECT_EQ(frame.gray8.width, 2u);
  EXPECT_EQ(frame.gray8.data, fw::Bytes(4, 0));
  EXPECT_EQ(frame.gray16.width, 1u);
  EXPECT_EQ(frame.gray16.data, fw::Bytes(1, 0));
}

struct Bgr {
  std::uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Bgr& c) {
  return os << int(c.b) << "," << int(c.g) << "," << int(c.r);
}

Bgr color_at(const TrackFrame& frame, std::size_t c, std::size_t r) {
  const std::size_t i = (r * frame.gray2.width + c) * 3;
  return {(*frame.color)[i], (*frame.color)[i + 1], (*frame.color)[i + 2]};
}

TEST(TrackColor, VectorsOfTheConversion) {
  struct Case {
    std::uint8_t y, u, v;
    Bgr bgr;
  };
  const Case cases[] = {{16, 128, 128, {0, 0, 0}},      {235, 128, 128, {255, 255, 255}},
                        {128, 128, 128, {130, 130, 130}}, {81, 90, 240, {0, 24, 255}},
                        {0, 0, 0, {0, 77, 0}},           {255, 255, 255, {255, 183, 255}},
                        {200, 30, 60, {7, 255, 92}}};
  // Every gray2 pixel of a 41-wide row takes a case, so both the vector path and the tail see each.
  const std::uint32_t w = 82, h = 6, n = std::size(cases);
  auto nv12 = nv12_of(w, h, [&](std::uint32_t x, std::uint32_t y) { return cases[(x / 2 + y / 2) % n].y; });
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      nv12[w * h + r * w + 2 * c] = cases[(c + r) % n].u;
      nv12[w * h + r * w + 2 * c + 1] = cases[(c + r) % n].v;
    }
  auto frame = frame_of(nv12, w, h);
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      const Case& k = cases[(c + r) % n];
      EXPECT_EQ(color_at(frame, c, r), k.bgr)
          << "Y " << int(k.y) << " U " << int(k.u) << " V " << int(k.v) << " at " << c;
    }
}

TEST(TrackColor, EveryLaneFollowsTheFixedPointRule) {
  // All Y values across the row, chroma varied per column and row.
  const std::uint32_t w = 512, h = 40;
  auto nv12 = nv12_of(w, h, [](std::uint32_t x, std::uint32_t) { return std::uint8_t(x / 2); });
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      nv12[w * h + r * w + 2 * c] = std::uint8_t(c * 7 + r * 13);
      nv12[w * h + r * w + 2 * c + 1] = std::uint8_t(c * 3 + r * 29 + 5);
    }
  auto frame = frame_of(nv12, w, h);
  auto clamp = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      const int y = int(c), u = int(std::uint8_t(c * 7 + r * 13)) - 128;
      const int v = int(std::uint8_t(c * 3 + r * 29 + 5)) - 128;
      const Bgr want{clamp((1192 * y + 2163 * u - 18560) >> 10), clamp((1192 * y - 218 * u - 546 * v - 18560) >> 10),
                     clamp((1192 * y + 1836 * v - 18560) >> 10)};
      ASSERT_EQ(color_at(frame, c, r), want) << c << "," << r;
    }
}

TEST(TrackFrameFromNv12, TimeOddSizesAndShortBuffers) {
  EXPECT_EQ(frame_of(nv12_of(4, 4, [](auto, auto) { return 16; }), 4, 4, 333333).t, 33.3333);
  EXPECT_EQ(frame_of(nv12_of(4, 4, [](auto, auto) { return 16; }), 4, 4, -10000).t, -1.0);

  // Odd sizes: luma rows, then ⌊h/2⌋ chroma rows of w bytes.
  fw::Bytes odd(7 * 5 + 7 * 2, 128);
  auto frame = track_frame_from_nv12(odd, 7, 5, 0);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->gray2.width, 3u);
  EXPECT_EQ(frame->gray2.height, 2u);
  EXPECT_EQ(frame->color->size(), 18u);

  const std::string short_text = "decode video: decoded frame smaller than expected (0xC00D36CB)";
  fw::Bytes nv12 = nv12_of(8, 6, [](auto, auto) { return 50; });
  EXPECT_EQ(track_frame_from_nv12(std::span(nv12).first(nv12.size() - 1), 8, 6, 0).error(), short_text);
  EXPECT_EQ(track_frame_from_nv12(nv12, 8, 8, 0).error(), short_text);
  const auto huge = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(track_frame_from_nv12(nv12, huge, huge, 0).error(), short_text);
  auto empty = track_frame_from_nv12({}, 0, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->gray2.data.empty() && empty->color->empty());
}

TEST(TrackFrameClone, SharesNothing) {
  auto frame = frame_of(nv12_of(64, 64, [](auto x, auto y) { return std::uint8_t(x * 3 + y); }), 64, 64, 10000);
  TrackFrame copy = frame.clone();
  EXPECT_EQ(copy.t, 1.0);
  EXPECT_EQ(copy.gray8.data, frame.gray8.data);
  copy.gray2.data[0] ^= 0xFF;
  copy.gray16.data[0] ^= 0xFF;
  (*copy.color)[0] ^= 0xFF;
  EXPECT_NE(copy.gray2.data[0], frame.gray2.data[0]);
  EXPECT_NE(copy.gray16.data[0], frame.gray16.data[0]);
  EXPECT_NE((*copy.color)[0], (*frame.color)[0]);
  EXPECT_NE(copy.gray2.data.data(), frame.gray2.data.data());

  frame.color.reset();
  EXPECT_FALSE(frame.clone().color);
}

// ---- positions and seeks over a scripted reader ----

TEST(TrackReaderPosition, Truncation) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int64_t> cases[] = {
      {0, 0},
      {-0.0, 0},
      {-5, 0},
      {-inf, 0},
      {std::nan(""), 0},
      {1.5, 15000},
      {0.00001, 0},
      {0.00019, 1},
      {33.3333, 333333},
      {0.33333, 3333},
      {100, 1000000},
      {9.2e14, 9200000000000000000},
      {9.3e14, std::numeric_limits<std::int64_t>::max()},
      {inf, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [ms, position] : cases) EXPECT_EQ(reader_position(ms), position) << ms;
}

// Frames at 100 ms + i / 30 s, key frames every third; seeks land like FFmpeg's backward seek
// (the key frame at or before, the first for earlier times) or, when told, one key frame later.
class ScriptedReader : public media::VideoReader {
 public:
  struct Log {
    std::vector<std::int64_t> seeks;
    int land_late = 0;  // this many seeks land one key frame late
    std::optional<std::string> fail_seek, fail_read;
  };
  ScriptedReader(std::size_t frames, std::shared_ptr<Log> log) : log_(std::move(log)) {
    for (std::size_t i = 0; i < frames; ++i) {
      fw::Bytes nv12(8 * 8 * 3 / 2, std::uint8_t(16 + i));
      frames_.push_back({std::move(nv12), 1000000 + std::int64_t(i) * fixture_frame});
    }
  }
  std::uint32_t width() const override { return 8; }
  std::uint32_t height() const override { return 8; }
  fw::Result<std::optional<media::Picture>> read() override {
    if (log_->fail_read) return fw::fail(*log_->fail_read);
    if (next_ >= frames_.size()) return std::optional<media::Picture>{};
    const auto& [bytes, time] = frames_[next_++];
    media::Picture p;
    p.width = p.height = 8;
    p.data = bytes.data();
    p.length = bytes.size();
    p.stride = 8;
    p.plane_rows = 8;
    p.time = time;
    return p;
  }
  fw::Result<void> seek(std::int64_t time) override {
    log_->seeks.push_back(time);
    if (log_->fail_seek) return fw::fail(*log_->fail_seek);
    next_ = 0;
    for (std::size_t i = 0; i < frames_.size(); i += 3)
      if (frames_[i].second <= time) next_ = i;
    if (log_->land_late > 0) {
      --log_->land_late;
      next_ = std::min(frames_.size(), next_ + 3);
    }
    return {};
  }

 private:
  std::shared_ptr<Log> log_;
  std::vector<std::pair<fw::Bytes, std::int64_t>> frames_;
  std::size_t next_ = 0;
};

TrackFrameSource scripted(std::size_t frames, const std::shared_ptr<ScriptedReader::Log>& log) {
  return frame_source(decoder::from_reader(std::make_unique<ScriptedReader>(frames, log)));
}

double frame_ms(int i) { return (1000000 + i * fixture_frame) / 10000.0; }

TEST(TrackSeek, WhereSeekFramesLands) {
  struct Case {
    const char* name;
    double ms;
    int land_late;
    std::vector<std::int64_t> seeks;
    int frame;  // index of the frame returned
  };
  const Case cases[] = {
      {"zero", 0, 0, {0}, 0},
      {"below zero", -250, 0, {0}, 0},
      {"zero never rewinds", 0, 1, {0}, 3},
      {"below zero never rewinds", -1, 1, {0}, 3},
      {"NaN", std::nan(""), 0, {0}, 0},
      {"before the first frame", 50, 0, {500000, 0}, 0},
      {"on the first frame", 100, 0, {1000000}, 0},
      {"mid-stream: the key frame before", 250, 0, {2500000}, 3},
      {"on a key frame", 300, 0, {3000000}, 6},
      {"landed past: from the start", 250, 1, {2500000, 0}, 0},
      {"past the end: the last key frame", 1e6, 0, {10000000000}, 9},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<ScriptedReader::Log>();
    log->land_late = c.land_late;
    auto source = scripted(11, log);
    auto frame = seek_frames(source, c.ms);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error();
    ASSERT_TRUE(*frame) << c.name;
    EXPECT_EQ((*frame)->t, frame_ms(c.frame)) << c.name;
    EXPECT_EQ((*frame)->gray2.data[0], 16 + c.frame) << c.name;
    EXPECT_EQ(log->seeks, c.seeks) << c.name;
    // Reading goes on from there.
    auto after = next_frame(source);
    ASSERT_TRUE(after && *after) << c.name;
    EXPECT_EQ((*after)->t, frame_ms(c.frame + 1)) << c.name;
  }
}

TEST(TrackSeek, EndsAndErrors) {
  auto log = std::make_shared<ScriptedReader::Log>();
  auto empty = scripted(0, log);
  auto none = seek_frames(empty, 100);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto source = scripted(2, log);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(*next_frame(source));
  for (int i = 0; i < 2; ++i) {
    auto end = next_frame(source);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  ASSERT_TRUE(set_reader_position(source, 0));  // the end is cleared
  EXPECT_TRUE(*next_frame(source));

  log->fail_seek = "Operation not permitted";
  EXPECT_EQ(set_reader_position(source, 10).error(), "seek video: Operation not permitted");
  EXPECT_EQ(seek_frames(source, 10).error(), "seek video: Operation not permitted");
  log->fail_seek.reset();
  log->fail_read = "stream error";
  EXPECT_EQ(next_frame(source).error(), "decode video: stream error");
  EXPECT_EQ(seek_frames(source, 10).error(), "decode video: stream error");
}

// ---- masters written by our encoder ----

class TrackMaster : public ::testing::Test {
 protected:
  static constexpr std::uint32_t w = 1920, h = 1080;
  static constexpr int frames = 75;  // key frames 0 and 60
  static constexpr std::int64_t first_time = 1000000;

  static void SetUpTestSuite() {
    path_ = (fs::temp_directory_path() / ("kelvo-track-master-" + std::to_string(::getpid()) + ".mp4")).string();
    auto e = encoder::start(path_, w, h, true);
    ASSERT_TRUE(e) << e.error();
    for (int i = 0; i < frames; ++i) {
      // A diagonal sawtooth that moves 4 px a frame, and a coloured band: chroma (90, 240) on the
      // top rows, grey below.
      fw::Bytes nv12(std::size_t{w} * h * 3 / 2, 128);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) nv12[std::size_t{y} * w + x] = std::uint8_t(40 + (x + y + 4 * i) % 160);
      for (std::size_t k = std::size_t{w} * h; k < std::size_t{w} * h + std::size_t{w} * 16; k += 2) {
        nv12[k] = 90;
        nv12[k + 1] = 240;
      }
      auto used = encoder::encode_frame(*e, nv12.data(), nv12.size(), first_time + std::int64_t{i} * fixture_frame);
      ASSERT_TRUE(used) << used.error();
    }
    ASSERT_TRUE(encoder::finish(std::move(*e)));
  }
  static void TearDownTestSuite() { fs::remove(path_); }

  static double time_of(int i) { return (first_time + i * fixture_frame) / 10000.0; }

  static inline std::string path_;
};

TEST_F(TrackMaster, FramesCarryTheLevelsColourAndTimes) {
  auto source = open_frame_source(path_);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->width, w);
  EXPECT_EQ(source->height, h);
  for (int i = 0; i < frames; ++i) {
    auto frame = next_frame(*source);
    ASSERT_TRUE(frame && *frame) << i;
    EXPECT_DOUBLE_EQ((*frame)->t, time_of(i));
    if (i > 1) continue;
    EXPECT_EQ((*frame)->gray2.width, 960u);
    EXPECT_EQ((*frame)->gray16.height, 67u);
    ASSERT_TRUE((*frame)->color);
    ASSERT_EQ((*frame)->color->size(), 960u * 540u * 3u);
    // The band's chroma turns blue down and red up; the grey below stays grey.
    const Bgr band = color_at(**frame, 300, 2), grey = color_at(**frame, 300, 200);
    EXPECT_LT(band.b + 40, band.r) << band;
    EXPECT_LE(std::abs(grey.b - grey.r), 6) << grey;
  }
  auto end = next_frame(*source);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(TrackMaster, SeeksReturnAFrameAtOrBefore) {
  auto source = open_frame_source(path_);
  ASSERT_TRUE(source) << source.error();
  struct Case {
    double ms;
    double from, to;  // the frame's time lies in [from, to]
  };
  const Case cases[] = {
      {0, time_of(0), time_of(0)},
      {-40, time_of(0), time_of(0)},
      {50, time_of(0), time_of(0)},                // before the first frame
      {time_of(30), time_of(0), time_of(30)},      // only key frame 0 before it
      {time_of(70) + 5, time_of(1), time_of(70)},  // mid-stream: the key frame at 60 (or a later one)
      {time_of(60) + 0.01, time_of(60), time_of(60)},
      {1e6, time_of(1), time_of(frames - 1)},      // past the end
  };
  for (const Case& c : cases) {
    auto frame = seek_frames(*source, c.ms);
    ASSERT_TRUE(frame) << c.ms << ": " << frame.error();
    ASSERT_TRUE(*frame) << c.ms;
    EXPECT_GE((*frame)->t, c.from - 1e-9) << c.ms;
    EXPECT_LE((*frame)->t, c.to + 1e-9) << c.ms;
    // Reading forward from a mid-stream seek reaches the requested frame.
    if (c.ms == time_of(70) + 5) {
      double t = (*frame)->t;
      while (t < time_of(70) - 1e-9) {
        auto more = next_frame(*source);
        ASSERT_TRUE(more && *more);
        EXPECT_NEAR((*more)->t - t, 33.3333, 1e-6);
        t = (*more)->t;
      }
      EXPECT_DOUBLE_EQ(t, time_of(70));
    }
  }
}

TEST_F(TrackMaster, MissingFileGivesTheDecoderText) {
  auto source = open_frame_source(path_ + ".missing");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().rfind("open video: ", 0), 0u) << source.error();
}

}  // namespace
}  // namespace kelvo::tracker
