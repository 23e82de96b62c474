// Start-up and run: the framework's assembly, the context thread, the setup steps.
#include "src/app/lib.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "framework/autostart.h"
#include "framework/dialog.h"
#include "framework/notifications.h"
#include "framework/opener.h"
#include "framework/signals.h"
#include "framework/updater.h"
#include "platform/desktop_shortcuts.h"
#include "platform/hotkeys.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "src/capture/capture_session.h"
#include "src/app/commands.h"
#include "src/app/page_recovery.h"
#include "src/video/preview.h"
#include "src/video/video_export.h"
#include "src/capture/frame_protocol.h"
#include "src/shell/files.h"
#include "src/shell/hotkeys.h"
#include "src/shell/context.h"
#include "src/shell/notifications.h"
#include "src/shell/recording.h"
#include "src/recording/recording_files.h"
#include "src/shell/settings.h"
#include "src/shell/state.h"
#include "src/shell/store.h"
#include "src/shell/tray.h"
#include "src/shell/win.h"
#include "src/app/tray_menu.h"
#include "src/updates/updates.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<fw::Context> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: the application context failed during creation: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "kelvo: the application context failed during creation\n");
    job->failed = true;
  }
  return nullptr;
}

// The context is built on a thread with a large stack and joined at once.
std::optional<fw::Context> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (job.failed) return std::nullopt;
  return std::move(job.context);
}

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

std::string folder_failed(const std::string& dir, const std::string& error) {
  return "The folder " + dir + " could not be made: " + error + ".";
}

// A start that cannot go on is said on screen as well: started from a menu, standard error is
// seen by no one. The error goes on to end the start as a failed setup does.
fw::Error cannot_start(fw::App& app, const std::string& body, std::string error) {
  show_notification_before_exit(app, "kelvo could not start", body);
  return fw::fail(std::move(error));
}

void remove_interrupted_saves(const std::string& data_dir) {
  auto is_id = [](std::string_view stem) { return is_id_text(stem); };
  files::remove_leftover_temporaries(data_dir + "/captures", is_id);
  files::remove_leftover_temporaries(data_dir + "/recordings", is_id);
  files::remove_leftover_temporaries(data_dir, [](std::string_view stem) { return stem == "settings"; });
  const std::string registry = platform::registry::default_store_file();
  files::remove_leftover_temporaries(fs::path(registry).parent_path(), [](std::string_view stem) { return stem == "registry"; });
}

}  // namespace

std::optional<std::string> disable_print_screen_snipping(const std::optional<std::string>& store_file) {
  using platform::registry::ValueType;
  const std::string failed = "kelvo: could not update PrintScreen registry value: ";
  auto key = platform::registry::Key::open_current_user("Control Panel\\Keyboard", store_file);
  if (!key) return failed + key.error();
  const std::string name = "PrintScreenKeyForSnippingEnabled";
  auto value = key->query(name);
  // Only a 32-bit zero counts as already off; anything else is rewritten.
  if (value && *value && (*value)->data.size() == 4) {
    const auto& d = (*value)->data;
    std::uint32_t n = 1;
    if ((*value)->type == ValueType::dword) n = d[0] | d[1] << 8 | d[2] << 16 | std::uint32_t(d[3]) << 24;
    if ((*value)->type == ValueType::dword_big_endian) n = d[3] | d[2] << 8 | d[1] << 16 | std::uint32_t(d[0]) << 24;
    if (n == 0) return std::nullopt;
  }
  if (auto written = key->set_dword(name, 0); !written) return failed + written.error();
  return std::string(print_screen_disabled);
}

bool release_desktop_print_screen() {
  auto released = platform::desktop_shortcuts::release_print_screen();
  if (!released) {
    line("kelvo: could not free Print from the desktop's shortcuts: " + released.error());
    return false;
  }
  bool any = false;
  for (const auto& desktop : *released) {
    any = any || !desktop.bindings.empty();
    std::string bindings;
    for (const auto& b : desktop.bindings) bindings += (bindings.empty() ? "" : ", ") + b;
    line("kelvo: " + desktop.desktop + "'s shortcuts " +
         (bindings.empty() ? std::string("held no Print key") : "no longer hold " + bindings));
  }
  return any;
}

