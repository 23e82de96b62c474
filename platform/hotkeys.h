// The global-hotkey facility of this session, picked once at start.
#pragma once

#include <memory>

#include "framework/app.h"

namespace platform {

// The desktop's own shortcuts on Wayland (platform/hotkeys_wayland.h), key grabs on X11
// (framework/hotkeys.h).
std::unique_ptr<fw::Facility> global_shortcut_facility();

}  // namespace platform
