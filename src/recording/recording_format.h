// The format of every recording: its frame rate and the figures that follow from it — the frame
// grid in the media layer's time units, a frame's length, the master's key-frame spacing, the
// bitrate rule and the budgets counted in frames. The recorder, the encoder, the preview, the
// export and the tracker take their figures from here; platform/media, which cannot reach src/,
// is handed the rate in its writer's settings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/media.h"

namespace kelvo::recording_format {

// Frames per second of every recording and of every export.
inline constexpr std::int64_t frame_rate = 30;

// Times of frames are in the media layer's units.
inline constexpr std::int64_t time_units_per_second = media::time_units_per_second;
inline constexpr std::int64_t units_per_ms = time_units_per_second / 1000;
inline constexpr std::int64_t nanos_per_unit = 1'000'000'000 / time_units_per_second;

// The start of the frame grid's slot `slot`, in media time units.
constexpr std::int64_t slot_time(std::int64_t slot) { return slot * time_units_per_second / frame_rate; }

// One frame's length: in media time units (what a writer gives each packet), as the capture loop's
// period, and in milliseconds (the page's and the export's output clock).
inline constexpr std::int64_t frame_duration = slot_time(1);
inline constexpr std::chrono::nanoseconds frame_period{std::chrono::nanoseconds(std::chrono::seconds(1)).count() /
                                                       frame_rate};
inline constexpr double frame_ms = 1000.0 / static_cast<double>(frame_rate);

// The whole number of frames nearest to `span`: budgets that are a span of time, counted in frames.
constexpr std::uint32_t frames_in(std::chrono::milliseconds span) {
  return static_cast<std::uint32_t>((span.count() * frame_rate + 500) / 1000);
}

// Frames the record thread keeps while the encoder is behind (its start, a busy moment), at most.
inline constexpr std::uint32_t frames_waiting_at_most = frames_in(std::chrono::seconds(1));
// The master's key frames are at most this many frames apart.
inline constexpr std::uint32_t master_keyframe_spacing = frames_in(std::chrono::seconds(2));

// Average bits per second of a video of width × height: a fixed share of a bit per pixel and
// frame, clamped, then doubled for a master.
constexpr std::uint32_t bitrate(std::uint32_t width, std::uint32_t height, bool master) {
  double b = (static_cast<double>(height) * static_cast<double>(width)) * static_cast<double>(frame_rate) * 0.08;
  b = std::clamp(b, 0.0, 4294967295.0);
  auto rate = static_cast<std::uint32_t>(b);
  rate = std::clamp<std::uint32_t>(rate, 1000000, 8000000);
  if (master) rate <<= 1;
  return rate;
}

}  // namespace kelvo::recording_format
