// Window openers over the framework's windows; the framework's set of windows is the only record.
#include "src/shell/win.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "framework/json_tree.h"
#include "platform/display.h"
#include "src/shell/state.h"
#include "src/shell/ids.h"
#include "src/shell/numbers.h"
#include "src/shell/update_state.h"

namespace kelvo::win {

namespace {

std::uint32_t cap(std::uint32_t monitor_side, std::uint32_t minimum) {
  return std::max(minimum, static_cast<std::uint32_t>(monitor_side * 0.9));
}

std::int32_t centred(std::int32_t origin, std::uint32_t monitor_side, std::uint32_t window_side) {
  std::int32_t half = static_cast<std::int32_t>(monitor_side - window_side) / 2;
  return origin + std::max(half, 0);
}

std::uint32_t size_member(const fw::Json& document, const char* key, std::uint32_t otherwise) {
  if (!document.is_object()) return otherwise;
  auto doc = document.find("doc");
  if (doc == document.end() || !doc->is_object()) return otherwise;
  auto background = doc->find("background");
  if (background == doc->end() || !background->is_object()) return otherwise;
  auto value = background->find(key);
  if (value == background->end() || !value->is_number_integer()) return otherwise;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  auto v = value->get<std::int64_t>();
  return v < 0 ? otherwise : static_cast<std::uint32_t>(v);
}

bool holds(const fw::MonitorInfo& m, fw::PhysicalPosition p) {
  return m.position.x <= p.x && p.x < std::int64_t{m.position.x} + m.size.width && m.position.y <= p.y &&
         p.y < std::int64_t{m.position.y} + m.size.height;
}

fw::WindowOptions video_editor_options(const std::string& id) {
  fw::WindowOptions options;
  // A checked id holds only digits and hyphens, so it goes into the address unescaped.
  options.url = "index.html?win=video&id=" + id;
  options.title = "kelvo \u2014 edit recording";
  options.inner_size = fw::LogicalSize{1280, 800};
  options.min_inner_size = fw::LogicalSize{900, 600};
  options.visible = false;
  options.native_surface = true;  // the picture while the video plays
  return options;
}

// Sent to the spare's page with the capture it becomes the editor of.
constexpr const char* editor_open_event = "editor-open";

// The editor's smallest size, as its page lays itself out.
constexpr fw::LogicalSize editor_min_size{640, 420};

// The geometry of the editor for its place, at the window's scale.
EditorGeometry geometry_of(const fw::Window& window, const EditorPlace& place) {
  return editor_geometry(place.image_width, place.image_height, place.monitor, window.scale_factor().value_or(1.0));
}

fw::Json open_payload(const std::string& id, const std::optional<EditorDocument>& document) {
  fw::Json payload = {{"id", id}};
  if (document) {
    payload["capture"] = to_json(document->capture);
    payload["settings"] = settings_to_json(document->settings);
  }
  return payload;
}

// The spare made the capture's editor: its label, title and address, its page told. None when no
// spare's page is ready (or another open took it first).
// The page is also told the inner size the window is given when it is shown: it has the spare's
// size until then, and a fit made at that size would leave the picture shrunken in a corner.
std::optional<fw::Window> take_spare_editor(fw::App& app, const std::string& label, const std::string& url,
                                            const std::string& title, fw::Json payload, const EditorPlace& place) {
  auto spare = app.get_window(std::string(spare_editor_label));
  if (!spare || !spare->listens(editor_open_event)) return std::nullopt;
  if (!spare->relabel(label, url)) return std::nullopt;
  (void)spare->set_title(title);
  const double scale = spare->scale_factor().value_or(1.0);
  const auto size = geometry_of(*spare, place).size;
  payload["windowSize"] = {{"width", static_cast<int>(size.width / scale)},
                           {"height", static_cast<int>(size.height / scale)}};
  spare->emit(editor_open_event, payload);
  return spare;
}

Rect primary_monitor() {
  const Rect fallback{0, 0, 1920, 1080};
  auto display = platform::open_display();
  if (!display) return fallback;
  auto monitors = (*display)->monitors();
  if (!monitors) return fallback;
  for (const auto& m : *monitors)
    if (m.primary) return m.rect;
  return fallback;
}

}  // namespace

EditorGeometry editor_geometry(std::uint32_t image_width, std::uint32_t image_height, const Rect& monitor,
                               double scale) {
  // The editor's frame around the image and its smallest size are the page's, so they grow with
  // the scale; the image is shown at its own pixels.
  const double s = std::isfinite(scale) && scale >= 1 ? scale : 1;
  const auto page = [s](std::uint32_t n) { return static_cast<std::uint32_t>(n * s); };
  // A side of whole page pixels: the window is sized in them, and a side cut short by a part of
  // one would make the fit shrink the image by a pixel's worth and resample it. Rounded up unless
  // that passes the cap.
  const auto side = [s](std::uint64_t wanted, std::uint32_t minimum, std::uint32_t most) {
    const std::uint64_t v = std::clamp<std::uint64_t>(wanted, minimum, most);
    const auto up = static_cast<std::uint64_t>(std::ceil(static_cast<double>(v) / s) * s);
    return static_cast<std::uint32_t>(up <= most ? up : static_cast<std::uint64_t>(std::floor(most / s) * s));
  };
  const std::uint32_t width = side(std::uint64_t{image_width} + page(48), page(720), cap(monitor.w, page(720)));
  const std::uint32_t height = side(std::uint64_t{image_height} + page(140), page(480), cap(monitor.h, page(480)));
  return {{width, height}, {centred(monitor.x, monitor.w, width), centred(monitor.y, monitor.h, height)}};
}

fw::PhysicalSize editor_image_size(const fw::Json& document) {
  return {size_member(document, "width", 800), size_member(document, "height", 600)};
}

fw::Result<fw::PhysicalSize> editor_image_size_of(const std::string& text) {
  // Depth-limited: the history of a damaged document may nest without end.
  auto document = fw::parse_json_limited(text);
  if (!document) return fw::fail(document.error());
  return editor_image_size(*document);
}

fw::Result<void> open_settings_window(fw::App& app) {
  if (auto window = app.get_window("settings")) {
    (void)window->set_focus();
    return {};
  }
  fw::WindowOptions options;
  options.url = "index.html?win=settings";
  options.title = "kelvo settings";
  options.inner_size = fw::LogicalSize{520, 620};
  options.resizable = false;
  auto built = app.build_window("settings", options);
  if (!built) return fw::fail(built.error());
  return {};
}

fw::Result<void> open_editor_for_capture(fw::App& app, const std::string& id) {
  if (updates::install_running(app)) return fw::fail("kelvo is updating. Please wait.");
  auto state = app.state<AppState>();
  if (!state) return fw::fail(state.error());
  // The recent list names captures by their pictures: one deleted since the menu was built
  // would open an editor with nothing to show.
  if (auto ok = store::check_capture_id(id); !ok) return fw::fail(ok.error());
  std::error_code ec;
  if (!std::filesystem::exists((*state)->store.png_path(id), ec) && !ec)
    return fw::fail("The picture of this capture is gone: it was deleted or moved out of the captures folder.");
  auto loaded = (*state)->store.load(id);
  if (!loaded) return fw::fail(loaded.error());
  auto size = editor_image_size_of(loaded->json);
  if (!size) return fw::fail(size.error());
  if (auto window = app.get_window(std::string(editor_label_prefix) + id)) {
    (void)window->set_focus();
    return {};
  }
  const EditorPlace place{size->width, size->height, primary_monitor()};
  auto window = make_editor_window(app, id, std::nullopt, place);
  if (!window) return fw::fail(window.error());
  return show_editor_window(app, *window, place);
}

fw::Result<void> prepare_spare_editor(fw::App& app) {
  const std::string label(spare_editor_label);
  if (app.get_window(label)) return {};
  fw::WindowOptions options;
  options.url = "index.html?win=spare-editor";
  options.inner_size = fw::LogicalSize{720, 480};
  options.min_inner_size = editor_min_size;
  options.visible = false;
  options.live_until_shown = true;
  options.share_live_process = true;
  auto built = app.build_window(label, options);
  if (!built) return fw::fail(built.error());
  return {};
}

bool image_editor_open(fw::App& app) {
  const auto labels = app.window_labels();
  return std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return l.starts_with(editor_label_prefix); });
}

