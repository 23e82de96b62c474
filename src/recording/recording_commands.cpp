// The recording commands over the running program.
#include "src/recording/recording_commands.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "src/shell/state.h"
#include "src/capture/capture_session.h"
#include "src/shell/clipboard.h"
#include "src/recording/input_events.h"
#include "src/recording/panel.h"
#include "src/recording/recording_files.h"
#include "src/shell/notifications.h"
#include "src/shell/tray.h"

namespace kelvo {

namespace recording {

namespace {

class ProgramRecordHost final : public RecordHost {
 public:
  ProgramRecordHost(fw::App& app, std::shared_ptr<AppState> state) : app_(app), state_(std::move(state)) {}

  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration duration) override { std::this_thread::sleep_for(duration); }
  fw::Result<ScreenGrabber> open_screen(const Rect& rect) override { return ScreenGrabber::open(rect); }
  std::optional<InputStop> start_input(const RecordingGeometry& geometry, Clock::time_point start,
                                       bool record_keys) override {
    auto thread = spawn_input_thread(geometry, start, record_keys);
    if (!thread) return std::nullopt;
    auto held = std::make_shared<InputThread>(std::move(*thread));
    input_ = held;
    return InputStop([held] { return stop_input_thread(std::move(*held)); });
  }
  InputEvents settled_input(events::JournalMarks& marks) override {
    return input_ ? recording::settled_input(*input_, marks) : InputEvents{};
  }
  encoder::WriterFactory writers() override { return encoder::media_writers(); }
  bool record_keystrokes() override {
    return state_->settings.with([](const Settings& s) { return s.record_keystrokes; });
  }
  std::optional<std::uint32_t> retention_days() override {
    if (state_->retention_held) return std::nullopt;
    return state_->settings.with([](const Settings& s) { return s.retention.days; });
  }
  Guarded<std::optional<ActiveRecording>>& slot() override { return state_->recording; }
  void tray_idle() override {
    tray::set_recording_state(app_, false);
    tray::refresh_menu(app_);
  }
  void notify(const std::string& title, const std::string& body) override { show_notification(app_, title, body); }
  fw::Result<void> copy_file(const std::string& path) override { return copy_file_to_clipboard(app_, path); }
  fw::Result<void> show_panel(const std::string& id, const Rect& rect, bool copied) override {
    return show_recording_panel(app_, id, rect, copied);
  }
  LocalDateTime local_now() override { return kelvo::local_now(); }

 private:
  fw::App& app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<InputThread> input_;  // once stopped, moved out and read as empty
};

class ProgramStartHost final : public StartHost {
 public:
  ProgramStartHost(fw::App& app, std::shared_ptr<AppState> state) : app_(app), state_(std::move(state)) {}

  std::optional<std::vector<Rect>> session_monitors() override {
    return state_->capture.with([](const auto& session) {
      return session ? std::optional(session->monitors) : std::nullopt;
    });
  }
  void end_capture() override { commands::end_capture(app_); }
  void await_screen_clear() override {
    app_.sync_display();
    std::this_thread::sleep_for(recording_format::frame_period);
  }
  Guarded<std::optional<ActiveRecording>>& slot() override { return state_->recording; }
  const std::string& recordings_dir() override { return state_->recordings_dir; }
  LocalDateTime local_now() override { return kelvo::local_now(); }
  fw::Result<void> spawn_record_thread(RecordJob job) override {
    job.host = std::make_shared<ProgramRecordHost>(app_, state_);
    ++state_->record_threads;
    try {
      std::thread([state = state_, job = std::move(job)]() mutable {
        record_thread(std::move(job));
        --state->record_threads;
      }).detach();
    } catch (const std::system_error& e) {
      --state_->record_threads;
      return fw::fail(fw::os_error_text(e.code()));
    }
    return {};
  }
  Clock::duration reply_wait() override { return std::chrono::seconds(10); }
  fw::Result<BorderHandle> spawn_border(const Rect& rect) override {
    auto border = spawn_border_window(rect);
    if (!border) return fw::fail(border.error());
    return BorderHandle([window = std::move(*border)] { close_border_window(window); });
  }
  void tray_recording() override {
    tray::set_recording_state(app_, true);
    tray::refresh_menu(app_);
  }
  void notify(const std::string& title, const std::string& body) override { show_notification(app_, title, body); }

 private:
  fw::App& app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace

}  // namespace recording

namespace commands {

fw::Result<void> start_recording(fw::App& app, const Rect& rect) {
  auto state = app.state<AppState>();
  if (!state) return fw::fail(state.error());
  recording::ProgramStartHost host(app, *state);
  return recording::start(host, rect);
}

}  // namespace commands

}  // namespace kelvo
