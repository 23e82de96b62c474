// The recording panel window that opens when a recording is saved: a small utility window kept
// above the others, near the bottom-right corner of the work area of the recording's monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "src/shell/rect.h"

namespace kelvo {

// Opens the panel of the recording near its rectangle, after destroying every open panel;
// `copied` tells whether the video went on the clipboard just before. Blocks until the window
// is shown; not for the main thread (its window calls run there).
fw::Result<void> show_recording_panel(fw::App& app, const std::string& id, const Rect& rect, bool copied);

namespace recording {

// A panel's window label is this and the id.
inline constexpr std::string_view panel_prefix = "recording-";

// A panel's window label starts with "recording-", letter case included.
bool is_panel_label(std::string_view label);

// The first monitor whose full rectangle holds the rectangle's centre, else the primary.
std::optional<fw::MonitorInfo> panel_monitor(const std::vector<fw::MonitorInfo>& monitors,
                                             const std::optional<fw::MonitorInfo>& primary, const Rect& rect);

// The panel's top-left corner: 376 × 334 logical pixels in from the work area's bottom-right
// corner, at the monitor's scale, each times the desktop's text scale.
fw::PhysicalPosition panel_position(const fw::MonitorInfo& monitor, double text_scale = 1.0);

// The panel window of the id, built hidden; the page learns `copied` false from "&copied=0".
// 360 × 318 at the 96-DPI text size, larger by the desktop's text scale, which its text and
// buttons need (the page's text grows by it).
fw::WindowOptions panel_window_options(const std::string& id, bool copied, double text_scale = 1.0);

}  // namespace recording

}  // namespace kelvo