void on_window_destroyed(fw::App& app, const std::string& label) {
  if (!label.starts_with(editor_label_prefix)) return;
  // Once the window manager has shown what was under the editor.
  app.spawn_after(std::chrono::milliseconds(500), [&app] {
    if (!image_editor_open(app)) (void)prepare_spare_editor(app);
  });
}

fw::Result<fw::Window> make_editor_window(fw::App& app, const std::string& id,
                                         const std::optional<EditorDocument>& document, const EditorPlace& place) {
  const std::string label = std::string(editor_label_prefix) + id;
  const std::string url = "index.html?win=editor&id=" + id;
  const std::string title = "kelvo \u2014 " + id;
  const fw::Json payload = open_payload(id, document);
  fw::Result<fw::Window> made = fw::fail("no editor window");
  app.run_on_main_thread_wait([&] {
    if (auto spare = take_spare_editor(app, label, url, title, payload, place)) {
      made = *spare;
      return;
    }
    fw::WindowOptions options;
    options.url = url;
    options.title = title;
    options.min_inner_size = editor_min_size;
    options.visible = false;
    options.share_live_process = true;
    made = app.build_window(label, options);
  });
  return made;
}

fw::Result<void> show_editor_window(fw::App& app, const fw::Window& window, const EditorPlace& place) {
  fw::Result<void> shown;
  app.run_on_main_thread_wait([&] {
    const auto geometry = geometry_of(window, place);
    if (shown = window.set_size(geometry.size); !shown) return;
    if (shown = window.set_position(geometry.position); !shown) return;
    if (shown = window.show(); !shown) return;
    shown = window.set_focus();
  });
  return shown;
}

