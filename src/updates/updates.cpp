// Updates: the update state and status, the background check task.
#include "src/updates/updates.h"

#include <chrono>

#include "src/app/state.h"

namespace kelvo::updates {

namespace {

template <typename T>
fw::Json or_null(const std::optional<T>& value) {
  return value ? fw::Json(*value) : fw::Json(nullptr);
}

}  // namespace

fw::Json to_json(const UpdateStatus& s) {
  fw::Json j = fw::Json::object();
  j["phase"] = s.phase;
  j["currentVersion"] = s.current_version;
  j["availableVersion"] = or_null(s.available_version);
  j["notes"] = or_null(s.notes);
  j["downloaded"] = s.downloaded;
  j["total"] = or_null(s.total);
  j["error"] = or_null(s.error);
  j["lastChecked"] = or_null(s.last_checked);
  return j;
}

UpdateStatus status_snapshot(fw::App& app) {
  auto state = app.state<UpdateState>();
  if (!state) return {};
  return (*state)->inner.with([](const UpdateInner& inner) { return inner.status; });
}

bool install_running(fw::App& app) {
  auto state = app.state<UpdateState>();
  return state && (*state)->installing.load();
}

void emit_status(fw::App& app, const UpdateStatus& status) { app.emit("update-status", to_json(status)); }

fw::Result<UpdateStatus> run_check(fw::App&) { return fw::fail("update checks are not built yet"); }

namespace {

// One pass, then the next one 6 hours after its end; no worker is held while waiting.
void check_pass(fw::App& app) {
  bool enabled = false;
  if (auto state = app.state<AppState>())
    enabled = (*state)->settings.with([](const Settings& s) { return s.check_for_updates; });
  if (enabled) (void)run_check(app);
  app.spawn_after(std::chrono::hours(6), [&app] { check_pass(app); });
}

}  // namespace

void background_check_loop(fw::App& app) {
  app.spawn_after(std::chrono::seconds(30), [&app] { check_pass(app); });
}

}  // namespace kelvo::updates
