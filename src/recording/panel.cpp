// The recording panel window.
#include "src/recording/panel.h"

#include "src/shell/numbers.h"

namespace kelvo {

namespace recording {

namespace {

// Offsets of the panel (360 × 318 and a margin of 16) from the work area's far edges.
constexpr double offset_x = 376, offset_y = 334;

bool holds(const fw::MonitorInfo& m, std::int32_t x, std::int32_t y) {
  return m.position.x <= x && x < std::int64_t{m.position.x} + m.size.width && m.position.y <= y &&
         y < std::int64_t{m.position.y} + m.size.height;
}

}  // namespace

bool is_panel_label(std::string_view label) { return label.starts_with(panel_prefix); }

std::optional<fw::MonitorInfo> panel_monitor(const std::vector<fw::MonitorInfo>& monitors,
                                             const std::optional<fw::MonitorInfo>& primary, const Rect& rect) {
  const std::int32_t cx = numbers::wrap_i32(std::int64_t{rect.x} + rect.w / 2);
  const std::int32_t cy = numbers::wrap_i32(std::int64_t{rect.y} + rect.h / 2);
  for (const auto& m : monitors)
    if (holds(m, cx, cy)) return m;
  return primary;
}

fw::PhysicalPosition panel_position(const fw::MonitorInfo& monitor) {
  const std::int32_t dx = numbers::truncate_i32(offset_x * monitor.scale_factor);
  const std::int32_t dy = numbers::truncate_i32(offset_y * monitor.scale_factor);
  return {numbers::wrap_i32(std::int64_t{monitor.work_position.x} + monitor.work_size.width - dx),
          numbers::wrap_i32(std::int64_t{monitor.work_position.y} + monitor.work_size.height - dy)};
}

fw::WindowOptions panel_window_options(const std::string& id, bool copied) {
  fw::WindowOptions options;
  // Ids hold only digits and hyphens, so the id goes in unescaped.
  options.url = "index.html?win=recording&id=" + id + (copied ? "" : "&copied=0");
  options.title = "kelvo recording";
  options.inner_size = fw::LogicalSize{360, 318};
  options.resizable = false;
  options.decorations = false;
  options.always_on_top = true;
  // On top of a full-screen video or slide show too, which window managers stack above windows
  // that are only kept above.
  options.topmost = true;
  options.skip_taskbar = true;
  options.tool_window = true;
  options.visible = false;
  options.focus = false;
  return options;
}

}  // namespace recording

fw::Result<void> show_recording_panel(fw::App& app, const std::string& id, const Rect& rect, bool copied) {
  for (const auto& label : app.window_labels())
    if (recording::is_panel_label(label))
      if (auto window = app.get_window(label)) (void)window->destroy();
  const auto monitors = app.available_monitors();
  const auto monitor = recording::panel_monitor(monitors, fw::primary_of(monitors), rect);
  auto window = app.build_window(std::string(recording::panel_prefix) + id, recording::panel_window_options(id, copied));
  if (!window) return fw::fail(window.error());
  if (monitor) (void)window->set_position(recording::panel_position(*monitor));
  // Shown without being given the focus: the user's window keeps it.
  if (auto shown = window->show(); !shown) return fw::fail(shown.error());
  return {};
}

}  // namespace kelvo
