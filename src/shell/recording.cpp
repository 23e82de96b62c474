// Screen recording: the recording state and its stop request.
#include "src/shell/recording.h"

#include <chrono>
#include <thread>

#include "src/shell/state.h"

namespace kelvo::recording {

bool is_recording(fw::App& app) {
  auto state = app.state<AppState>();
  if (!state) return false;
  return (*state)->recording.with([](const auto& active) { return active.has_value(); });
}

void request_stop(fw::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  auto active = (*state)->recording.lock();
  if (!*active) return;
  (*active)->stop->store(true);
  // Closing only posts to the border's thread, so it is done under the lock.
  (*active)->border.close();
}

namespace {

bool record_thread_running(fw::App& app) {
  auto state = app.state<AppState>();
  return state && (*state)->record_threads.load() > 0;
}

}  // namespace

void stop_then_exit(fw::App& app) {
  request_stop(app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The record thread leaves the slot before its files' last steps, which still use the program.
  while ((is_recording(app) || record_thread_running(app)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app.request_exit(0);
}

}  // namespace kelvo::recording
