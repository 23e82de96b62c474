// The hotkeys' Wayland form in a real application on the session bus of scripts/x-session: a call
// of an action, as a desktop's shortcut makes it, reaches the capture trigger of its hotkey.
#include "platform/hotkeys_wayland.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/shell/hotkeys.h"

namespace {

using kelvo::CaptureMode;
using namespace std::chrono_literals;

constexpr const char* app_id = "dev.vantorel.kelvo.hotkeys_test";
constexpr const char* app_path = "/dev/vantorel/kelvo/hotkeys_test";

std::string activate(const char* action) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariantBuilder params;
  g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
  GVariant* reply = g_dbus_connection_call_sync(bus, app_id, app_path, "org.freedesktop.Application", "ActivateAction",
                                                g_variant_new("(sav@a{sv})", action, &params, g_variant_new("a{sv}", nullptr)),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return "";
  }
  std::string text = error->message;
  g_error_free(error);
  return text;
}

TEST(DesktopShortcut, EachActionStartsTheCaptureOfItsHotkeyOnceAfterEveryRegistration) {
  unsetenv("XDG_CURRENT_DESKTOP");
  fw::Builder builder;
  fw::Context context;
  context.config.identifier = app_id;
  context.config.product_name = "kelvo";
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  fw::App* app = built->release();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CaptureMode> modes;
  auto trigger = [&](fw::App&, CaptureMode mode) {
    std::lock_guard lock(mutex);
    modes.push_back(mode);
    changed.notify_all();
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return modes.size() >= count; });
    return modes;
  };

  platform::DesktopShortcut shortcuts;
  ASSERT_TRUE(shortcuts.init(*app));
  // Twice, as a save of the settings does: the actions are there once each.
  for (int round = 0; round < 2; ++round) {
    auto applied = kelvo::register_hotkeys(shortcuts, kelvo::Hotkeys{}, trigger);
    // This desktop binds no keys: all three are told, and their actions stay callable.
    EXPECT_EQ(applied.unbound, (std::vector<std::string>{"PrintScreen", "Shift+PrintScreen", "Ctrl+PrintScreen"}));
    EXPECT_TRUE(applied.taken.empty());
    ASSERT_FALSE(applied.result);
    EXPECT_EQ(applied.result.error().substr(0, 13), "register Prin") << applied.result.error();
  }
  EXPECT_EQ(activate("capture-edit"), "");
  EXPECT_EQ(activate("record"), "");
  EXPECT_EQ(activate("capture-copy"), "");
  EXPECT_EQ(wait_for(3), (std::vector<CaptureMode>{CaptureMode::edit, CaptureMode::record, CaptureMode::copy}));

  // Dropped hotkeys take their actions with them; the answer comes after the trigger would have run.
  ASSERT_TRUE(shortcuts.unregister_all());
  EXPECT_NE(activate("capture-copy"), "");
  std::lock_guard lock(mutex);
  EXPECT_EQ(modes.size(), 3u);
}

}  // namespace
