// Updates: the update state and status, the background check task and the update commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "src/app/guarded.h"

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

// Every key always written, missing values as null, in this order.
fw::Json to_json(const UpdateStatus& status);

// The release offered by the last successful check, as the updater facility gives it.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  fw::Json release;
};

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
void emit_status(fw::App& app, const UpdateStatus& status);

// One update check; the new status or an error text.
fw::Result<UpdateStatus> run_check(fw::App& app);

// Starts the endless background task: 30 s after start, then 6 hours after each pass, a check
// while `checkForUpdates` is on.
void background_check_loop(fw::App& app);

}  // namespace kelvo::updates
