// The command dispatcher: the program's 33 commands, each argument read by its key and type
// before the body runs, on the main thread, the async worker pool or the blocking pool, with
// exactly one reply.
#include "src/app/commands.h"

#include <array>

#include "framework/args.h"
#include "framework/autostart.h"
#include "framework/json_tree.h"
#include "platform/desktop_shortcuts.h"
#include "src/capture/capture_session.h"
#include "src/image/image_commands.h"
#include "src/shell/hotkeys.h"
#include "src/shell/ids.h"
#include "src/shell/recording.h"
#include "src/recording/panel_commands.h"
#include "src/recording/recording_commands.h"
#include "src/recording/recording_files.h"
#include "src/shell/state.h"
#include "src/shell/tray.h"
#include "src/updates/updates.h"
#include "src/shell/win.h"
#include "src/recording/events.h"
#include "src/shell/clipboard.h"
#include "src/recording/panel.h"
#include "src/shell/notifications.h"
#include "src/video/preview.h"
#include "src/video/export_frame.h"
#include "src/video/video.h"
#include "src/video/video_export.h"
#include "src/video/video_track.h"

namespace kelvo::commands {

namespace {

using fw::Invoke;
using fw::Json;
using fw::Result;

// Bodies that may wait on another thread for long (the exports) run on the blocking pool, so
// they never hold the async workers that every other command needs.
enum class Runs { main_thread, async_worker, blocking };

using Body = Result<Json> (*)(fw::App&, const Invoke&);
// A body that keeps the responder and answers once its work is over (a drag ends, a tracking job
// has its turn), so its thread goes on meanwhile.
using DeferredBody = void (*)(fw::App&, const Invoke&, const fw::Responder&);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
  DeferredBody deferred = nullptr;  // in place of body
};

#define TRY_ARG(var, expr)                     \
  auto var = (expr);                           \
  if (!var) return fw::fail(var.error())

Result<std::shared_ptr<AppState>> app_state(fw::App& app) { return app.state<AppState>(); }

// `rect`, refusing a key repeated inside it, which the parsed value alone no longer shows.
Result<Rect> rect_arg(const Invoke& call) {
  auto value = fw::detail::arg_value(call, "rect", false);
  if (!value) return fw::fail(value.error());
  std::set<std::string> repeated;
  for (const char* key : {"x", "y", "w", "h"})
    if (call.repeated_members.contains(fw::json_member_path("/rect", key))) repeated.insert(key);
  auto read = deserialize_rect(**value, repeated);
  if (!read) return fw::fail(fw::invalid_args(call.command, "rect", read.error()));
  return *read;
}

struct SettingsReader {
  static Result<Settings> read(const Json& v) { return settings_from_json(v); }
};

// {x, y, w, h} or [x, y, w, h] as fractional numbers in pixels of the recording. A key repeated
// in the object keeps its last value, as the parse leaves it.
struct TrackRectReader {
  static Result<tracker::TrackBox> read(const Json& v) {
    if (!v.is_object() && !v.is_array())
      return fw::fail("invalid type: " + fw::detail::type_name(v) + ", expected struct TrackRect");
    if (v.is_array() && v.size() != 4)
      return fw::fail("invalid length " + std::to_string(v.size()) + ", expected struct TrackRect with 4 elements");
    tracker::TrackBox r;
    std::array<std::pair<const char*, double*>, 4> fields{{{"x", &r.x}, {"y", &r.y}, {"w", &r.w}, {"h", &r.h}}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& [key, out] = fields[i];
      auto it = v.is_array() ? v.begin() + static_cast<std::ptrdiff_t>(i) : v.find(key);
      if (it == v.end()) return fw::fail(std::string("missing field `") + key + "`");
      auto n = fw::ArgReader<double>::read(*it);
      if (!n) return fw::fail(n.error());
      *out = *n;
    }
    return r;
  }
};

// ---- bodies ----

Result<Json> settings_get(fw::App& app, const Invoke&) {
  TRY_ARG(state, app_state(app));
  return settings_to_json((*state)->settings.snapshot());
}

Result<Json> settings_set(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(settings, (fw::arg<Settings, SettingsReader>(call, "settings")));
  TRY_ARG(saved, save_settings((*state)->settings_path, *settings));
  *(*state)->settings.lock() = *settings;
  // The window showed and sent a retention value: the user has chosen one.
  release_settings_hold((*state)->settings_path);
  (*state)->retention_held = false;
  // The page hears success either way; a hotkey failure shows on the tray once the keys held
  // elsewhere have had their moment, and those are told in a notification.
  apply_hotkeys(app, settings->hotkeys, spawn_begin_capture, [](fw::App& app, const HotkeysApplied& applied, bool first) {
    auto state = app_state(app);
    if (!state) return;
    std::optional<std::string> hotkey_error;
    if (!applied.result) hotkey_error = applied.result.error();
    *(*state)->hotkey_error.lock() = hotkey_error;
    if (recording::is_recording(app)) tray::set_recording_state(app, true);
    else tray::set_warning(app, hotkey_error);
    if (first && !applied.taken.empty()) {
      auto [title, body] = taken_hotkeys_notice(applied.taken, platform::desktop_shortcuts::shortcuts_place());
      show_notification(app, title, body);
    }
    if (first && !applied.unbound.empty()) {
      auto [title, body] = unbound_hotkeys_notice(applied.unbound);
      show_notification(app, title, body);
    }
  });
  if (auto* autostart = app.facility<fw::Autostart>()) (void)(settings->autostart ? autostart->enable() : autostart->disable());
  app.emit("settings-changed", settings_to_json(*settings));
  tray::refresh_menu(app);
  return Json();
}

Result<Json> store_list_recent(fw::App& app, const Invoke&) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(entries, store::list_recent((*state)->store.dir));
  Json out = Json::array();
  for (std::size_t i = 0; i < entries->size() && i < 10; ++i) out.push_back(to_json((*entries)[i]));
  return out;
}

