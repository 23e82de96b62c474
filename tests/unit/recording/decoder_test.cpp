// The decoder's rules over the fake reader, and FFmpeg reading of files made by the ffmpeg CLI.
#include "src/recording/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <numeric>

#include "tests/support/fakes/media.h"

namespace kelvo {
namespace {

// ---- copy_nv12_rows ----

TEST(CopyNv12Rows, PlaneRowsBeyondThePicture) {
  const std::size_t w = 1920, h = 1080, rows = 1088;
  std::vector<std::uint8_t> src(w * rows + w * (h / 2), 0);
  for (std::size_t r = 0; r < rows; ++r) std::fill_n(src.begin() + r * w, w, static_cast<std::uint8_t>(r < h ? 1 : 9));
  for (std::size_t r = 0; r < h / 2; ++r) std::fill_n(src.begin() + (rows + r) * w, w, static_cast<std::uint8_t>(7));
  std::vector<std::uint8_t> dst(w * h * 3 / 2, 0);
  ASSERT_TRUE(decoder::copy_nv12_rows(src.data(), src.size(), w, rows, w, h, dst.data()));
  EXPECT_EQ(dst.size(), 3110400u);
  for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(dst[i], 1) << i;
  for (std::size_t i = w * h; i < dst.size(); ++i) ASSERT_EQ(dst[i], 7) << i;  // chroma from row 1088
}

TEST(CopyNv12Rows, PitchWiderThanThePicture) {
  const std::size_t w = 1920, h = 4, pitch = 2048;
  std::vector<std::uint8_t> src(pitch * (h + h / 2), 0);
  for (std::size_t r = 0; r < h + h / 2; ++r)
    for (std::size_t x = 0; x < pitch; ++x) src[r * pitch + x] = static_cast<std::uint8_t>(x < w ? r + 1 : 200);
  std::vector<std::uint8_t> dst(w * h * 3 / 2, 0);
  ASSERT_TRUE(decoder::copy_nv12_rows(src.data(), src.size(), pitch, h, w, h, dst.data()));
  for (std::size_t r = 0; r < h + h / 2; ++r)
    for (std::size_t x = 0; x < w; ++x) ASSERT_EQ(dst[r * w + x], r + 1);
}

TEST(CopyNv12Rows, OneByteShortAndHeightOne) {
  const std::size_t w = 64, h = 32, stride = 80, rows = 36;
  const std::size_t end = w + stride * (rows + h / 2 - 1);
  std::vector<std::uint8_t> src(end, 1);
  std::vector<std::uint8_t> dst(w * h * 3 / 2, 0);
  EXPECT_TRUE(decoder::copy_nv12_rows(src.data(), end, stride, rows, w, h, dst.data()));
  EXPECT_FALSE(decoder::copy_nv12_rows(src.data(), end - 1, stride, rows, w, h, dst.data()));
  EXPECT_FALSE(decoder::copy_nv12_rows(src.data(), end, stride, rows, w, 1, dst.data()));
  EXPECT_FALSE(decoder::copy_nv12_rows(src.data(), end, stride, rows, w, 0, dst.data()));
  EXPECT_FALSE(decoder::copy_nv12_rows(src.data(), end, w - 1, rows, w, h, dst.data()));   // stride < width
  EXPECT_FALSE(decoder::copy_nv12_rows(src.data(), end, stride, h - 1, w, h, dst.data()));  // plane rows < height
}

// ---- the rules over the fake reader ----

media::FakeVideoReader::Frame nv12_frame(std::uint32_t w, std::uint32_t h, std::uint8_t value,
                                          std::optional<std::int64_t> time) {
  media::FakeVideoReader::Frame f;
  f.width = w;
  f.height = h;
  f.stride = w;
  f.plane_rows = h;
  f.bytes.assign(std::size_t{w} * h * 3 / 2, value);
  f.time = time;
  return f;
}

TEST(Decoder, MissingTimesFollowTheLastAndTheEndRepeats) {
  std::vector<media::FakeVideoReader::Frame> frames;
  frames.push_back(nv12_frame(4, 4, 1, std::nullopt));
  frames.push_back(nv12_frame(4, 4, 2, 1000));
  frames.push_back(nv12_frame(4, 4, 3, std::nullopt));
  auto d = decoder::from_reader(std::make_unique<media::FakeVideoReader>(4, 4, std::move(frames)));
  std::vector<std::int64_t> times;
  for (int i = 0; i < 3; ++i) {
    auto f = decoder::read_frame(d);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->nv12.size(), 24u);
    EXPECT_EQ((*f)->nv12[0], i + 1);
    times.push_back((*f)->time);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1000, 334333}));
  for (int i = 0; i < 2; ++i) {
    auto end = decoder::read_frame(d);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(Decoder, SmallerPictureIsRefusedLargerIsCropped) {
  std::vector<media::FakeVideoReader::Frame> frames;
  frames.push_back(nv12_frame(4, 2, 1, 0));  // fewer rows than opened
  auto large = nv12_frame(8, 6, 0, 1);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) large.bytes[y * 8 + x] = static_cast<std::uint8_t>(y * 10 + x);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) large.bytes[48 + y * 8 + x] = static_cast<std::uint8_t>(100 + y * 10 + x);
  frames.push_back(std::move(large));
  auto d = decoder::from_reader(std::make_unique<media::FakeVideoReader>(4, 4, std::move(frames)));
  auto refused = decoder::read_frame(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "decode video: decoded frame smaller than expected (0xC00D36CB)");
  auto cropped = decoder::read_frame(d);
  ASSERT_TRUE(cropped && *cropped) << (cropped ? "" : cropped.error());
  const auto& b = (*cropped)->nv12;
  ASSERT_EQ(b.size(), 24u);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(b[y * 4 + x], y * 10 + x);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(b[16 + y * 4 + x], 100 + y * 10 + x);
}

