// Updates: the status event, the update check with its background task, and the guarded install.
#include "src/updates/updates.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "src/shell/state.h"
#include "src/shell/recording.h"
#include "src/shell/notifications.h"
#include "src/shell/tray.h"
#include "src/shell/win.h"

namespace kelvo::updates {

namespace {

template <typename T>
fw::Json or_null(const std::optional<T>& value) {
  return value ? fw::Json(*value) : fw::Json(nullptr);
}

// Holds one of the update flags, taken by a compare-and-swap; clears it on every way out.
class FlagGuard {
 public:
  static std::optional<FlagGuard> take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return FlagGuard(flag);
  }
  FlagGuard(FlagGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  FlagGuard& operator=(FlagGuard&&) = delete;
  ~FlagGuard() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

// One status change: the fields changed under the lock, the copy emitted after it.
template <typename F>
UpdateStatus change_status(fw::App& app, UpdateState& state, F&& change) {
  UpdateStatus copy = state.inner.with([&](UpdateInner& inner) {
    change(inner.status);
    return inner.status;
  });
  emit_status(app, copy);
  return copy;
}

UpdateStatus set_error(fw::App& app, UpdateState& state, const std::string& text) {
  return change_status(app, state, [&](UpdateStatus& s) {
    s.phase = "error";
    s.error = text;
  });
}

fw::Result<std::optional<fw::Update>> check_with_facility(fw::App& app) {
  auto* facility = app.facility<fw::UpdaterFacility>();
  if (!facility) return fw::fail("The updater is not available.");
  auto updater = facility->builder().timeout(std::chrono::seconds(20)).build();
  if (!updater) return fw::fail(updater.error());
  return updater->check();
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

void emit_status(fw::App& app, const UpdateStatus& status) { app.emit("update-status", to_json(status)); }

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(at);
  auto nanos = duration_cast<nanoseconds>(at - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(text, n);
  if (nanos != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
    int keep = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    out += '.';
    out.append(digits, std::size_t(keep));
  }
  return out + "+00:00";
}

fw::Result<UpdateStatus> run_check(fw::App& app) {
  auto found = app.state<UpdateState>();
  if (!found) return fw::fail(found.error());
  UpdateState& state = **found;
  auto busy = FlagGuard::take(state.busy);
  if (!busy) return fw::fail(already_running_text);

  const std::optional<std::string> previous = status_snapshot(app).available_version;
  change_status(app, state, [](UpdateStatus& s) {
    s.phase = "checking";
    s.error = std::nullopt;
  });

  auto checked = check_with_facility(app);
  if (!checked) return set_error(app, state, checked.error());

  const std::optional<fw::Update>& offer = *checked;
  state.inner.with([&](UpdateInner& inner) { inner.pending = offer; });
  const std::string now = rfc3339_utc(std::chrono::system_clock::now());
  UpdateStatus status = change_status(app, state, [&](UpdateStatus& s) {
    s.phase = offer ? "available" : "current";
    s.available_version = offer ? std::optional(offer->version) : std::nullopt;
    s.notes = offer ? offer->notes : std::nullopt;
    s.last_checked = now;
    s.downloaded = 0;
    s.total = std::nullopt;
  });
  tray::refresh_menu(app);
  if (offer && offer->version != previous)
    show_notification(app, "kelvo update available",
                      "Version " + offer->version + " is ready. Open kelvo Settings to install and restart.");
  return status;
}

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

std::optional<std::string> ensure_safe_to_install(fw::App& app) {
  if (recording::is_recording(app)) return "Stop the screen recording before updating.";
  const bool editor_open = win::image_editor_open(app);
  auto state = app.state<AppState>();
  bool capture_busy = state && (*state)->capture_busy.load();
  if (capture_busy || editor_open)
    return "Close the annotation editor and finish or cancel any capture before updating. Your closed edits stay in "
           "Recent.";
  return std::nullopt;
}

fw::Result<void> install_update(fw::App& app) {
  auto found = app.state<UpdateState>();
  if (!found) return fw::fail(found.error());
  UpdateState& state = **found;
  auto busy = FlagGuard::take(state.busy);
  if (!busy) return fw::fail(already_running_text);
  auto installing = FlagGuard::take(state.installing);
  if (!installing) return fw::fail(already_running_text);

  // The status shows the failure before the flags go and the command fails.
  auto fail_with = [&](const std::string& text) -> fw::Result<void> {
    set_error(app, state, text);
    return fw::fail(text);
  };

  if (auto refused = ensure_safe_to_install(app)) return fail_with(*refused);
  std::optional<PendingUpdate> update = state.inner.with([](UpdateInner& inner) { return inner.pending; });
  if (!update) return fail_with("Check for updates before installing.");
  update->set_timeout(std::chrono::seconds(300));

  change_status(app, state, [](UpdateStatus& s) {
    s.phase = "downloading";
    s.error = std::nullopt;
    s.downloaded = 0;
    s.total = std::nullopt;
  });
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> announced) {
    change_status(app, state, [&](UpdateStatus& s) {
      s.downloaded += length;
      s.total = announced;
    });
  };
  auto on_finish = [&] { change_status(app, state, [](UpdateStatus& s) { s.phase = "verifying"; }); };
  auto bytes = update->download(on_chunk, on_finish);
  if (!bytes) return fail_with(bytes.error());

  if (auto refused = ensure_safe_to_install(app)) {
    bytes->clear();
    bytes->shrink_to_fit();
    return fail_with(*refused);
  }

  change_status(app, state, [](UpdateStatus& s) { s.phase = "installing"; });
  if (auto started = update->install(*bytes); !started) return fail_with(started.error());

  // The installer runs: leave the way a quit does. This worker keeps both flags and never answers
  // the page; the exit does not wait for it.
  bytes->clear();
  bytes->shrink_to_fit();
  recording::stop_then_exit(app);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace kelvo::updates
