#include "framework/notifications.h"

#include <gio/gio.h>

namespace fw {

Notifications::Notifications(std::string app_name, int timeout_ms)
    : app_name_(std::move(app_name)), timeout_ms_(timeout_ms) {}

Notifications::~Notifications() {
  if (bus_) g_object_unref(bus_);
}

Result<void> Notifications::init(App&) {
  // Without a session bus notifications are simply lost; that never stops the program.
  connect();
  return {};
}

void Notifications::connect() {
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

void Notifications::show(const std::string& title, const std::string& body) {
  if (!bus_) return;
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), escaped, &actions, &hints, -1);
  g_free(escaped);
  // Asynchronous with a short timeout: a wedged service must never hold up the caller.
  g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error) g_error_free(error);
                         },
                         nullptr);
}

}  // namespace fw
