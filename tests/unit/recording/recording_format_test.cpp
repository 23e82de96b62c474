// The recording's format: the bitrate rule, and a frame grid that keeps to whole seconds.
#include "src/recording/recording_format.h"

#include <gtest/gtest.h>

namespace kelvo::recording_format {
namespace {

TEST(Bitrate, Table) {
  struct Case {
    std::uint32_t w, h, shareable, master;
  };
  const Case cases[] = {
      {1920, 1080, 4976640, 9953280},
      {1366, 768, 2517811, 5035622},
      {640, 480, 1000000, 2000000},
      {1920, 1920, 8000000, 16000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitrate(c.w, c.h, false), c.shareable) << c.w << "x" << c.h;
    EXPECT_EQ(bitrate(c.w, c.h, true), c.master) << c.w << "x" << c.h;
  }
}

// A grid stepped by the truncated frame length would drift a frame behind over a long recording;
// the slots keep every whole second exact and stay no more than one unit apart from the steps.
TEST(FrameGrid, SlotsKeepWholeSecondsWithoutDrift) {
  for (std::int64_t second : {1, 60, 1800}) {
    EXPECT_EQ(slot_time(second * frame_rate), second * time_units_per_second) << second;
    const std::int64_t slot = second * frame_rate - 1;
    EXPECT_GE(slot_time(slot + 1) - slot_time(slot), frame_duration);
    EXPECT_LE(slot_time(slot + 1) - slot_time(slot), frame_duration + 1);
  }
  EXPECT_LE(frame_period * frame_rate, std::chrono::seconds(1));
  EXPECT_GT(frame_period * frame_rate + std::chrono::nanoseconds(frame_rate), std::chrono::seconds(1));
  EXPECT_NEAR(frame_ms * static_cast<double>(frame_rate), 1000.0, 1e-9);
}

TEST(FrameGrid, SpansCountTheNearestWholeFrames) {
  EXPECT_EQ(frames_in(std::chrono::seconds(0)), 0u);
  EXPECT_EQ(frames_in(std::chrono::seconds(2)), 2 * frame_rate);
  EXPECT_EQ(frames_in(std::chrono::milliseconds(1000 / frame_rate / 2 - 1)), 0u);
  EXPECT_EQ(frames_in(std::chrono::milliseconds(1000 * 3 / frame_rate + 1)), 3u);
}

}  // namespace
}  // namespace kelvo::recording_format
