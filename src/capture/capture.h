// Screen capture: the capture session and the grabbed monitors it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"
#include "platform/frame_cover.h"
#include "src/capture/rect.h"

namespace kelvo {

enum class CaptureMode : std::uint8_t { copy = 0, edit = 1, record = 2 };

// An unsigned decimal as labels and frame paths write it: an optional "+", then digits only,
// fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

inline const char* capture_mode_text(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::copy: return "copy";
    case CaptureMode::edit: return "edit";
    case CaptureMode::record: return "record";
  }
  return "copy";
}

// One grabbed monitor: RGBA pixels with the monitor's place, size and scale.
struct MonitorFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  fw::Bytes rgba;
};

// One top-level window of the capture-time snapshot.
struct WindowInfo {
  Rect rect;
  std::string title;
};

namespace capture {
// A PNG of colour type 6 at 8 bits per channel, fast deflate, a filter chosen per row; no colour
// profile or metadata. The pixels must be width x height x 4 bytes.
fw::Result<fw::Bytes> encode_png(const fw::RgbaImage& image);

// The lossless optimiser: the pixels of a PNG re-filtered twice (no filter, and the filter of
// least absolute sum per row), each compressed by libdeflate at level 5, the smaller kept; an
// image that is opaque throughout is written without its alpha channel. Errors are the decoder's.
fw::Result<fw::Bytes> optimize_png(const fw::Bytes& png);
}  // namespace capture

// Any PNG as 8-bit RGBA; images needing more than 512 MiB decoded are refused before anything
// is allocated for them. Errors read "decode png: " and the reason.
fw::Result<fw::RgbaImage> decode_png(const fw::Bytes& png);

struct CaptureSession {
  std::vector<MonitorFrame> frames;
  std::vector<Rect> monitors;
  std::vector<WindowInfo> windows;
  std::uint64_t session = 0;
  CaptureMode mode = CaptureMode::copy;
  // The frozen frame on the screen while the overlays' pages draw; none when X could not show it.
  std::shared_ptr<platform::FrameCovers> covers;
};

}  // namespace kelvo
