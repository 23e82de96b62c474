// The monitor query: RandR's monitors read on GDK's own connection, each with the work area and
// scale of the GDK monitor at its centre, in physical pixels; and the pointer's position.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

#include "framework/app.h"
#include "framework/app_impl.h"

namespace fw {

namespace {

struct PhysicalRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PhysicalRect&) const = default;
  std::int64_t right() const { return std::int64_t{x} + w; }
  std::int64_t bottom() const { return std::int64_t{y} + h; }
  bool overlaps(const PhysicalRect& o) const {
    return o.x < right() && x < o.right() && o.y < bottom() && y < o.bottom();
  }
};

struct Listed {
  PhysicalRect rect;
  bool primary = false;
};

std::uint32_t size_of(std::int64_t n) { return n > 0 ? static_cast<std::uint32_t>(n) : 0; }

// RandR's monitors on GDK's own connection. GDK itself leaves out monitors set up without an
// output (xrandr --setmonitor ... none) and calls one primary when the server names none. The
// server's automatic monitor of a whole output goes when a monitor of the user's overlaps it,
// whether the user's cover it all or not.
std::vector<Listed> randr_monitors(GdkDisplay* display) {
  std::vector<Listed> out;
  if (!GDK_IS_X11_DISPLAY(display)) return out;
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> listed(
      XRRGetMonitors(x, DefaultRootWindow(x), True, &count), &XRRFreeMonitors);
  std::vector<std::pair<Listed, bool>> all;
  for (int i = 0; listed && i < count; ++i) {
    const XRRMonitorInfo& m = listed.get()[i];
    if (m.width > 0 && m.height > 0) all.push_back({{{m.x, m.y, m.width, m.height}, m.primary != 0}, m.automatic != 0});
  }
  for (const auto& [monitor, automatic] : all) {
    bool meets_users = false;
    for (const auto& [other, other_automatic] : all)
      if (!other_automatic && monitor.rect.overlaps(other.rect)) meets_users = true;
    if (!(automatic && meets_users)) out.push_back(monitor);
  }
  return out;
}

PhysicalRect physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

PhysicalRect intersection(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const std::int64_t right = std::min(a.right(), b.right()), bottom = std::min(a.bottom(), b.bottom());
  if (right <= left || bottom <= top) return {};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
          static_cast<std::int32_t>(bottom - top)};
}

// On X11 one scale holds for the whole screen; GDK's points are physical pixels divided by it.
int scale_of_screen(GdkDisplay* display) {
  GdkMonitor* first = gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
  return first ? std::max(1, gdk_monitor_get_scale_factor(first)) : 1;
}

std::vector<MonitorInfo> list_monitors() {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  std::vector<Listed> listed = randr_monitors(display);
  if (listed.empty())
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(monitor, &geometry);
      listed.push_back({physical(geometry, gdk_monitor_get_scale_factor(monitor)), false});
    }
  const int screen_scale = scale_of_screen(display);
  for (const Listed& m : listed) {
    // GDK's monitor at the centre gives the scale and the work area, held to this monitor.
    GdkMonitor* gdk = gdk_display_get_monitor_at_point(display, static_cast<int>((m.rect.x + m.rect.w / 2) / screen_scale),
                                                       static_cast<int>((m.rect.y + m.rect.h / 2) / screen_scale));
    int scale = screen_scale;
    PhysicalRect work = m.rect;
    if (gdk) {
      scale = gdk_monitor_get_scale_factor(gdk);
      GdkRectangle area{};
      gdk_monitor_get_workarea(gdk, &area);
      work = intersection(physical(area, scale), m.rect);
    }
    MonitorInfo info;
    info.position = {m.rect.x, m.rect.y};
    info.size = {size_of(m.rect.w), size_of(m.rect.h)};
    info.work_position = {work.x, work.y};
    info.work_size = {size_of(work.w), size_of(work.h)};
    info.scale_factor = scale;
    info.primary = m.primary;
    out.push_back(info);
  }
  return out;
}

}  // namespace

std::optional<MonitorInfo> primary_of(const std::vector<MonitorInfo>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m;
  for (const auto& m : monitors)
    if (m.position.x <= 0 && m.position.y <= 0 && std::int64_t{m.position.x} + m.size.width > 0 &&
        std::int64_t{m.position.y} + m.size.height > 0)
      return m;
  return std::nullopt;
}

std::vector<MonitorInfo> App::available_monitors() {
  std::vector<MonitorInfo> out;
  run_on_main_thread_wait([&] { out = list_monitors(); });
  return out;
}

std::optional<MonitorInfo> App::primary_monitor() { return primary_of(available_monitors()); }

double App::text_scale() { return impl_->text_scale.load(); }

Result<CursorPosition> App::cursor_position() {
  Result<CursorPosition> out = fail("no display");
  run_on_main_thread_wait([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
      out = fail("no pointer");
      return;
    }
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    const int scale = scale_of_screen(display);
    out = CursorPosition{x * scale, y * scale};
  });
  return out;
}

}  // namespace fw
