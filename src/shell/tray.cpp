// The tray icon "main": its menu, the menu handler, and the idle, warning and recording states.
#include "src/shell/tray.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "framework/autostart.h"
#include "framework/opener.h"
#include "src/capture/capture_session.h"
#include "src/app/context.h"
#include "src/recording/recording.h"
#include "src/app/state.h"
#include "src/shell/notifications.h"
#include "src/updates/updates.h"
#include "src/shell/notifications.h"
#include "src/shell/win.h"

namespace kelvo::tray {

namespace {

constexpr std::size_t recent_rows = 10;

fw::MenuItem item(std::string id, std::string text) {
  fw::MenuItem row;
  row.id = std::move(id);
  row.text = std::move(text);
  return row;
}

fw::Tray* tray_of(fw::App& app) {
  auto tray = app.state<fw::Tray>();
  return tray ? tray->get() : nullptr;
}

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

fw::Menu menu_rows(const MenuState& state) {
  const Hotkeys& keys = state.settings.hotkeys;
  fw::MenuItem recent;
  recent.kind = fw::MenuItem::Kind::submenu;
  recent.text = "Recent";
  if (state.recent.empty()) {
    fw::MenuItem none = item("recent-none", "No captures yet");
    none.enabled = false;
    recent.items.push_back(none);
  }
  for (std::size_t i = 0; i < state.recent.size() && i < recent_rows; ++i)
    recent.items.push_back(item("recent:" + state.recent[i].id, state.recent[i].at));

  fw::Menu menu;
  if (state.recording_at_top) {
    menu.push_back(item("record-stop", "Stop recording\t" + keys.record));
    menu.push_back(fw::MenuItem::separator());
  }
  menu.push_back(item("capture-copy", "Capture\t" + keys.copy));
  menu.push_back(item("capture-edit", "Capture to editor\t" + keys.edit));
  if (!state.recording_at_record) menu.push_back(item("record", "Record screen\t" + keys.record));
  menu.push_back(recent);
  menu.push_back(item("open-folder", "Open captures folder"));
  menu.push_back(item("open-recordings", "Open recordings folder"));
  menu.push_back(fw::MenuItem::separator());
  menu.push_back(item("settings", "Settings…"));
  menu.push_back(item("updates", state.available_version ? "Update to v" + *state.available_version + "…"
                                                         : std::string("Check for updates…")));
  fw::MenuItem autostart = item("autostart", "Launch at startup");
  autostart.kind = fw::MenuItem::Kind::check;
  autostart.checked = state.settings.autostart;
  menu.push_back(autostart);
  menu.push_back(fw::MenuItem::separator());
  menu.push_back(item("quit", "Quit kelvo"));
  return menu;
}

fw::Result<fw::Menu> build_menu(fw::App& app) {
  auto state = app.state<AppState>();
  if (!state) return fw::fail(state.error());
  MenuState read;
  read.settings = (*state)->settings.snapshot();
  if (auto listed = store::list_recent((*state)->store.dir)) read.recent = std::move(*listed);
  read.recording_at_top = recording::is_recording(app);
  read.recording_at_record = recording::is_recording(app);
  read.available_version = updates::status_snapshot(app).available_version;
  return menu_rows(read);
}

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

void refresh_menu(fw::App& app) {
  fw::Tray* tray = tray_of(app);
  if (!tray || !tray->has(icon_id)) return;
  auto menu = build_menu(app);
  if (!menu) return;
  (void)tray->set_menu(icon_id, *menu);
}

void set_recording_state(fw::App& app, bool recording) {
  fw::Tray* tray = tray_of(app);
  if (!tray || !tray->has(icon_id)) return;
  auto state = app.state<AppState>();
  if (!state) return;
  if (recording) {
    std::string record = (*state)->settings.with([](const Settings& s) { return s.hotkeys.record; });
    (void)tray->set_icon(icon_id, recording_icon());
    (void)tray->set_tooltip(icon_id, "kelvo — recording (" + record + " to stop)");
    return;
  }
  auto error = (*state)->hotkey_error.snapshot();
  set_warning(app, error ? std::optional<std::string>("hotkey failed: " + *error) : std::nullopt);
}

void set_warning(fw::App& app, const std::optional<std::string>& text) {
  fw::Tray* tray = tray_of(app);
  if (!tray || !tray->has(icon_id)) return;
  if (!text) {
    (void)tray->set_tooltip(icon_id, "kelvo");
    (void)tray->set_icon(icon_id, app.context().default_icon);
    return;
  }
  (void)tray->set_tooltip(icon_id, "kelvo — " + *text);
  std::string dir = fw::resource_dir();
  std::string path = dir.empty() ? "icons/tray-warn.png" : dir + "/icons/tray-warn.png";
  // A missing or broken file leaves the current picture.
  if (auto image = fw::load_image_file(path)) (void)tray->set_icon(icon_id, *image);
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
      if (auto opened = win::open_editor_for_capture(app, capture); !opened)
        show_notification(app, "Could not open capture", opened.error());
    });
  }
}

void check_updates_task(fw::App& app) { (void)updates::run_check(app); }

fw::RgbaImage recording_icon() {
  fw::RgbaImage image{32, 32, fw::Bytes(32 * 32 * 4)};
  auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      float dx = float(x) - 15.5f, dy = float(y) - 15.5f;
      float d = std::sqrt(dx * dx + dy * dy);
      float i = std::clamp((12.0f - d) + 0.5f, 0.0f, 1.0f);
      float o = std::clamp((15.0f - d) + 0.5f, 0.0f, 1.0f);
      std::uint8_t* p = &image.pixels[(std::size_t(y) * 32 + x) * 4];
      p[0] = byte(255.0f * i + 255.0f * (1.0f - i));
      p[1] = byte(59.0f * i + 255.0f * (1.0f - i));
      p[2] = byte(48.0f * i + 255.0f * (1.0f - i));
      p[3] = byte(255.0f * o);
    }
  }
  return image;
}

}  // namespace kelvo::tray
