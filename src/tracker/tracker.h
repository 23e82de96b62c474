// The object tracker: the frames it reads from the master (grey pyramid and half-size colour,
// made from the decoder's NV12 with integer arithmetic) and the tracker itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "framework/types.h"
#include "src/recording/decoder.h"

namespace kelvo::tracker {

// ==== Frame source ====

// 8-bit grey, rows top to bottom, each exactly `width` bytes.
struct GrayImage {
  std::size_t width = 0;
  std::size_t height = 0;
  fw::Bytes data;
};

// One decoded frame as the tracker keeps it: four grey levels, each half the size of the one
// before (level 0 is half the recording's size), and a colour image of level 0's size. A plain
// value: copies are deep.
struct TrackFrame {
  double t = 0;          // presentation time, ms
  GrayImage gray2;       // level 0: 2 × 2 box mean of the luma plane
  GrayImage gray4;       // level 1: 2 × 2 box mean of gray2
  GrayImage gray8;       // level 2: 4 × 4 box mean of gray2
  GrayImage gray16;      // level 3: 2 × 2 box mean of gray8
  std::optional<fw::Bytes> color;  // gray2's size, B, G, R per pixel; every master frame has it

  // An independent deep copy.
  TrackFrame clone() const { return *this; }
  // Level 0 to 3; higher numbers give level 3.
  const GrayImage& level(unsigned k) const {
    return k == 0 ? gray2 : k == 1 ? gray4 : k == 2 ? gray8 : gray16;
  }
};

// A point in level-0 pixels; pixel (c, r) has its sample at (c, r).
struct Point {
  double x = 0;
  double y = 0;
};

// A rectangle cut from a grey image, with its top-left corner in that image.
struct TemplatePatch {
  fw::Bytes pixels;  // row-major, stride = width
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  bool empty() const { return width == 0 || height == 0; }
};

// The opened master and its size (even, as the decoder gives it). Used by one thread.
struct TrackFrameSource {
  decoder::Decoder decoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// decoder::open's result as a source; its texts unchanged.
fw::Result<TrackFrameSource> open_frame_source(const std::string& path);
TrackFrameSource frame_source(decoder::Decoder decoder);

// The decoder position for a time in ms: ms × 10000 truncated, 0 for NaN and for anything at or
// below 0, the largest value from 2^63 up.
std::int64_t reader_position(double ms);

// Seeks back to the key frame at or before `ms` (decoder flushed, end cleared); "seek video: "
// and the media text on failure.
fw::Result<void> set_reader_position(TrackFrameSource& source, double ms);

// The next frame, none at the end of the stream, or the decoder's text.
fw::Result<std::optional<TrackFrame>> next_frame(TrackFrameSource& source);

// Positions the source at `ms` and returns the first frame there: one at or before `ms` whenever
// the recording has such a frame (a landing past `ms` starts again from the first frame).
fw::Result<std::optional<TrackFrame>> seek_frames(TrackFrameSource& source, double ms);

// ⌊W/f⌋ × ⌊H/f⌋ means of f × f blocks, halves rounded up; right and bottom leftovers ignored.
// Any factor from 1 works (2 and 4 are the ones used); factor 0 gives an empty image.
GrayImage box_downscale(const GrayImage& image, unsigned factor);

// The tracker's frame from packed NV12 of width × height (luma rows, then ⌊height/2⌋ rows of
// U, V pairs) and a 100-ns time. Fewer bytes than that: the decoder's "decode video: decoded
// frame smaller than expected" text.
fw::Result<TrackFrame> track_frame_from_nv12(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                             std::uint32_t height, std::int64_t time);

}  // namespace kelvo::tracker
