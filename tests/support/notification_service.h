// A test notification service on the session bus: one that answers and records what it was
// sent, or one that never answers. Include before Xlib: its macros clash with GLib's names.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/session_bus_service.h"

namespace notifyservice {

inline const char* introspection = R"XML(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)XML";

// Owns org.freedesktop.Notifications on its own thread and main context.
class TestServer {
 public:
  explicit TestServer(bool answers) : answers_(answers) {}
  bool owned() const { return service_.owned(); }
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The raw picture of each notification received, in order; empty where one carried none.
  struct Picture {
    int width = 0, height = 0, rowstride = 0, bits = 0, channels = 0;
    bool alpha = false;
    std::vector<unsigned char> pixels;
  };
  std::vector<Picture> pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }

 private:
  void notify(GVariant* params, GDBusMethodInvocation* invocation) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 timeout;
    GVariant* hints = nullptr;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints, &timeout);
    Picture picture;
    if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
      gboolean alpha = FALSE;
      GVariant* data = nullptr;
      g_variant_get(image, "(iiibii@ay)", &picture.width, &picture.height, &picture.rowstride, &alpha, &picture.bits,
                    &picture.channels, &data);
      picture.alpha = alpha;
      gsize size = 0;
      const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &size, 1));
      picture.pixels.assign(bytes, bytes + size);
      g_variant_unref(data);
      g_variant_unref(image);
    }
    g_variant_unref(hints);
    {
      std::lock_guard lock(mutex_);
      received_.emplace_back(summary, body);
      pictures_.push_back(std::move(picture));
    }
    if (answers_)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    else
      kept_.push_back(invocation);  // never answered
  }

  bool answers_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::vector<Picture> pictures_;
  std::vector<GDBusMethodInvocation*> kept_;
  // Last, so that its thread has stopped before what the handler records into goes.
  testsupport::SessionBusService service_{
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", introspection,
      [this](GVariant* params, GDBusMethodInvocation* invocation) { notify(params, invocation); }};
};

}  // namespace notifyservice
