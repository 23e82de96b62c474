// What the tests' stand-in services on the session bus share: a well-known name owned from a
// thread and main context of its own, and one object whose method calls go to a handler. Include
// before Xlib: its macros clash with GLib's names.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class SessionBusService {
 public:
  // Called on the service's thread for every method call on the object; it answers the
  // invocation, or keeps it.
  using Handler = std::function<void(GVariant* params, GDBusMethodInvocation* invocation)>;

  // Waits up to two seconds for the name; owned() tells whether it came.
  SessionBusService(std::string name, std::string path, std::string introspection, Handler handler)
      : name_(std::move(name)), path_(std::move(path)), introspection_(std::move(introspection)),
        handler_(std::move(handler)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !owned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SessionBusService() {
    // Quit from inside the loop, so that a loop not yet running cannot miss it.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  SessionBusService(const SessionBusService&) = delete;
  SessionBusService& operator=(const SessionBusService&) = delete;

  bool owned() const { return owned_; }

 private:
  void serve() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<SessionBusService*>(data)->handler_(params, invocation);
        },
        nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this,
                                                           nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(
        bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_REPLACE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<SessionBusService*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    // A service that goes leaves the bus: its name free for another, no call to a handler gone.
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  const std::string name_, path_, introspection_;
  const Handler handler_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<bool> owned_{false};
  std::thread thread_;
};

}  // namespace testsupport