Result<Json> store_load(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(loaded, (*state)->store.load(*id));
  // A picture the page could never hold, or one cut short, is said here: the page would wait on
  // it for good or show an empty canvas.
  std::uint64_t desktop_pixels = 0;
  if (auto desktop = app.state<Desktop>()) {
    if (auto rects = (*desktop)->monitor_rects()) {
      const Rect box = bounding_rect(*rects);
      desktop_pixels = std::uint64_t{box.w} * box.h;
    }
  }
  TRY_ARG(checked, capture::check_capture_png(loaded->png_path, capture::openable_capture_pixels(desktop_pixels)));
  return to_json(*loaded);
}

Result<Json> store_write_doc(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(json, fw::arg<std::string>(call, "json"));
  TRY_ARG(written, (*state)->store.write_doc(*id, *json));
  return Json();
}

Result<Json> open_settings(fw::App& app, const Invoke&) {
  TRY_ARG(opened, win::open_settings_window(app));
  return Json();
}

Result<Json> overlay_info(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(index, fw::arg<std::uint64_t>(call, "index"));
  return commands::overlay_info(app, *index);
}

Result<Json> overlay_ready(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(index, fw::arg<std::uint64_t>(call, "index"));
  TRY_ARG(session, fw::arg<std::uint64_t>(call, "session"));
  commands::overlay_ready(app, *index, *session);
  return Json();
}

Result<Json> overlay_input_taken(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(index, fw::arg<std::uint64_t>(call, "index"));
  TRY_ARG(session, fw::arg<std::uint64_t>(call, "session"));
  commands::overlay_input_taken(app, *index, *session);
  return Json();
}

Result<Json> window_at_point(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(x, fw::arg<std::int32_t>(call, "x"));
  TRY_ARG(y, fw::arg<std::int32_t>(call, "y"));
  return commands::window_at_point(app, *x, *y);
}

Result<Json> finish_capture(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(rect, rect_arg(call));
  TRY_ARG(open_editor, fw::arg<bool>(call, "openEditor"));
  return commands::finish_capture(app, *rect, *open_editor);
}

Result<Json> cancel_capture(fw::App& app, const Invoke&) {
  commands::end_capture(app);
  return Json();
}

