// A stand-in file manager on the session bus for tests of "Show in folder". Include before
// Xlib: its macros clash with GLib's names.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Owns org.freedesktop.FileManager1 on its own thread and records the items it is asked to show.
class FileManager {
 public:
  FileManager() {
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !owned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FileManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::vector<std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">
<arg type="as" direction="in"/><arg type="s" direction="in"/></method></interface></node>)",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &uris, &startup);
          std::vector<std::string> items;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) items.emplace_back(uri);
          g_variant_iter_free(uris);
          {
            std::lock_guard lock(self->mutex_);
            self->shown_.push_back(items);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FileManager*>(data)->owned_ = true; }, nullptr,
        this, nullptr);
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> shown_;
};

}  // namespace testsupport
