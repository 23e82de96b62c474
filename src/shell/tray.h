// The tray icon "main": its menu rows from the live state, and the idle, warning and recording
// states of its picture and tooltip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"
#include "src/shell/settings.h"
#include "src/shell/store.h"

namespace kelvo::tray {

inline constexpr const char* icon_id = "main";

// What one build of the menu reads, in the order it reads it.
struct MenuState {
  Settings settings;
  std::vector<RecentEntry> recent;  // newest first
  bool recording_at_top = false;    // asked before the first row
  bool recording_at_record = false; // asked again before the "record" row
  std::optional<std::string> available_version;
};

// The rows of the menu for a state.
fw::Menu menu_rows(const MenuState& state);

// Reads the live state and returns the menu.
fw::Result<fw::Menu> build_menu(fw::App& app);

// These find the icon "main" and do nothing without it; they may be called from any thread.
void refresh_menu(fw::App& app);
void set_recording_state(fw::App& app, bool recording);
void set_warning(fw::App& app, const std::optional<std::string>& text);

// A few seconds after the start (a desktop's panel may start beside the program at log-in),
// tells once in a notification that no tray host shows the icon, and which keys reach the program.
void tell_if_unseen(fw::App& app);

// The 32x32 RGBA picture of the recording state.
fw::RgbaImage recording_icon();

}  // namespace kelvo::tray
