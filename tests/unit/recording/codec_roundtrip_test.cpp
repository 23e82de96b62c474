// Our H.264 writer and decoder together on real files, checked with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <filesystem>

#include "framework/types.h"
#include "src/recording/decoder.h"
#include "src/recording/encoder.h"
#include "src/recording/recorder.h"
#include "src/recording/recording_format.h"

namespace kelvo {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Colour {
  std::uint8_t r, g, b;
};

const Colour colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {20, 20, 20}, {255, 59, 48},
                          {128, 128, 128}, {40, 160, 220}};

// A flat frame of a colour through our converter, with its expected Y, Cb, Cr.
fw::Bytes flat_nv12(std::uint32_t w, std::uint32_t h, Colour c) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = c.b;
    bgra[i + 1] = c.g;
    bgra[i + 2] = c.r;
    bgra[i + 3] = 255;
  }
  fw::Bytes nv12(std::size_t{w} * h * 3 / 2);
  bgra_to_nv12_region(bgra.data(), w, h, nv12.data(), Region{0, 0, w, h});
  return nv12;
}

class CodecRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvo-codec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes one frame per requested time; returns the used times and the frames.
  std::vector<std::int64_t> write(const std::string& path, std::uint32_t w, std::uint32_t h, bool master,
                                  const std::vector<std::int64_t>& requested, std::vector<fw::Bytes>* frames) {
    auto e = encoder::start(path, w, h, master);
    EXPECT_TRUE(e) << e.error();
    if (!e) return {};
    std::vector<std::int64_t> used;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      fw::Bytes nv12 = flat_nv12(e->width, e->height, colours[i % std::size(colours)]);
      auto t = encoder::encode_frame(*e, nv12.data(), nv12.size(), requested[i]);
      EXPECT_TRUE(t) << t.error();
      used.push_back(*t);
      if (frames) frames->push_back(std::move(nv12));
    }
    auto done = encoder::finish(std::move(*e));
    EXPECT_TRUE(done) << done.error();
    return used;
  }

  std::filesystem::path dir_;
};

TEST_F(CodecRoundTrip, VariableGapsDecodeToTheUsedTimes) {
  const std::string path = (dir_ / "x.mp4").string();
  // A first time above 0, a regular step, a dropped frame, a one-unit gap, a repeated time, a
  // falling time, then regular again.
  const std::int64_t p = recording_format::frame_duration;
  std::vector<std::int64_t> requested{5000000,     5000000 + p, 5000000 + 3 * p, 5000000 + 3 * p + 1,
                                      5000000 + 3 * p + 1, 5000000 + p, 5000000 + 5 * p, 5000000 + 6 * p,
                                      5000000 + 7 * p, 5000000 + 9 * p};
  std::vector<fw::Bytes> frames;
  auto used = write(path, 320, 240, false, requested, &frames);
  ASSERT_EQ(used.size(), requested.size());
  EXPECT_EQ(used[0], 5000000);
  EXPECT_EQ(used[4], used[3] + 1);
  EXPECT_EQ(used[5], used[4] + 1);

  auto d = decoder::open(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->width, 320u);
  EXPECT_EQ(d->height, 240u);
  std::vector<std::int64_t> decoded;
  for (std::size_t i = 0;; ++i) {
    auto f = decoder::read_frame(*d);
    ASSERT_TRUE(f) << f.error();
    if (!*f) break;
    ASSERT_LT(i, frames.size());
    decoded.push_back((*f)->time);
    const fw::Bytes& got = (*f)->nv12;
    ASSERT_EQ(got.size(), frames[i].size());
    // Flat colours survive within ±2 (sampled away from block edges: every sample).
    int worst = 0;
    for (std::size_t k = 0; k < got.size(); k += 7) worst = std::max(worst, std::abs(int(got[k]) - int(frames[i][k])));
    EXPECT_LE(worst, 2) << "frame " << i;
  }
  EXPECT_EQ(decoded, used);
}

