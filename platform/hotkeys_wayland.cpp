// The actions on the session bus (GDBus) and their bindings in GNOME's and KDE's shortcuts.
#include "platform/hotkeys_wayland.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop_shortcuts.h"

namespace platform {

namespace {

constexpr const char* application_interface = R"XML(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/><arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/><arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)XML";

constexpr const char* kglobalaccel_name = "org.kde.kglobalaccel";
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_portal = "org.freedesktop.portal.GlobalShortcuts";
// The portal may ask the user before it answers.
constexpr gint64 portal_wait_us = 30'000'000;
constexpr int bus_timeout_ms = 3000;
// kglobalaccel's flags: the action is present, and the keys given are used rather than those it
// kept from an earlier run.
constexpr guint32 set_present = 2, no_autoloading = 4;

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// "dev.vantorel.kelvo" -> "/dev/vantorel/kelvo"; a bus name's '-' is not allowed in a path.
std::string object_path_of(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path)
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  return path;
}

}  // namespace

ShortcutDesktop shortcut_desktop(bool kglobalaccel_running) {
  if (desktop_shortcuts::desktop_named("GNOME")) return ShortcutDesktop::gnome;
  if (desktop_shortcuts::desktop_named("KDE") || kglobalaccel_running) return ShortcutDesktop::kde;
  return ShortcutDesktop::none;
}

// ---- the actions on the bus ----------------------------------------------------------------

struct DesktopActions::Impl {
  std::string app_id, path, product;
  Activated activated;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::thread::id thread_id;

  // Only on the thread, once started.
  GDBusConnection* bus = nullptr;
  std::optional<std::string> unreachable;  // why the actions are not on the bus
  guint object = 0;
  bool owner = false;  // of the bus name
  ShortcutDesktop desktop = ShortcutDesktop::none;
  std::vector<std::string> kde_actions;  // registered with kglobalaccel, for unbind_all
  guint kde_presses = 0;
  // The GlobalShortcuts portal's session, made at the first binding, and what it was given.
  std::string portal_session;
  guint portal_presses = 0;
  struct PortalShortcut {
    std::string id, name, trigger;
  };
  std::vector<PortalShortcut> portal_shortcuts;
  unsigned portal_requests = 0;

  ~Impl() {
    if (thread.joinable()) {
      on_thread([this] {
        if (kde_presses) g_dbus_connection_signal_unsubscribe(bus, kde_presses);
        unbind_portal();
        if (object) g_dbus_connection_unregister_object(bus, object);
        // Given back at once, so that a kelvo started next finds it free.
        if (owner)
          (void)call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                     g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(u)"));
        if (bus) {
          g_dbus_connection_close_sync(bus, nullptr, nullptr);
          g_object_unref(bus);
        }
        g_main_loop_quit(loop);
      });
      thread.join();
    }
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // Runs the job on the thread and waits for it; at once when called from the thread (an action's
  // handler may register).
  void on_thread(std::function<void()> job) {
    if (std::this_thread::get_id() == thread_id) return job();
    struct Call {
      std::function<void()> job;
      std::promise<void> done;
    };
    auto* call = new Call{std::move(job), {}};
    auto done = call->done.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->job();
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    done.wait();
  }

  fw::Result<VariantPtr> call(const char* name, const char* object_path, const char* interface, const char* method,
                          GVariant* args, const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus, name, object_path, interface, method, args, reply,
                                                G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &error);
    if (!out) return fw::fail(std::string(method) + ": " + error_text(error));
    return VariantPtr(out);
  }

