// The export frame message: one output frame's overlay crops and its two times, sent by the
// page as the raw body of `video_export_frame` — a 40-byte little-endian header, then the first
// crop's RGBA pixels, then each further crop's x, y, w, h (16 bytes) and its pixels. The header's
// second word counts the further crops, so a message with one crop is the header and its pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "framework/app.h"
#include "framework/types.h"
#include "src/video/video_composite.h"

namespace kelvo::video {

inline constexpr std::size_t export_frame_header_size = 40;
inline constexpr std::size_t export_crop_header_size = 16;

struct CropPixels {
  Crop crop;
  std::vector<std::uint8_t> pixels;  // crop.w × crop.h × 4 bytes, RGBA, straight alpha
};

struct ExportFrame {
  std::uint32_t handle = 0;
  double source_ms = 0;  // the master's time whose frame the overlay belongs on
  double output_ms = 0;  // this frame's time in the exported video
  Crop crop;
  std::vector<std::uint8_t> pixels;  // crop.w × crop.h × 4 bytes, RGBA, straight alpha
  // Crops far from the first: the page sends the parts of a frame it drew in, not one box
  // around them all. No two touch the same 2 × 2 block, so each block is blended once.
  std::vector<CropPixels> more;
};

// The handle of a body that is long enough to hold the header; none otherwise. Nothing else of
// the body is checked.
std::optional<std::uint32_t> export_frame_handle(const fw::Payload& body);

// Checks the request body and reads it; the pixels are copied once. The check of the crops is
// O(n log n) in their number, and the whole read is linear in the body's size otherwise.
fw::Result<ExportFrame> read_export_frame(const fw::Payload& body);

// The message's bytes, as the page writes them. The pixels go out as they
// are, matching the crop or not, so tests can build bodies the reader refuses.
std::vector<std::uint8_t> write_export_frame(const ExportFrame& frame);

}  // namespace kelvo::video
