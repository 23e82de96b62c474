// The tray's menu handler: what each row of the menu does, and the icon's creation with the menu
// and the handler.
#pragma once

#include <string>

#include "framework/app.h"
#include "src/shell/tray.h"

namespace kelvo::tray {

// Setup's tray icon: the default window icon, the tooltip "kelvo", the built menu.
fw::Result<void> create(fw::App& app);

// The menu handler, on the main thread.
void on_menu_event(fw::App& app, const std::string& id);

// One update check whose result is dropped.
void check_updates_task(fw::App& app);

}  // namespace kelvo::tray
