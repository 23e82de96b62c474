// Reading and writing the export frame message. Fields are assembled byte by byte, so the
// message reads the same whatever the host's byte order.
#include "src/video/export_frame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <variant>

namespace kelvo::video {

namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

double read_f64(const std::uint8_t* p) {
  return std::bit_cast<double>(std::uint64_t(read_u32(p)) | std::uint64_t(read_u32(p + 4)) << 32);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void put_f64(std::uint8_t* p, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  put_u32(p, std::uint32_t(bits));
  put_u32(p + 4, std::uint32_t(bits >> 32));
}

}  // namespace

fw::Result<ExportFrame> read_export_frame(const fw::Payload& body) {
  const auto* raw = std::get_if<fw::Bytes>(&body);
  if (!raw) return fw::fail("expected raw bytes");
  const fw::Bytes& bytes = *raw;
  if (bytes.size() < export_frame_header_size) return fw::fail("export frame: short header");
  const std::uint8_t* p = bytes.data();
  Crop crop{read_u32(p + 24), read_u32(p + 28), read_u32(p + 32), read_u32(p + 36)};
  // Below 2^62, four times the area still fits in 64 bits.
  std::uint64_t area = std::uint64_t(crop.w) * crop.h;
  if (area >= (std::uint64_t(1) << 62)) return fw::fail("export frame: bad size");
  std::uint64_t expected = 4 * area;
  std::uint64_t got = bytes.size() - export_frame_header_size;
  if (got != expected)
    return fw::fail("export frame: expected " + std::to_string(expected) + " bytes of pixels, got " +
                    std::to_string(got));
  ExportFrame frame;
  frame.handle = read_u32(p);
  frame.source_ms = read_f64(p + 8);
  frame.output_ms = read_f64(p + 16);
  if (!std::isfinite(frame.source_ms) || !std::isfinite(frame.output_ms)) return fw::fail("export frame: bad time");
  frame.crop = crop;
  frame.pixels.assign(bytes.begin() + export_frame_header_size, bytes.end());
  return frame;
}

std::vector<std::uint8_t> write_export_frame(const ExportFrame& frame) {
  std::vector<std::uint8_t> bytes(export_frame_header_size + frame.pixels.size());
  std::uint8_t* p = bytes.data();
  put_u32(p, frame.handle);
  put_u32(p + 4, 0);
  put_f64(p + 8, frame.source_ms);
  put_f64(p + 16, frame.output_ms);
  put_u32(p + 24, frame.crop.x);
  put_u32(p + 28, frame.crop.y);
  put_u32(p + 32, frame.crop.w);
  put_u32(p + 36, frame.crop.h);
  std::copy(frame.pixels.begin(), frame.pixels.end(), p + export_frame_header_size);
  return bytes;
}

}  // namespace kelvo::video