  bool has_owner(const char* name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply->get(), "(b)", &owned);
    return owned;
  }

  // Actions take a capture of the screen: only a process of this user may ask for one, whatever
  // the bus lets through.
  bool caller_is_user(const gchar* sender) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
                      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"));
    guint32 uid = 0;
    if (!reply) return false;
    g_variant_get(reply->get(), "(u)", &uid);
    return uid == ::getuid();
  }

  void method_call(const gchar* sender, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string name = method;
    if (name == "Activate") {
      // kelvo has no main window: being activated shows nothing.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Open") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "kelvo opens no files");
    } else if (!caller_is_user(sender)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "only the user kelvo runs as may call its actions");
    } else {
      const gchar* action = nullptr;
      GVariant* parameter = nullptr;
      g_variant_get(parameters, "(&s@av@a{sv})", &action, &parameter, nullptr);
      const bool none = g_variant_n_children(parameter) == 0;
      g_variant_unref(parameter);
      if (!none) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "kelvo's actions take no parameter");
        return;
      }
      // The handler only starts the capture on a thread of its own, so the caller hears at once.
      if (activated(action)) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
      } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   ("kelvo has no action '" + std::string(action) + "'").c_str());
      }
    }
  }

  void kde_pressed(GVariant* parameters) {
    const gchar *component = nullptr, *action = nullptr;
    gint64 timestamp = 0;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssx)"))) return;
    g_variant_get(parameters, "(&s&sx)", &component, &action, &timestamp);
    if (component == app_id) activated(action);
  }

  // On the thread.
  void connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      unreachable = "no session bus: " + error_text(error);
      return;
    }
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
      unreachable = "no session bus: " + error_text(error);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<Impl*>(self)->method_call(sender, method, parameters, invocation);
        },
        nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(application_interface, nullptr);
    object = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object) {
      unreachable = "could not offer kelvo's actions: " + error_text(error);
      return;
    }
    // Not queued: a name another kelvo of this session holds stays its own.
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      g_variant_new("(su)", app_id.c_str(), 4u), G_VARIANT_TYPE("(u)"));
    if (!reply) {
      unreachable = "could not take the bus name " + app_id + ": " + reply.error();
      return;
    }
    guint32 answer = 0;
    g_variant_get(reply->get(), "(u)", &answer);
    if (answer != 1 && answer != 4) {
      unreachable = "another process of this session owns the bus name " + app_id;
      return;
    }
    owner = true;
    desktop = shortcut_desktop(has_owner(kglobalaccel_name));
  }

  std::vector<std::string> kde_id(const std::string& action, const std::string& name) const {
    return {app_id, action, product, name};
  }

  static GVariant* strings(const std::vector<std::string>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : list) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
  }

  fw::Result<void> bind_kde(const fw::ShortcutAction& action, const fw::Accelerator& accelerator) {
    const std::int32_t key = desktop_shortcuts::qt_key(accelerator);
    if (key == 0) return fw::fail("KDE has no code for the key " + accelerator.key);
    const auto id = kde_id(action.id, action.name);
    const char* iface = "org.kde.KGlobalAccel";
    if (auto done = call(kglobalaccel_name, "/kglobalaccel", iface, "doRegister", g_variant_new("(@as)", strings(id)),
                         nullptr);
        !done)
      return fw::fail("kglobalaccel: " + done.error());
    if (std::find(kde_actions.begin(), kde_actions.end(), action.id) == kde_actions.end())
      kde_actions.push_back(action.id);
    if (!kde_presses) {
      auto component = call(kglobalaccel_name, "/kglobalaccel", iface, "getComponent",
                            g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(o)"));
      if (!component) return fw::fail("kglobalaccel: " + component.error());
      const gchar* component_path = nullptr;
      g_variant_get(component->get(), "(&o)", &component_path);
      kde_presses = g_dbus_connection_signal_subscribe(
          bus, kglobalaccel_name, "org.kde.kglobalaccel.Component", "globalShortcutPressed", component_path, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer self) { static_cast<Impl*>(self)->kde_pressed(parameters); },
          this, nullptr);
    }
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&keys, "i", key);
    auto set = call(kglobalaccel_name, "/kglobalaccel", iface, "setShortcut",
                    g_variant_new("(@asaiu)", strings(id), &keys, set_present | no_autoloading), G_VARIANT_TYPE("(ai)"));
    if (!set) return fw::fail("kglobalaccel: " + set.error());
    // kglobalaccel answers with the keys it gave the action: without ours, another action holds them.
    GVariantIter* iter = nullptr;
    g_variant_get(set->get(), "(ai)", &iter);
    gint32 got = 0;
    bool given = false;
    while (g_variant_iter_next(iter, "i", &got)) given = given || got == key;
    g_variant_iter_free(iter);
    if (!given) return fw::fail(std::string(fw::shortcut_taken));
    return {};
  }

  // ---- the GlobalShortcuts portal ----

  struct Answer {
    bool came = false;
    guint32 code = 2;
    VariantPtr results;
  };

  // A call of the portal and its answer, which comes as a Response signal of the request.
  fw::Result<Answer> portal_call(const char* method, const std::function<GVariant*(const char* token)>& args) {
    const std::string token = "kelvo" + std::to_string(++portal_requests);
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (char& c : sender)
      if (c == '.') c = '_';
    const std::string request = std::string(portal_path) + "/request/" + sender + "/" + token;
    Answer answer;
    // Subscribed before the call: the answer may come before its reply.
    const guint response = g_dbus_connection_signal_subscribe(
        bus, portal_name, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
          auto* got = static_cast<Answer*>(data);
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &got->code, &results);
          got->results.reset(results);
          got->came = true;
        },
        &answer, nullptr);
    auto reply = call(portal_name, portal_path, shortcuts_portal, method, args(token.c_str()), G_VARIANT_TYPE("(o)"));
    if (reply) {
      // This thread's own loop, run here until the answer: nothing else of it waits meanwhile.
      GSource* tick = g_timeout_source_new(100);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      const gint64 deadline = g_get_monotonic_time() + portal_wait_us;
      while (!answer.came && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    g_dbus_connection_signal_unsubscribe(bus, response);
    if (!reply) return fw::fail(reply.error());
    if (!answer.came) return fw::fail("the shortcuts portal did not answer");
    return answer;
  }

  fw::Result<void> bind_portal(const fw::ShortcutAction& action, const fw::Accelerator& accelerator) {
    if (portal_session.empty()) {
      auto made = portal_call("CreateSession", [](const char* token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token));
        return g_variant_new("(a{sv})", &options);
      });
      // No portal, or one without shortcuts (GNOME's before 48, wlroots'): nothing binds keys here.
      if (!made) return fw::fail(std::string(fw::shortcut_unbound));
      VariantPtr handle(made->code == 0 ? g_variant_lookup_value(made->results.get(), "session_handle", nullptr) : nullptr);
      if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return fw::fail("the shortcuts portal gave no session");
      portal_session = g_variant_get_string(handle.get(), nullptr);
      // The session is told apart here: a match on the first argument takes strings only.
      portal_presses = g_dbus_connection_signal_subscribe(
          bus, portal_name, shortcuts_portal, "Activated", portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer data) {
            auto* self = static_cast<Impl*>(data);
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
            const gchar *session = nullptr, *id = nullptr;
            g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
            if (session == self->portal_session) self->activated(id);
          },
          this, nullptr);
    }
    // Bound as one set: each binding hands over every shortcut kelvo has.
    std::erase_if(portal_shortcuts, [&](const PortalShortcut& p) { return p.id == action.id; });
    portal_shortcuts.push_back({action.id, action.name, desktop_shortcuts::portal_trigger(accelerator)});
    auto bound = portal_call("BindShortcuts", [&](const char* token) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
      for (const auto& shortcut : portal_shortcuts) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcut.name.c_str()));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(shortcut.trigger.c_str()));
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
      }
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
      return g_variant_new("(oa(sa{sv})sa{sv})", portal_session.c_str(), &list, "", &options);
    });
    if (!bound) return fw::fail("the shortcuts portal: " + bound.error());
    // 1: the user said no.
    if (bound->code == 1) return fw::fail(std::string(fw::shortcut_taken));
    if (bound->code != 0) return fw::fail("the shortcuts portal could not bind the keys");
    // The shortcuts it bound; ours missing means its keys went to something else.
    VariantPtr given(g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    bool found = false;
    if (given) {
      for (gsize i = 0; i < g_variant_n_children(given.get()) && !found; ++i) {
        const gchar* id = nullptr;
        g_variant_get_child(given.get(), i, "(&s@a{sv})", &id, nullptr);
        found = id == action.id;
      }
    }
    if (!found) return fw::fail(std::string(fw::shortcut_taken));
    return {};
  }

  void unbind_portal() {
    if (portal_presses) g_dbus_connection_signal_unsubscribe(bus, portal_presses);
    portal_presses = 0;
    if (!portal_session.empty())
      (void)call(portal_name, portal_session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr);
    portal_session.clear();
    portal_shortcuts.clear();
  }

  void unbind_kde() {
    for (const auto& action : kde_actions)
      (void)call(kglobalaccel_name, "/kglobalaccel", "org.kde.KGlobalAccel", "unregister",
                 g_variant_new("(ss)", app_id.c_str(), action.c_str()), nullptr);
    kde_actions.clear();
  }
};

