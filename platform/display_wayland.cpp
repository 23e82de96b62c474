// The display on Wayland: GDK's monitors, and one screenshot of them all through the desktop's
// Screenshot portal (a Request object answers with a Response signal) cut per monitor.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/display.h"
#include "platform/screenshot_portal.h"

namespace platform {

namespace {

constexpr int portal_timeout_ms = 120000;  // GNOME's first question waits for the user

template <typename T>
struct GFree {
  void operator()(T* p) const { g_object_unref(p); }
};

// Runs `work` on GTK's thread and waits; false when that thread did not take it in time.
bool on_gtk_thread(const std::function<void()>& work) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    work();
    return true;
  }
  struct Call {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  call->work = work;
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      main, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Call>*>(data);
        if (c.work) c.work();
        std::lock_guard lock(c.mutex);
        c.done = true;
        c.done_changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock lock(call->mutex);
  if (call->done_changed.wait_for(lock, std::chrono::seconds(5), [&] { return call->done; })) return true;
  call->work = nullptr;  // the main loop is stuck; what it may still run later does nothing
  return false;
}

// Whether GNOME lays its monitors out in physical pixels (its layout mode 2, the default without
// fractional scaling); other compositors use logical ones.
bool physical_layout() {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GFree<GDBusConnection>> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  g_clear_error(&error);
  if (!bus) return false;
  GVariant* state = g_dbus_connection_call_sync(bus.get(), "org.gnome.Mutter.DisplayConfig",
                                                "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                                "GetCurrentState", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                                nullptr, &error);
  g_clear_error(&error);
  if (!state) return false;
  guint32 mode = 0;
  GVariant* properties = g_variant_n_children(state) == 4 ? g_variant_get_child_value(state, 3) : nullptr;
  const bool found = properties && g_variant_lookup(properties, "layout-mode", "u", &mode);
  if (properties) g_variant_unref(properties);
  g_variant_unref(state);
  return found && mode == 2;
}

std::vector<Monitor> gdk_monitors(bool physical) {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    if (g.width <= 0 || g.height <= 0) continue;
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "monitor-" + std::to_string(i);
    m.layout = Rect{g.x, g.y, static_cast<std::uint32_t>(g.width), static_cast<std::uint32_t>(g.height)};
    m.rect = physical_rect(m.layout, s, physical);
    m.primary = gdk_monitor_is_primary(monitor);
    m.scale = s;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const Monitor& a, const Monitor& b) {
    return a.rect.x != b.rect.x ? a.rect.x < b.rect.x : a.rect.y < b.rect.y;
  });
  if (out.empty() || std::any_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) return out;
  auto at_origin = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.rect.contains(0, 0); });
  (at_origin != out.end() ? *at_origin : out.front()).primary = true;
  return out;
}

// The request's object path the portal will use for our token (its documented rule), so that the
// Response is listened for before the call can answer.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the leading ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

fw::Result<fw::RgbaImage> read_png(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fw::fail("the screenshot could not be read: " + why);
  }
  std::unique_ptr<GdkPixbuf, GFree<GdkPixbuf>> pixbuf(loaded);
  const int width = gdk_pixbuf_get_width(loaded), height = gdk_pixbuf_get_height(loaded);
  const int channels = gdk_pixbuf_get_n_channels(loaded), stride = gdk_pixbuf_get_rowstride(loaded);
  if (gdk_pixbuf_get_bits_per_sample(loaded) != 8 || channels < 3 || width <= 0 || height <= 0)
    return fw::fail("the screenshot has an unsupported pixel layout");
  fw::RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.resize(std::size_t(width) * height * 4);
  const guint8* source = gdk_pixbuf_read_pixels(loaded);
  for (int y = 0; y < height; ++y) {
    const guint8* row = source + std::size_t(y) * stride;
    std::uint8_t* out = image.pixels.data() + std::size_t(y) * width * 4;
    for (int x = 0; x < width; ++x, row += channels, out += 4) {
      out[0] = row[0];
      out[1] = row[1];
      out[2] = row[2];
      out[3] = 255;  // a screen is opaque, whatever the file says
    }
  }
  return image;
}

}  // namespace

fw::Result<std::string> screenshot_file(GVariant* response) {
  if (!response || !g_variant_is_of_type(response, G_VARIANT_TYPE("(ua{sv})")))
    return fw::fail("the desktop's screenshot answer could not be read");
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(response, "(u@a{sv})", &code, &results);
  const char* uri = nullptr;
  std::string file;
  if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) file = uri;
  if (results) g_variant_unref(results);
  if (code == 1) return fw::fail("the desktop refused to take a screenshot");
  if (code != 0) return fw::fail("the desktop could not take a screenshot");
  if (file.empty()) return fw::fail("the desktop's screenshot came without an image");
  gchar* path = g_filename_from_uri(file.c_str(), nullptr, nullptr);
  if (!path) return fw::fail("the desktop's screenshot is not a local file: " + file);
  std::string out = path;
  g_free(path);
  return out;
}

