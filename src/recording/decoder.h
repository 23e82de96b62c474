// The recorder's video decoder: frames of a video file as packed NV12 with their
// times, over platform/media.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/types.h"
#include "platform/media.h"
#include "src/recording/recording_format.h"

namespace kelvo::decoder {

// The text after "decode video: " when a picture holds fewer bytes than the frame needs.
inline constexpr const char* short_frame_text = "decoded frame smaller than expected (0xC00D36CB)";

struct Decoder {
  std::unique_ptr<media::VideoReader> reader;
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::int64_t previous_time = -recording_format::frame_duration;
};

struct Frame {
  fw::Bytes nv12;       // width × height × 3 / 2 bytes
  std::int64_t time = 0;  // 100-ns units
};

// "open video: " and the media text on failure.
fw::Result<Decoder> open(const std::string& path);
// The same rules over a reader that is already open (the fakes of tests).
Decoder from_reader(std::unique_ptr<media::VideoReader> reader);

// The next frame in presentation order, none at the end (then and on every later call), or
// "decode video: " and a text.
fw::Result<std::optional<Frame>> read_frame(Decoder& decoder);

// Backward seek (100 ns): the next frame is the key frame at or before `time`, the first frame
// for earlier times. "seek video: " and the text on failure.
fw::Result<void> set_position(Decoder& decoder, std::int64_t time);

// Copies `height` luma rows and `height` / 2 chroma rows (starting `plane_rows` × stride in)
// into the packed `dst`; false when the source is too small.
bool copy_nv12_rows(const std::uint8_t* src, std::size_t length, std::size_t stride, std::size_t plane_rows,
                    std::uint32_t width, std::uint32_t height, std::uint8_t* dst);

}  // namespace kelvo::decoder
