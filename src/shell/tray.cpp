// The tray icon "main": its menu rows from the live state, and the idle, warning and recording
// states of its picture and tooltip.
#include "src/shell/tray.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "src/shell/notifications.h"
#include "src/shell/recording.h"
#include "src/shell/state.h"
#include "src/shell/update_state.h"

namespace kelvo::tray {

namespace {

constexpr std::size_t recent_rows = 10;
constexpr int host_grace_ms = 5000;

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

void tell_if_unseen(fw::App& app) {
  app.spawn_after(std::chrono::milliseconds(host_grace_ms), [&app] {
    fw::Tray* tray = tray_of(app);
    auto state = app.state<AppState>();
    if (!tray || !tray->has(icon_id) || !state || tray->host_present()) return;
    const Hotkeys keys = (*state)->settings.with([](const Settings& s) { return s.hotkeys; });
    show_notification(app, "kelvo is running",
                      "No tray on this desktop shows its icon. Press " + keys.copy + " to capture, " + keys.edit +
                          " to capture into the editor and " + keys.record + " to start and stop a recording.");
  });
}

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
