// The program's tray item as a tray host sees it on the session bus: its properties and icon,
// its menu read with dbusmenu GetLayout and items fired with "clicked" events. Include before
// Xlib: its macros clash with GLib's names.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace traymenu {

// The one program the test has started: the test's child process.
inline pid_t child_pid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') return std::stoi(entry.path().filename());
  }
  return -1;
}

struct MenuNode {
  int id = 0;
  std::string label;  // with the row's key combination after a tab, as a host shows it
  bool enabled = true;
  int toggle_state = -1;
  std::string type;
  std::vector<MenuNode> children;
};

// A status-notifier item on the session bus.
class TrayItem {
 public:
  TrayItem() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~TrayItem() {
    if (bus_) g_object_unref(bus_);
  }
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Finds the item that the process exports; false until it is there.
  bool find(pid_t pid) {
    if (!bus_ || pid <= 0) return false;
    auto names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!names) return false;
    GVariantIter* iter;
    const char* name;
    g_variant_get(names.get(), "(as)", &iter);
    std::vector<std::string> unique;
    while (g_variant_iter_next(iter, "&s", &name))
      if (name[0] == ':') unique.push_back(name);
    g_variant_iter_free(iter);
    for (const auto& n : unique) {
      auto owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str()));
      guint32 found = 0;
      if (owner) g_variant_get(owner.get(), "(u)", &found);
      if (pid_t(found) != pid) continue;
      auto xml = call(n, "/org/ayatana/NotificationItem", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
      if (!xml) continue;
      const char* text;
      g_variant_get(xml.get(), "(&s)", &text);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr);
      if (info && info->nodes && info->nodes[0]) {
        name_ = n;
        path_ = std::string("/org/ayatana/NotificationItem/") + info->nodes[0]->path;
      }
      if (info) g_dbus_node_info_unref(info);
      if (!name_.empty()) return true;
    }
    return false;
  }

  // A string or object-path property of the item; empty when it cannot be read.
  std::string string_property(const char* property) {
    auto v = call(name_, path_, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!v) return "";
    GVariant* inner;
    g_variant_get(v.get(), "(v)", &inner);
    std::string out = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    return out;
  }

  // The picture the host would show: IconName looked up in IconThemePath. The caller unrefs it.
  GdkPixbuf* icon() {
    std::string file = string_property("IconThemePath") + "/" + string_property("IconName") + ".png";
    return gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  }

  MenuNode layout() {
    auto v = call(name_, menu_path(), "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    MenuNode root;
    if (!v) return root;
    GVariant* tree = g_variant_get_child_value(v.get(), 1);
    root = node(tree);
    g_variant_unref(tree);
    return root;
  }

  // The first item whose label is the text, anywhere in the menu.
  std::optional<MenuNode> item(const std::string& label) {
    std::optional<MenuNode> found;
    std::function<void(const MenuNode&)> walk = [&](const MenuNode& n) {
      if (n.label == label && !found) found = n;
      for (const auto& c : n.children) walk(c);
    };
    walk(layout());
    return found;
  }

  // A host's left click on the icon at a point of the screen: the item's error, empty when it
  // answered.
  std::string activate(int x, int y) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), "org.kde.StatusNotifierItem",
                                              "Activate", g_variant_new("(ii)", x, y), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (r) g_variant_unref(r);
    if (!error) return "";
    std::string text = error->message;
    g_error_free(error);
    return text;
  }

  void click(int id) {
    (void)call(name_, menu_path(), "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

 private:
  struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
  };
  using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

  std::string menu_path() {
    std::string path = string_property("Menu");
    return path.empty() ? "/" : path;
  }

  static MenuNode node(GVariant* v) {
    MenuNode n;
    GVariant* props;
    GVariant* children;
    g_variant_get(v, "(i@a{sv}@av)", &n.id, &props, &children);
    const char* s;
    if (g_variant_lookup(props, "label", "&s", &s)) n.label = s;
    // A host shows a row's key combination in the column beside its label: "Capture\tShift+Print".
    if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      if (g_variant_n_children(shortcut) > 0) {
        GVariant* keys = g_variant_get_child_value(shortcut, 0);
        gsize count = 0;
        const gchar** names = g_variant_get_strv(keys, &count);
        std::string combination;
        for (gsize i = 0; i < count; ++i) combination += (i ? "+" : "") + std::string(names[i]);
        g_free(names);
        g_variant_unref(keys);
        n.label += "\t" + combination;
      }
      g_variant_unref(shortcut);
    }
    if (g_variant_lookup(props, "type", "&s", &s)) n.type = s;
    gboolean b;
    if (g_variant_lookup(props, "enabled", "b", &b)) n.enabled = b;
    gint32 t;
    if (g_variant_lookup(props, "toggle-state", "i", &t)) n.toggle_state = t;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      n.children.push_back(node(child));
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return n;
  }

  VariantPtr call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                  GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    return VariantPtr(r);
  }

  GDBusConnection* bus_ = nullptr;
  std::string name_, path_;
};

}  // namespace traymenu
