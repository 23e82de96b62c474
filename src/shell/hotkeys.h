// Global hotkey registration: makes the registered hotkeys match the `Hotkeys` of the settings.
#pragma once

#include <functional>

#include "framework/app.h"
#include "framework/hotkeys.h"
#include "src/shell/state.h"
#include "src/shell/settings.h"

namespace kelvo {

// Starts a capture in a mode; called on the hotkeys' own thread on each press of a hotkey, so it must
// hand the capture to a thread of its own at once.
using CaptureTrigger = std::function<void(fw::App&, CaptureMode)>;

// Drops every hotkey the program holds, checks the three texts in the order copy, edit, record,
// then registers them in that order, stopping at the first refusal. Nothing on success, else
// "bad <name> hotkey '<text>': <parser's message>" or "register <text>: <facility's message>",
// or the facility's message alone when dropping fails. Main thread.
fw::Result<void> apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger);

// The same against any registry of global shortcuts.
fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger);

}  // namespace kelvo
