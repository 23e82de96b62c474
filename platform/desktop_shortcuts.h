// The running desktop's own keyboard shortcuts for the Print key: the bindings of Print, Shift+Print
// and Ctrl+Print to the desktop's screenshot tool are taken out of the desktop's own setting, so
// that the keys reach the program. Xfce (xfconf) and GNOME (GSettings) are reached; others are not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Whether a binding in GTK's accelerator form ("<Primary>Print", "<Shift>Print", "Print") is one
// of the three combinations.
bool is_print_binding(std::string_view accelerator);

}  // namespace platform::desktop_shortcuts