TEST(Decoder, ShortBufferAndOddSizeFromTheReader) {
  std::vector<media::FakeVideoReader::Frame> frames;
  auto f = nv12_frame(4, 4, 1, 0);
  f.bytes.pop_back();  // one byte short of the last chroma row
  frames.push_back(std::move(f));
  auto d = decoder::from_reader(std::make_unique<media::FakeVideoReader>(5, 5, std::move(frames)));
  EXPECT_EQ(d.width, 4u);
  EXPECT_EQ(d.height, 4u);
  auto r = decoder::read_frame(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decode video: decoded frame smaller than expected (0xC00D36CB)");

  // A picture of height 1 opens with height 0 and never copies.
  std::vector<media::FakeVideoReader::Frame> thin;
  thin.push_back(nv12_frame(4, 1, 1, 0));
  auto t = decoder::from_reader(std::make_unique<media::FakeVideoReader>(4, 1, std::move(thin)));
  EXPECT_EQ(t.height, 0u);
  auto tr = decoder::read_frame(t);
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error(), "decode video: decoded frame smaller than expected (0xC00D36CB)");
}

TEST(Decoder, Yuv420pIsInterleaved) {
  media::FakeVideoReader::Frame f;
  f.format = media::Picture::Format::yuv420p;
  f.width = 4;
  f.height = 2;
  f.time = 0;
  f.bytes = {1, 2, 3, 4, 5, 6, 7, 8, /*U*/ 10, 11, /*V*/ 20, 21};
  std::vector<media::FakeVideoReader::Frame> frames;
  frames.push_back(std::move(f));
  auto d = decoder::from_reader(std::make_unique<media::FakeVideoReader>(4, 2, std::move(frames)));
  auto r = decoder::read_frame(d);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->nv12, (fw::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21}));
}

// ---- real files from the ffmpeg CLI ----

class DecoderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvo-decoder-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string make(const std::string& name, const std::string& args) {
    std::string path = (dir_ / name).string();
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + path + "' 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(DecoderFiles, OddSizeOpensEven) {
  auto path = make("odd.mp4", "-f lavfi -i testsrc=size=1279x719:rate=30 -frames:v 3 -c:v libx264 -pix_fmt yuv444p");
  auto d = decoder::open(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->width, 1278u);
  EXPECT_EQ(d->height, 718u);
  int n = 0;
  for (;;) {
    auto f = decoder::read_frame(*d);
    ASSERT_TRUE(f) << f.error();
    if (!*f) break;
    EXPECT_EQ((*f)->nv12.size(), 1278u * 718 * 3 / 2);
    ++n;
  }
  EXPECT_EQ(n, 3);
}

TEST_F(DecoderFiles, FullHdFramesAndTheEndTwice) {
  auto path = make("hd.mp4", "-f lavfi -i testsrc=size=1920x1080:rate=30 -frames:v 2 -c:v libx264 -pix_fmt yuv420p");
  auto d = decoder::open(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->width, 1920u);
  EXPECT_EQ(d->height, 1080u);
  for (int i = 0; i < 2; ++i) {
    auto f = decoder::read_frame(*d);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->nv12.size(), 3110400u);
  }
  for (int i = 0; i < 2; ++i) {
    auto end = decoder::read_frame(*d);
    ASSERT_TRUE(end) << end.error();
    EXPECT_FALSE(*end);
  }
}

TEST_F(DecoderFiles, OtherPixelFormatsGoThroughTheScaler) {
  auto path = make("444.mp4", "-f lavfi -i color=c=white:size=64x48:rate=30 -frames:v 1 -c:v libx264 -pix_fmt yuv444p");
  auto d = decoder::open(path);
  ASSERT_TRUE(d) << d.error();
  auto f = decoder::read_frame(*d);
  ASSERT_TRUE(f && *f) << (f ? "end" : f.error());
  EXPECT_EQ((*f)->nv12.size(), 64u * 48 * 3 / 2);
  EXPECT_NEAR((*f)->nv12[0], 235, 2);
  EXPECT_NEAR((*f)->nv12[64 * 48], 128, 2);
}

TEST_F(DecoderFiles, MissingFileAndNoVideo) {
  auto missing = decoder::open((dir_ / "none.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open video: No such file or directory (os error 2)");
  auto audio = make("audio.m4a", "-f lavfi -i sine=frequency=440:duration=0.3 -c:a aac");
  auto no_video = decoder::open(audio);
  ASSERT_FALSE(no_video);
  EXPECT_EQ(no_video.error().rfind("open video: Stream not found (0x", 0), 0u) << no_video.error();
}

TEST_F(DecoderFiles, SeekLandsOnTheKeyFrameAtOrBefore) {
  // 30 frames, key frames every 10 (at 0, 10, 20), no B-frames.
  auto path = make("keys.mp4",
                   "-f lavfi -i testsrc=size=128x96:rate=30 -frames:v 30 -c:v libx264 -bf 0 -g 10 "
                   "-keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p");
  auto d = decoder::open(path);
  ASSERT_TRUE(d) << d.error();
  std::vector<std::int64_t> times;
  for (;;) {
    auto f = decoder::read_frame(*d);
    ASSERT_TRUE(f) << f.error();
    if (!*f) break;
    times.push_back((*f)->time);
  }
  ASSERT_EQ(times.size(), 30u);
  // Between frames 14 and 15: the key frame 10.
  ASSERT_TRUE(decoder::set_position(*d, (times[14] + times[15]) / 2));
  auto f = decoder::read_frame(*d);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->time, times[10]);
  // Exactly on key frame 20.
  ASSERT_TRUE(decoder::set_position(*d, times[20]));
  f = decoder::read_frame(*d);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->time, times[20]);
  // 0 and below: the first frame, with its time; the end is cleared by the seek.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-5000000}}) {
    while (true) {
      auto g = decoder::read_frame(*d);
      ASSERT_TRUE(g);
      if (!*g) break;
    }
    ASSERT_TRUE(decoder::set_position(*d, t));
    f = decoder::read_frame(*d);
    ASSERT_TRUE(f && *f) << t;
    EXPECT_EQ((*f)->time, times[0]) << t;
  }
}

}  // namespace
}  // namespace kelvo
