#include "framework/tray.h"
#include "framework/glib_text.h"
#include "framework/hotkeys.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace fw {

namespace fs = std::filesystem;

namespace {


Result<void> check_pixels(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return fail("icon: empty image");
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return fail("icon: expected " + std::to_string(std::size_t(image.width) * image.height * 4) + " bytes of RGBA, got " +
                std::to_string(image.pixels.size()));
  return {};
}

// Keeps the item's id on the widget; the click is handed on after the signal has ended.
struct ItemData {
  App* app;
  std::string id;
  std::shared_ptr<MenuHandler> handler;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  App* app = item->app;
  auto handler = item->handler;
  std::string id = item->id;
  app->run_on_main_thread([app, handler, id] {
    if (*handler) (*handler)(*app, id);
  });
}

// A row's label and, after its tab, a hotkey text that names a key combination: that goes to the
// menu's own column of key combinations, which the tray host lines up where it draws one. A text
// that names none stays in the label.
struct RowText {
  std::string label;
  std::optional<Accelerator> hotkey;
};

RowText row_text(const std::string& text) {
  const auto tab = text.find('\t');
  if (tab == std::string::npos) return {text, std::nullopt};
  auto hotkey = parse_accelerator(text.substr(tab + 1));
  if (!hotkey) return {text, std::nullopt};
  return {text.substr(0, tab), *hotkey};
}

// Shown only: the group is never attached to a window, so the combination activates nothing and
// the global hotkeys stay the one keyboard path to the rows.
void show_hotkey(GtkWidget* widget, GtkAccelGroup* group, const Accelerator& hotkey) {
  guint modifiers = 0;
  if (hotkey.modifiers & Accelerator::shift) modifiers |= GDK_SHIFT_MASK;
  if (hotkey.modifiers & Accelerator::ctrl) modifiers |= GDK_CONTROL_MASK;
  if (hotkey.modifiers & Accelerator::alt) modifiers |= GDK_MOD1_MASK;
  if (hotkey.modifiers & Accelerator::super) modifiers |= GDK_SUPER_MASK;
  gtk_widget_add_accelerator(widget, "activate", group, hotkey.keysym, GdkModifierType(modifiers), GTK_ACCEL_VISIBLE);
}

GtkWidget* build_items(App* app, const Menu& menu, const std::shared_ptr<MenuHandler>& handler, GtkAccelGroup* group = nullptr) {
  GtkWidget* shell = gtk_menu_new();
  GtkAccelGroup* own = group ? nullptr : gtk_accel_group_new();
  if (!group) group = own;
  gtk_menu_set_accel_group(GTK_MENU(shell), group);
  if (own) g_object_unref(own);
  for (const MenuItem& item : menu) {
    GtkWidget* widget = nullptr;
    const RowText text = row_text(item.text);
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::submenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_items(app, item.items, handler, group));
        break;
      case MenuItem::Kind::check:
        widget = gtk_check_menu_item_new_with_label(text.label.c_str());
        // Before the signal is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::item:
        widget = gtk_menu_item_new_with_label(text.label.c_str());
        break;
    }
    if (text.hotkey) show_hotkey(widget, group, *text.hotkey);
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::item || item.kind == MenuItem::Kind::check) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ItemData{app, item.id, handler},
                            +[](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  gtk_widget_show_all(shell);
  return shell;
}

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_prefix = "/org/ayatana/NotificationItem/";

// Where the indicator puts its item on the bus: its id with every character but ASCII letters and
// digits made "_".
std::string item_path_of(std::string id) {
  for (char& c : id)
    if (!g_ascii_isalnum(c)) c = '_';
  return item_prefix + id;
}

struct BusFilter {
  App* app;
  std::weak_ptr<Tray*> tray;
};

