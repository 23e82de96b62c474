// The export frame message: one output frame's overlay crop and its two times, sent by the
// page as the raw body of `video_export_frame` — a 40-byte little-endian header, then the
// crop's RGBA pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/app.h"
#include "framework/types.h"
#include "src/video/video_composite.h"

namespace kelvo::video {

inline constexpr std::size_t export_frame_header_size = 40;

struct ExportFrame {
  std::uint32_t handle = 0;
  double source_ms = 0;  // the master's time whose frame the overlay belongs on
  double output_ms = 0;  // this frame's time in the exported video
  Crop crop;
  std::vector<std::uint8_t> pixels;  // crop.w × crop.h × 4 bytes, RGBA, straight alpha
};

// Checks the request body and reads it; the pixels are copied once.
fw::Result<ExportFrame> read_export_frame(const fw::Payload& body);

// The message's bytes (reserved field 0), as the page writes them. The pixels go out as they
// are, matching the crop or not, so tests can build bodies the reader refuses.
std::vector<std::uint8_t> write_export_frame(const ExportFrame& frame);

}  // namespace kelvo::video