fw::PhysicalPosition cursor_point(const fw::CursorPosition& cursor) {
  return {numbers::truncate_i32(cursor.x), numbers::truncate_i32(cursor.y)};
}

std::optional<fw::MonitorInfo> video_editor_monitor(const std::vector<fw::MonitorInfo>& monitors,
                                                    const std::optional<fw::MonitorInfo>& primary,
                                                    const std::optional<fw::PhysicalPosition>& point) {
  if (point)
    for (const auto& m : monitors)
      if (holds(m, *point)) return m;
  return primary;
}

EditorGeometry video_editor_geometry(const fw::MonitorInfo& monitor) {
  const std::uint32_t w = numbers::truncate_u32(0.9 * monitor.work_size.width);
  const std::uint32_t h = numbers::truncate_u32(0.9 * monitor.work_size.height);
  // 32-bit signed arithmetic; the division truncates toward zero.
  const std::int32_t spare_x = numbers::wrap_i32(std::int64_t{monitor.work_size.width} - w);
  const std::int32_t spare_y = numbers::wrap_i32(std::int64_t{monitor.work_size.height} - h);
  return {{w, h},
          {numbers::wrap_i32(std::int64_t{monitor.work_position.x} + spare_x / 2),
           numbers::wrap_i32(std::int64_t{monitor.work_position.y} + spare_y / 2)}};
}

fw::Result<void> open_video_editor(fw::App& app, const std::string& id) {
  if (auto valid = validate_recording_id(id); !valid) return valid;
  // Refused even when the window is open: the install is about to end the process.
  if (updates::install_running(app)) return fw::fail("kelvo is updating. Please wait.");
  // A recording is there when its info file is; one that cannot be edited still opens, and its
  // view says why.
  auto state = app.state<AppState>();
  if (!state) return fw::fail(state.error());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path((*state)->recordings_dir) / (id + ".json"), ec) && !ec)
    return fw::fail(std::string(no_such_recording_text));
  const std::string label = "video-" + id;
  if (auto open = app.get_window(label)) {
    // Brought back as the user left it; a refusal of either request changes nothing.
    (void)open->unminimize();
    (void)open->set_focus();
    return {};
  }
  auto window = app.build_window(label, video_editor_options(id));
  if (!window) return fw::fail(window.error());
  std::optional<fw::PhysicalPosition> point;
  if (auto cursor = app.cursor_position()) point = cursor_point(*cursor);
  const auto monitors = app.available_monitors();
  // Without a monitor the window keeps its first size and the window manager places it.
  if (const auto monitor = video_editor_monitor(monitors, fw::primary_of(monitors), point)) {
    const auto geometry = video_editor_geometry(*monitor);
    if (auto r = window->set_size(geometry.size); !r) return r;
    if (auto r = window->set_outer_position(geometry.position); !r) return r;
  }
  if (auto r = window->show(); !r) return r;
  return window->set_focus();
}

}  // namespace kelvo::win
