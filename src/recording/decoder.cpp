// Decoded pictures into packed NV12 frames of the opened size.
#include "src/recording/decoder.h"

#include <algorithm>
#include <cstring>

namespace kelvo::decoder {

namespace {

fw::Error short_frame() { return fw::fail(std::string("decode video: ") + short_frame_text); }

// yuv420p planes interleaved into packed NV12 of width × height (the top-left part).
bool interleave_yuv420p(const media::Picture& p, std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
  if (height < 2 || width == 0) return false;
  const std::size_t cw = width / 2, ch = height / 2;
  if (p.strides[0] < width || p.strides[1] < cw || p.strides[2] < cw) return false;
  if (!p.planes[0] || !p.planes[1] || !p.planes[2]) return false;
  if (p.plane_bytes[0] < (height - 1) * p.strides[0] + width) return false;
  if (p.plane_bytes[1] < (ch - 1) * p.strides[1] + cw) return false;
  if (p.plane_bytes[2] < (ch - 1) * p.strides[2] + cw) return false;
  for (std::size_t y = 0; y < height; ++y) std::memcpy(dst + y * width, p.planes[0] + y * p.strides[0], width);
  std::uint8_t* chroma = dst + std::size_t{width} * height;
  for (std::size_t y = 0; y < ch; ++y) {
    const std::uint8_t* u = p.planes[1] + y * p.strides[1];
    const std::uint8_t* v = p.planes[2] + y * p.strides[2];
    std::uint8_t* out = chroma + y * width;
    for (std::size_t x = 0; x < cw; ++x) {
      out[2 * x] = u[x];
      out[2 * x + 1] = v[x];
    }
  }
  return true;
}

}  // namespace

bool copy_nv12_rows(const std::uint8_t* src, std::size_t length, std::size_t stride, std::size_t plane_rows,
                    std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
  if (plane_rows < height || stride < width || height < 2) return false;
  // The end of the last chroma row, without overflow.
  std::size_t rows = plane_rows + height / 2 - 1, end = 0;
  if (rows < plane_rows || __builtin_mul_overflow(stride, rows, &end) || __builtin_add_overflow(end, width, &end))
    return false;
  if (length < end) return false;
  for (std::size_t row = 0; row < height; ++row) std::memcpy(dst + row * width, src + row * stride, width);
  std::uint8_t* chroma = dst + std::size_t{height} * width;
  for (std::size_t row = 0; row < height / 2; ++row)
    std::memcpy(chroma + row * width, src + (plane_rows + row) * stride, width);
  return true;
}

Decoder from_reader(std::unique_ptr<media::VideoReader> reader) {
  Decoder d;
  d.width = reader->width() & ~1u;
  d.height = reader->height() & ~1u;
  d.reader = std::move(reader);
  return d;
}

fw::Result<Decoder> open(const std::string& path) {
  auto reader = media::open_video_reader(path);
  if (!reader) return fw::fail("open video: " + reader.error());
  return from_reader(std::move(*reader));
}

fw::Result<std::optional<Frame>> read_frame(Decoder& d) {
  auto read = d.reader->read();
  if (!read) return fw::fail("decode video: " + read.error());
  if (!*read) return std::optional<Frame>{};
  const media::Picture& p = **read;

  Frame frame;
  frame.time = p.time ? *p.time : d.previous_time + recording_format::frame_duration;
  d.previous_time = frame.time;

  // The picture's own size is untrusted: smaller than opened is refused, larger is cropped.
  if (p.width < d.width || p.height < d.height) return short_frame();
  frame.nv12.assign(std::size_t{d.width} * d.height * 3 / 2, 0);
  bool copied = false;
  if (p.format == media::Picture::Format::nv12)
    copied = p.data && copy_nv12_rows(p.data, p.length, p.stride, p.plane_rows, d.width, d.height, frame.nv12.data());
  else
    copied = interleave_yuv420p(p, d.width, d.height, frame.nv12.data());
  if (!copied) return short_frame();
  return std::optional<Frame>(std::move(frame));
}

fw::Result<void> set_position(Decoder& d, std::int64_t time) {
  if (auto sought = d.reader->seek(time); !sought) return fw::fail("seek video: " + sought.error());
  return {};
}

}  // namespace kelvo::decoder
