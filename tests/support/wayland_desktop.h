// The GNOME Wayland desktop of scripts/wayland-session, as tests meet it: its monitors
// (org.gnome.Mutter.DisplayConfig), keys and pointer sent through mutter's RemoteDesktop API, and
// a screenshot of the whole desktop through the screenshot portal.
#pragma once

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/rgba_image.h"

namespace wltools {

using testsupport::Image;

// A monitor in the desktop's layout, in logical pixels; scale is physical pixels per logical one.
struct Monitor {
  std::string connector;
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

namespace detail {

// One connection for the process: mutter ends a RemoteDesktop session when the connection that made
// it closes, and GLib closes its shared one when its last reference goes.
inline GDBusConnection* session_bus() {
  static GDBusConnection* const bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("no session bus: " + message);
    }
    return connection;
  }();
  return bus;
}

// A method call's reply; a D-Bus error is thrown with the call's name.
inline GVariant* call(const char* dest, const std::string& path, const char* iface, const char* method,
                      GVariant* args, const char* reply_type = nullptr, int timeout_ms = 10000) {
  GDBusConnection* bus = session_bus();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path.c_str(), iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!reply) {
    std::string message = std::string(iface) + "." + method + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
  return reply;
}

inline void call_void(const char* dest, const std::string& path, const char* iface, const char* method,
                      GVariant* args) {
  g_variant_unref(call(dest, path, iface, method, args));
}

}  // namespace detail

