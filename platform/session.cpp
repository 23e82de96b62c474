// The session's form, read once from XDG_SESSION_TYPE and WAYLAND_DISPLAY, and the platform's
// parts of that form.
#include "platform/session.h"

#include <cstdlib>

#include "platform/display.h"
#include "platform/windows.h"

namespace kelvo::platform {

bool wayland_session(std::string_view session_type, std::string_view wayland_display) {
  if (wayland_display.empty()) return false;
  return session_type != "x11";
}

bool on_wayland() {
  static const bool wayland = [] {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* socket = std::getenv("WAYLAND_DISPLAY");
    const bool on = wayland_session(type ? type : "", socket ? socket : "");
    // Before GTK opens its display; the framework reads the same.
    setenv("GDK_BACKEND", on ? "wayland" : "x11", 1);
    return on;
  }();
  return wayland;
}

}  // namespace kelvo::platform

namespace platform {

namespace {

// Wayland gives an ordinary client no list of other programs' windows.
class NoWindowList final : public WindowList {
 public:
  std::vector<TopLevelWindow> list_windows() override { return {}; }
  bool available() const override { return false; }
};

}  // namespace

fw::Result<std::unique_ptr<Display>> open_display() {
  if (kelvo::platform::on_wayland()) return std::unique_ptr<Display>(std::make_unique<WaylandDisplay>());
  auto x11 = X11Display::open();
  if (!x11) return fw::fail(x11.error());
  return std::unique_ptr<Display>(std::move(*x11));
}

std::unique_ptr<WindowList> open_window_list() {
  if (kelvo::platform::on_wayland()) return std::make_unique<NoWindowList>();
  return std::make_unique<X11WindowList>();
}

}  // namespace platform