// The stream as ffprobe reports it.
void probe_stream(const std::string& path, bool master, const std::vector<std::int64_t>& used) {
  std::string streams = run("ffprobe -v error -show_streams -of json '" + path + "'");
  auto j = fw::Json::parse(streams, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << streams;
  ASSERT_EQ(j["streams"].size(), 1u) << streams;  // one stream, no audio
  auto s = j["streams"][0];
  EXPECT_EQ(s["codec_type"], "video");
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "High");
  EXPECT_EQ(s["pix_fmt"], "yuv420p");
  EXPECT_EQ(s["color_range"], "tv");
  EXPECT_EQ(s["color_space"], "bt709");
  EXPECT_EQ(s["color_transfer"], "bt709");
  EXPECT_EQ(s["color_primaries"], "bt709");
  EXPECT_EQ(s["sample_aspect_ratio"], "1:1");
  EXPECT_EQ(s["has_b_frames"], 0);
  EXPECT_EQ(s["time_base"], "1/10000000");
  if (s.contains("field_order")) {
    EXPECT_EQ(s["field_order"], "progressive");
  }

  std::string packets = run("ffprobe -v error -select_streams v -show_packets -show_entries packet=pts,dts,flags -of json '" + path + "'");
  auto pj = fw::Json::parse(packets, nullptr, false);
  ASSERT_FALSE(pj.is_discarded());
  std::vector<std::int64_t> pts;
  std::vector<std::size_t> keys;
  for (const auto& p : pj["packets"]) {
    EXPECT_EQ(p["pts"], p["dts"]);  // no B-frames
    if (p["flags"].get<std::string>().find('K') != std::string::npos) keys.push_back(pts.size());
    pts.push_back(p["pts"].get<std::int64_t>());
  }
  std::sort(pts.begin(), pts.end());
  EXPECT_EQ(pts, used);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 0u);
  if (master) {
    keys.push_back(pts.size());
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 60u) << "key frames " << keys[i - 1];
  }

  std::string frames = run("ffprobe -v error -select_streams v -show_frames -show_entries frame=pict_type,interlaced_frame -of json '" + path + "'");
  auto fj = fw::Json::parse(frames, nullptr, false);
  ASSERT_FALSE(fj.is_discarded());
  for (const auto& f : fj["frames"]) {
    EXPECT_NE(f["pict_type"], "B");
    EXPECT_EQ(f["interlaced_frame"], 0);
  }
}

TEST_F(CodecRoundTrip, ShareableAndMasterAsFfprobeSeesThem) {
  std::vector<std::int64_t> requested;
  for (int i = 0; i < 150; ++i) requested.push_back(2000000 + (std::int64_t{i} + (i % 7 == 3 ? 1 : 0)) * recording_format::frame_duration);
  const std::string shareable = (dir_ / "s.mp4").string();
  const std::string master = (dir_ / "s.master.mp4").string();
  auto used_s = write(shareable, 640, 360, false, requested, nullptr);
  auto used_m = write(master, 640, 360, true, requested, nullptr);
  probe_stream(shareable, false, used_s);
  probe_stream(master, true, used_m);
}

// The top-level boxes of an MP4 file, in order.
std::vector<std::string> top_boxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> boxes;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    auto byte = [&](std::size_t i) { return std::uint64_t(static_cast<unsigned char>(bytes[at + i])); };
    std::uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    boxes.push_back(bytes.substr(at + 4, 4));
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (std::size_t i = 8; i < 16; ++i) size = size << 8 | byte(i);
    }
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