DesktopActions::DesktopActions(std::string app_id, std::string product, Activated activated)
    : impl_(std::make_unique<Impl>()) {
  impl_->app_id = std::move(app_id);
  impl_->path = object_path_of(impl_->app_id);
  impl_->product = std::move(product);
  impl_->activated = std::move(activated);
}

DesktopActions::~DesktopActions() = default;

void DesktopActions::start() {
  if (impl_->thread.joinable()) return;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<void> connected;
  auto done = connected.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &connected] {
    g_main_context_push_thread_default(impl->context);
    impl->connect();
    connected.set_value();
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  impl_->thread_id = impl_->thread.get_id();
  done.wait();
}

std::string DesktopActions::command(std::string_view action) const {
  return "gdbus call --session --dest " + impl_->app_id + " --object-path " + impl_->path +
         " --method org.freedesktop.Application.ActivateAction " + std::string(action) + " '[]' '{}'";
}

fw::Result<void> DesktopActions::bind(const fw::ShortcutAction& action, const fw::Accelerator& accelerator) {
  if (!impl_->thread.joinable()) return fw::fail("kelvo's actions are not on the session bus");
  fw::Result<void> result;
  impl_->on_thread([&] {
    Impl& self = *impl_;
    if (self.unreachable) {
      result = fw::fail(*self.unreachable);
    } else if (self.desktop == ShortcutDesktop::gnome) {
      result = desktop_shortcuts::bind_gnome({action.id, action.name, command(action.id), accelerator});
    } else if (self.desktop == ShortcutDesktop::kde) {
      result = self.bind_kde(action, accelerator);
    } else {
      result = self.bind_portal(action, accelerator);
    }
  });
  return result;
}

