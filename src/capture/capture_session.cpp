// The capture session and its overlay windows.
#include "src/capture/capture_session.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "framework/hotkeys.h"
#include "framework/trace.h"
#include "src/shell/notifications.h"
#include "src/shell/recording.h"
#include "src/shell/update_state.h"

namespace kelvo {

namespace {

constexpr std::string_view overlay_prefix = "overlay-";

std::string overlay_label(std::uint64_t index) { return std::string(overlay_prefix) + std::to_string(index); }

std::uint32_t clamp_extent(std::int64_t v) {
  if (v <= 0) return 0;
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

// The shortest decimal that reads back as the same 32-bit float.
fw::Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return nullptr;
  return fw::Json::parse(std::string(text, end));
}

std::shared_ptr<AppState> state_of(fw::App& app) {
  auto state = app.state<AppState>();
  return state ? *state : nullptr;
}

fw::WindowOptions overlay_options(std::uint64_t index) {
  fw::WindowOptions options;
  options.url = "index.html?win=overlay&i=" + std::to_string(index);
  options.title = "kelvo";
  options.visible = false;
  options.decorations = false;
  options.resizable = false;
  options.always_on_top = true;
  options.focus = false;
  options.skip_taskbar = true;
  options.keep_page_live = true;
  return options;
}

// The frozen frame goes on the screen straight from the grab; the overlays come under it once
// their pages have drawn. Without it (an X server without Composite) they show as they are ready.
fw::Json to_json(const platform::CoverInput& input) {
  using Kind = platform::CoverInput::Kind;
  fw::Json out = fw::Json::object();
  switch (input.kind) {
    case Kind::press: out["type"] = "down"; break;
    case Kind::motion: out["type"] = "move"; break;
    case Kind::release: out["type"] = "up"; break;
    case Kind::key: out["type"] = "key"; break;
  }
  if (input.kind == Kind::key) {
    out["key"] = input.key;
  } else {
    out["x"] = input.x;
    out["y"] = input.y;
    out["button"] = input.button;
  }
  out["shift"] = input.shift;
  out["ctrl"] = input.ctrl;
  return out;
}

std::shared_ptr<platform::FrameCovers> show_covers(fw::App& app, const std::vector<MonitorFrame>& frames,
                                                   std::uint64_t session,
                                                   std::shared_ptr<platform::PointerHold> hold) {
  std::vector<platform::CoverFrame> covered;
  const double text_scale = app.text_scale();
  for (const auto& f : frames) {
    if (f.rgba.size() < std::size_t(f.width) * f.height * 4) return nullptr;
    // Where the page's hint and its shadow may lie, in page pixels: 12 from the top, its padding
    // and border, its line at the desktop's text size and the shadow's reach below. Points there
    // are not the veiled frame, and would keep the cover up until it gives up.
    const double scale = std::isfinite(f.scale) && f.scale > 0 ? f.scale : 1.0;
    const int page_top = int(std::ceil((64 + 17 * text_scale) * scale));
    covered.push_back({Rect{f.x, f.y, f.width, f.height}, f.rgba.data(), page_top});
  }
  // Escape while the overlays' pages are not yet at the keyboard ends the capture as theirs would.
  // A press, a drag or a key on the frozen frame before an overlay's page took over is the page's
  // to act on, as if done on it.
  auto hand_over = [&app, session](std::size_t index, std::vector<platform::CoverInput> input) {
    fw::Json events = fw::Json::array();
    for (const auto& e : input) events.push_back(to_json(e));
    app.emit_to(overlay_label(index), "cover-input", fw::Json{{"session", session}, {"events", std::move(events)}});
  };
  auto shown = platform::FrameCovers::show(
      covered,
      [&app, session] {
        app.run_on_main_thread([&app, session] {
          auto state = state_of(app);
          if (state && state->capture.with([&](const auto& c) { return c && c->session == session; }))
            commands::end_capture(app);
        });
      },
      hand_over, std::move(hold));
  if (!shown) {
    std::fprintf(stderr, "kelvo: the frozen frame could not be shown before the overlays: %s\n", shown.error().c_str());
    return nullptr;
  }
  return std::shared_ptr<platform::FrameCovers>(std::move(*shown));
}

void place_overlay_window(const fw::Window& window, const Rect& rect) {
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (position && size && position->x == rect.x && position->y == rect.y && size->width == rect.w &&
      size->height == rect.h)
    return;
  (void)window.set_size({rect.w, rect.h});
  (void)window.set_position({rect.x, rect.y});
}

}  // namespace

std::optional<OverlayInfo> OverlayInfo::for_monitor(const CaptureSession& session, std::uint64_t index) {
  if (index >= session.frames.size()) return std::nullopt;
  const MonitorFrame& frame = session.frames[index];
  OverlayInfo info;
  info.session = session.session;
  info.index = index;
  info.count = session.frames.size();
  info.x = frame.x;
  info.y = frame.y;
  info.width = frame.width;
  info.height = frame.height;
  info.scale = static_cast<float>(frame.scale);
  info.mode = session.mode;
  info.virtual_rect = bounding_rect(monitor_rects(session.frames));
  info.window_picks = session.window_picks;
  return info;
}

fw::Json to_json(const OverlayInfo& info) {
  fw::Json j = fw::Json::object();
  j["session"] = info.session;
  j["index"] = info.index;
  j["count"] = info.count;
  j["x"] = info.x;
  j["y"] = info.y;
  j["width"] = info.width;
  j["height"] = info.height;
  j["scale"] = float_json(info.scale);
  j["mode"] = capture_mode_text(info.mode);
  j["virtualRect"] = to_json(info.virtual_rect);
  j["windowPicks"] = info.window_picks;
  return j;
}

std::vector<Rect> monitor_rects(const std::vector<MonitorFrame>& frames) {
  std::vector<Rect> rects;
  for (const auto& f : frames) rects.push_back(Rect{f.x, f.y, f.width, f.height});
  return rects;
}

Rect bounding_rect(const std::vector<Rect>& rects) {
  if (rects.empty()) return Rect{};
  std::int64_t left = rects[0].x, top = rects[0].y, right = rects[0].right(), bottom = rects[0].bottom();
  for (const auto& r : rects) {
    left = std::min<std::int64_t>(left, r.x);
    top = std::min<std::int64_t>(top, r.y);
    right = std::max(right, r.right());
    bottom = std::max(bottom, r.bottom());
  }
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), clamp_extent(right - left),
              clamp_extent(bottom - top)};
}

