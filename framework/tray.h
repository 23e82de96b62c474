// The tray: status-notifier icons (ayatana-appindicator) with a GtkMenu, built from a plain menu
// model; the tooltip text goes to the indicator's title. Also the image loader and the resource
// folder that tray pictures come from.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"

typedef struct _GDBusConnection GDBusConnection;

namespace fw {

struct MenuItem {
  enum class Kind { item, check, separator, submenu };
  Kind kind = Kind::item;
  std::string id;    // what the menu handler receives; empty for separators and submenus
  // After a tab, a hotkey text: one that names a key combination goes to the menu's own column of
  // key combinations (spelled there as the tray host spells keys); any other stays in the label.
  std::string text;
  bool enabled = true;
  bool checked = false;         // check items
  std::vector<MenuItem> items;  // submenus

  static MenuItem separator() { return MenuItem{Kind::separator, "", "", true, false, {}}; }
};

using Menu = std::vector<MenuItem>;

// Called on the main thread with the clicked item's id, after the menu's own signal has ended,
// so a handler may replace the menu.
using MenuHandler = std::function<void(App&, const std::string& id)>;

struct TrayIconOptions {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  Menu menu;
  MenuHandler on_menu_event;
};

// The folder of the running executable, or empty when it cannot be determined.
std::string resource_dir();

// A PNG (or any format GdkPixbuf reads) as RGBA; the loader's message on failure.
Result<RgbaImage> load_image_file(const std::string& path);

// Icons by id. Every operation may be called from any thread; GTK work runs on the main thread
// and the call waits for it. A host's Activate call (a left click on the icon) shows the icon's
// menu, as its context-menu click does.
class Tray final : public Facility {
 public:
  Tray();
  ~Tray() override;
  std::string name() const override { return "tray"; }
  Result<void> init(App& app) override;

  Result<void> create(TrayIconOptions options);
  bool has(const std::string& id);
  Result<void> set_menu(const std::string& id, const Menu& menu);
  Result<void> set_icon(const std::string& id, const RgbaImage& icon);
  Result<void> set_tooltip(const std::string& id, const std::string& tooltip);

  struct Icon;

  // Whether a tray host can show the icons: a status-notifier watcher on the session bus, or a
  // system tray of the X screen (the indicator falls back to it).
  bool host_present();

  // Main thread: the menu of the icon whose item is at that bus path, at the screen's point.
  void show_menu_of(const std::string& item_path, int x, int y);

 private:
  Result<void> on_icon(const std::string& id, const std::function<Result<void>(Icon&)>& body);
  App* app_ = nullptr;
  std::string icon_dir_;
  bool theme_path_added_ = false;
  GDBusConnection* bus_ = nullptr;
  unsigned filter_ = 0;  // on bus_
  std::shared_ptr<Tray*> self_;  // what the bus filter's calls reach; reset when the tray goes
  std::map<std::string, std::unique_ptr<Icon>> icons_;  // main thread only
};

}  // namespace fw