Result<Json> open_capture(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  return commands::open_capture(app, *id);
}

Result<Json> copy_image(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  return commands::copy_image(app, call);
}

Result<Json> save_image_dialog(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  return commands::save_image_dialog(app, call);
}

Result<Json> start_recording(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(rect, rect_arg(call));
  TRY_ARG(started, commands::start_recording(app, *rect));
  return Json();
}

Result<Json> stop_recording(fw::App& app, const Invoke&) {
  recording::request_stop(app);
  return Json();
}

Result<Json> recording_info(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  return commands::recording_info(app, *id);
}

Result<Json> recording_copy(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(copied, commands::recording_copy(app, *id));
  return Json();
}

Result<Json> recording_reveal(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(revealed, commands::recording_reveal(app, *id));
  return Json();
}

Result<Json> recording_save_as(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(offered, commands::recording_save_as(app, *id));
  return Json();
}

void recording_drag(fw::App& app, const Invoke& call, const fw::Responder& responder) {
  auto state = app_state(app);
  if (!state) return responder.reject(state.error());
  auto id = fw::arg<std::string>(call, "id");
  if (!id) return responder.reject(id.error());
  commands::recording_drag(app, *id, call.window_label, responder);
}

Result<Json> open_video_editor(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(opened, win::open_video_editor(app, *id));
  return Json();
}

Result<Json> video_open(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  return video::video_open((*state)->recordings_dir, *id);
}

Result<Json> video_save_edit(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(json, fw::arg<std::string>(call, "json"));
  TRY_ARG(saved, video::video_save_edit((*state)->recordings_dir, *id, *json));
  return Json();
}

Result<video::TrackRequest> track_request(const Invoke& call) {
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(key, fw::arg<std::string>(call, "key"));
  TRY_ARG(anchor, fw::arg<double>(call, "anchorMs"));
  TRY_ARG(rect, (fw::arg<tracker::TrackBox, TrackRectReader>(call, "rect")));
  TRY_ARG(start, fw::arg<double>(call, "startMs"));
  TRY_ARG(end, fw::arg<double>(call, "endMs"));
  TRY_ARG(object, fw::arg_optional_bool(call, "object"));
  return video::TrackRequest{*id, *key, *anchor, *rect, *start, *end, *object};
}

// Answered when its job's turn ends; a waiting job holds no thread.
void video_track(fw::App& app, const Invoke& call, const fw::Responder& responder) {
  auto state = app_state(app);
  if (!state) return responder.reject(state.error());
  auto request = track_request(call);
  if (!request) return responder.reject(request.error());
  video::video_track((*state)->recordings_dir, *request, [&app](fw::Task task) { app.spawn_blocking(std::move(task)); },
                     tracker::TrackingSetup{tracker::object_tracker_start(), tracker::frame_cache_budget}, responder);
}

Result<Json> video_track_cancel(fw::App&, const Invoke& call) {
  TRY_ARG(key, fw::arg<std::string>(call, "key"));
  video::video_track_cancel(*key);
  return Json();
}

Result<Json> video_export_begin(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  TRY_ARG(handle, video::export_begin((*state)->recordings_dir, *id));
  return Json(*handle);
}

// Given its place where the calls arrive, one after another, so that the page may have several
// frames on their way and they still reach the export in the order it sent them. The body is
// read and checked on the blocking pool, as is the wait for the encoder: a message of many
// megabytes never holds the main thread.
void video_export_frame(fw::App& app, const Invoke& call, const fw::Responder& responder) {
  auto handle = video::export_frame_handle(call.payload);
  std::optional<video::FrameTicket> ticket;
  if (handle) ticket = video::take_frame_ticket(*handle);
  app.spawn_blocking([payload = call.payload, ticket = std::move(ticket), responder]() mutable {
    auto frame = video::read_export_frame(payload);
    if (!frame) {
      if (ticket) video::pass_frame_ticket(*ticket);
      return responder.reply(fw::fail(frame.error()));
    }
    auto sent = video::export_frame(std::move(*frame), video::export_idle_limit, std::move(ticket));
    responder.reply(sent ? Result<Json>(Json()) : Result<Json>(fw::fail(sent.error())));
  });
}

