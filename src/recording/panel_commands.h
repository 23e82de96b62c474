// The recording panel's commands: the info record, copy, reveal, save as and the drag-out.
// Each checks the id and reads its info file, then acts on the id's own ".mp4" and ".png" in the
// recordings folder, never on the paths the info file names (a changed file could name any).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/dialog.h"

namespace kelvo {

namespace recording {

// What the panel's commands reach beyond the recordings folder: the program, or a test's fake.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  virtual fw::Result<std::string> recordings_dir() = 0;
  virtual fw::Result<void> copy_file(const std::string& path) = 0;
  // Shows the file selected in the file manager, or its folder.
  virtual fw::Result<void> reveal(const std::string& path) = 0;
  // Opens the save dialog from the event loop after the command has returned; `chosen` runs
  // once, off the main thread, when it closes.
  virtual void save_dialog(const fw::SaveFileRequest& request, fw::SaveFileCallback chosen) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Begins dragging the URI out of the window; `done` runs once when the drag is over.
  virtual fw::Result<void> drag(const std::string& window_label, const std::string& uri,
                                const std::string& picture_path, std::function<void(bool dropped)> done) = 0;
};

std::shared_ptr<PanelHost> program_panel_host(fw::App& app);

// The save dialog's answer for the video at `source`: nothing when cancelled; "Save failed"
// when the location is no path or the copy (replacing a file already there) fails.
void save_recording_copy(PanelHost& host, const std::string& source,
                         const std::optional<fw::Result<std::string>>& chosen);

}  // namespace recording

namespace commands {

// The info record as read, `editable` recomputed.
fw::Result<fw::Json> recording_info(recording::PanelHost& host, const std::string& id);
// The video on the clipboard as a file.
fw::Result<void> recording_copy(recording::PanelHost& host, const std::string& id);
fw::Result<void> recording_reveal(recording::PanelHost& host, const std::string& id);
// Answers before the dialog opens; the outcome of the save is told by notification only.
fw::Result<void> recording_save_as(const std::shared_ptr<recording::PanelHost>& host, const std::string& id);
// Drags the video out of the calling window with the poster under the pointer; `answer` runs
// once: true when it was dropped, false when cancelled, or the error that kept it from starting.
void recording_drag(recording::PanelHost& host, const std::string& id, const std::string& window_label,
                    std::function<void(fw::Result<bool>)> answer);

// The same on the running program; the drag answers the responder when it ends.
fw::Result<fw::Json> recording_info(fw::App& app, const std::string& id);
fw::Result<void> recording_copy(fw::App& app, const std::string& id);
fw::Result<void> recording_reveal(fw::App& app, const std::string& id);
fw::Result<void> recording_save_as(fw::App& app, const std::string& id);
void recording_drag(fw::App& app, const std::string& id, const std::string& window_label, const fw::Responder& responder);

}  // namespace commands

}  // namespace kelvo
