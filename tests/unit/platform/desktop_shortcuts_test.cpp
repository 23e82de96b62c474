// The desktop's Print bindings: which accelerators count, and GNOME's keys taken out through
// GSettings (schemas of the same ids, keys and types as GNOME's, in a keyfile of a temporary home).
#include "platform/desktop_shortcuts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/main_loop.h"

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

// One schema folder and settings home for the process: GLib reads where they are once. Each test
// puts back the keys it changed.
fs::path gnome_home() {
  static const fs::path home = [] {
    char tmpl[] = "/tmp/kelvo-gsettings-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    std::ofstream(home / "kelvo.gschema.xml") << schemas;
    const std::string compile = "glib-compile-schemas " + home.string();
    EXPECT_EQ(std::system(compile.c_str()), 0);
    setenv("GSETTINGS_SCHEMA_DIR", home.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    return home;
  }();
  return home;
}

void reset_keys(const char* schema, std::initializer_list<const char*> keys) {
  GSettings* settings = g_settings_new(schema);
  for (const char* key : keys) g_settings_reset(settings, key);
  g_settings_sync();
  g_object_unref(settings);
}

TEST(DesktopShortcuts, GnomesScreenshotKeysLoseTheProgramsCombinationsAndKeepTheRest) {
  const fs::path home = gnome_home();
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
  reset_keys("org.gnome.shell.keybindings", {"show-screenshot-ui", "screenshot"});
  reset_keys("org.gnome.settings-daemon.plugins.media-keys", {"screenshot-clip"});
}

TEST(DesktopShortcuts, ABindingInGtksFormIsTheKeyAndModifiersItTakes) {
  using fw::Accelerator;
  struct Case {
    const char* binding;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> taken;  // modifiers, keysym
  } cases[] = {
      {"Print", std::pair<std::uint32_t, std::uint32_t>{0, 0xff61}},
      {"<Shift>Print", std::pair<std::uint32_t, std::uint32_t>{Accelerator::shift, 0xff61}},
      {"<Primary><Alt>Delete", std::pair<std::uint32_t, std::uint32_t>{Accelerator::ctrl | Accelerator::alt, 0xffff}},
      {"<Super>S", std::pair<std::uint32_t, std::uint32_t>{Accelerator::super, 's'}},
      {"<Mod4>s", std::pair<std::uint32_t, std::uint32_t>{Accelerator::super, 's'}},
      {"<Control>F12", std::pair<std::uint32_t, std::uint32_t>{Accelerator::ctrl, 0xffc9}},
      {"", std::nullopt},
      {"disabled", std::nullopt},
      {"<Hyper>a", std::nullopt},
      {"<Shift", std::nullopt},
      {"<Shift>", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = platform::desktop_shortcuts::binding_accelerator(c.binding);
    ASSERT_EQ(got.has_value(), c.taken.has_value()) << c.binding;
    if (!got) continue;
    EXPECT_EQ(got->modifiers, c.taken->first) << c.binding;
    EXPECT_EQ(got->keysym, c.taken->second) << c.binding;
  }
}

using testsupport::pump_until;

bool binds(const std::vector<platform::desktop_shortcuts::DesktopBinding>& bindings, const std::string& action,
           const std::string& binding) {
  for (const auto& b : bindings)
    if (b.action == action && b.binding == binding) return true;
  return false;
}

// GNOME's shell binding its screenshot key again (a reset of its shortcuts) is seen while the
// program runs, and what the bindings then take is read.
TEST(DesktopShortcuts, GnomesBindingsAreReadAndTheirChangesSeen) {
  gnome_home();
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  GSettings* shell = g_settings_new("org.gnome.shell.keybindings");
  const gchar* none[] = {nullptr};
  g_settings_set_strv(shell, "show-screenshot-ui", none);
  g_settings_sync();
  EXPECT_FALSE(binds(platform::desktop_shortcuts::gnome_bindings(), "show-screenshot-ui", "Print"));
  EXPECT_TRUE(binds(platform::desktop_shortcuts::gnome_bindings(), "screenshot", "<Super>s"));
  EXPECT_TRUE(binds(platform::desktop_shortcuts::gnome_bindings(), "screenshot-clip", "<Primary>Print"));

  int changes = 0;
  auto watch = platform::desktop_shortcuts::watch_gnome_bindings([&] { ++changes; });
  ASSERT_TRUE(watch);
  pump_until([] { return false; }, 100);
  EXPECT_EQ(changes, 0);
  // Another process's write, as GNOME's settings make it.
  const std::string reset = "GSETTINGS_SCHEMA_DIR='" + gnome_home().string() + "' gsettings reset org.gnome.shell.keybindings show-screenshot-ui";
  ASSERT_EQ(std::system(reset.c_str()), 0);
  EXPECT_TRUE(pump_until([&] { return changes > 0; })) << "the reset was not seen";
  EXPECT_TRUE(binds(platform::desktop_shortcuts::gnome_bindings(), "show-screenshot-ui", "Print"));

  // Elsewhere than GNOME nothing is read or watched.
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  EXPECT_TRUE(platform::desktop_shortcuts::gnome_bindings().empty());
  EXPECT_FALSE(platform::desktop_shortcuts::watch_gnome_bindings([] {}));
  unsetenv("XDG_CURRENT_DESKTOP");
  watch.reset();
  g_object_unref(shell);
}

TEST(DesktopShortcuts, ADesktopNotNamedIsLeftAlone) {
  unsetenv("XDG_CURRENT_DESKTOP");
  auto released = platform::desktop_shortcuts::release_print_screen();
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(released->empty());
}

}  // namespace
