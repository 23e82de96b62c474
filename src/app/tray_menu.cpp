// The tray's menu handler: what each row of the menu does, and the icon's creation with the menu
// and the handler. Its rows reach every subsystem.
#include "src/app/tray_menu.h"

#include <optional>
#include <thread>

#include "framework/autostart.h"
#include "framework/opener.h"
#include "src/capture/capture_session.h"
#include "src/shell/notifications.h"
#include "src/shell/recording.h"
#include "src/shell/state.h"
#include "src/shell/win.h"
#include "src/updates/updates.h"

namespace kelvo::tray {

namespace {

// The menu has no page to answer, so a folder that cannot be opened is told in a notification.
void open_folder(fw::App& app, const std::string& dir) {
  auto* opener = app.facility<fw::Opener>();
  if (!opener) return;
  if (auto opened = opener->open_path(dir); !opened) show_notification(app, "Could not open the folder", opened.error());
}

void open_updates_window(fw::App& app) {
  if (auto window = app.get_window("updates")) {
    (void)window->set_focus();
    return;
  }
  fw::WindowOptions options;
  options.url = "index.html?win=updates";
  options.title = "kelvo updates";
  options.inner_size = fw::LogicalSize{480, 320};
  options.min_inner_size = fw::LogicalSize{420, 260};
  (void)app.build_window("updates", options);
}

// The item shows what is on disk: a change that cannot be kept is undone and told.
void toggle_autostart(fw::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  std::optional<std::string> failure;
  {
    auto settings = (*state)->settings.lock();
    const bool before = settings->autostart;
    auto* autostart = app.facility<fw::Autostart>();
    const auto apply = [autostart](bool on) -> fw::Result<void> {
      if (!autostart) return {};
      return on ? autostart->enable() : autostart->disable();
    };
    settings->autostart = !before;
    // The hold of a damaged settings file stays: this save carries no retention the user chose.
    fw::Result<void> done = apply(settings->autostart);
    if (done) done = save_settings((*state)->settings_path, *settings);
    if (!done) {
      failure = done.error();
      settings->autostart = before;
      (void)apply(before);
    }
  }
  if (failure) show_notification(app, "Could not save the settings", *failure);
  refresh_menu(app);
}

}  // namespace

fw::Result<void> create(fw::App& app) {
  auto menu = build_menu(app);
  if (!menu) return fw::fail(menu.error());
  auto tray = std::make_shared<fw::Tray>();
  if (auto ok = tray->init(app); !ok) return ok;
  fw::TrayIconOptions options;
  options.id = icon_id;
  options.icon = app.context().default_icon;
  options.tooltip = "kelvo";
  options.menu = std::move(*menu);
  options.on_menu_event = on_menu_event;
  if (auto ok = tray->create(std::move(options)); !ok) return ok;
  app.manage(tray);
  return {};
}

void on_menu_event(fw::App& app, const std::string& id) {
  if (id == "quit") {
    std::thread([&app] { recording::stop_then_exit(app); }).detach();
  } else if (id == "record") {
    commands::spawn_begin_capture(app, CaptureMode::record);
  } else if (id == "capture-copy") {
    commands::spawn_begin_capture(app, CaptureMode::copy);
  } else if (id == "capture-edit") {
    commands::spawn_begin_capture(app, CaptureMode::edit);
  } else if (id == "record-stop") {
    recording::request_stop(app);
  } else if (id == "updates") {
    open_updates_window(app);
    app.spawn([&app] { check_updates_task(app); });
  } else if (id == "settings") {
    (void)win::open_settings_window(app);
  } else if (id == "autostart") {
    toggle_autostart(app);
  } else if (id == "open-folder" || id == "open-recordings") {
    auto state = app.state<AppState>();
    if (state) open_folder(app, id == "open-folder" ? (*state)->captures_dir : (*state)->recordings_dir);
  } else if (id.rfind("recent:", 0) == 0) {
    // The user chose this capture: a document that does not open must say so. It is read on a
    // worker, so that a large one holds neither the tray nor the hotkeys.
    app.spawn_blocking([&app, capture = id.substr(7)] {
      if (auto opened = win::open_editor_for_capture(app, capture); !opened) {
        show_notification(app, "Could not open capture", opened.error());
        // A capture whose picture went leaves the list.
        refresh_menu(app);
      }
    });
  }
}

void check_updates_task(fw::App& app) { (void)updates::run_check(app); }

}  // namespace kelvo::tray