Result<video::PreviewPlace> preview_place_of(const Invoke& call) {
  TRY_ARG(x, fw::arg<std::int32_t>(call, "x"));
  TRY_ARG(y, fw::arg<std::int32_t>(call, "y"));
  TRY_ARG(width, fw::arg<std::uint32_t>(call, "width"));
  TRY_ARG(height, fw::arg<std::uint32_t>(call, "height"));
  return video::PreviewPlace{*x, *y, *width, *height};
}

// The editor's picture while it plays; see src/video/preview.h.
Result<Json> preview_play(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(id, fw::arg<std::string>(call, "id"));
  if (auto valid = validate_recording_id(*id); !valid) return fw::fail(valid.error());
  TRY_ARG(at, fw::arg<double>(call, "atMs"));
  TRY_ARG(rate, fw::arg<double>(call, "rate"));
  TRY_ARG(place, preview_place_of(call));
  video::PreviewStart start{events::master_file_path((*state)->recordings_dir, *id), *at, *rate, *place};
  TRY_ARG(played, video::preview_play(app, call.window_label, start));
  return Json();
}

Result<Json> preview_rate(fw::App&, const Invoke& call) {
  TRY_ARG(at, fw::arg<double>(call, "atMs"));
  TRY_ARG(rate, fw::arg<double>(call, "rate"));
  TRY_ARG(set, video::preview_rate(call.window_label, *at, *rate));
  return Json();
}

Result<Json> preview_place(fw::App&, const Invoke& call) {
  TRY_ARG(place, preview_place_of(call));
  TRY_ARG(set, video::preview_place(call.window_label, *place));
  return Json();
}

// The page's overlay as an export frame message whose handle is the picture's width × 65536 +
// its height. Numbered where the calls arrive and read on the blocking pool, as export frames are.
void preview_overlay(fw::App& app, const Invoke& call, const fw::Responder& responder) {
  const std::uint64_t number = video::preview_overlay_number();
  app.spawn_blocking([payload = call.payload, label = call.window_label, number, responder] {
    auto frame = video::read_export_frame(payload);
    if (!frame) return responder.reply(fw::fail(frame.error()));
    const std::uint32_t handle = frame->handle;
    auto set = video::preview_overlay(label, std::move(*frame), handle >> 16, handle & 0xffff, number);
    responder.reply(set ? Result<Json>(Json()) : Result<Json>(fw::fail(set.error())));
  });
}

Result<Json> preview_stop(fw::App&, const Invoke& call) {
  auto shown = video::preview_stop(call.window_label);
  return Json{{"atMs", shown ? Json(*shown) : Json(nullptr)}};
}

Result<Json> preview_hide(fw::App& app, const Invoke& call) {
  video::preview_hide(app, call.window_label);
  return Json();
}

std::optional<Rect> rect_of(const fw::PhysicalPosition& position, const fw::PhysicalSize& size) {
  return Rect{position.x, position.y, size.width, size.height};
}

// What finishing an export needs of the running program.
video::FinishPorts finish_ports(fw::App& app) {
  return video::FinishPorts{
      [&app](const std::string& path) { return copy_file_to_clipboard(app, path); },
      [&app](const std::string& source_id) -> std::optional<Rect> {
        auto window = app.get_window("video-" + source_id);
        if (!window) return std::nullopt;
        auto position = window->outer_position();
        auto size = window->outer_size();
        if (!position || !size) return std::nullopt;
        return rect_of(*position, *size);
      },
      [&app]() -> std::optional<Rect> {
        auto primary = app.primary_monitor();
        if (!primary) return std::nullopt;
        return rect_of(primary->position, primary->size);
      },
      [&app](const std::string& id, const Rect& rect, bool copied) { return show_recording_panel(app, id, rect, copied); },
      [&app](const std::string& title, const std::string& body) { show_notification(app, title, body); }};
}

