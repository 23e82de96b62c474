// Start-up and run: the process entry's assembly of the application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace kelvo {

// Configures the framework, builds the context and runs the event loop; returns the exit code.
int run();
// The same with a given context and command handler (test programs bring their own page).
int run_with(fw::Context context, fw::InvokeHandler invoke);

// The setup hook: folders, settings, pruning, state, the Print Screen value, update state, tray,
// overlays, hotkeys, autostart and the background update task, in this order.
fw::Result<void> setup_app(fw::App& app);

// Switches off the system's own use of the Print Screen key in the per-user value store;
// returns the standard-error line to print, if any.
std::optional<std::string> disable_print_screen_snipping(const std::optional<std::string>& store_file = std::nullopt);
inline constexpr std::string_view print_screen_disabled = "kelvo: disabled PrintScreen -> Snipping Tool";

// The same switch-off made through the desktop's own keyboard shortcuts (Xfce's, GNOME's):
// Print, Shift+Print and Ctrl+Print no longer start its screenshot tool. Prints what it did;
// true when a binding was taken out.
bool release_desktop_print_screen();

// The run-event rule: closing the last window never ends the program.
void on_run_event(fw::App& app, const fw::RunEvent& event);

}  // namespace kelvo
