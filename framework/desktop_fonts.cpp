#include "framework/desktop_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace fw {

std::string fontconfig_family(const std::string& pattern) {
  // A pattern of the family name alone: names with spaces or dashes are not parsed as styles.
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> p(FcPatternCreate(), FcPatternDestroy);
  FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(pattern.c_str()));
  FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
  FcDefaultSubstitute(p.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, p.get(), &result),
                                                                 FcPatternDestroy);
  FcChar8* family = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch || !family) return pattern;
  return reinterpret_cast<const char*>(family);
}

DesktopFonts desktop_fonts() {
  DesktopFonts fonts;
  fonts.sans_serif = fontconfig_family("sans-serif");
  fonts.serif = fontconfig_family("serif");
  fonts.monospace = fontconfig_family("monospace");
  fonts.cursive = fontconfig_family("cursive");
  // "Cantarell 11", or "Sans 10" where no settings daemon runs; its first family is the one
  // asked for, which fontconfig turns into the font drawn.
  fonts.interface_font = fonts.sans_serif;
  gchar* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name) {
    PangoFontDescription* description = pango_font_description_from_string(name);
    if (const char* families = pango_font_description_get_family(description)) {
      std::string first(families);
      first = first.substr(0, first.find(','));
      if (!first.empty()) fonts.interface_font = fontconfig_family(first);
    }
    pango_font_description_free(description);
    g_free(name);
  }
  return fonts;
}

std::string desktop_fonts_json(const DesktopFonts& fonts) {
  return nlohmann::ordered_json{{"interface", fonts.interface_font},
                                {"sansSerif", fonts.sans_serif},
                                {"serif", fonts.serif},
                                {"monospace", fonts.monospace},
                                {"cursive", fonts.cursive}}
      .dump();
}

}  // namespace fw
