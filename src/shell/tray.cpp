// The tray icon "main": the icon with its menu, the menu's rebuild, and the idle, warning and
// recording states of its picture and tooltip.
#include "src/shell/tray.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "src/shell/hotkeys.h"
#include "src/shell/notifications.h"
#include "src/shell/state.h"

namespace kelvo::tray {

namespace {

constexpr int host_grace_ms = 5000;

// The menu's source, managed beside the icon.
struct MenuRows {
  MenuSource build;
};

fw::Tray* tray_of(fw::App& app) {
  auto tray = app.state<fw::Tray>();
  return tray ? tray->get() : nullptr;
}

}  // namespace

fw::Result<void> create_icon(fw::App& app, MenuSource rows, fw::MenuHandler handler) {
  auto menu = rows(app);
  if (!menu) return fw::fail(menu.error());
  auto tray = std::make_shared<fw::Tray>();
  if (auto ok = tray->init(app); !ok) return ok;
  fw::TrayIconOptions options;
  options.id = icon_id;
  options.icon = app.context().default_icon;
  options.tooltip = "kelvo";
  options.menu = std::move(*menu);
  options.on_menu_event = std::move(handler);
  if (auto ok = tray->create(std::move(options)); !ok) return ok;
  app.manage(std::make_shared<MenuRows>(MenuRows{std::move(rows)}));
  app.manage(tray);
  return {};
}

void refresh_menu(fw::App& app) {
  fw::Tray* tray = tray_of(app);
  auto rows = app.state<MenuRows>();
  if (!tray || !tray->has(icon_id) || !rows) return;
  auto menu = (*rows)->build(app);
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

std::optional<std::pair<std::string, std::string>> start_notice(const Hotkeys& hotkeys, const std::vector<std::string>& taken,
                                                                const std::string& place, bool tray_seen) {
  if (tray_seen) {
    if (taken.empty()) return std::nullopt;
    return taken_hotkeys_notice(taken, place);
  }
  // Only the keys that reach kelvo are offered; those held elsewhere are told as such.
  auto is_taken = [&](const std::string& text) { return std::find(taken.begin(), taken.end(), text) != taken.end(); };
  std::vector<std::string> uses;
  if (!is_taken(hotkeys.copy)) uses.push_back(hotkeys.copy + " to capture");
  if (!is_taken(hotkeys.edit)) uses.push_back(hotkeys.edit + " to capture into the editor");
  if (!is_taken(hotkeys.record)) uses.push_back(hotkeys.record + " to start and stop a recording");
  std::string body = "No tray on this desktop shows its icon.";
  if (!uses.empty()) body += " Press " + listed_keys(uses) + ".";
  if (!taken.empty()) body += " " + taken_hotkeys_notice(taken, place).second;
  return std::pair<std::string, std::string>{"kelvo is running", body};
}

void tell_at_start(fw::App& app, std::vector<std::string> taken, std::string place) {
  auto tell = [&app, taken = std::move(taken), place = std::move(place)](bool tray_seen) {
    auto state = app.state<AppState>();
    if (!state) return;
    const Hotkeys keys = (*state)->settings.with([](const Settings& s) { return s.hotkeys; });
    if (auto notice = start_notice(keys, taken, place, tray_seen)) show_notification(app, notice->first, notice->second);
  };
  // The host is asked over the bus, off the main thread.
  app.spawn([&app, tell] {
    fw::Tray* tray = tray_of(app);
    if (!tray || !tray->has(icon_id)) return;
    if (tray->host_present()) return tell(true);
    app.spawn_after(std::chrono::milliseconds(host_grace_ms), [&app, tell] {
      fw::Tray* tray = tray_of(app);
      if (tray && tray->has(icon_id)) tell(tray->host_present());
    });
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
