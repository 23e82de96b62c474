// A test notification service on the session bus: one that answers and records what it was
// sent, or one that never answers. Include before Xlib: its macros clash with GLib's names.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace notifyservice {

inline const char* introspection = R"XML(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)XML";

// Owns org.freedesktop.Notifications on its own thread and main context.
class TestServer {
 public:
  explicit TestServer(bool answers) : answers_(answers) {
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !owned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestServer() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TestServer*>(data);
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          gint32 timeout;
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, &timeout);
          {
            std::lock_guard lock(self->mutex_);
            self->received_.emplace_back(summary, body);
          }
          if (self->answers_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          else
            self->kept_.push_back(invocation);  // never answered
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<TestServer*>(data)->owned_ = true; }, nullptr,
        this, nullptr);
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  bool answers_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::vector<GDBusMethodInvocation*> kept_;
};

}  // namespace notifyservice
