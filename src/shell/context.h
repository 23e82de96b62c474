// The application context: configuration, capability set, embedded page and default icon.
#pragma once

#include <string_view>

#include "framework/context.h"

namespace kelvo {

// Built once at start; everything comes from what the build embedded.
fw::Context build_app_context();

// The resolved framework commands of a capability file against the permission table.
fw::Result<fw::Capabilities> resolve_capabilities(std::string_view capability_json, std::string_view permissions_json);

// The 32x32 picture of a selection shown by windows without an icon and the idle tray.
fw::RgbaImage default_window_icon();

}  // namespace kelvo
