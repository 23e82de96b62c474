// H.264-in-MP4 writing and video reading over FFmpeg, behind two small interfaces (the tests'
// in-memory fakes are in tests/support/fakes/media.h). Every FFmpeg call of the program lives in
// platform/media_*.cpp, one file a job: the writer, the remux, the reader, the scaler, the probes;
// the rules of the recorder's encoder and decoder (src/recording/encoder, src/recording/decoder)
// sit on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"

namespace kelvo::media {

// The x264 preset of every software writer (no tune): recorder_bench's pick, the slowest one that
// drops no frame on two cores. ultrafast cannot write the High profile the videos are declared with.
inline constexpr const char* x264_preset = "superfast";

// Every time the writer and the reader take or give is in these units a second.
inline constexpr std::int64_t time_units_per_second = 10'000'000;

// A failed media call: a system error FFmpeg passes on as the system's message and " (os error N)";
// one of FFmpeg's own as av_strerror's message without trailing white space, " (0x", the code as
// eight upper-case hex digits of its 32-bit value, ")"; the code alone ("0x...") when FFmpeg has
// no message for it.
std::string error_text(int code);

// ---- writing ----

// One video stream: H.264 High, no B-frames, progressive, SAR 1:1, BT.709 tv range, declared at
// `frame_rate`/1, times in `time_units_per_second` units kept exactly.
struct H264Settings {
  std::string path;
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::uint32_t frame_rate = 0;  // frames per second, at least 1; each packet lasts one frame of it
  std::uint32_t bitrate = 0;       // average, bits per second
  std::uint32_t keyframe_spacing = 0;  // at most this many frames apart; 0 = the encoder's default
  // The software writer encodes this many frames at once, whatever the machine's processors, so
  // that the frames it holds (lost to a kill) and the bytes it writes do not depend on them;
  // 0 = libx264's own choice for the machine.
  std::uint32_t frame_threads = 0;
  // The software writer's preset; only benchmarks that compare presets set another.
  std::string preset = x264_preset;
};

class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  // `nv12` holds width × height × 3 / 2 bytes; `time` is strictly after the previous one.
  // An error is the media error text (late errors of earlier frames show here).
  virtual fw::Result<void> write(const std::uint8_t* nv12, std::int64_t time) = 0;
  // Drains the encoder and writes the trailer. Dropping without finish leaves the file unfinished.
  virtual fw::Result<void> finish() = 0;
};

// attempt 1: a hardware H.264 encoder (fails when FFmpeg has none or its device does not open);
// attempt 2: libx264 with the settings' preset (`x264_preset` unless set).
enum class WriterAttempt { hardware = 1, software = 2 };

fw::Result<std::unique_ptr<VideoWriter>> open_h264_writer(const H264Settings& settings, WriterAttempt attempt);

// ---- reading ----

// A decoded picture as the reader hands it out; the pointers stay valid until the next call.
struct Picture {
  enum class Format { nv12, yuv420p };
  Format format = Format::nv12;
  std::uint32_t width = 0;   // the picture's own size, as decoded
  std::uint32_t height = 0;
  // nv12: one buffer, luma rows `stride` apart, chroma starting `plane_rows` × stride in.
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::size_t stride = 0;
  std::size_t plane_rows = 0;
  // yuv420p: three planes with their strides and the bytes available from each plane's start.
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  std::size_t strides[3] = {0, 0, 0};
  std::size_t plane_bytes[3] = {0, 0, 0};
  // presentation time in 100-ns units; none when the stream gives none
  std::optional<std::int64_t> time;
};

class VideoReader {
 public:
  virtual ~VideoReader() = default;
  // The decoder's cropped size (the display aperture), as opened.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // The next picture in presentation order, none at the end (drained first), or an error text
  // ("stream error" for a failed demuxer read, else the media error text).
  virtual fw::Result<std::optional<Picture>> read() = 0;
  // Backward seek to the key frame at or before `time` (100 ns), the first one for earlier
  // times; the decoder is flushed and the end cleared.
  virtual fw::Result<void> seek(std::int64_t time) = 0;
};

// The first video stream of the file; other streams are discarded.
fw::Result<std::unique_ptr<VideoReader>> open_video_reader(const std::string& path);

// Scales decoded pictures to packed B, G, R, X bytes (X means nothing) at a size of the caller's, BT.709
// limited range; for a preview painted beside the page. Keeps its scaling context between calls.
class BgrxScaler {
 public:
  BgrxScaler();
  ~BgrxScaler();
  BgrxScaler(const BgrxScaler&) = delete;
  BgrxScaler& operator=(const BgrxScaler&) = delete;
  // `out` holds height rows of `stride` bytes (at least width × 4).
  fw::Result<void> scale(const Picture& picture, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                         std::size_t stride);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- checking and finishing ----

struct VideoFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t duration = 0;  // 100-ns units; 0 when the container gives none
};

// Opens the first video stream and decodes its first picture: the media error text when the
// file is not a video that decodes.
fw::Result<VideoFacts> probe_video(const std::string& path);

// The end of the last video packet the file holds (its time plus its duration, in 100-ns
// units), found by reading packets without decoding; 0 when it holds none.
fw::Result<std::int64_t> packet_span(const std::string& path);

// Rewrites a finished fragmented MP4 as a plain one with its index in front, through a copy
// beside it (path + ".tmp") that replaces the file in one rename; the file is unchanged on failure.
// The writers call it from finish(). The index goes into room left for it ahead of the frames,
// `index_room` bytes or else as much as the fragments' sample count can need, in one pass; a room
// too small costs a second pass that moves the frames down behind the index.
fw::Result<void> remux_to_plain_mp4(const std::string& path, std::optional<std::int64_t> index_room = std::nullopt);

// The video samples that a fragmented MP4's fragments announce; nothing for a file that is not one.
std::optional<std::uint64_t> fragment_samples(const std::string& path);

// Cuts a fragmented MP4 back to its last whole fragment: a write that failed half way (a full
// disk) or a process killed mid-write leaves a fragment whose frames run past the file's end, and
// its last frame would not decode. True when something was cut; a file that is whole, or not a
// fragmented MP4, is left alone.
fw::Result<bool> trim_to_whole_fragments(const std::string& path);

}  // namespace kelvo::media
