// The tray's menu: each row with its id, text, rule and handler in one table, the menu those rows
// make for a state, and the icon's creation with them. Its rows reach every subsystem.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/tray.h"
#include "src/shell/settings.h"
#include "src/shell/store.h"

namespace kelvo::tray {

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

// Whether a row's handler answers a chosen id; on_menu_event ignores any other.
bool handles(const std::string& id);

// Setup's tray icon: the default window icon, the tooltip "kelvo", the built menu.
fw::Result<void> create(fw::App& app);

// The menu handler, on the main thread.
void on_menu_event(fw::App& app, const std::string& id);

// One update check whose result is dropped.
void check_updates_task(fw::App& app);

}  // namespace kelvo::tray
