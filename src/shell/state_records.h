// The records the managed state holds: the capture session with its grabbed monitors and windows,
// the capture mode, and the border handle of a running recording.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/types.h"
#include "platform/frame_cover.h"
#include "src/shell/rect.h"

namespace kelvo::recording {

// The border a running recording holds: move-only, and its end asks the window to close, so
// dropping the recording's record never leaves a frame on the screen.
class BorderHandle {
 public:
  BorderHandle() = default;
  explicit BorderHandle(std::function<void()> close) : close_(std::move(close)) {}
  BorderHandle(BorderHandle&& other) noexcept : close_(std::exchange(other.close_, nullptr)) {}
  BorderHandle& operator=(BorderHandle&& other) noexcept {
    if (this != &other) {
      close();
      close_ = std::exchange(other.close_, nullptr);
    }
    return *this;
  }
  BorderHandle(const BorderHandle&) = delete;
  BorderHandle& operator=(const BorderHandle&) = delete;
  ~BorderHandle() { close(); }

  explicit operator bool() const { return static_cast<bool>(close_); }
  // Posts the close once; the handle holds nothing afterwards.
  void close() {
    if (auto close = std::exchange(close_, nullptr)) close();
  }

 private:
  std::function<void()> close_;
};

}  // namespace kelvo::recording

namespace kelvo {

enum class CaptureMode : std::uint8_t { copy = 0, edit = 1, record = 2 };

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

struct CaptureSession {
  std::vector<MonitorFrame> frames;
  std::vector<Rect> monitors;
  std::vector<WindowInfo> windows;
  std::uint64_t session = 0;
  CaptureMode mode = CaptureMode::copy;
  bool window_picks = true;
  // The frozen frame on the screen while the overlays' pages draw; none when X could not show it.
  std::shared_ptr<platform::FrameCovers> covers;
};

}  // namespace kelvo