Result<Json> video_export_finish(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(handle, fw::arg<std::uint32_t>(call, "handle"));
  TRY_ARG(finished, video::export_finish(*handle, finish_ports(app)));
  return video::finish_reply_json(*finished);
}

Result<Json> video_export_cancel(fw::App& app, const Invoke& call) {
  TRY_ARG(state, app_state(app));
  TRY_ARG(handle, fw::arg<std::uint32_t>(call, "handle"));
  video::export_cancel(*handle);
  return Json();
}

Result<Json> update_status(fw::App& app, const Invoke&) {
  TRY_ARG(state, app.state<updates::UpdateState>());
  return updates::to_json(updates::status_snapshot(app));
}

Result<Json> check_for_updates(fw::App& app, const Invoke&) {
  TRY_ARG(state, app.state<updates::UpdateState>());
  TRY_ARG(status, updates::run_check(app));
  return updates::to_json(*status);
}

Result<Json> install_update(fw::App& app, const Invoke&) {
  TRY_ARG(state, app.state<updates::UpdateState>());
  // Returns only when the install failed; a started installer ends the program unanswered.
  TRY_ARG(installed, updates::install_update(app));
  return Json();
}

#undef TRY_ARG

constexpr Runs M = Runs::main_thread;
constexpr Runs A = Runs::async_worker;
constexpr Runs B = Runs::blocking;

const Command table[] = {
    {"settings_get", M, settings_get},
    {"settings_set", M, settings_set},
    {"store_list_recent", M, store_list_recent},
    {"store_load", B, store_load},  // a document of up to 128 MiB is read off the main thread
    {"store_write_doc", M, store_write_doc},
    {"open_settings", A, open_settings},
    {"overlay_info", M, overlay_info},
    {"overlay_ready", M, overlay_ready},
    {"overlay_input_taken", M, overlay_input_taken},
    {"window_at_point", M, window_at_point},
    {"finish_capture", A, finish_capture},
    {"cancel_capture", M, cancel_capture},
    {"open_capture", A, open_capture},
    {"copy_image", A, copy_image},
    {"save_image_dialog", A, save_image_dialog},
    {"start_recording", A, start_recording},
    {"stop_recording", M, stop_recording},
    {"recording_info", M, recording_info},
    {"recording_copy", M, recording_copy},
    {"recording_reveal", M, recording_reveal},
    {"recording_save_as", M, recording_save_as},
    {"recording_drag", M, nullptr, recording_drag},
    {"open_video_editor", A, open_video_editor},
    {"video_open", A, video_open},
    {"video_save_edit", A, video_save_edit},
    {"video_track", A, nullptr, video_track},
    {"video_track_cancel", M, video_track_cancel},
    {"video_export_begin", B, video_export_begin},
    {"video_export_frame", M, nullptr, video_export_frame},
    {"video_export_finish", B, video_export_finish},
    {"video_export_cancel", B, video_export_cancel},
    {"preview_play", B, preview_play},
    {"preview_rate", M, preview_rate},
    {"preview_place", M, preview_place},
    {"preview_overlay", M, nullptr, preview_overlay},
    {"preview_stop", M, preview_stop},
    {"preview_hide", M, preview_hide},
    {"update_status", M, update_status},
    {"check_for_updates", A, check_for_updates},
    {"install_update", A, install_update},
};

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : table) names.push_back(c.name);
  return names;
}

bool invoke_handler(fw::App& app, Invoke& call) {
  const Command* command = nullptr;
  for (const auto& c : table)
    if (c.name == call.command) command = &c;
  if (!command) return false;
  if (command->runs == Runs::main_thread) {
    if (command->deferred)
      command->deferred(app, call, call.responder);
    else
      call.responder.reply(command->body(app, call));
    return true;
  }
  // The task owns the call; nothing of it is kept here.
  auto task = [&app, command, call = std::move(call)] {
    if (command->deferred)
      command->deferred(app, call, call.responder);
    else
      call.responder.reply(command->body(app, call));
  };
  if (command->runs == Runs::blocking)
    app.spawn_blocking(std::move(task));
  else
    app.spawn(std::move(task));
  return true;
}

}  // namespace kelvo::commands