// The indicator exports no Activate, which hosts call on a left click (LXQt's panel, KDE's), so
// the call is answered here, on the bus's own thread, before it reaches the indicator's object.
GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), item_interface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0)
    return message;
  const char* path = g_dbus_message_get_path(message);
  if (!path || !g_str_has_prefix(path, item_prefix)) return message;
  gint32 x = 0, y = 0;
  GVariant* body = g_dbus_message_get_body(message);
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)"))) g_variant_get(body, "(ii)", &x, &y);
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  auto* filter = static_cast<BusFilter*>(data);
  filter->app->run_on_main_thread([tray = filter->tray, item = std::string(path), x, y] {
    if (auto alive = tray.lock()) (*alive)->show_menu_of(item, x, y);
  });
  g_object_unref(message);
  return nullptr;
}

}  // namespace

struct Tray::Icon {
  AppIndicator* indicator = nullptr;
  std::string item_path;
  GtkWidget* menu = nullptr;  // our reference; the indicator holds its own
  std::shared_ptr<MenuHandler> handler;
  std::string icon_file;
  unsigned generation = 0;

  ~Icon() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

std::string resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

Result<RgbaImage> load_image_file(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) return fail(gerror_text(error));
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!rgba) return fail("could not convert the image to RGBA");
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.resize(std::size_t(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(&image.pixels[std::size_t(y) * image.width * 4], pixels + std::size_t(y) * stride, image.width * 4);
  g_object_unref(rgba);
  return image;
}

Tray::Tray() = default;

Tray::~Tray() {
  self_.reset();
  if (bus_) {
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  std::error_code ec;
  if (!icon_dir_.empty()) fs::remove_all(icon_dir_, ec);
}

Result<void> Tray::init(App& app) {
  app_ = &app;
  // Status-notifier hosts take icons as files by name, so each picture is written to a folder
  // private to this process.
  fs::path base = g_get_user_runtime_dir();
  std::error_code ec;
  if (base.empty() || !fs::is_directory(base, ec)) base = g_get_user_cache_dir();
  fs::path dir = base / ("kelvo-tray-" + std::to_string(getpid()));
  fs::create_directories(dir, ec);
  if (ec) return fail("tray icon folder " + dir.string() + ": " + os_error_text(ec));
  fs::permissions(dir, fs::perms::owner_all, ec);
  icon_dir_ = dir.string();
  // The indicator's own connection: the shared session bus of the process.
  self_ = std::make_shared<Tray*>(this);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_)
    filter_ = g_dbus_connection_add_filter(bus_, on_bus_message, new BusFilter{&app, self_},
                                           +[](gpointer data) { delete static_cast<BusFilter*>(data); });
  return {};
}

bool Tray::host_present() {
  if (bus_) {
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    gboolean watcher = FALSE;
    if (owned) {
      g_variant_get(owned, "(b)", &watcher);
      g_variant_unref(owned);
    }
    if (watcher) return true;
  }
  bool system_tray = false;
  if (app_)
    app_->run_on_main_thread_wait([&] {
      GdkDisplay* display = gdk_display_get_default();
      if (!display || !GDK_IS_X11_DISPLAY(display)) return;
      GdkScreen* screen = gdk_display_get_default_screen(display);
      const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
      system_tray = XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                                       gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
    });
  return system_tray;
}

void Tray::show_menu_of(const std::string& item_path, int x, int y) {
  for (auto& [id, icon] : icons_) {
    if (icon->item_path != item_path || !icon->menu) continue;
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = gdk_window_get_scale_factor(root);
    GdkRectangle at{x / scale, y / scale, 1, 1};
    // Hosts that do not know where the click was send 0, 0.
    if (x == 0 && y == 0) gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    // What GTK takes the pointer and the keyboard for: a press now, on the root window.
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(root));
    press->button.time = GDK_CURRENT_TIME;
    press->button.button = 1;
    press->button.x_root = at.x;
    press->button.y_root = at.y;
    gdk_event_set_device(press, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(icon->menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
    return;
  }
}

namespace {

// Writes the picture as a new file and points the indicator at it; the previous file goes.
Result<void> show_picture(const std::string& dir, const std::string& id, Tray::Icon& icon, const RgbaImage& image) {
  if (auto ok = check_pixels(image); !ok) return ok;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4), nullptr, nullptr);
  // A fresh name each time: hosts cache icons by name.
  std::string name = id + "-" + std::to_string(++icon.generation);
  std::string file = dir + "/" + name + ".png";
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return fail(gerror_text(error));
  app_indicator_set_icon_theme_path(icon.indicator, dir.c_str());
  app_indicator_set_icon_full(icon.indicator, name.c_str(), app_indicator_get_title(icon.indicator));
  std::error_code ec;
  if (!icon.icon_file.empty()) fs::remove(icon.icon_file, ec);
  icon.icon_file = file;
  return {};
}

}  // namespace

