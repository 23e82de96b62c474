// kelvo's actions on a private session bus: what a caller reaches, the command a desktop's
// shortcut runs (GNOME's, read back from its custom shortcuts), and KDE's kglobalaccel and the
// GlobalShortcuts portal (stand-ins with their D-Bus interfaces) given the keys and signalling a press.
#include "platform/hotkeys_wayland.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/gnome_settings.h"
#include "tests/support/session_bus_service.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* app_id = "dev.vantorel.kelvo";
constexpr const char* app_path = "/dev/vantorel/kelvo";

// A private bus for the tests that need one, made at the first and kept to the end of the process:
// GLib's shared connection to it lives as long as the process.
class DesktopActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static GTestDBus* bus = [] {
      GTestDBus* made = g_test_dbus_new(G_TEST_DBUS_NONE);
      g_test_dbus_up(made);
      std::atexit([] { g_test_dbus_stop(bus); });
      return made;
    }();
  }
};

// The actions that came, in order.
class Seen {
 public:
  platform::DesktopActions::Activated recorder() {
    return [this](const std::string& action) {
      std::lock_guard lock(mutex_);
      if (action == "unknown") return false;
      actions_.push_back(action);
      changed_.notify_all();
      return true;
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return actions_.size() >= count; });
    return actions_;
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> actions_;
};

GDBusConnection* session() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// The D-Bus error name of the call, or "" when it succeeded.
std::string call_app(const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = session();
  GVariant* reply = g_dbus_connection_call_sync(bus, app_id, app_path, "org.freedesktop.Application", method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return "";
  }
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name ? name : error->message;
  g_free(name);
  g_error_free(error);
  return out;
}

GVariant* action_args(const char* action, GVariant* parameter = nullptr) {
  GVariantBuilder params;
  g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
  if (parameter) g_variant_builder_add(&params, "v", parameter);
  return g_variant_new("(sav@a{sv})", action, &params, g_variant_new("a{sv}", nullptr));
}

// Runs a command line as GNOME's settings daemon runs a custom shortcut's: split, no shell; 0 when
// it succeeded.
int run_command_line(const std::string& line) {
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return -1;
  gint status = -1;
  const bool ran = g_spawn_sync(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, nullptr,
                                &status, nullptr);
  g_strfreev(argv);
  return ran && g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

fw::Accelerator keys(const char* text) { return *fw::parse_accelerator(text); }

// kelvo's actions on the bus, and what came of them.
struct Running {
  Running() { actions.start(); }
  Seen seen;
  platform::DesktopActions actions{app_id, "kelvo", seen.recorder()};
};

// Print is free, Shift+Print held by the desktop.
void bind_print_and_shift_print(platform::DesktopActions& actions) {
  auto bound = actions.bind({"capture-copy", "kelvo: Capture"}, keys("PrintScreen"));
  ASSERT_TRUE(bound) << bound.error();
  auto held = actions.bind({"capture-edit", "kelvo: Capture to editor"}, keys("Shift+PrintScreen"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), fw::shortcut_taken);
}

TEST_F(DesktopActions, ACallerOfThisUserReachesEachActionByNameOrByTheShortcutsCommand) {
  unsetenv("XDG_CURRENT_DESKTOP");
  Seen seen;
  platform::DesktopActions actions(app_id, "kelvo", seen.recorder());
  actions.start();

  EXPECT_EQ(call_app("ActivateAction", action_args("capture-edit")), "");
  EXPECT_EQ(seen.wait_for(1), std::vector<std::string>{"capture-edit"});
  // The command a shortcut runs, as the user would bind it where the desktop binds nothing.
  EXPECT_EQ(run_command_line(actions.command("record")), 0) << actions.command("record");
  EXPECT_EQ(seen.wait_for(2), (std::vector<std::string>{"capture-edit", "record"}));

  // No action takes a parameter; kelvo opens nothing; activating it does nothing.
  EXPECT_EQ(call_app("ActivateAction", action_args("capture-copy", g_variant_new_int32(1))),
            "org.freedesktop.DBus.Error.InvalidArgs");
  const gchar* no_files[] = {nullptr};
  EXPECT_EQ(call_app("Open", g_variant_new("(^as@a{sv})", no_files, g_variant_new("a{sv}", nullptr))),
            "org.freedesktop.DBus.Error.NotSupported");
  EXPECT_EQ(call_app("Activate", g_variant_new("(@a{sv})", g_variant_new("a{sv}", nullptr))), "");
  EXPECT_EQ(call_app("ActivateAction", action_args("unknown")), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(seen.now().size(), 2u);

  // Here no desktop binds keys for programs.
  auto bound = actions.bind({"capture-copy", "kelvo: Capture"}, keys("PrintScreen"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), fw::shortcut_unbound);
}

TEST_F(DesktopActions, ASecondKelvoOnTheBusBindsNothingAndTheFirstKeepsItsActions) {
  unsetenv("XDG_CURRENT_DESKTOP");
  Seen first_seen, second_seen;
  platform::DesktopActions first(app_id, "kelvo", first_seen.recorder());
  first.start();
  platform::DesktopActions second(app_id, "kelvo", second_seen.recorder());
  second.start();
  auto bound = second.bind({"capture-copy", "kelvo: Capture"}, keys("PrintScreen"));
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().find("owns the bus name " + std::string(app_id)), std::string::npos) << bound.error();
  EXPECT_EQ(call_app("ActivateAction", action_args("capture-copy")), "");
  EXPECT_EQ(first_seen.wait_for(1), std::vector<std::string>{"capture-copy"});
  EXPECT_TRUE(second_seen.now().empty());
}

TEST_F(DesktopActions, OnGnomeTheCustomShortcutsCommandRunsTheAction) {
  testsupport::reset_gnome_settings();
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  GSettings* shell = g_settings_new("org.gnome.shell.keybindings");
  g_settings_set_strv(shell, "show-screenshot-ui", nullptr);
  g_object_unref(shell);
  Seen seen;
  {
    platform::DesktopActions actions(app_id, "kelvo", seen.recorder());
    actions.start();
    // The screenshot UI's key is given up above; the shell's screenshot key still holds Shift+Print.
    bind_print_and_shift_print(actions);

    GSettings* custom = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                 "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/kelvo-capture-copy/");
    gchar* command = g_settings_get_string(custom, "command");
    const std::string line = command;
    g_free(command);
    g_object_unref(custom);
    EXPECT_EQ(run_command_line(line), 0) << line;
    EXPECT_EQ(seen.wait_for(1), std::vector<std::string>{"capture-copy"});
  }
  unsetenv("XDG_CURRENT_DESKTOP");
  testsupport::reset_gnome_settings();
}

