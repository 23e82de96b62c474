// Finishing a capture and the image commands: the selection cut from the frozen frames and
// stored, then opened in the editor or copied; the editor's copy, save and reopen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "src/capture/capture.h"
#include "src/shell/state.h"

namespace kelvo {

// The selection kept to the session's desktop (the monitors' bounding box), or nothing when none
// of it lies there.
std::optional<Rect> clamp_selection(const CaptureSession& session, const Rect& selection);

// The monitor under the selection's centre, else the first one. The session has frames.
Rect editor_monitor(const CaptureSession& session, const Rect& selection);

// The selection's pixels from every frame it touches, opaque black where no monitor is. Refuses
// a selection too large to hold before allocating it.
fw::Result<fw::RgbaImage> composite_selection(const CaptureSession& session, const Rect& selection);

// The first document of a capture, compact with its keys in byte order.
std::string first_document_text(const std::string& png_path, std::uint32_t width, std::uint32_t height);

// Writes the chosen file of a save; a failure is shown as "Save failed".
void save_image_callback(fw::App& app, const std::optional<fw::Result<std::string>>& chosen, const fw::Bytes& bytes);

namespace commands {

fw::Result<fw::Json> finish_capture(fw::App& app, const Rect& rect, bool open_editor);
fw::Result<fw::Json> copy_image(fw::App& app, const fw::Invoke& call);
fw::Result<fw::Json> save_image_dialog(fw::App& app, const fw::Invoke& call);
fw::Result<fw::Json> open_capture(fw::App& app, const std::string& id);

}  // namespace commands

}  // namespace kelvo
