// Updates: the update state and status, the update check with its background task, and the
// guarded install.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/updater.h"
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

inline constexpr const char* already_running_text = "An update operation is already running.";

UpdateStatus status_snapshot(fw::App& app);
// Whether an update install runs; captures and editors keep out of its way.
bool install_running(fw::App& app);
void emit_status(fw::App& app, const UpdateStatus& status);

// A moment in UTC as RFC 3339 text: seconds, then a fraction of 3, 6 or 9 digits only when it is
// not zero, then "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// One update check; the status it ended with (an "error" phase included), or the refusal when
// another update operation runs.
fw::Result<UpdateStatus> run_check(fw::App& app);

// Starts the endless background task: 30 s after start, then 6 hours after each pass, a check
// while `checkForUpdates` is on.
void background_check_loop(fw::App& app);

// None when an install may go on, else why not: a recording runs, an annotation editor window is
// open, or a capture is being taken or shown.
std::optional<std::string> ensure_safe_to_install(fw::App& app);

// Downloads, verifies and starts the pending update's installer. Returns only with the text of a
// refusal or failure, which the status shows as well; once the installer has started the program
// exits 0 and the call never returns, so the page gets no reply.
fw::Result<void> install_update(fw::App& app);

}  // namespace kelvo::updates
