// Updates: the status event, the update check with its background task, and the guarded install.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/updater.h"
#include "src/shell/update_state.h"

namespace kelvo::updates {

// Every key always written, missing values as null, in this order.
fw::Json to_json(const UpdateStatus& status);

inline constexpr const char* already_running_text = "An update operation is already running.";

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
