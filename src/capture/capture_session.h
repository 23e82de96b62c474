// The capture session and its overlay windows: triggers, the session's start and end, the
// overlay records and commands, and window picking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "src/capture/capture.h"
#include "src/shell/state.h"

namespace kelvo {

// The grab and the window snapshot, behind an interface so the session logic runs against a
// fake as well as the X server.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Every monitor at once, in enumeration order.
  virtual fw::Result<std::vector<MonitorFrame>> capture_monitors() = 0;
  // Visible top-level windows of other programs, topmost first.
  virtual std::vector<WindowInfo> list_windows() = 0;
  // False where the desktop lists no windows at all, so that none can be clicked to pick.
  virtual bool lists_windows() { return true; }
  // Monitor rectangles without grabbing (for pre-building overlays).
  virtual fw::Result<std::vector<Rect>> monitor_rects() = 0;
  // Touches once, ahead, the memory a capture's grab and frozen frame take, so that the first
  // capture shows its frame as soon as the next.
  virtual void prepare() {}
};

// The desktop of the session the program runs on.
fw::Result<std::shared_ptr<Desktop>> open_system_desktop();

struct OverlayInfo {
  std::uint64_t session = 0;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
  CaptureMode mode = CaptureMode::copy;
  Rect virtual_rect;
  bool window_picks = true;  // a click picks the window under it

  static std::optional<OverlayInfo> for_monitor(const CaptureSession& session, std::uint64_t index);
};

fw::Json to_json(const OverlayInfo& info);
std::vector<Rect> monitor_rects(const std::vector<MonitorFrame>& frames);
// The bounding box of the rectangles, w and h not below 0.
Rect bounding_rect(const std::vector<Rect>& rects);
// The index of a label "overlay-<decimal>", or nothing.
std::optional<std::uint64_t> overlay_label_index(std::string_view label);
// The topmost window of the snapshot containing the point.
std::optional<Rect> pick_window(const std::vector<WindowInfo>& windows, std::int32_t x, std::int32_t y);

namespace commands {

// Starts the capture thread and returns at once.
void spawn_begin_capture(fw::App& app, CaptureMode mode);
// The capture thread's body.
void begin_capture(fw::App& app, CaptureMode mode);

// Who ends the capture: only the grabbing thread may clear the busy flag without a session
// (anyone else would open the door to an update install while a grab still runs).
enum class EndedBy { other, grab };
void end_capture(fw::App& app, EndedBy by = EndedBy::other);

fw::Result<void> ensure_overlay_windows(fw::App& app, const std::vector<Rect>& monitors);
void show_capture_overlays(fw::App& app);

fw::Result<fw::Json> overlay_info(fw::App& app, std::uint64_t index);
void overlay_ready(fw::App& app, std::uint64_t index, std::uint64_t session);
// The overlay has acted on the input done on its frozen frame before it took over.
void overlay_input_taken(fw::App& app, std::uint64_t index, std::uint64_t session);
fw::Json window_at_point(fw::App& app, std::int32_t x, std::int32_t y);
void on_overlay_window_event(fw::App& app, const fw::Window& window, const fw::WindowEvent& event);

}  // namespace commands

}  // namespace kelvo
