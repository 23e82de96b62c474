// Notifications against a test notification service on the session bus: one that answers and
// records what it was sent, and one that never answers.
#include "framework/notifications.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* introspection = R"XML(<node><interface name="org.freedesktop.Notifications">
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

template <typename F>
bool pump_until(F done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(Notifications, ReachTheServiceWithTheBodyEscaped) {
  TestServer server(true);
  ASSERT_TRUE(server.owned());
  fw::Notifications notifications("kelvo");
  notifications.connect();
  notifications.show("Copy failed", "OSError(5): <access> & \"denied\"");
  // From another thread as well: callers on workers and capture threads.
  std::thread([&] { notifications.show("Capture failed", "second"); }).join();
  ASSERT_TRUE(pump_until([&] { return server.received().size() == 2; }));
  auto got = server.received();
  EXPECT_EQ(got[0].first, "Copy failed");
  EXPECT_EQ(got[0].second, "OSError(5): &lt;access&gt; &amp; &quot;denied&quot;");
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Capture failed", "second"}));
}

TEST(Notifications, AServiceThatNeverAnswersDoesNotHoldTheCaller) {
  TestServer server(false);
  ASSERT_TRUE(server.owned());
  fw::Notifications notifications("kelvo", 1500);
  notifications.connect();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) notifications.show("Save failed", "x");
  auto spent = std::chrono::steady_clock::now() - start;
  // Far below the call timeout: the calls were sent, not waited for.
  EXPECT_LT(spent, std::chrono::milliseconds(500));
  EXPECT_TRUE(pump_until([&] { return server.received().size() == 3; }));
}

}  // namespace
