// The tray icon "main": the icon with its menu, the menu's rebuild from the live state, and the
// idle, warning and recording states of its picture and tooltip. The rows and what they do are
// declared above every subsystem they reach (src/app/tray_menu) and handed in at creation.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/tray.h"

namespace kelvo::tray {

inline constexpr const char* icon_id = "main";

// The menu from the live state, at creation and at each refresh.
using MenuSource = std::function<fw::Result<fw::Menu>(fw::App&)>;

// The icon "main": the default window icon, the tooltip "kelvo", the menu `rows` builds, and
// `handler` for the chosen row's id (on the main thread).
fw::Result<void> create_icon(fw::App& app, MenuSource rows, fw::MenuHandler handler);

// These find the icon "main" and do nothing without it; they may be called from any thread.
// The menu is rebuilt by the source given to create_icon.
void refresh_menu(fw::App& app);
void set_recording_state(fw::App& app, bool recording);
void set_warning(fw::App& app, const std::optional<std::string>& text);

// A few seconds after the start (a desktop's panel may start beside the program at log-in),
// tells once in a notification that no tray host shows the icon, and which keys reach the program.
void tell_if_unseen(fw::App& app);

// The 32x32 RGBA picture of the recording state.
fw::RgbaImage recording_icon();

}  // namespace kelvo::tray
