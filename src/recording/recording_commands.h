// The recording commands' bodies over the running program: start_recording, with the record
// thread's and the start's hosts on the application state.
#pragma once

#include <memory>

#include "framework/app.h"
#include "src/shell/rect.h"
#include "src/recording/recorder.h"

namespace kelvo {

namespace commands {

// Runs on an async worker: the capture session ends, the recording starts, and the call is
// answered once it runs (failures after the session ended are also shown as "Recording failed").
fw::Result<void> start_recording(fw::App& app, const Rect& rect);

}  // namespace commands

}  // namespace kelvo
