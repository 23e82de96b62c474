// A stand-in file manager on the session bus for tests of "Show in folder". Include before
// Xlib: its macros clash with GLib's names.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/session_bus_service.h"

namespace testsupport {

// Owns org.freedesktop.FileManager1 on its own thread and records the items it is asked to show;
// one that refuses answers every request with an error.
class FileManager {
 public:
  explicit FileManager(bool refuses = false) : refuses_(refuses) {}
  bool owned() const { return service_.owned(); }
  std::vector<std::vector<std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void show_items(GVariant* params, GDBusMethodInvocation* invocation) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    std::vector<std::string> items;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) items.emplace_back(uri);
    g_variant_iter_free(uris);
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(items);
    }
    if (refuses_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show that");
    else
      g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  bool refuses_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> shown_;
  // Last, so that its thread has stopped before what the handler records into goes.
  SessionBusService service_{
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      R"(<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">
<arg type="as" direction="in"/><arg type="s" direction="in"/></method></interface></node>)",
      [this](GVariant* params, GDBusMethodInvocation* invocation) { show_items(params, invocation); }};
};

}  // namespace testsupport
