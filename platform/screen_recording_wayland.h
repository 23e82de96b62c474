// The recording's screen on Wayland: the desktop's screen-cast portal and PipeWire.
#pragma once

#include <memory>

#include "framework/types.h"
#include "platform/rect.h"
#include "platform/screen_recording.h"

namespace platform {

// A cast of the monitor that holds the rectangle (physical pixels, each monitor at its logical
// place times its scale), cropped to it. The first start on a desktop that asks shows the
// desktop's question; the answer's restore token is kept for the next ones. Errors carry the
// portal's reason (cancelled, refused) or what failed.
fw::Result<std::unique_ptr<RecordingScreen>> open_wayland_recording_screen(const Rect& rect);

}  // namespace platform