void DesktopActions::unbind_all() {
  if (!impl_->thread.joinable()) return;
  impl_->on_thread([&] {
    if (impl_->unreachable) return;
    if (impl_->desktop == ShortcutDesktop::gnome) desktop_shortcuts::unbind_gnome();
    if (impl_->desktop == ShortcutDesktop::kde) impl_->unbind_kde();
    if (impl_->desktop == ShortcutDesktop::none) impl_->unbind_portal();
  });
}

// ---- the facility --------------------------------------------------------------------------

struct DesktopShortcut::Impl {
  fw::App* app = nullptr;
  std::unique_ptr<DesktopActions> actions;
  struct Held {
    fw::Accelerator accelerator;
    fw::ShortcutHandler handler;
  };
  std::mutex mutex;  // guards held
  std::map<std::string, Held> held;

  bool activated(const std::string& action) {
    std::optional<Held> found;
    {
      std::lock_guard lock(mutex);
      if (auto it = held.find(action); it != held.end()) found = it->second;
    }
    if (!found || !app) return false;
    found->handler(*app, found->accelerator, fw::ShortcutEvent{fw::ShortcutState::pressed});
    return true;
  }
};

DesktopShortcut::DesktopShortcut() : impl_(std::make_unique<Impl>()) {}

DesktopShortcut::~DesktopShortcut() = default;

fw::Result<void> DesktopShortcut::init(fw::App& app) {
  if (impl_->actions) return {};
  impl_->app = &app;
  const auto& config = app.context().config;
  impl_->actions = std::make_unique<DesktopActions>(config.identifier, config.product_name,
                                                    [impl = impl_.get()](const std::string& a) { return impl->activated(a); });
  impl_->actions->start();
  return {};
}

fw::Result<void> DesktopShortcut::register_shortcut(const fw::Accelerator&, fw::ShortcutHandler) {
  return fw::fail("a key the desktop binds needs the action it runs");
}

fw::Result<void> DesktopShortcut::register_action(const fw::ShortcutAction& action, const fw::Accelerator& accelerator,
                                                  fw::ShortcutHandler handler) {
  if (!impl_->actions) return fw::fail("the global-shortcut facility is not running");
  {
    std::lock_guard lock(impl_->mutex);
    // The same action on the same keys again is a binding the desktop refused being tried again
    // (GNOME's shell lets Print go a moment after it was told to): it is bound again.
    if (auto it = impl_->held.find(action.id); it != impl_->held.end() && !(it->second.accelerator == accelerator))
      return fw::fail("the action is already registered");
    for (const auto& [id, held] : impl_->held)
      if (id != action.id && held.accelerator == accelerator)
        return fw::fail("the key combination is already registered");
    // The action stays callable when the desktop does not bind the keys: the user may bind its
    // command by hand.
    impl_->held[action.id] = {accelerator, std::move(handler)};
  }
  return impl_->actions->bind(action, accelerator);
}

fw::Result<void> DesktopShortcut::unregister_all() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->held.clear();
  }
  if (impl_->actions) impl_->actions->unbind_all();
  return {};
}

}  // namespace platform
