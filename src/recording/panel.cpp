// The recording panel window.
#include "src/recording/panel.h"

#include <cmath>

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

// A text scale the desktop cannot have meant leaves the panel at its own size.
double sized_by(double text_scale) { return std::isfinite(text_scale) && text_scale > 0 ? text_scale : 1.0; }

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

fw::PhysicalPosition panel_position(const fw::MonitorInfo& monitor, double text_scale) {
  const double k = sized_by(text_scale);
  const std::int32_t dx = numbers::truncate_i32(std::round(offset_x * k) * monitor.scale_factor);
  const std::int32_t dy = numbers::truncate_i32(std::round(offset_y * k) * monitor.scale_factor);
  return {numbers::wrap_i32(std::int64_t{monitor.work_position.x} + monitor.work_size.width - dx),
          numbers::wrap_i32(std::int64_t{monitor.work_position.y} + monitor.work_size.height - dy)};
}

fw::WindowOptions panel_window_options(const std::string& id, bool copied, double text_scale) {
  const double k = sized_by(text_scale);
  fw::WindowOptions options;
  // Ids hold only digits and hyphens, so the id goes in unescaped.
  options.url = "index.html?win=recording&id=" + id + (copied ? "" : "&copied=0");
  options.title = "kelvo recording";
  // The margin grows with the panel, so the offsets above are the size and the same margin.
  options.inner_size = fw::LogicalSize{std::round(360 * k), std::round(318 * k)};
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
  const double text_scale = app.text_scale();
  auto window = app.build_window(std::string(recording::panel_prefix) + id,
                                 recording::panel_window_options(id, copied, text_scale));
  if (!window) return fw::fail(window.error());
  if (monitor) (void)window->set_position(recording::panel_position(*monitor, text_scale));
  // Shown without being given the focus: the user's window keeps it.
  if (auto shown = window->show(); !shown) return fw::fail(shown.error());
  return {};
}

}  // namespace kelvo
