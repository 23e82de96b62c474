// The desktop's fonts as the page is told them: real families of this machine, the interface
// font following GTK's setting.
#include "framework/desktop_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> installed_families() {
  std::set<std::string> families;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
      families.insert(reinterpret_cast<const char*>(family));
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return families;
}

class DesktopFontsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void TearDown() override { gtk_settings_reset_property(gtk_settings_get_default(), "gtk-font-name"); }
};

TEST_F(DesktopFontsTest, NamesFontsThisMachineHasForEveryRole) {
  const auto families = installed_families();
  const fw::DesktopFonts fonts = fw::desktop_fonts();
  for (const std::string& name : {fonts.interface_font, fonts.sans_serif, fonts.serif, fonts.monospace, fonts.cursive})
    EXPECT_TRUE(families.count(name)) << "\"" << name << "\" is no installed family";
  EXPECT_NE(fonts.sans_serif, fonts.serif);
  EXPECT_NE(fonts.sans_serif, fonts.monospace);
  // An unknown family gets what fontconfig draws instead, never the name asked for.
  EXPECT_TRUE(families.count(fw::fontconfig_family("Segoe UI Variable Text")));
}

TEST_F(DesktopFontsTest, TheInterfaceFontFollowsGtksSetting) {
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-font-name", "Serif Bold 11", nullptr);
  EXPECT_EQ(fw::desktop_fonts().interface_font, fw::fontconfig_family("serif"));
  g_object_set(settings, "gtk-font-name", "Monospace, Serif 9", nullptr);
  EXPECT_EQ(fw::desktop_fonts().interface_font, fw::fontconfig_family("monospace"));
}

TEST_F(DesktopFontsTest, ThePageGetsEveryRoleByName) {
  fw::DesktopFonts fonts{"Cantarell", "Noto Sans", "Noto Serif", "DejaVu Sans Mono", "Z003 \"Medium\""};
  auto page = nlohmann::json::parse(fw::desktop_fonts_json(fonts));
  EXPECT_EQ(page, (nlohmann::json{{"interface", "Cantarell"},
                                  {"sansSerif", "Noto Sans"},
                                  {"serif", "Noto Serif"},
                                  {"monospace", "DejaVu Sans Mono"},
                                  {"cursive", "Z003 \"Medium\""}}));
}

}  // namespace
