// Screen recording: the recording state and its stop request.
#pragma once

#include "framework/app.h"

namespace kelvo::recording {

// Whether a recording runs (a test under the recording lock alone).
bool is_recording(fw::App& app);

// Sets the stop flag and closes the border window; returns at once.
void request_stop(fw::App& app);

// The quit path: stop, wait up to 10 s for the recorder and its record thread to end, then ask
// the loop to exit with code 0.
void stop_then_exit(fw::App& app);

}  // namespace kelvo::recording
