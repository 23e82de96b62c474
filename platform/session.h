// Which form of the platform this process uses: GDK's Wayland back end and the desktop portals,
// or X11. Decided once, on the first call, which comes before GTK opens its display.
#pragma once

#include <string_view>

// The rest of the platform layer is ::platform; within namespace kelvo, `platform::` names it
// through this one.
namespace platform {}

namespace kelvo::platform {

using namespace ::platform;

// True when the session is Wayland. The first call also tells GDK which back end to open
// (GDK_BACKEND, which the framework reads too), so that kelvo never runs under XWayland, whose
// grabs of the screen are black.
bool on_wayland();

// The rule apart from the environment: Wayland when there is a compositor to connect to, unless
// the session says it is X11.
bool wayland_session(std::string_view session_type, std::string_view wayland_display);

}  // namespace kelvo::platform
