// GNOME's shortcut settings for tests: schemas of the same ids, keys and types as GNOME's (the
// shell's screenshot keys, one of mutter's, the settings daemon's media keys with its custom shortcuts), compiled
// into a temporary home whose keyfile holds what is written. Made once per process, since GLib
// reads the schemas and the settings back end once.
#pragma once

#include <gio/gio.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* gnome_schemas = R"XML(<schemalist>
  <schema id="org.gnome.shell.keybindings" path="/org/gnome/shell/keybindings/">
    <key name="show-screenshot-ui" type="as"><default>['Print']</default></key>
    <key name="screenshot" type="as"><default>['&lt;Shift&gt;Print', '&lt;Super&gt;s']</default></key>
    <key name="screenshot-window" type="as"><default>['&lt;Alt&gt;Print']</default></key>
  </schema>
  <schema id="org.gnome.mutter.keybindings" path="/org/gnome/mutter/keybindings/">
    <key name="switch-monitor" type="as"><default>['&lt;Super&gt;p', 'XF86Display']</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="screenshot-clip" type="s"><default>'&lt;Primary&gt;Print'</default></key>
    <key name="area-screenshot-clip" type="s"><default>'&lt;Primary&gt;&lt;Shift&gt;Print'</default></key>
    <key name="custom-keybindings" type="as"><default>[]</default></key>
  </schema>
  <schema id="org.gnome.settings-daemon.plugins.media-keys.custom-keybinding">
    <key name="name" type="s"><default>''</default></key>
    <key name="binding" type="s"><default>''</default></key>
    <key name="command" type="s"><default>''</default></key>
  </schema>
</schemalist>)XML";

// The home, once made; the environment then points GSettings at it.
inline const std::filesystem::path& gnome_settings_home() {
  static const std::filesystem::path home = [] {
    char tmpl[] = "/tmp/kelvo-gsettings-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "kelvo.gschema.xml") << gnome_schemas;
    const std::string compile = "glib-compile-schemas " + dir.string();
    if (std::system(compile.c_str()) != 0) std::abort();
    setenv("GSETTINGS_SCHEMA_DIR", dir.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    static struct Remove {
      std::filesystem::path dir;
      ~Remove() { std::filesystem::remove_all(dir); }
    } remove{dir};
    return dir;
  }();
  return home;
}

// Every key of the schemas back at its default, so that a test finds what a fresh user has.
inline void reset_gnome_settings() {
  gnome_settings_home();
  GSettings* media = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
  gchar** paths = g_settings_get_strv(media, "custom-keybindings");
  for (gchar** path = paths; *path; ++path) {
    GSettings* custom = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", *path);
    for (const char* key : {"name", "binding", "command"}) g_settings_reset(custom, key);
    g_object_unref(custom);
  }
  g_strfreev(paths);
  for (const char* key : {"screenshot-clip", "area-screenshot-clip", "custom-keybindings"}) g_settings_reset(media, key);
  g_object_unref(media);
  GSettings* shell = g_settings_new("org.gnome.shell.keybindings");
  for (const char* key : {"show-screenshot-ui", "screenshot", "screenshot-window"}) g_settings_reset(shell, key);
  g_object_unref(shell);
  g_settings_sync();
}

}  // namespace testsupport