// kglobalaccel's part of its interface that kelvo uses; it refuses the keys of `taken`.
constexpr const char* kglobalaccel_xml = R"XML(<node><interface name="org.kde.KGlobalAccel">
  <method name="doRegister"><arg name="actionId" type="as" direction="in"/></method>
  <method name="getComponent"><arg type="o" direction="out"/><arg name="componentUnique" type="s" direction="in"/></method>
  <method name="setShortcut">
    <arg type="ai" direction="out"/><arg name="actionId" type="as" direction="in"/>
    <arg name="keys" type="ai" direction="in"/><arg name="flags" type="u" direction="in"/>
  </method>
  <method name="unregister">
    <arg type="b" direction="out"/><arg name="componentUnique" type="s" direction="in"/>
    <arg name="shortcutUnique" type="s" direction="in"/>
  </method>
</interface></node>)XML";

class StandInKglobalaccel {
 public:
  static constexpr std::int32_t taken = 0x02000000 | 0x01000009;  // Shift+Print

  StandInKglobalaccel()
      : service_("org.kde.kglobalaccel", "/kglobalaccel", kglobalaccel_xml, [this](GVariant* params, GDBusMethodInvocation* call) {
          const std::string method = g_dbus_method_invocation_get_method_name(call);
          gchar* text = g_variant_print(params, FALSE);
          {
            std::lock_guard lock(mutex_);
            calls_.push_back(method + " " + text);
          }
          g_free(text);
          if (method == "getComponent") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/component/dev_vantorel_kelvo"));
          } else if (method == "setShortcut") {
            GVariant* keys = g_variant_get_child_value(params, 1);
            GVariantBuilder given;
            g_variant_builder_init(&given, G_VARIANT_TYPE("ai"));
            for (gsize i = 0; i < g_variant_n_children(keys); ++i) {
              gint32 key = 0;
              g_variant_get_child(keys, i, "i", &key);
              if (key != taken) g_variant_builder_add(&given, "i", key);
            }
            g_variant_unref(keys);
            g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &given));
          } else if (method == "unregister") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(b)", TRUE));
          } else {
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        }) {}

  bool owned() const { return service_.owned(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void press(const char* component, const char* action) {
    GDBusConnection* bus = session();
    g_dbus_connection_emit_signal(bus, nullptr, "/component/dev_vantorel_kelvo", "org.kde.kglobalaccel.Component",
                                  "globalShortcutPressed", g_variant_new("(ssx)", component, action, gint64(1)), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  testsupport::SessionBusService service_;
};

TEST_F(DesktopActions, OnKdeKglobalaccelGetsTheKeysAndItsPressRunsTheAction) {
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  StandInKglobalaccel kglobalaccel;
  ASSERT_TRUE(kglobalaccel.owned());
  Running kelvo;
  bind_print_and_shift_print(kelvo.actions);
  const std::vector<std::string> expected = {
      "doRegister (['dev.vantorel.kelvo', 'capture-copy', 'kelvo', 'kelvo: Capture'],)",
      "getComponent ('dev.vantorel.kelvo',)",
      // Print with the flags "present" and "not the keys kept from an earlier run".
      "setShortcut (['dev.vantorel.kelvo', 'capture-copy', 'kelvo', 'kelvo: Capture'], [16777225], 6)",
      "doRegister (['dev.vantorel.kelvo', 'capture-edit', 'kelvo', 'kelvo: Capture to editor'],)",
      "setShortcut (['dev.vantorel.kelvo', 'capture-edit', 'kelvo', 'kelvo: Capture to editor'], [50331657], 6)"};
  EXPECT_EQ(kglobalaccel.calls(), expected);

  // Another component's press is not kelvo's.
  kglobalaccel.press("org.kde.spectacle.desktop", "capture-edit");
  kglobalaccel.press(app_id, "capture-copy");
  EXPECT_EQ(kelvo.seen.wait_for(1), std::vector<std::string>{"capture-copy"});

  kelvo.actions.unbind_all();
  auto calls = kglobalaccel.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"unregister ('dev.vantorel.kelvo', 'capture-copy')",
                                      "unregister ('dev.vantorel.kelvo', 'capture-edit')"}));
  unsetenv("XDG_CURRENT_DESKTOP");
}