std::optional<std::uint64_t> overlay_label_index(std::string_view label) {
  if (label.size() <= overlay_prefix.size() || label.substr(0, overlay_prefix.size()) != overlay_prefix)
    return std::nullopt;
  return parse_decimal(label.substr(overlay_prefix.size()));
}

std::optional<Rect> pick_window(const std::vector<WindowInfo>& windows, std::int32_t x, std::int32_t y) {
  for (const auto& w : windows)
    if (w.rect.contains(x, y)) return w.rect;
  return std::nullopt;
}

namespace commands {

void spawn_begin_capture(fw::App& app, CaptureMode mode) {
  std::thread([&app, mode] { begin_capture(app, mode); }).detach();
}

void begin_capture(fw::App& app, CaptureMode mode) {
  fw::trace_step("key");
  // The hotkey's press took the pointer: it goes to the covers, or back to the user on any other way out.
  struct KeyHold {
    fw::GlobalShortcut* keys;
    ~KeyHold() {
      if (keys) keys->release_pointer();
    }
  } key_hold{app.facility<fw::GlobalShortcut>()};
  auto state = state_of(app);
  if (!state) return;
  if (mode == CaptureMode::record && recording::is_recording(app)) {
    recording::request_stop(app);
    return;
  }
  if (updates::install_running(app)) return;
  bool expected = false;
  if (!state->capture_busy.compare_exchange_strong(expected, true)) {
    // A second trigger while the overlays are up ends that capture; during a grab it is dropped.
    bool open = state->capture.with([](const auto& c) { return c.has_value(); });
    if (open) end_capture(app);
    return;
  }
  // The install sets its flag before reading ours, so one of the two always backs off.
  if (updates::install_running(app)) {
    state->capture_busy = false;
    return;
  }
  if (state->capture.with([](const auto& c) { return c.has_value(); })) {
    end_capture(app);
    return;
  }
  // From the key on, a press is the capture's, even before its frame shows.
  platform::PointerHold::Earlier earlier;
  if (auto* keys = std::exchange(key_hold.keys, nullptr)) earlier = [keys] { return keys->release_pointer(); };
  auto hold = platform::PointerHold::take(std::move(earlier));
  auto desktop = app.state<Desktop>();
  auto frames = desktop ? (*desktop)->capture_monitors() : fw::Result<std::vector<MonitorFrame>>(fw::fail("no desktop"));
  fw::trace_step("grab-done");
  if (!frames) {
    show_notification(app, "Capture failed", frames.error());
    end_capture(app, EndedBy::grab);
    return;
  }
  CaptureSession session;
  session.session = state->last_session.fetch_add(1) + 1;
  session.covers = show_covers(app, *frames, session.session, std::move(hold));
  session.windows = (*desktop)->list_windows();
  session.window_picks = (*desktop)->lists_windows();
  session.monitors = monitor_rects(*frames);
  session.frames = std::move(*frames);
  session.mode = mode;
  {
    auto capture = state->capture.lock();
    *capture = std::move(session);
  }
  app.run_on_main_thread([&app] { show_capture_overlays(app); });
}

void end_capture(fw::App& app, EndedBy by) {
  auto state = state_of(app);
  if (!state) return;
  std::optional<CaptureSession> taken;
  {
    auto capture = state->capture.lock();
    taken.swap(*capture);
  }
  if (taken || by == EndedBy::grab) state->capture_busy = false;
  if (!taken) return;
  for (const auto& label : app.window_labels())
    if (overlay_label_index(label))
      if (auto window = app.get_window(label)) (void)window->hide();
  app.emit("capture-end", nullptr);
}

fw::Result<void> ensure_overlay_windows(fw::App& app, const std::vector<Rect>& monitors) {
  for (std::uint64_t i = 0; i < monitors.size(); ++i) {
    std::string label = overlay_label(i);
    if (app.get_window(label)) continue;
    auto window = app.build_window(label, overlay_options(i));
    if (!window) return fw::fail(window.error());
    place_overlay_window(*window, monitors[i]);
  }
  return {};
}

void show_capture_overlays(fw::App& app) {
  auto state = state_of(app);
  if (!state) return;
  auto monitors = state->capture.with([](const auto& c) { return c ? std::optional(c->monitors) : std::nullopt; });
  if (!monitors) return;
  if (auto built = ensure_overlay_windows(app, *monitors); !built) {
    show_notification(app, "Capture failed", built.error());
    end_capture(app);
    return;
  }
  std::vector<OverlayInfo> infos;
  std::shared_ptr<platform::FrameCovers> covers;
  {
    auto capture = state->capture.lock();
    if (!*capture) return;
    covers = (*capture)->covers;
    for (std::uint64_t i = 0; i < (*capture)->frames.size(); ++i)
      if (auto info = OverlayInfo::for_monitor(**capture, i)) infos.push_back(*info);
  }
  for (const auto& info : infos) app.emit_to(overlay_label(info.index), "capture-start", to_json(info));
  fw::trace_step("capture-start-sent");
  // While the pages draw, each overlay waits at its place under its cover, unseen: once its page
  // has drawn, only the cover has to go.
  if (!covers) return;
  for (const auto& info : infos) {
    const std::uint64_t cover = covers->window(info.index);
    auto window = app.get_window(overlay_label(info.index));
    if (!cover || !window) continue;
    place_overlay_window(*window, Rect{info.x, info.y, info.width, info.height});
    if (auto own = window->show_under(cover)) covers->under(info.index, *own);
  }
}

fw::Result<fw::Json> overlay_info(fw::App& app, std::uint64_t index) {
  auto state = state_of(app);
  if (!state) return fw::fail("no capture session");
  auto capture = state->capture.lock();
  if (!*capture) return fw::fail("no capture session");
  auto info = OverlayInfo::for_monitor(**capture, index);
  if (!info) return fw::fail("bad monitor index");
  return to_json(*info);
}

void overlay_ready(fw::App& app, std::uint64_t index, std::uint64_t session) {
  fw::trace_step("overlay-ready");
  auto state = state_of(app);
  if (!state) return;
  std::shared_ptr<platform::FrameCovers> covers;
  auto rect = state->capture.with([&](const auto& c) -> std::optional<Rect> {
    if (!c || c->session != session || index >= c->monitors.size()) return std::nullopt;
    covers = c->covers;
    return c->monitors[index];
  });
  if (!rect) return;
  auto window = app.get_window(overlay_label(index));
  if (!window) return;
  if (const std::uint64_t cover = covers ? covers->window(index) : 0) {
    // The page takes the keyboard; the cover goes once the window under it shows the new picture.
    // The window is at its place already (show_capture_overlays): nothing here makes it draw anew.
    covers->release_keyboard();
    if (auto own = window->show_under(cover)) {
      covers->reveal_when_drawn(index, *own, std::chrono::seconds(10));
      return;
    }
  }
  (void)window->set_decorations(false);
  (void)window->set_skip_taskbar(true);
  (void)window->set_size({rect->w, rect->h});
  (void)window->set_position({rect->x, rect->y});
  (void)window->set_always_on_top(true);
  (void)window->show();
  (void)window->set_focus();
}

void overlay_input_taken(fw::App& app, std::uint64_t index, std::uint64_t session) {
  auto state = state_of(app);
  if (!state) return;
  auto covers = state->capture.with([&](const auto& c) -> std::shared_ptr<platform::FrameCovers> {
    return c && c->session == session ? c->covers : nullptr;
  });
  if (covers) covers->input_taken(index);
}

fw::Json window_at_point(fw::App& app, std::int32_t x, std::int32_t y) {
  auto state = state_of(app);
  if (!state) return nullptr;
  auto hit = state->capture.with([&](const auto& c) -> std::optional<Rect> {
    if (!c) return std::nullopt;
    return pick_window(c->windows, x, y);
  });
  return hit ? to_json(*hit) : fw::Json(nullptr);
}

void on_overlay_window_event(fw::App& app, const fw::Window& window, const fw::WindowEvent& event) {
  const std::string& label = window.label();
  if (label.size() < overlay_prefix.size() || label.compare(0, overlay_prefix.size(), overlay_prefix) != 0) return;
  if (event.kind == fw::WindowEventKind::Destroyed) {
    end_capture(app);
    return;
  }
  if (event.kind != fw::WindowEventKind::Moved && event.kind != fw::WindowEventKind::Resized) return;
  auto index = overlay_label_index(label);
  auto state = state_of(app);
  if (!index || !state) return;
  auto rect = state->capture.with([&](const auto& c) -> std::optional<Rect> {
    if (!c || *index >= c->monitors.size()) return std::nullopt;
    return c->monitors[*index];
  });
  if (rect) place_overlay_window(window, *rect);
}

}  // namespace commands

}  // namespace kelvo