fw::Result<void> setup_app(fw::App& app) {
  // 1. The data folder and the paths derived from it.
  std::string local = fw::local_data_dir();
  if (local.empty()) return cannot_start(app, "The per-user data folder is unknown.", "unknown path");
  const std::string data_dir = local + "/kelvo";

  // 2. The folders, in order; the first failure ends the start.
  for (const std::string& dir : {data_dir, data_dir + "/captures", data_dir + "/recordings"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return cannot_start(app, folder_failed(dir, fw::os_error_text(ec)), fw::os_error_text(ec));
  }

  // One instance per user: the one that holds the data folder runs; a second start leaves before
  // it touches a file, a hotkey or the tray. A lock that cannot be taken at all (a file system
  // without locks) does not stop the start, but leaves the tidying below to no one.
  auto lock = files::hold_folder_lock(data_dir);
  if (lock && !*lock) {
    line("kelvo: kelvo is already running");
    show_notification_before_exit(app, "kelvo is already running",
                                  "Its icon is in the notification area. This second start has ended.");
    app.request_exit(0);
    return {};
  }
  const bool holds_folder = lock && *lock;
  if (!lock) line("kelvo: could not lock the data folder: " + lock.error());

  // 3. The session folder of an earlier run.
  {
    std::error_code ec;
    fs::remove_all(data_dir + "/session", ec);
  }

  // 4. Settings: the defaults when the file cannot be used. Such a file is put aside and its
  // retention and autostart stay unknown, so until the settings window saves, nothing is pruned
  // and the autostart entry is left as it is (the defaults would delete and write by guess).
  StartSettings start = start_settings(data_dir + "/settings.json");
  const bool retention_held = start.held;
  Settings settings = std::move(start.settings);
  auto* autostart = app.facility<fw::Autostart>();
  if (retention_held && autostart) settings.autostart = autostart->is_enabled();

  // 5. The capture store.
  auto store = CaptureStore::open(data_dir + "/captures");
  if (!store) return cannot_start(app, folder_failed(data_dir + "/captures", store.error()), store.error());

  // Saves that a kill or a power cut interrupted; their targets were never replaced.
  remove_interrupted_saves(data_dir);
  // Documents of captures whose picture went in a prune that a kill cut off: nothing lists,
  // opens or prunes them again.
  for (const auto& id : store::remove_orphan_documents(store->dir))
    line("kelvo: removed the document of the capture " + id + ", whose picture is gone");

  // Recordings and exports that the end of an earlier run cut off. Only the instance that holds
  // the folder does this: another one's recording may be running.
  if (holds_folder) {
    for (const auto& id : repair_recordings(data_dir + "/recordings")) line("kelvo: made the recording " + id + " whole");
  }

  // 6, 7. Retention.
  if (!retention_held) {
    (void)store::prune_captures(store->dir, settings.retention.days, settings.retention.max_entries, local_now(), {});
    recording::clean_recordings(data_dir + "/recordings", settings.retention.days, local_now(), {});
  }

  // 8. The application state.
  auto state = std::make_shared<AppState>(data_dir, std::move(*store), settings);
  state->retention_held = retention_held;
  app.manage(state);

  // The session's end (SIGTERM at log-out), Ctrl+C and a closed terminal quit as the tray's Quit
  // does: a running recording is stopped and its files written first.
  fw::on_quit_signals([&app, quitting = std::make_shared<std::atomic<bool>>(false)](int signal) {
    if (quitting->exchange(true)) return;
    line("kelvo: quitting on signal " + std::to_string(signal));
    std::thread([&app] { recording::stop_then_exit(app); }).detach();
  });

  // 9. The system's own use of the Print Screen key. Where the value is newly written, its effect
  // is made through the running desktop's own shortcuts.
  if (auto text = disable_print_screen_snipping()) {
    line(*text);
    if (*text == print_screen_disabled) release_desktop_print_screen();
  }

  // 10. The update state.
  app.manage(std::make_shared<updates::UpdateState>(app.context().config.version));

  // 11. The tray icon; without it the program could not be reached.
  if (auto tray = tray::create(app); !tray) return fw::fail(tray.error());

  // 12. One hidden overlay per monitor, ready for the first capture.
  if (!app.state<Desktop>()) {
    if (auto desktop = open_system_desktop()) app.manage<Desktop>(*desktop);
  }
  if (auto desktop = app.state<Desktop>()) {
    auto rects = (*desktop)->monitor_rects();
    if (!rects) {
      line("kelvo: could not enumerate monitors: " + rects.error());
    } else if (auto built = commands::ensure_overlay_windows(app, *rects); !built) {
      line("kelvo: could not pre-build overlays: " + built.error());
    }
    // After the overlays, whose web process its page shares.
    if (auto spare = win::prepare_spare_editor(app); !spare) line("kelvo: could not prepare an editor: " + spare.error());
    // The first capture then shows its frame as soon as the next one does.
    app.spawn_blocking([desktop = *desktop] { desktop->prepare(); });
  } else {
    line("kelvo: could not enumerate monitors: no display");
  }

  // 13. The hotkeys; a failure is kept for the tray's warning. A key another client holds is tried
  // again for a while before the user is told (a desktop that has just given Print up lets its grab
  // go once its shortcuts daemon has heard of it), and then until it is free.
  apply_hotkeys(app, settings.hotkeys, commands::spawn_begin_capture, [](fw::App& app, const HotkeysApplied& applied, bool first) {
    auto state = app.state<AppState>();
    if (!state) return;
    std::optional<std::string> error;
    if (!applied.result) error = applied.result.error();
    if (first && error) line("kelvo: hotkey registration failed: " + *error);
    if (!first) line("kelvo: registered the hotkeys that were held elsewhere" + (error ? "; still: " + *error : std::string()));
    *(*state)->hotkey_error.lock() = error;
    if (!recording::is_recording(app)) tray::set_warning(app, error ? std::optional<std::string>("hotkey failed: " + *error) : std::nullopt);
    if (!first) return;
    // A key GNOME's shell binds is taken from kelvo even where its grab was granted: told with the
    // held ones (and watched for as long as the program runs, below).
    std::vector<std::string> told = applied.taken;
    const Hotkeys keys = (*state)->settings.with([](const Settings& s) { return s.hotkeys; });
    for (const auto& bound : hotkeys_bound_by(keys, platform::desktop_shortcuts::gnome_bindings()))
      if (std::find(told.begin(), told.end(), bound.hotkey) == told.end()) told.push_back(bound.hotkey);
    tray::tell_at_start(app, std::move(told), platform::desktop_shortcuts::shortcuts_place());
    if (!applied.unbound.empty()) {
      auto [title, body] = unbound_hotkeys_notice(applied.unbound);
      show_notification(app, title, body);
    }
  });
  watch_desktop_bindings(app);

  // 14. Autostart follows the loaded settings; a failure is ignored.
  if (autostart && !retention_held) (void)(settings.autostart ? autostart->enable() : autostart->disable());

  if (start.damage) {
    std::string body = *start.damage + ". The default settings are in use";
    if (start.kept_as) body += "; the file was kept as " + start.kept_as->filename().string();
    body += ". No capture or recording is deleted by age or count, and the start at log-in is left as it is, "
            "until the settings are saved.";
    line("kelvo: could not read the settings: " + *start.damage);
    show_notification(app, "Settings could not be read", body);
  }

  // 15. The background update task.
  updates::background_check_loop(app);
  return {};
}

void on_run_event(fw::App&, const fw::RunEvent& event) {
  if (event.kind == fw::RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
  // An export cut off by the exit would leave a video that never finished.
  if (event.kind == fw::RunEvent::Kind::Exit) video::discard_unfinished_exports();
}

int run() {
  // Which back end GDK opens is decided before anything opens a display.
  (void)kelvo::platform::on_wayland();
  auto context = build_context_on_thread();
  if (!context) return 101;
  return run_with(std::move(*context), commands::invoke_handler);
}

int run_with(fw::Context context, fw::InvokeHandler invoke) {
  fw::Builder builder;
  // Facilities, in the order they start: global hotkeys, autostart, dialogs, notifications,
  // opener, updater.
  builder.facility(platform::global_shortcut_facility());
  builder.facility(std::make_unique<fw::Autostart>());
  builder.facility(std::make_unique<fw::Dialogs>());
  builder.facility(std::make_unique<fw::Notifications>("kelvo"));
  builder.facility(std::make_unique<fw::Opener>());
  builder.facility(std::make_unique<fw::UpdaterFacility>());
  builder.register_async_scheme("frame", frame_protocol::handle_request);
  builder.on_window_event([](fw::App& app, const fw::Window& window, const fw::WindowEvent& event) {
    commands::on_overlay_window_event(app, window, event);
    if (event.kind == fw::WindowEventKind::Destroyed) {
      video::preview_forget(window.label());
      win::on_window_destroyed(app, window.label());
    }
  });
  builder.on_pages_ended(recover_pages);
  builder.invoke_handler(std::move(invoke));
  builder.setup(setup_app);
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "kelvo: error while building the application: %s\n", app.error().c_str());
    return 101;
  }
  // Worker tasks hold the application and post to it until the process ends, like the pools they
  // run on, so it is never destroyed: a capture finishing while a signal ends the loop would
  // otherwise post into freed memory.
  fw::App* running = app->release();
  return running->run(on_run_event);
}

}  // namespace kelvo
