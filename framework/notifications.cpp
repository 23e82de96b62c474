#include "framework/notifications.h"

#include <gio/gio.h>

#include <atomic>

namespace fw {

Notifications::Notifications(std::string app_name, int timeout_ms)
    : app_name_(std::move(app_name)), timeout_ms_(timeout_ms) {}

Notifications::~Notifications() {
  if (bus_) g_object_unref(bus_);
}

Result<void> Notifications::init(App& app) {
  set_icon(app.context().default_icon);
  // Without a session bus notifications are simply lost; that never stops the program.
  connect();
  return {};
}

void Notifications::set_icon(RgbaImage icon) {
  std::atomic_store(&icon_, std::shared_ptr<const RgbaImage>(std::make_shared<RgbaImage>(std::move(icon))));
}

void Notifications::connect() {
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

namespace {

// The Notify call's arguments; the body is escaped, since the service reads it as markup. The icon
// goes as the standard's raw picture: the program has no icon installed in a theme to name.
GVariant* notify_arguments(const std::string& app_name, const std::string& title, const std::string& body,
                           const RgbaImage* icon) {
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (icon && icon->width > 0 && icon->height > 0 && icon->pixels.size() == std::size_t(icon->width) * icon->height * 4) {
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->pixels.data(), icon->pixels.size(), 1);
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", gint32(icon->width), gint32(icon->height), gint32(icon->width * 4),
                                        TRUE, 8, 4, data));
  }
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), escaped, &actions, &hints, -1);
  g_free(escaped);
  return args;
}

}  // namespace

void Notifications::show(const std::string& title, const std::string& body) {
  if (!bus_) return;
  // Asynchronous with a short timeout: a wedged service must never hold up the caller.
  g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", notify_arguments(app_name_, title, body, std::atomic_load(&icon_).get()), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error) g_error_free(error);
                         },
                         nullptr);
}

void Notifications::show_and_wait(const std::string& title, const std::string& body, int timeout_ms) {
  if (!bus_) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", notify_arguments(app_name_, title, body, std::atomic_load(&icon_).get()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

}  // namespace fw
