// The running desktop's own keyboard shortcuts. For the Print key: the bindings of Print, Shift+Print
// and Ctrl+Print to the desktop's screenshot tool are taken out of the desktop's own setting, so
// that the keys reach the program (Xfce through xfconf, GNOME through GSettings). Where no program
// can grab a key (Wayland), kelvo's own hotkeys are written into GNOME's custom shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/hotkeys.h"
#include "framework/types.h"

namespace platform::desktop_shortcuts {

struct Released {
  std::string desktop;                // "Xfce", "GNOME"
  std::vector<std::string> bindings;  // as the desktop names them: "Print", "<Shift>Print"
};

// Frees Print, Shift+Print and Ctrl+Print from the bindings of the desktops that
// $XDG_CURRENT_DESKTOP names. One entry per desktop reached (its bindings empty when none held
// the keys); an error names the desktop and what failed. Blocks for at most a few seconds.
fw::Result<std::vector<Released>> release_print_screen();

// Where the desktop that $XDG_CURRENT_DESKTOP names has its own keyboard shortcuts changed, in
// words for a notice: "Xfce's Keyboard settings (Application Shortcuts)".
std::string shortcuts_place();

// Whether a binding in GTK's accelerator form ("<Primary>Print", "<Shift>Print", "Print") is one
// of the three combinations.
bool is_print_binding(std::string_view accelerator);

// Whether $XDG_CURRENT_DESKTOP names the desktop, in any letter case.
bool desktop_named(std::string_view desktop);

// ---- kelvo's actions bound in the desktop's own shortcuts ----

// An action of the running kelvo bound to keys: its id, its name in the desktop's list of
// shortcuts, the command line the desktop runs for it, and the keys.
struct ActionBinding {
  std::string id;
  std::string name;
  std::string command;
  fw::Accelerator accelerator;
};

// The keys in GTK's accelerator form, as GNOME stores them: "<Shift>Print", "<Primary><Alt>a".
std::string gnome_accelerator(const fw::Accelerator& accelerator);
// The keys as one Qt key code (the key with the modifier bits), as KDE's kglobalaccel takes them.
std::int32_t qt_key(const fw::Accelerator& accelerator);
// The keys as the GlobalShortcuts portal's preferred trigger: "CTRL+SHIFT+Print", "LOGO+a".
std::string portal_trigger(const fw::Accelerator& accelerator);

// GNOME's custom shortcuts: the binding (name, command, keys) is written at a path of kelvo's own
// and listed beside the user's own. Fails with fw::shortcut_taken when another of GNOME's bindings
// holds the keys (the settings daemon would not get them), or with what is missing.
fw::Result<void> bind_gnome(const ActionBinding& binding);
// Takes kelvo's bindings out of GNOME's custom shortcuts; the user's own stay.
void unbind_gnome();

// A binding of the desktop's own: the setting that holds it, its text as the desktop writes it, and
// the key and modifiers it takes.
struct DesktopBinding {
  std::string action;   // the setting's key: "show-screenshot-ui"
  std::string binding;  // "<Shift>Print"
  fw::Accelerator accelerator;
};

// GNOME's bindings (its shell's, its settings daemon's, its window manager's) when
// $XDG_CURRENT_DESKTOP names GNOME; none elsewhere, and none of a schema that is not installed.
std::vector<DesktopBinding> gnome_bindings();

// The key and modifiers of a binding in GTK's accelerator form; none for a text that names no key
// or a modifier the program's hotkeys cannot hold.
std::optional<fw::Accelerator> binding_accelerator(std::string_view binding);

// While it lives, calls `changed` on the thread's default main context each time one of GNOME's
// bindings changes. Null where GNOME is not the desktop.
class BindingsWatch {
 public:
  virtual ~BindingsWatch() = default;
};
std::unique_ptr<BindingsWatch> watch_gnome_bindings(std::function<void()> changed);

}  // namespace platform::desktop_shortcuts
