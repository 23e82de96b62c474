// The tray's menu: its rows and what each does, declared together.
#include "src/app/tray_menu.h"

#include <optional>
#include <string_view>
#include <thread>

#include "framework/autostart.h"
#include "framework/opener.h"
#include "src/capture/capture_session.h"
#include "src/shell/notifications.h"
#include "src/shell/recording.h"
#include "src/shell/state.h"
#include "src/shell/tray.h"
#include "src/shell/update_state.h"
#include "src/shell/win.h"
#include "src/updates/updates.h"

namespace kelvo::tray {

namespace {

constexpr std::size_t recent_rows = 10;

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

// The user chose this capture: a document that does not open must say so. It is read on a
// worker, so that a large one holds neither the tray nor the hotkeys.
void open_recent(fw::App& app, const std::string& capture) {
  app.spawn_blocking([&app, capture] {
    if (auto opened = win::open_editor_for_capture(app, capture); !opened) {
      show_notification(app, "Could not open capture", opened.error());
      // A capture whose picture went leaves the list.
      refresh_menu(app);
    }
  });
}

using Kind = fw::MenuItem::Kind;
using Rule = bool (*)(const MenuState&);

bool always(const MenuState&) { return true; }
bool recording_at_top(const MenuState& s) { return s.recording_at_top; }

// One row of the menu. A list row (the recent captures) is a submenu whose entries are
// "<id>:<entry>", with a disabled "<id>-none" when it has none; its handler gets the entry.
struct Row {
  std::string_view id;  // none for a separator and nothing to handle
  Kind kind = Kind::item;
  std::string (*text)(const MenuState&) = nullptr;
  Rule shown = always;
  Rule checked = nullptr;  // a check row's state
  void (*run)(fw::App&, const std::string& entry) = nullptr;
};

const Row rows[] = {
    {.id = "record-stop",
     .text = [](const MenuState& s) { return "Stop recording\t" + s.settings.hotkeys.record; },
     .shown = recording_at_top,
     .run = [](fw::App& app, const std::string&) { recording::request_stop(app); }},
    {.kind = Kind::separator, .shown = recording_at_top},
    {.id = "capture-copy",
     .text = [](const MenuState& s) { return "Capture\t" + s.settings.hotkeys.copy; },
     .run = [](fw::App& app, const std::string&) { commands::spawn_begin_capture(app, CaptureMode::copy); }},
    {.id = "capture-edit",
     .text = [](const MenuState& s) { return "Capture to editor\t" + s.settings.hotkeys.edit; },
     .run = [](fw::App& app, const std::string&) { commands::spawn_begin_capture(app, CaptureMode::edit); }},
    {.id = "record",
     .text = [](const MenuState& s) { return "Record screen\t" + s.settings.hotkeys.record; },
     .shown = [](const MenuState& s) { return !s.recording_at_record; },
     .run = [](fw::App& app, const std::string&) { commands::spawn_begin_capture(app, CaptureMode::record); }},
    {.id = "recent",
     .kind = Kind::submenu,
     .text = [](const MenuState&) { return std::string("Recent"); },
     .run = open_recent},
    {.id = "open-folder",
     .text = [](const MenuState&) { return std::string("Open captures folder"); },
     .run = [](fw::App& app, const std::string&) {
       if (auto state = app.state<AppState>()) open_folder(app, (*state)->store.dir);
     }},
    {.id = "open-recordings",
     .text = [](const MenuState&) { return std::string("Open recordings folder"); },
     .run = [](fw::App& app, const std::string&) {
       if (auto state = app.state<AppState>()) open_folder(app, (*state)->recordings_dir);
     }},
    {.kind = Kind::separator},
    {.id = "settings",
     .text = [](const MenuState&) { return std::string("Settings…"); },
     .run = [](fw::App& app, const std::string&) { (void)win::open_settings_window(app); }},
    {.id = "updates",
     .text = [](const MenuState& s) {
       return s.available_version ? "Update to v" + *s.available_version + "…" : std::string("Check for updates…");
     },
     .run = [](fw::App& app, const std::string&) {
       open_updates_window(app);
       app.spawn([&app] { check_updates_task(app); });
     }},
    {.id = "autostart",
     .kind = Kind::check,
     .text = [](const MenuState&) { return std::string("Launch at startup"); },
     .checked = [](const MenuState& s) { return s.settings.autostart; },
     .run = [](fw::App& app, const std::string&) { toggle_autostart(app); }},
    {.kind = Kind::separator},
    {.id = "quit",
     .text = [](const MenuState&) { return std::string("Quit kelvo"); },
     .run = [](fw::App& app, const std::string&) { std::thread([&app] { recording::stop_then_exit(app); }).detach(); }},
};

fw::MenuItem item(std::string id, std::string text) {
  fw::MenuItem row;
  row.id = std::move(id);
  row.text = std::move(text);
  return row;
}

// The recent captures, newest first; the list row's id prefixes each entry's.
std::vector<fw::MenuItem> list_items(const Row& row, const MenuState& state) {
  std::vector<fw::MenuItem> items;
  if (state.recent.empty()) {
    fw::MenuItem none = item(std::string(row.id) + "-none", "No captures yet");
    none.enabled = false;
    items.push_back(none);
  }
  for (std::size_t i = 0; i < state.recent.size() && i < recent_rows; ++i)
    items.push_back(item(std::string(row.id) + ":" + state.recent[i].id, state.recent[i].at));
  return items;
}

// The row whose handler answers `id`, and the entry it is handed.
const Row* row_for(const std::string& id, std::string& entry) {
  for (const Row& row : rows) {
    if (row.id.empty()) continue;
    if (row.kind != Kind::submenu && id == row.id) {
      entry.clear();
      return &row;
    }
    if (row.kind == Kind::submenu && id.size() > row.id.size() && id.starts_with(row.id) && id[row.id.size()] == ':') {
      entry = id.substr(row.id.size() + 1);
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

fw::Menu menu_rows(const MenuState& state) {
  fw::Menu menu;
  for (const Row& row : rows) {
    if (!row.shown(state)) continue;
    if (row.kind == Kind::separator) {
      menu.push_back(fw::MenuItem::separator());
      continue;
    }
    // A submenu row carries no id of its own: only its entries are chosen.
    fw::MenuItem made = item(row.kind == Kind::submenu ? std::string() : std::string(row.id), row.text(state));
    made.kind = row.kind;
    if (row.checked) made.checked = row.checked(state);
    if (row.kind == Kind::submenu) made.items = list_items(row, state);
    menu.push_back(std::move(made));
  }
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

bool handles(const std::string& id) {
  std::string entry;
  const Row* row = row_for(id, entry);
  return row && row->run;
}

fw::Result<void> create(fw::App& app) { return create_icon(app, build_menu, on_menu_event); }

void on_menu_event(fw::App& app, const std::string& id) {
  std::string entry;
  if (const Row* row = row_for(id, entry); row && row->run) row->run(app, entry);
}

void check_updates_task(fw::App& app) { (void)updates::run_check(app); }

}  // namespace kelvo::tray

