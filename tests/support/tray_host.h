// A stand-in for the tray of a desktop's panel: the status-notifier watcher that tray items
// register with, owned by the test program for the whole run as a desktop session has it. A test
// of a desktop without a tray sends it away for its own length with NoTrayHost. Include before
// Xlib: its macros clash with GLib's names.
#pragma once

#include <memory>

#include "tests/support/session_bus_service.h"

namespace testsupport {

inline const char* watcher_introspection = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
</interface></node>)XML";

class TrayHost {
 public:
  static TrayHost& session() {
    static TrayHost host;
    return host;
  }
  bool present() const { return service_ && service_->owned(); }
  void come() {
    if (!service_)
      service_ = std::make_unique<SessionBusService>(
          "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher_introspection,
          [](GVariant*, GDBusMethodInvocation* invocation) { g_dbus_method_invocation_return_value(invocation, nullptr); });
  }
  void leave() { service_.reset(); }

 private:
  TrayHost() { come(); }
  std::unique_ptr<SessionBusService> service_;
};

// No tray on the desktop while it lives.
struct NoTrayHost {
  NoTrayHost() { TrayHost::session().leave(); }
  ~NoTrayHost() { TrayHost::session().come(); }
  NoTrayHost(const NoTrayHost&) = delete;
  NoTrayHost& operator=(const NoTrayHost&) = delete;
};

}  // namespace testsupport
