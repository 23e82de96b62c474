// The managed application state shared by the shell, the capture flow and the recorder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/shell/guarded.h"
#include "src/shell/settings.h"
#include "src/shell/state_records.h"
#include "src/shell/store.h"

namespace kelvo::state {

// A running recording: its border window (while one is open; dropping the record closes it), its
// id and the stop flag shared with the recorder's threads.
struct ActiveRecording {
  recording::BorderHandle border;
  std::string id;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct AppState {
  AppState(std::string data, CaptureStore capture_store, Settings initial)
      : data_dir(data),
        recordings_dir(data + "/recordings"),
        settings_path(data + "/settings.json"),
        store(std::move(capture_store)),
        settings(std::move(initial)) {}

  const std::string data_dir;
  const std::string recordings_dir;
  const std::string settings_path;
  const CaptureStore store;  // the captures folder: store.dir
  Guarded<Settings> settings;
  Guarded<std::optional<CaptureSession>> capture;
  std::atomic<std::uint64_t> last_session{0};
  Guarded<std::optional<std::string>> hotkey_error;
  Guarded<std::optional<ActiveRecording>> recording;
  // Record threads not yet ended: one still writes files, copies and opens its panel after it
  // has left `recording`, all through the program, so the exit waits for it too.
  std::atomic<int> record_threads{0};
  std::atomic<bool> capture_busy{false};
  // Set when the settings file exists but could not be read at start: its retention is unknown,
  // so nothing is pruned until the settings have been saved again.
  std::atomic<bool> retention_held{false};
};

}  // namespace kelvo::state

namespace kelvo {
using state::AppState;
}
