// The session's kind, from the variables the log-in sets.
#include "platform/session.h"

#include <cstdlib>
#include <string_view>

namespace kelvo::platform {

bool on_wayland() {
  static const bool wayland = [] {
    const char* backend = std::getenv("GDK_BACKEND");
    if (backend && std::string_view(backend).substr(0, 3) == "x11") return false;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (display && *display);
  }();
  return wayland;
}

}  // namespace kelvo::platform
