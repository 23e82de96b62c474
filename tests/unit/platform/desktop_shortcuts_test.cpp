// The desktop's shortcuts: which accelerators count as Print's, GNOME's keys taken out through
// GSettings (schemas of the same ids, keys and types as GNOME's, in a keyfile of a temporary home),
// kelvo's keys in GNOME's and KDE's forms, and kelvo's bindings in GNOME's custom shortcuts.
#include "platform/desktop_shortcuts.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "tests/support/gnome_settings.h"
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
  const fs::path& home = testsupport::gnome_settings_home();
  testsupport::reset_gnome_settings();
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
  testsupport::reset_gnome_settings();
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
  const std::string reset = "GSETTINGS_SCHEMA_DIR='" + testsupport::gnome_settings_home().string() + "' gsettings reset org.gnome.shell.keybindings show-screenshot-ui";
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

TEST(DesktopShortcuts, KelvosKeysInGnomesKdesAndThePortalsForms) {
  using platform::desktop_shortcuts::gnome_accelerator;
  using platform::desktop_shortcuts::portal_trigger;
  using platform::desktop_shortcuts::qt_key;
  constexpr std::int32_t shift = 0x02000000, ctrl = 0x04000000, alt = 0x08000000, meta = 0x10000000, keypad = 0x20000000;
  struct Case {
    const char* text;
    const char* gnome;
    std::int32_t qt;
    const char* portal = nullptr;  // where it says more than the GNOME form
  } cases[] = {
      {"PrintScreen", "Print", 0x01000009, "Print"},
      {"Shift+PrintScreen", "<Shift>Print", shift | 0x01000009, "SHIFT+Print"},
      {"ctrl+printscreen", "<Primary>Print", ctrl | 0x01000009, "CTRL+Print"},
      {"Ctrl+Alt+Shift+Super+A", "<Primary><Shift><Alt><Super>a", ctrl | alt | shift | meta | 'A', "CTRL+ALT+SHIFT+LOGO+a"},
      {"Alt+7", "<Alt>7", alt | '7'},
      {"Super+F12", "<Super>F12", meta | 0x0100003b},
      {"F1", "F1", 0x01000030},
      {"Numpad5", "KP_5", keypad | '5'},
      {"NumpadAdd", "KP_Add", keypad | '+'},
      {"NumpadEnter", "KP_Enter", keypad | 0x01000005},
      {"Enter", "Return", 0x01000004},
      {"Escape", "Escape", 0x01000000},
      {"PageDown", "Page_Down", 0x01000017},
      {"ArrowLeft", "Left", 0x01000012},
      {"Shift+Slash", "<Shift>slash", shift | '/'},
      {"Backquote", "grave", '`'},
      {"Space", "space", ' '},
      {"Quote", "apostrophe", '\''},
  };
  for (const auto& c : cases) {
    auto accelerator = fw::parse_accelerator(c.text);
    ASSERT_TRUE(accelerator) << c.text << ": " << accelerator.error();
    EXPECT_EQ(gnome_accelerator(*accelerator), c.gnome) << c.text;
    EXPECT_EQ(qt_key(*accelerator), c.qt) << c.text;
    if (c.portal) EXPECT_EQ(portal_trigger(*accelerator), c.portal) << c.text;
  }
}

std::string custom_value(const std::string& path, const char* key) {
  GSettings* custom = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", path.c_str());
  std::string value = string_of(custom, key);
  g_object_unref(custom);
  return value;
}

TEST(DesktopShortcuts, KelvosBindingsJoinGnomesCustomShortcutsOnlyWhereNoBindingHoldsTheKeys) {
  using platform::desktop_shortcuts::ActionBinding;
  using platform::desktop_shortcuts::bind_gnome;
  testsupport::reset_gnome_settings();
  const std::string base = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
  GSettings* media = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
  GSettings* shell = g_settings_new("org.gnome.shell.keybindings");
  // The user's own shortcut, which stays.
  const std::string users = base + "custom0/";
  GSettings* own = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding", users.c_str());
  g_settings_set_string(own, "binding", "<Super>t");
  g_settings_set_string(own, "command", "xterm");
  g_object_unref(own);
  const gchar* listed[] = {users.c_str(), nullptr};
  g_settings_set_strv(media, "custom-keybindings", listed);

  auto binding = [](const char* id, const char* text) {
    return ActionBinding{id, std::string("kelvo: ") + id, std::string("run ") + id, *fw::parse_accelerator(text)};
  };
  // GNOME's screenshot keys still hold Print, Shift+Print and Ctrl+Print, the user's shortcut Super+T.
  struct Taken {
    const char* text;
  } taken[] = {{"PrintScreen"}, {"Shift+PrintScreen"}, {"Ctrl+PrintScreen"}, {"Alt+PrintScreen"}, {"Super+T"}};
  for (const auto& t : taken) {
    auto bound = bind_gnome(binding("capture-copy", t.text));
    ASSERT_FALSE(bound) << t.text;
    EXPECT_EQ(bound.error(), fw::shortcut_taken) << t.text;
  }
  EXPECT_EQ(strv(media, "custom-keybindings"), std::vector<std::string>{users});

  // Once the screenshot keys are given up, the three go in, beside the user's own.
  for (const char* key : {"show-screenshot-ui", "screenshot"}) g_settings_set_strv(shell, key, nullptr);
  g_settings_set_string(media, "screenshot-clip", "");
  for (auto [id, text] : {std::pair{"capture-copy", "PrintScreen"}, {"capture-edit", "Shift+PrintScreen"},
                          {"record", "Ctrl+PrintScreen"}}) {
    auto bound = bind_gnome(binding(id, text));
    ASSERT_TRUE(bound) << text << ": " << bound.error();
  }
  // Written again, a binding is listed once.
  ASSERT_TRUE(bind_gnome(binding("record", "Ctrl+PrintScreen")));
  const std::string copy = base + "kelvo-capture-copy/", edit = base + "kelvo-capture-edit/", record = base + "kelvo-record/";
  EXPECT_EQ(strv(media, "custom-keybindings"), (std::vector<std::string>{users, copy, edit, record}));
  EXPECT_EQ(custom_value(copy, "binding"), "Print");
  EXPECT_EQ(custom_value(edit, "binding"), "<Shift>Print");
  EXPECT_EQ(custom_value(record, "binding"), "<Primary>Print");
  EXPECT_EQ(custom_value(edit, "name"), "kelvo: capture-edit");
  EXPECT_EQ(custom_value(edit, "command"), "run capture-edit");
  // A changed hotkey is rewritten in place; GNOME's own keys count, as Super+P, its monitor switch.
  auto taken_by_gnome = bind_gnome(binding("capture-copy", "Super+P"));
  ASSERT_FALSE(taken_by_gnome);
  EXPECT_EQ(taken_by_gnome.error(), fw::shortcut_taken);
  auto changed = bind_gnome(binding("capture-copy", "Super+F9"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(custom_value(copy, "binding"), "<Super>F9");
  EXPECT_EQ(strv(media, "custom-keybindings").size(), 4u);

  platform::desktop_shortcuts::unbind_gnome();
  EXPECT_EQ(strv(media, "custom-keybindings"), std::vector<std::string>{users});
  EXPECT_EQ(custom_value(copy, "binding"), "");
  EXPECT_EQ(custom_value(users, "binding"), "<Super>t");
  g_object_unref(shell);
  g_object_unref(media);
  testsupport::reset_gnome_settings();
}

}  // namespace
