// The recording panel's commands over the recordings folder and their host.
#include "src/recording/panel_commands.h"

#include <filesystem>

#include "framework/opener.h"
#include "platform/drag.h"
#include "src/shell/state.h"
#include "src/shell/clipboard.h"
#include "src/recording/recording_files.h"
#include "src/shell/notifications.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace recording {

namespace {

class ProgramPanelHost final : public PanelHost {
 public:
  explicit ProgramPanelHost(fw::App& app) : app_(app) {}

  fw::Result<std::string> recordings_dir() override {
    auto state = app_.state<AppState>();
    if (!state) return fw::fail(state.error());
    return (*state)->recordings_dir;
  }
  fw::Result<void> copy_file(const std::string& path) override { return copy_file_to_clipboard(app_, path); }
  fw::Result<void> reveal(const std::string& path) override {
    auto* opener = app_.facility<fw::Opener>();
    if (!opener) return fw::fail("no opener");
    fw::App& app = app_;
    return opener->reveal_item(path, [&app](const std::string& error) { show_notification(app, "Show in folder failed", error); });
  }
  void save_dialog(const fw::SaveFileRequest& request, fw::SaveFileCallback chosen) override {
    fw::App& app = app_;
    app.run_on_main_thread([&app, request, chosen = std::move(chosen)]() mutable {
      // Without the facility there is no dialog and nothing to say.
      if (auto* dialogs = app.facility<fw::Dialogs>()) dialogs->save_file(request, std::move(chosen));
    });
  }
  void notify(const std::string& title, const std::string& body) override { show_notification(app_, title, body); }
  fw::Result<void> drag(const std::string& window_label, const std::string& uri, const std::string& picture_path,
                        std::function<void(bool)> done) override {
    return platform::begin_file_drag(app_, window_label, uri, picture_path, std::move(done));
  }

 private:
  fw::App& app_;
};

// A recording's info and its own files.
struct PanelRecording {
  RecordingInfo info;
  std::string video;   // the id's ".mp4"
  std::string poster;  // the id's ".png"
};

fw::Result<PanelRecording> open_recording(PanelHost& host, const std::string& id) {
  if (auto valid = validate_recording_id(id); !valid) return fw::fail(valid.error());
  auto dir = host.recordings_dir();
  if (!dir) return fw::fail(dir.error());
  auto info = read_recording_info(*dir, id);
  if (!info) return fw::fail(info.error());
  return PanelRecording{std::move(*info), recording_file_path(*dir, id, ".mp4"), recording_file_path(*dir, id, ".png")};
}

}  // namespace

std::shared_ptr<PanelHost> program_panel_host(fw::App& app) { return std::make_shared<ProgramPanelHost>(app); }

void save_recording_copy(PanelHost& host, const std::string& source,
                         const std::optional<fw::Result<std::string>>& chosen) {
  if (!chosen) return;
  if (!*chosen) {
    host.notify("Save failed", "URL is not a valid path");
    return;
  }
  const std::string& destination = **chosen;
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) host.notify("Save failed", destination + ": " + fw::os_error_text(ec));
}

}  // namespace recording

namespace commands {

using recording::open_recording;

fw::Result<fw::Json> recording_info(recording::PanelHost& host, const std::string& id) {
  auto recording = open_recording(host, id);
  if (!recording) return fw::fail(recording.error());
  return fw::Json::parse(serialize_recording_info(recording->info));
}

fw::Result<void> recording_copy(recording::PanelHost& host, const std::string& id) {
  auto recording = open_recording(host, id);
  if (!recording) return fw::fail(recording.error());
  return host.copy_file(recording->video);
}

fw::Result<void> recording_reveal(recording::PanelHost& host, const std::string& id) {
  auto recording = open_recording(host, id);
  if (!recording) return fw::fail(recording.error());
  return host.reveal(recording->video);
}

fw::Result<void> recording_save_as(const std::shared_ptr<recording::PanelHost>& host, const std::string& id) {
  auto recording = open_recording(*host, id);
  if (!recording) return fw::fail(recording.error());
  fw::SaveFileRequest request;
  request.default_name = "kelvo-" + id + ".mp4";
  request.filters.push_back({"MP4 video", {"mp4"}});
  host->save_dialog(request, [host, source = recording->video](std::optional<fw::Result<std::string>> chosen) {
    recording::save_recording_copy(*host, source, chosen);
  });
  return {};
}

void recording_drag(recording::PanelHost& host, const std::string& id, const std::string& window_label,
                    std::function<void(fw::Result<bool>)> answer) {
  auto recording = open_recording(host, id);
  if (!recording) return answer(fw::fail(recording.error()));
  std::error_code ec;
  const fs::path video = fs::canonical(recording->video, ec);
  if (ec) return answer(fw::fail(fw::os_error_text(ec)));
  auto started = host.drag(window_label, file_uri(video.string()), recording->poster,
                           [answer](bool dropped) { answer(dropped); });
  if (!started) answer(fw::fail(started.error()));
}

fw::Result<fw::Json> recording_info(fw::App& app, const std::string& id) {
  return recording_info(*recording::program_panel_host(app), id);
}

fw::Result<void> recording_copy(fw::App& app, const std::string& id) {
  return recording_copy(*recording::program_panel_host(app), id);
}

fw::Result<void> recording_reveal(fw::App& app, const std::string& id) {
  return recording_reveal(*recording::program_panel_host(app), id);
}

fw::Result<void> recording_save_as(fw::App& app, const std::string& id) {
  return recording_save_as(recording::program_panel_host(app), id);
}

void recording_drag(fw::App& app, const std::string& id, const std::string& window_label, const fw::Responder& responder) {
  recording_drag(*recording::program_panel_host(app), id, window_label, [responder](fw::Result<bool> dropped) {
    if (dropped)
      responder.resolve(*dropped);
    else
      responder.reject(dropped.error());
  });
}

}  // namespace commands

}  // namespace kelvo
