// The update state: the managed record of the update status, the pending release and the two
// flags, read by the tray, the capture trigger and the window openers.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/updater.h"
#include "src/shell/guarded.h"

namespace kelvo::updates {

struct UpdateStatus {
  std::string phase = "idle";
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::string> last_checked;
};

// The release offered by the last successful check: the updater facility's own record, read for
// its version and notes and handed back to the facility to download and install.
using PendingUpdate = fw::Update;

struct UpdateInner {
  UpdateStatus status;
  std::optional<PendingUpdate> pending;
};

struct UpdateState {
  explicit UpdateState(std::string current_version) {
    inner.lock()->status.current_version = std::move(current_version);
  }
  Guarded<UpdateInner> inner;
  std::atomic<bool> busy{false};
  std::atomic<bool> installing{false};
};

UpdateStatus status_snapshot(fw::App& app);
// Whether an update install runs; captures and editors keep out of its way.
bool install_running(fw::App& app);

}  // namespace kelvo::updates