// The monitors as mutter lays them out, left to right as it placed them.
inline std::vector<Monitor> monitors() {
  GVariant* state = detail::call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                 "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr,
                                 "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})");
  GVariant* physical = g_variant_get_child_value(state, 1);
  GVariant* logical = g_variant_get_child_value(state, 2);
  GVariant* properties = g_variant_get_child_value(state, 3);
  // Layout mode 1 places monitors in logical pixels, 2 in physical ones.
  guint32 layout_mode = 1;
  g_variant_lookup(properties, "layout-mode", "u", &layout_mode);
  std::vector<Monitor> found;
  for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
    GVariant* entry = g_variant_get_child_value(logical, i);
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    g_variant_get_child(entry, 0, "i", &x);
    g_variant_get_child(entry, 1, "i", &y);
    g_variant_get_child(entry, 2, "d", &scale);
    GVariant* members = g_variant_get_child_value(entry, 5);
    const gchar* connector = nullptr;
    g_variant_get_child(members, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
    Monitor monitor{connector, x, y, 0, 0, scale};
    // The size is that of the connector's current mode.
    for (gsize j = 0; j < g_variant_n_children(physical); ++j) {
      GVariant* output = g_variant_get_child_value(physical, j);
      const gchar* name = nullptr;
      g_variant_get_child(output, 0, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
      if (monitor.connector == name) {
        GVariant* modes = g_variant_get_child_value(output, 1);
        for (gsize k = 0; k < g_variant_n_children(modes); ++k) {
          GVariant* mode = g_variant_get_child_value(modes, k);
          gint32 w = 0, h = 0;
          g_variant_get_child(mode, 1, "i", &w);
          g_variant_get_child(mode, 2, "i", &h);
          GVariant* mode_properties = g_variant_get_child_value(mode, 6);
          gboolean current = FALSE;
          if (g_variant_lookup(mode_properties, "is-current", "b", &current) && current) {
            monitor.width = layout_mode == 1 ? static_cast<int>(w / scale) : w;
            monitor.height = layout_mode == 1 ? static_cast<int>(h / scale) : h;
          }
          g_variant_unref(mode_properties);
          g_variant_unref(mode);
        }
        g_variant_unref(modes);
      }
      g_variant_unref(output);
    }
    g_variant_unref(members);
    g_variant_unref(entry);
    found.push_back(monitor);
  }
  g_variant_unref(properties);
  g_variant_unref(logical);
  g_variant_unref(physical);
  g_variant_unref(state);
  std::sort(found.begin(), found.end(), [](const Monitor& a, const Monitor& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return found;
}

// Evdev's button codes, as NotifyPointerButton takes them.
constexpr int button_left = 0x110, button_right = 0x111, button_middle = 0x112;

// A RemoteDesktop session of mutter's, with a screen cast of every monitor so that the pointer can
// be placed on one: keys by keysym (mutter adds the Shift a keysym's level needs), the pointer in
// the desktop's layout, buttons. Made and used on one thread; the devices go with the object.
// A window just shown may not take the pointer for a frame or more: a click sent at once can go to
// what was there before. Wait for a sign that it has the pointer (an enter, an event of its own).
class RemoteDesktop {
 public:
  RemoteDesktop() : monitors_(monitors()) {
    GVariant* reply = detail::call(kDest, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                                   "CreateSession", nullptr, "(o)");
    g_variant_get(reply, "(o)", &session_);
    g_variant_unref(reply);
    GVariant* id = detail::call(kDest, session_, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kSession, "SessionId"), "(v)");
    GVariant* value = nullptr;
    g_variant_get(id, "(v)", &value);
    const std::string session_id = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(id);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
    reply = detail::call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                         "CreateSession", g_variant_new("(a{sv})", &options), "(o)");
    gchar* cast = nullptr;
    g_variant_get(reply, "(o)", &cast);
    g_variant_unref(reply);
    for (const Monitor& monitor : monitors_) {
      GVariantBuilder stream_options;
      g_variant_builder_init(&stream_options, G_VARIANT_TYPE("a{sv}"));
      reply = detail::call("org.gnome.Mutter.ScreenCast", cast, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                           g_variant_new("(sa{sv})", monitor.connector.c_str(), &stream_options), "(o)");
      gchar* stream = nullptr;
      g_variant_get(reply, "(o)", &stream);
      streams_.emplace_back(stream);
      g_free(stream);
      g_variant_unref(reply);
    }
    g_free(cast);
    detail::call_void(kDest, session_, kSession, "Start", nullptr);
    // mutter makes the virtual pointer with its first event; one that does not move it makes it
    // before the first that counts.
    detail::call_void(kDest, session_, kSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
  }
  ~RemoteDesktop() {
    try {
      detail::call_void(kDest, session_, kSession, "Stop", nullptr);
    } catch (const std::exception&) {
      // A session mutter already ended has nothing left to stop.
    }
    g_free(session_);
  }
  RemoteDesktop(const RemoteDesktop&) = delete;
  RemoteDesktop& operator=(const RemoteDesktop&) = delete;

  void key_down(std::uint32_t keysym) { keysym_state(keysym, true); }
  void key_up(std::uint32_t keysym) { keysym_state(keysym, false); }
  // Each modifier pressed in turn, the key pressed and released, the modifiers released.
  void key(std::uint32_t keysym, const std::vector<std::uint32_t>& modifiers = {}) {
    for (std::uint32_t modifier : modifiers) key_down(modifier);
    key_down(keysym);
    key_up(keysym);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) key_up(*m);
  }

  // The pointer to a point of the layout; a point on no monitor is an error.
  void move(int x, int y) {
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const Monitor& m = monitors_[i];
      if (!m.contains(x, y)) continue;
      detail::call_void(kDest, session_, kSession, "NotifyPointerMotionAbsolute",
                        g_variant_new("(sdd)", streams_[i].c_str(), double(x - m.x), double(y - m.y)));
      return;
    }
    throw std::runtime_error("no monitor at " + std::to_string(x) + "," + std::to_string(y));
  }
  void button(int code, bool pressed) {
    detail::call_void(kDest, session_, kSession, "NotifyPointerButton", g_variant_new("(ib)", code, pressed));
  }
  void click(int x, int y, int code = button_left) {
    move(x, y);
    button(code, true);
    button(code, false);
  }
  // Press at the start, move there in even steps, release at the end.
  void drag(int x0, int y0, int x1, int y1, int steps = 10, int code = button_left) {
    move(x0, y0);
    button(code, true);
    for (int i = 1; i <= steps; ++i) move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
    button(code, false);
  }

  const std::vector<Monitor>& layout() const { return monitors_; }

 private:
  static constexpr const char* kDest = "org.gnome.Mutter.RemoteDesktop";
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

  void keysym_state(std::uint32_t keysym, bool pressed) {
    detail::call_void(kDest, session_, kSession, "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
  }

  std::vector<Monitor> monitors_;
  gchar* session_ = nullptr;
  std::vector<std::string> streams_;
};