fw::Result<fw::RgbaImage> take_portal_screenshot(int timeout_ms) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GFree<GDBusConnection>> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fw::fail("no session bus: " + why);
  }
  static std::atomic<unsigned> serial{0};
  const std::string token = "kelvo" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  std::string path = request_path(bus.get(), token);

  // The answer comes on a context of this thread's own, so GTK's thread is never waited on.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Answer {
    bool done = false;
    GVariant* parameters = nullptr;
  } answer;
  // From any sender: the portal answers from its unique name.
  const auto subscribe = [&](const std::string& object) {
    return g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", object.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* a = static_cast<Answer*>(data);
          if (a->done) return;
          a->done = true;
          a->parameters = g_variant_ref(parameters);
        },
        &answer, nullptr);
  };
  guint subscription = subscribe(path);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
      "Screenshot", g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, &error);
  fw::Result<std::string> file = fw::fail("");
  if (!reply) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    file = fw::fail("the desktop's Screenshot portal did not answer: " + why);
  } else {
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // A portal older than handle_token names its own request: listen there instead.
    if (handle && path != handle) {
      g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      path = handle;
      subscription = subscribe(path);
    }
    g_variant_unref(reply);
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!answer.done && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (answer.done) {
      file = screenshot_file(answer.parameters);
    } else {
      // The desktop's question still open, or a portal that never answers: the request goes.
      g_dbus_connection_call(bus.get(), "org.freedesktop.portal.Desktop", path.c_str(),
                             "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000,
                             nullptr, nullptr, nullptr);
      file = fw::fail("the desktop's screenshot did not come within " + std::to_string(timeout_ms / 1000) + " s");
    }
  }
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  if (answer.parameters) g_variant_unref(answer.parameters);
  // Lets the unsubscribe's last callbacks run before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!file) return fw::fail(file.error());
  auto image = read_png(*file);
  // The portal's file is kelvo's to remove: the capture keeps what it needs.
  g_unlink(file->c_str());
  return image;
}

Rect physical_rect(const Rect& layout, int scale, bool physical_layout) {
  if (physical_layout || scale <= 1) return layout;
  return Rect{layout.x * scale, layout.y * scale, layout.w * static_cast<std::uint32_t>(scale),
              layout.h * static_cast<std::uint32_t>(scale)};
}

std::vector<fw::RgbaImage> cut_screenshot(const fw::RgbaImage& shot, const std::vector<Monitor>& monitors) {
  std::vector<fw::RgbaImage> out;
  if (monitors.empty()) return out;
  // The layout's bounds, and the image's own scale over it.
  std::int64_t left = monitors[0].layout.x, top = monitors[0].layout.y, right = monitors[0].layout.right();
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.layout.x);
    top = std::min<std::int64_t>(top, m.layout.y);
    right = std::max(right, m.layout.right());
  }
  const double k = right > left ? double(shot.width) / double(right - left) : 1;
  for (const auto& m : monitors) {
    fw::RgbaImage image;
    image.width = m.rect.w;
    image.height = m.rect.h;
    image.pixels.assign(std::size_t(m.rect.w) * m.rect.h * 4, 0);
    // The monitor's part of the image, and how many of its pixels make one of the monitor's.
    const double ox = (m.layout.x - left) * k, oy = (m.layout.y - top) * k;
    const double fx = m.rect.w ? m.layout.w * k / m.rect.w : 1, fy = m.rect.h ? m.layout.h * k / m.rect.h : 1;
    const bool exact = std::abs(fx - 1) < 1e-9 && std::abs(fy - 1) < 1e-9 && ox == std::floor(ox) && oy == std::floor(oy);
    for (std::uint32_t py = 0; py < m.rect.h; ++py) {
      std::uint8_t* row = image.pixels.data() + std::size_t(py) * m.rect.w * 4;
      const auto sy = static_cast<std::int64_t>(std::floor(oy + (exact ? py : (py + 0.5) * fy)));
      for (std::uint32_t px = 0; px < m.rect.w; ++px) {
        std::uint8_t* pixel = row + std::size_t(px) * 4;
        pixel[3] = 255;
        const auto sx = static_cast<std::int64_t>(std::floor(ox + (exact ? px : (px + 0.5) * fx)));
        if (sx < 0 || sy < 0 || sx >= shot.width || sy >= shot.height) continue;
        std::memcpy(pixel, shot.pixels.data() + (std::size_t(sy) * shot.width + std::size_t(sx)) * 4, 3);
      }
    }
    out.push_back(std::move(image));
  }
  return out;
}

fw::Result<std::vector<Monitor>> WaylandDisplay::monitors() {
  const bool physical = physical_layout();
  std::vector<Monitor> out;
  if (!on_gtk_thread([&] { out = gdk_monitors(physical); })) return fw::fail("enumerate monitors: GTK's thread did not answer");
  return out;
}

fw::Result<std::vector<fw::RgbaImage>> WaylandDisplay::grab(const std::vector<Monitor>& monitors) {
  auto shot = take_portal_screenshot(portal_timeout_ms);
  if (!shot) return fw::fail("capture monitor: " + shot.error());
  if (shot->pixels.size() < std::size_t(shot->width) * shot->height * 4)
    return fw::fail("capture monitor: the screenshot is shorter than its size");
  return cut_screenshot(*shot, monitors);
}

}  // namespace platform