// The writer declares the rate it is handed and gives each packet one frame of it; without a rate
// it writes nothing.
TEST_F(CodecRoundTrip, TheWriterKeepsTheRateItIsGiven) {
  for (std::uint32_t fixture_fps : {24u, 60u}) {
    media::H264Settings settings;
    settings.path = (dir_ / ("r" + std::to_string(fixture_fps) + ".mp4")).string();
    settings.width = 64;
    settings.height = 48;
    settings.frame_rate = fixture_fps;
    settings.bitrate = 1'000'000;
    auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
    ASSERT_TRUE(writer) << writer.error();
    const fw::Bytes nv12 = flat_nv12(64, 48, colours[0]);
    const std::int64_t step = media::time_units_per_second / fixture_fps;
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
    EXPECT_NEAR(rate_of(j["streams"][0]["r_frame_rate"].get<std::string>()), fixture_fps, 0.001) << probed;
    EXPECT_NEAR(rate_of(j["streams"][0]["avg_frame_rate"].get<std::string>()), fixture_fps, 0.001) << probed;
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

// A normal stop leaves ordinary files: one index, in front of the media, no fragments.
TEST_F(CodecRoundTrip, AFinishedFileIsAPlainMp4WithItsIndexInFront) {
  std::vector<std::int64_t> requested;
  for (int i = 0; i < 90; ++i) requested.push_back(std::int64_t{i} * recording_format::frame_duration);
  for (bool master : {false, true}) {
    const std::string path = (dir_ / (master ? "p.master.mp4" : "p.mp4")).string();
    write(path, 320, 240, master, requested, nullptr);
    const auto boxes = top_boxes(path);
    auto at = [&](const char* type) { return std::find(boxes.begin(), boxes.end(), type) - boxes.begin(); };
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1) << path;
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << path;
    EXPECT_LT(at("moov"), at("mdat")) << path;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << path;
    // ffprobe reads the container's own duration: 90 frames of the recording's rate.
    const std::string duration = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
    EXPECT_NEAR(std::atof(duration.c_str()), 90.0 / recording_format::frame_rate, 0.001) << path << ": " << duration;
  }
}

// What a kill leaves: the writer's process ends without finishing, and the file still decodes up
// to its last completed fragment, at most a second or so before the end.
// Ten minutes of frames at times as the record thread takes them (grabs late by up to a frame,
// the next one on schedule again) read back strictly rising to the last frame, by ffprobe and
// through ffmpeg.
TEST_F(CodecRoundTrip, TenMinutesKeepRisingTimesToTheEnd) {
  std::vector<std::int64_t> requested;
  std::uint32_t state = 7;
  std::int64_t last_slot = -1;
  const auto frame_us = std::chrono::duration_cast<std::chrono::microseconds>(recording_format::frame_period);
  for (std::int64_t i = 0; i < 10 * 60 * recording_format::frame_rate; ++i) {
    state = state * 1103515245u + 12345u;
    const std::int64_t late_us = (state >> 16) % 10 == 0 ? (state >> 8) % 30000 : 0;
    requested.push_back(recording::frame_slot_time(i * frame_us + std::chrono::microseconds(late_us), last_slot));
  }
  for (bool master : {false, true}) {
    const std::string path = (dir_ / (master ? "long.master.mp4" : "long.mp4")).string();
    auto used = write(path, 160, 96, master, requested, nullptr);
    ASSERT_EQ(used.size(), requested.size());
    std::string packets = run("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 '" + path + "'");
    std::vector<std::int64_t> pts, dts;
    std::istringstream lines(packets);
    for (std::string line; std::getline(lines, line);) {
      const auto comma = line.find(',');
      if (comma == std::string::npos) continue;
      pts.push_back(std::stoll(line.substr(0, comma)));
      dts.push_back(std::stoll(line.substr(comma + 1)));
    }
    EXPECT_EQ(pts, used) << path;
    EXPECT_TRUE(std::adjacent_find(dts.begin(), dts.end(), std::greater_equal<>()) == dts.end()) << path;
    const std::string warnings = run("ffmpeg -nostdin -v warning -i '" + path + "' -f null - 2>&1");
    EXPECT_EQ(warnings.find("monoton"), std::string::npos) << path << ": " << warnings.substr(0, 2000);
  }
}

TEST_F(CodecRoundTrip, AKilledWriterLeavesAFileThatDecodesToItsLastSecond) {
  for (bool master : {false, true}) {
    const std::string path = (dir_ / (master ? "k.master.mp4" : "k.mp4")).string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto e = encoder::start(path, 320, 240, master);
      if (!e) ::_exit(2);
      for (int i = 0; i < 5 * recording_format::frame_rate; ++i) {
        fw::Bytes nv12 = flat_nv12(e->width, e->height, colours[i % std::size(colours)]);
        if (!encoder::encode_frame(*e, nv12.data(), nv12.size(), std::int64_t{i} * recording_format::frame_duration)) ::_exit(3);
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << path << ": status " << status;
    auto d = decoder::open(path);
    ASSERT_TRUE(d) << path << ": " << d.error();
    std::int64_t last = -1;
    int pictures = 0;
    for (;;) {
      auto frame = decoder::read_frame(*d);
      ASSERT_TRUE(frame) << path << ": " << frame.error();
      if (!*frame) break;
      last = (*frame)->time;
      ++pictures;
    }
    EXPECT_GE(last, 35'000'000) << path << ": decoded to " << last / 10'000 << " ms in " << pictures << " pictures";

    // What the fragments announce covers every picture that decodes and no more than was written.
    const auto announced = media::fragment_samples(path);
    ASSERT_TRUE(announced) << path;
    EXPECT_GE(*announced, std::uint64_t(pictures)) << path;
    EXPECT_LE(*announced, 150u) << path;

    // Rewritten plain, once into the room its fragments call for and once into a room far too
    // small, which takes the second pass: the same pictures either way, the index in front.
    for (std::optional<std::int64_t> room : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{64}}) {
      const std::string copy = path + (room ? ".small.mp4" : ".room.mp4");
      std::filesystem::copy_file(path, copy);
      ASSERT_TRUE(media::remux_to_plain_mp4(copy, room)) << copy;
      const auto boxes = top_boxes(copy);
      auto at = [&](const char* type) { return std::find(boxes.begin(), boxes.end(), type) - boxes.begin(); };
      EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << copy;
      EXPECT_LT(at("moov"), at("mdat")) << copy;
      EXPECT_FALSE(media::fragment_samples(copy)) << copy;
      auto again = decoder::open(copy);
      ASSERT_TRUE(again) << copy << ": " << again.error();
      int copied = 0;
      for (;;) {
        auto frame = decoder::read_frame(*again);
        ASSERT_TRUE(frame) << copy << ": " << frame.error();
        if (!*frame) break;
        ++copied;
      }
      EXPECT_EQ(copied, pictures) << copy;
    }
  }
}

}  // namespace
}  // namespace kelvo
