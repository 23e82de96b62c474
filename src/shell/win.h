// Window openers: the settings window and the annotation editor of a capture, one per label.
#pragma once

#include <cstdint>
#include <string>

#include "framework/app.h"
#include "src/capture/rect.h"

namespace kelvo::win {

struct EditorGeometry {
  fw::PhysicalSize size;
  fw::PhysicalPosition position;
};

// The editor's size from its image and its place centred on the monitor, in physical pixels.
EditorGeometry editor_geometry(std::uint32_t image_width, std::uint32_t image_height, const Rect& monitor);

// The image size a capture document gives its editor: background width and height, else 800 x 600.
fw::PhysicalSize editor_image_size(const fw::Json& document);

fw::Result<void> open_settings_window(fw::App& app);
fw::Result<void> open_editor_for_capture(fw::App& app, const std::string& id);
fw::Result<void> build_editor_window(fw::App& app, const std::string& id, std::uint32_t image_width,
                                     std::uint32_t image_height, const Rect& monitor);

}  // namespace kelvo::win
