// The running desktop's own keyboard shortcuts for the Print key: the bindings of Print, Shift+Print
// and Ctrl+Print to the desktop's screenshot tool are taken out of the desktop's own setting, so
// that the keys reach the program. Xfce (xfconf) and GNOME (GSettings) are reached; others are not.
#pragma once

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
