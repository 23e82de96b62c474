// The desktop's Print bindings: which accelerators count, and GNOME's keys taken out through
// GSettings (schemas of the same ids, keys and types as GNOME's, in a keyfile of a temporary home).
#include "platform/desktop_shortcuts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using platform::desktop_shortcuts::is_print_binding;

namespace {

TEST(DesktopShortcuts, PrintAloneWithShiftOrWithCtrlAreTheProgramsCombinations) {
  for (const char* taken : {"Print", "<Shift>Print", "<Primary>Print", "<Control>Print", "<ctrl>print"})
    EXPECT_TRUE(is_print_binding(taken)) << taken;
  for (const char* left : {"<Alt>Print", "<Primary><Shift>Print", "<Super>Print", "<Shift>p", "Print2", "<Shift", ""})
    EXPECT_FALSE(is_print_binding(left)) << left;
}

const char* schemas = R"XML(<schemalist>
  <schema id="org.gnome.shell.keybindings" path="/org/gnome/shell/keybindings/">
    <key name="show-screenshot-ui" type="as"><default>['Print']</default></key>
    <key name="screenshot" type="as"><default>['&lt;Shift&gt;Print', '&lt;Super&gt;s']</default></key>
    <key name="screenshot-window" type="as"><default>['&lt;Alt&gt;Print']</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="screenshot-clip" type="s"><default>'&lt;Primary&gt;Print'</default></key>
    <key name="area-screenshot-clip" type="s"><default>'&lt;Primary&gt;&lt;Shift&gt;Print'</default></key>
  </schema>
</schemalist>)XML";

std::vector<std::string> strv(GSettings* settings, const char* key) {
  gchar** values = g_settings_get_strv(settings, key);
  std::vector<std::string> out(values, values + g_strv_length(values));
  g_strfreev(values);
  return out;
}

std::string string_of(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value;
  g_free(value);
  return out;
}

TEST(DesktopShortcuts, GnomesScreenshotKeysLoseTheProgramsCombinationsAndKeepTheRest) {
  char tmpl[] = "/tmp/kelvo-gsettings-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  std::ofstream(home / "kelvo.gschema.xml") << schemas;
  const std::string compile = "glib-compile-schemas " + home.string();
  ASSERT_EQ(std::system(compile.c_str()), 0);
  setenv("GSETTINGS_SCHEMA_DIR", home.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);

  auto released = platform::desktop_shortcuts::release_print_screen();
  unsetenv("XDG_CURRENT_DESKTOP");
  ASSERT_TRUE(released) << released.error();
  ASSERT_EQ(released->size(), 1u);
  EXPECT_EQ((*released)[0].desktop, "GNOME");
  EXPECT_EQ((*released)[0].bindings, (std::vector<std::string>{"Print", "<Shift>Print", "<Primary>Print"}));

  GSettings* shell = g_settings_new("org.gnome.shell.keybindings");
  GSettings* media = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
  EXPECT_TRUE(strv(shell, "show-screenshot-ui").empty());
  EXPECT_EQ(strv(shell, "screenshot"), (std::vector<std::string>{"<Super>s"}));
  EXPECT_EQ(strv(shell, "screenshot-window"), (std::vector<std::string>{"<Alt>Print"}));
  EXPECT_EQ(string_of(media, "screenshot-clip"), "");
  EXPECT_EQ(string_of(media, "area-screenshot-clip"), "<Primary><Shift>Print");
  g_object_unref(shell);
  g_object_unref(media);
  // Written to the user's own settings, where GNOME reads them.
  std::ifstream keyfile(home / "glib-2.0/settings/keyfile");
  std::string text((std::istreambuf_iterator<char>(keyfile)), {});
  EXPECT_NE(text.find("show-screenshot-ui=[]"), std::string::npos) << text;
  fs::remove_all(home);
}

TEST(DesktopShortcuts, ADesktopNotNamedIsLeftAlone) {
  unsetenv("XDG_CURRENT_DESKTOP");
  auto released = platform::desktop_shortcuts::release_print_screen();
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(released->empty());
}

}  // namespace
