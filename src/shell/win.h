// Window openers: the settings window, the annotation editor of a capture and the video editor of
// a recording, one per label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "src/shell/rect.h"
#include "src/shell/settings.h"
#include "src/shell/store.h"

namespace kelvo::win {

struct EditorGeometry {
  fw::PhysicalSize size;
  fw::PhysicalPosition position;
};

// The editor's size from its image and its place centred on the monitor, in physical pixels; the
// page's frame and smallest size at the monitor's scale.
EditorGeometry editor_geometry(std::uint32_t image_width, std::uint32_t image_height, const Rect& monitor,
                               double scale = 1.0);

// The image size a capture document gives its editor: background width and height, else 800 x 600.
fw::PhysicalSize editor_image_size(const fw::Json& document);

// The same from a stored document's text: the parser's error (with line and column) when it is
// not JSON, "recursion limit exceeded" when it nests deeper than 128 levels.
fw::Result<fw::PhysicalSize> editor_image_size_of(const std::string& text);

fw::Result<void> open_settings_window(fw::App& app);
// A stored capture's editor opened (its page loads the capture itself), or its open one focused.
fw::Result<void> open_editor_for_capture(fw::App& app, const std::string& id);

// What a new capture's editor opens with, handed to its page so that it asks for neither.
struct EditorDocument {
  LoadedCapture capture;
  Settings settings;
};

// What places a capture's editor: its image's size and the monitor it is centred on.
struct EditorPlace {
  std::uint32_t image_width = 0, image_height = 0;
  Rect monitor;
};

// The capture's editor window, not yet shown: the spare made it when one is ready (its page told
// of the capture at once, with the document when given and the size the window is about to get),
// else a window built for it. Every window call of each of these runs in one turn of the main
// thread: made from another thread, each would wait for a turn of its own behind what the main
// thread is drawing.
fw::Result<fw::Window> make_editor_window(fw::App& app, const std::string& id,
                                         const std::optional<EditorDocument>& document, const EditorPlace& place);
// Sizes it for its image, centres it on the monitor, shows and focuses it.
fw::Result<void> show_editor_window(fw::App& app, const fw::Window& window, const EditorPlace& place);

// The spare editor: a hidden editor window whose page waits, drawn and parked, in the capture
// overlays' web process for the next capture to edit, so that an editor shows without a web
// process or a page to start and without a first map. Its label is no editor's.
inline constexpr std::string_view spare_editor_label = "spare-editor";
// Builds the spare when there is none.
fw::Result<void> prepare_spare_editor(fw::App& app);
// An image editor's window label: this prefix and its capture's id.
inline constexpr std::string_view editor_label_prefix = "editor-";
// Whether an image editor's window is open (the spare is none).
bool image_editor_open(fw::App& app);
// A window has gone: once no image editor is left, the next spare is built. Never while one is
// open: a page loading in the web process of an editor being typed in lost some of its keys.
void on_window_destroyed(fw::App& app, const std::string& label);

// The cursor's position as a whole pixel: each coordinate truncated toward zero and held to the
// 32-bit range, not a number giving 0.
fw::PhysicalPosition cursor_point(const fw::CursorPosition& cursor);

// The monitor whose full rectangle holds the point, else (no nearest monitor stands in) the
// primary; none when there is neither. No point means the cursor could not be read.
std::optional<fw::MonitorInfo> video_editor_monitor(const std::vector<fw::MonitorInfo>& monitors,
                                                    const std::optional<fw::MonitorInfo>& primary,
                                                    const std::optional<fw::PhysicalPosition>& point);

// The video editor's inner size, nine tenths of the monitor's work area each way, and the
// top-left corner of its frame, centring that size in the work area.
EditorGeometry video_editor_geometry(const fw::MonitorInfo& monitor);

inline constexpr std::string_view no_such_recording_text = "no such recording";

// Opens the recording's video editor, or brings its open one back unmoved. Succeeds when a
// window was opened or raised; fails with "bad recording id", "kelvo is updating. Please wait.",
// no_such_recording_text when the id has no info file, or the framework's error text.
fw::Result<void> open_video_editor(fw::App& app, const std::string& id);

}  // namespace kelvo::win
