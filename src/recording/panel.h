// The recording panel window that opens when a recording is saved.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/capture/rect.h"

namespace kelvo {

// Opens the panel of the recording near its rectangle; `copied` tells whether the video went on
// the clipboard just before. Until the panel window exists this answers that it is not built, and
// the recorder shows its "Recording saved" notification in its place.
fw::Result<void> show_recording_panel(fw::App& app, const std::string& id, const Rect& rect, bool copied);

}  // namespace kelvo