Result<void> Tray::create(TrayIconOptions options) {
  if (!app_) return fail("the tray is not initialised");
  if (options.id.empty()) return fail("a tray icon needs an id");
  if (auto ok = check_pixels(options.icon); !ok) return ok;
  Result<void> result;
  app_->run_on_main_thread_wait([&] {
    if (icons_.count(options.id)) {
      result = fail("a tray icon with the id '" + options.id + "' exists already");
      return;
    }
    // The indicator's fallback icon looks for its folder in the theme's search path and reads
    // past the end of that list when the folder is missing, so the folder is put there first.
    if (!theme_path_added_) {
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
      theme_path_added_ = true;
    }
    auto icon = std::make_unique<Icon>();
    const std::string indicator_id = app_->context().config.product_name + "-" + options.id;
    icon->indicator = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    icon->item_path = item_path_of(indicator_id);
    if (!icon->indicator) {
      result = fail("the tray icon could not be created");
      return;
    }
    icon->handler = std::make_shared<MenuHandler>(std::move(options.on_menu_event));
    app_indicator_set_title(icon->indicator, options.tooltip.c_str());
    if (auto shown = show_picture(icon_dir_, options.id, *icon, options.icon);
        !shown) {
      result = shown;
      return;
    }
    icon->menu = build_items(app_, options.menu, icon->handler);
    g_object_ref_sink(icon->menu);
    app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
    icons_[options.id] = std::move(icon);
  });
  return result;
}

Result<void> Tray::on_icon(const std::string& id, const std::function<Result<void>(Icon&)>& body) {
  if (!app_) return fail("the tray is not initialised");
  Result<void> result = fail("no tray icon with the id '" + id + "'");
  app_->run_on_main_thread_wait([&] {
    auto it = icons_.find(id);
    if (it != icons_.end()) result = body(*it->second);
  });
  return result;
}

bool Tray::has(const std::string& id) {
  return on_icon(id, [](Icon&) -> Result<void> { return {}; }).has_value();
}

Result<void> Tray::set_menu(const std::string& id, const Menu& menu) {
  return on_icon(id, [&](Icon& icon) -> Result<void> {
    GtkWidget* fresh = build_items(app_, menu, icon.handler);
    g_object_ref_sink(fresh);
    app_indicator_set_menu(icon.indicator, GTK_MENU(fresh));
    // Clicks are handed on from an idle callback, so no signal of the old menu is running.
    if (icon.menu) {
      gtk_widget_destroy(icon.menu);
      g_object_unref(icon.menu);
    }
    icon.menu = fresh;
    return {};
  });
}

Result<void> Tray::set_icon(const std::string& id, const RgbaImage& image) {
  return on_icon(id, [&](Icon& icon) -> Result<void> {
    return show_picture(icon_dir_, id, icon, image);
  });
}

Result<void> Tray::set_tooltip(const std::string& id, const std::string& tooltip) {
  return on_icon(id, [&](Icon& icon) -> Result<void> {
    app_indicator_set_title(icon.indicator, tooltip.c_str());
    return {};
  });
}

}  // namespace fw
