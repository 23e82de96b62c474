// The media layer's own rules, apart from the encoder and decoder built on it: the rate the H.264
// writer declares, and the words of its errors.
#include "platform/media.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "tests/support/small_disk.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xtools.h"

namespace kelvo {
namespace {

using xtools::run;

// Files written straight through the writer are free to use any rate.
constexpr std::uint32_t fixture_fps = 30;

// A software writer's settings for a fixture video; 0 leaves the bitrate the writer's.
media::H264Settings fixture_settings(const std::string& path, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t rate = fixture_fps, std::uint32_t bitrate = 0) {
  media::H264Settings settings;
  settings.path = path;
  settings.width = width;
  settings.height = height;
  settings.frame_rate = rate;
  if (bitrate) settings.bitrate = bitrate;
  return settings;
}

class H264Writer : public ::testing::Test {
 protected:
  testprog::TempFolder folder_{"kelvo-media"};
  const std::filesystem::path& dir_ = folder_.path();
};

// The writer declares the rate it is handed and gives each packet one frame of it; without a rate
// it writes nothing.
TEST_F(H264Writer, KeepsTheRateItIsGiven) {
  for (std::uint32_t fixture_rate : {24u, 60u}) {
    const auto settings =
        fixture_settings((dir_ / ("r" + std::to_string(fixture_rate) + ".mp4")).string(), 64, 48, fixture_rate, 1'000'000);
    auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
    ASSERT_TRUE(writer) << writer.error();
    const fw::Bytes nv12(64 * 48 * 3 / 2, 128);
    const std::int64_t step = media::time_units_per_second / fixture_rate;
    for (std::int64_t i = 0; i < 12; ++i) ASSERT_TRUE((*writer)->write(nv12.data(), i * step));
    ASSERT_TRUE((*writer)->finish());
    const std::string probed = run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate,avg_frame_rate:packet=duration "
                                   "-of json '" + settings.path + "'");
    auto j = fw::Json::parse(probed, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << probed;
    // ffprobe reads the rate back from the packets' lengths, as a fraction of its own.
    const auto rate_of = [](const std::string& fraction) {
      const auto slash = fraction.find('/');
      return slash == std::string::npos ? 0.0 : std::atof(fraction.c_str()) / std::atof(fraction.c_str() + slash + 1);
    };
    EXPECT_NEAR(rate_of(j["streams"][0]["r_frame_rate"].get<std::string>()), fixture_rate, 0.001) << probed;
    EXPECT_NEAR(rate_of(j["streams"][0]["avg_frame_rate"].get<std::string>()), fixture_rate, 0.001) << probed;
    ASSERT_EQ(j["packets"].size(), 12u) << probed;
    for (const auto& packet : j["packets"]) EXPECT_EQ(packet["duration"], step) << probed;
  }
  media::H264Settings none;
  none.path = (dir_ / "none.mp4").string();
  none.width = 64;
  none.height = 48;
  auto refused = media::open_h264_writer(none, media::WriterAttempt::software);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no frame rate for the video");
  EXPECT_FALSE(std::filesystem::exists(none.path));
}

// A writer given its frame threads writes the same bytes whether it may run on two processors or
// on all of them: what a recording holds back, and what its tracker later reads, is no one
// machine's.
TEST_F(H264Writer, WritesTheSameBytesOnTwoProcessorsAsOnAll) {
  const auto write_on = [&](const std::string& name, bool two) {
    std::string path = (dir_ / name).string();
    fw::Result<void> outcome = fw::fail("not run");
    std::thread([&] {
      if (two) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(0, &cpus);
        CPU_SET(1, &cpus);
        (void)pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);  // one processor: the same test
      }
      auto settings = fixture_settings(path, 320, 240, fixture_fps, 400'000);
      settings.frame_threads = 6;
      auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
      if (!writer) {
        outcome = fw::fail(writer.error());
        return;
      }
      // Moving noise, so that the rate control has choices to make.
      fw::Bytes nv12(320 * 240 * 3 / 2, 128);
      std::uint32_t seed = 7;
      for (std::int64_t i = 0; i < 60; ++i) {
        for (std::size_t p = 0; p < 320 * 240; ++p) {
          seed = seed * 1664525u + 1013904223u;
          nv12[p] = std::uint8_t(((p % 320 + 3 * i) ^ (p / 320)) + (seed >> 28));
        }
        outcome = (*writer)->write(nv12.data(), i * (media::time_units_per_second / fixture_fps));
        if (!outcome) return;
      }
      outcome = (*writer)->finish();
    }).join();
    EXPECT_TRUE(outcome) << outcome.error();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string two = write_on("two.mp4", true), all = write_on("all.mp4", false);
  ASSERT_GT(two.size(), 10'000u);
  EXPECT_TRUE(two == all) << "two processors: " << two.size() << " bytes, all: " << all.size();
}

// A system error reads as every failed system call does, not as FFmpeg's negated tag.
TEST(MediaErrorText, Format) {
  EXPECT_EQ(media::error_text(AVERROR(EINVAL)), "Invalid argument (os error 22)");
  EXPECT_EQ(media::error_text(AVERROR(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(media::error_text(AVERROR(ENOSPC)), "No space left on device (os error 28)");
  EXPECT_EQ(media::error_text(AVERROR_EOF), "End of file (0xDFB9B0BB)");
  // A code FFmpeg has no message for: the code alone.
  EXPECT_EQ(media::error_text(-0x7ABCDEF0), "0x85432110");
}

// A fragmented video whose last fragment was cut off part way (a write that met a full disk, a
// kill mid-write) is cut back to its last whole fragment, after which every frame it announces
// decodes; a whole one is left as it is.
TEST_F(H264Writer, AFragmentCutPartWayIsTrimmedAndTheRestDecodesToItsEnd) {
  const auto settings = fixture_settings((dir_ / "cut.mp4").string(), 64, 48, fixture_fps, 2'000'000);
  {
    auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
    ASSERT_TRUE(writer) << writer.error();
    std::vector<std::uint8_t> nv12(64 * 48 * 3 / 2);
    std::uint32_t seed = 1;
    for (int i = 0; i < 60; ++i) {
      for (auto& byte : nv12) byte = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
      ASSERT_TRUE((*writer)->write(nv12.data(), i * (media::time_units_per_second / fixture_fps)));
    }
    // Left unfinished, as by a kill: the fragments written so far stay, in fragments.
  }
  const auto whole_size = std::filesystem::file_size(settings.path);
  ASSERT_TRUE(media::fragment_samples(settings.path));
  auto untouched = media::trim_to_whole_fragments(settings.path);
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_FALSE(*untouched);
  EXPECT_EQ(std::filesystem::file_size(settings.path), whole_size);

  std::filesystem::resize_file(settings.path, whole_size - 100);
  auto trimmed = media::trim_to_whole_fragments(settings.path);
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_TRUE(*trimmed);
  EXPECT_LT(std::filesystem::file_size(settings.path), whole_size - 100);
  const auto announced = media::fragment_samples(settings.path);
  ASSERT_TRUE(announced);
  ASSERT_GT(*announced, 0u);
  auto reader = media::open_video_reader(settings.path);
  ASSERT_TRUE(reader) << reader.error();
  std::uint64_t decoded = 0;
  for (;;) {
    auto picture = (*reader)->read();
    ASSERT_TRUE(picture) << "after " << decoded << " frames: " << picture.error();
    if (!*picture) break;
    ++decoded;
  }
  EXPECT_EQ(decoded, *announced);
}

// A writer that meets a full disk says so plainly.
TEST(MediaErrorText, AFullDiskStopsTheWriterInWords) {
  testprog::SmallDisk disk(64 << 10);
  if (disk.refused()) GTEST_SKIP() << *disk.refused();
  disk.fill();
  const auto settings = fixture_settings((disk.path() / "x.mp4").string(), 64, 48);
  fw::Result<void> outcome;
  auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
  if (!writer) {
    outcome = fw::fail(writer.error());
  } else {
    std::vector<std::uint8_t> nv12(64 * 48 * 3 / 2, 128);
    for (int i = 0; i < 90 && outcome; ++i) outcome = (*writer)->write(nv12.data(), i * (media::time_units_per_second / fixture_fps));
    if (outcome) outcome = (*writer)->finish();
  }
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("No space left on device (os error 28)"), std::string::npos) << outcome.error();
  EXPECT_EQ(outcome.error().find("0x"), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace kelvo
