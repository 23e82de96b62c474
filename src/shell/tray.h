// The tray icon "main": the icon with its menu, the menu's rebuild from the live state, and the
// idle, warning and recording states of its picture and tooltip. The rows and what they do are
// declared above every subsystem they reach (src/app/tray_menu) and handed in at creation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"
#include "src/shell/settings.h"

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

// Once the hotkeys of the start have settled, one notification says what the user must know: the
// keys another program holds and how to get them, or, when a few seconds later (a desktop's panel
// may start beside the program at log-in) no tray host shows the icon, that kelvo runs, which of
// its keys reach it, and the held ones.
void tell_at_start(fw::App& app, std::vector<std::string> taken, std::string place);

// That notification's title and body for the hotkeys of the settings, the texts of those another
// program holds, where the desktop's shortcuts are changed and whether a tray host shows the icon;
// none when there is nothing to tell.
std::optional<std::pair<std::string, std::string>> start_notice(const Hotkeys& hotkeys, const std::vector<std::string>& taken,
                                                                const std::string& place, bool tray_seen);

// The 32x32 RGBA picture of the recording state.
fw::RgbaImage recording_icon();

}  // namespace kelvo::tray