// The whole desktop through org.freedesktop.portal.Screenshot (interactive=false), with the file
// the portal leaves removed. Errors (a refusal, no answer in the time) are thrown.
inline Image portal_screenshot(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = detail::session_bus();
  // The request's object path is known before the call, so its answer cannot come unheard.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  static int serial = 0;
  const std::string token = "kelvo_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  const std::string request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  struct Answer {
    bool done = false;
    guint32 response = 2;
    std::string uri;
  } answer;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &a->response, &results);
        const gchar* uri = nullptr;
        if (g_variant_lookup(results, "uri", "&s", &uri)) a->uri = uri;
        g_variant_unref(results);
        a->done = true;
      },
      &answer, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
      "Screenshot", g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  std::string failure;
  if (!reply) {
    failure = std::string("Screenshot: ") + error->message;
    g_error_free(error);
  } else {
    g_variant_unref(reply);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!answer.done && std::chrono::steady_clock::now() < end) {
      if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
    }
    if (!answer.done) failure = "the screenshot portal did not answer";
    else if (answer.response != 0) failure = "the screenshot portal answered " + std::to_string(answer.response);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!failure.empty()) throw std::runtime_error(failure);

  gchar* path = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
  if (!path) throw std::runtime_error("the screenshot portal answered no file: " + answer.uri);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  g_unlink(path);
  const std::string file = path;
  g_free(path);
  Image image = testsupport::decode_png(bytes.str());
  if (image.width == 0) throw std::runtime_error("the screenshot portal left no PNG at " + file);
  return image;
}

// The pixels of the monitor's rectangle in the picture that are not the colour, and the first.
struct Mismatch {
  long count = 0;
  int x = -1, y = -1;
  std::array<int, 3> seen{};
};
inline Mismatch mismatch(const Image& image, const Monitor& m, std::array<int, 3> colour) {
  Mismatch found;
  for (int y = m.y; y < m.y + m.height; ++y)
    for (int x = m.x; x < m.x + m.width; ++x) {
      const auto seen = image.at(static_cast<unsigned>(x), static_cast<unsigned>(y));
      if (seen == colour) continue;
      if (found.count++ == 0) found = {1, x, y, seen};
    }
  return found;
}

// The files named Screenshot* in the session's pictures folder and HOME: what the portal leaves
// behind when its caller does not remove it.
inline std::vector<std::filesystem::path> screenshots_left() {
  std::vector<std::filesystem::path> left;
  for (const char* dir : {"Pictures", ""}) {
    const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / dir;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().filename().string().rfind("Screenshot", 0) == 0) left.push_back(entry.path());
  }
  return left;
}

// Darker than the colour under it by a clear margin in sum, no channel brighter: kelvo's veil over
// its frozen frame, not the window itself and not something else drawn there.
inline bool veiled(std::array<int, 3> seen, std::array<int, 3> under) {
  for (int c = 0; c < 3; ++c)
    if (seen[c] > under[c]) return false;
  return seen[0] + seen[1] + seen[2] + 60 <= under[0] + under[1] + under[2];
}

// Every monitor veiled over its colour at points spread over it, away from its edges and its middle
// (where the overlay puts its hint and the pointer its loupe): what a user sees of a frozen frame.
inline bool veils_every_monitor(const Image& shot, const std::vector<Monitor>& monitors,
                                const std::vector<std::array<int, 3>>& colours) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    for (auto [fx, fy] : {std::pair{0.1, 0.9}, {0.9, 0.9}, {0.1, 0.1}, {0.9, 0.1}}) {
      const int x = m.x + static_cast<int>(m.width * fx), y = m.y + static_cast<int>(m.height * fy);
      if (!veiled(shot.at(static_cast<unsigned>(x), static_cast<unsigned>(y)), colours[i])) return false;
    }
  }
  return true;
}

// A program started with a config folder of its own reads GSettings from that folder's
// dconf/user, while the session's dconf service writes where the session's folder is: its writes
// (GNOME's shortcuts) then seem never made to itself. The folder's dconf is linked to the
// session's, as for a user whose programs and service share one config folder.
inline void share_dconf(const std::filesystem::path& config_home) {
  const char* session = std::getenv("XDG_CONFIG_HOME");
  if (!session) throw std::runtime_error("XDG_CONFIG_HOME is not set: run under scripts/wayland-session");
  const std::filesystem::path dconf = std::filesystem::path(session) / "dconf";
  std::filesystem::create_directories(dconf);
  std::filesystem::create_directories(config_home);
  std::filesystem::create_directory_symlink(dconf, config_home / "dconf");
}

// What a shell command printed on its standard output.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

}  // namespace wltools