// The GlobalShortcuts portal's part that kelvo uses, answering each request at once; it refuses a
// shortcut whose preferred trigger is Shift+Print.
constexpr const char* portal_xml = R"XML(<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" name="options" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts">
    <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" direction="out"/>
  </method>
</interface></node>)XML";

class StandInPortal {
 public:
  StandInPortal()
      : service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", portal_xml,
                 [this](GVariant* params, GDBusMethodInvocation* call) { answer(params, call); }) {}

  bool owned() const { return service_.owned(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string session() {
    std::lock_guard lock(mutex_);
    return session_;
  }
  void press(const std::string& session, const char* id) {
    GDBusConnection* bus = testsession();
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
                                  "Activated",
                                  g_variant_new("(ost@a{sv})", session.c_str(), id, guint64(1), g_variant_new("a{sv}", nullptr)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

 private:
  static GDBusConnection* testsession() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

  void answer(GVariant* params, GDBusMethodInvocation* call) {
    const std::string method = g_dbus_method_invocation_get_method_name(call);
    std::string sender = g_dbus_method_invocation_get_sender(call) + 1;
    for (char& c : sender)
      if (c == '.') c = '_';
    GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const gchar* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (method == "CreateSession") {
      const std::string session = "/org/freedesktop/portal/desktop/session/" + sender + "/" + token;
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      std::lock_guard lock(mutex_);
      session_ = session;
      calls_.push_back("CreateSession");
    } else {
      GVariant* shortcuts = g_variant_get_child_value(params, 1);
      GVariantBuilder given;
      g_variant_builder_init(&given, G_VARIANT_TYPE("a(sa{sv})"));
      std::string listed;
      for (gsize i = 0; i < g_variant_n_children(shortcuts); ++i) {
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, &properties);
        const gchar *description = "", *trigger = "";
        g_variant_lookup(properties, "description", "&s", &description);
        g_variant_lookup(properties, "preferred_trigger", "&s", &trigger);
        listed += std::string(" ") + id + "=" + trigger + "(" + description + ")";
        if (std::string(trigger) != "SHIFT+Print") g_variant_builder_add(&given, "(s@a{sv})", id, properties);
        g_variant_unref(properties);
      }
      g_variant_unref(shortcuts);
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&given));
      std::lock_guard lock(mutex_);
      calls_.push_back("BindShortcuts" + listed);
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(call), nullptr, request.c_str(),
                                  "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", 0u, &results),
                                  nullptr);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string session_;
  testsupport::SessionBusService service_;
};

TEST_F(DesktopActions, ElsewhereTheShortcutsPortalGetsTheKeysAsOneSetAndItsPressRunsTheAction) {
  unsetenv("XDG_CURRENT_DESKTOP");
  StandInPortal portal;
  ASSERT_TRUE(portal.owned());
  Running kelvo;
  bind_print_and_shift_print(kelvo.actions);
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{
                                "CreateSession", "BindShortcuts capture-copy=Print(kelvo: Capture)",
                                "BindShortcuts capture-copy=Print(kelvo: Capture) capture-edit=SHIFT+Print(kelvo: Capture to editor)"}));

  // A press in another session is not kelvo's.
  const std::string session = portal.session();
  portal.press("/org/freedesktop/portal/desktop/session/other/kelvo1", "capture-edit");
  portal.press(session, "capture-copy");
  EXPECT_EQ(kelvo.seen.wait_for(1), std::vector<std::string>{"capture-copy"});

  // Dropped, the set starts again in a new session.
  kelvo.actions.unbind_all();
  auto again = kelvo.actions.bind({"record", "kelvo: Record screen"}, keys("Ctrl+PrintScreen"));
  ASSERT_TRUE(again) << again.error();
  auto calls = portal.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"CreateSession", "BindShortcuts record=CTRL+Print(kelvo: Record screen)"}));
  EXPECT_NE(portal.session(), session);
}

}  // namespace
