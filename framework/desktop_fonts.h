// The desktop's own fonts by role, under their real family names: what the page shows and draws
// in place of fonts a Linux desktop does not have.
#pragma once

#include <string>

namespace fw {

struct DesktopFonts {
  // GTK's font setting (gtk-font-name), the one the desktop's own windows use.
  std::string interface_font;
  // What fontconfig picks for the generic families.
  std::string sans_serif;
  std::string serif;
  std::string monospace;
  std::string cursive;
};

// The family fontconfig draws a font pattern such as "sans-serif" or "Cantarell" with.
std::string fontconfig_family(const std::string& pattern);

// Main thread: reads GTK's settings.
DesktopFonts desktop_fonts();

// The fonts as a JSON object with the keys interface, sansSerif, serif, monospace and cursive.
std::string desktop_fonts_json(const DesktopFonts& fonts);

}  // namespace fw
