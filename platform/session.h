// Which form of the platform this process uses: Wayland or X11.
#pragma once

namespace kelvo::platform {

// True when the session is Wayland and nothing forces GDK onto X11.
bool on_wayland();

}  // namespace kelvo::platform
