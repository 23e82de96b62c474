// Dragging a file out of a window: a GTK drag from the window's web view offering the file's
// URI, copy only, with a picture under the pointer.
#pragma once

#include <functional>
#include <string>

#include "framework/app.h"

namespace platform {

// Runs once, on the main thread, when the drag is over: true when a target took the drop.
using DragDone = std::function<void(bool dropped)>;

// Main thread only. Begins the drag from the window's web view with the pointer's first button
// held, offering "text/uri-list" with the URI and copy as the only action; the PNG at
// `picture_path` at full size hangs at the pointer by its top-left corner, or no picture when
// it cannot be read. Returns at once; `done` learns the outcome. Escape, a release over
// nothing that takes files and a refused drop all end it with false. Fails only when the
// window has no web view.
fw::Result<void> begin_file_drag(fw::App& app, const std::string& window_label, const std::string& uri,
                                 const std::string& picture_path, DragDone done);

}  // namespace platform
