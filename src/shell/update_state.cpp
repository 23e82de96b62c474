// The update state's two reads: a copy of the status and the install-running flag.
#include "src/shell/update_state.h"

namespace kelvo::updates {

UpdateStatus status_snapshot(fw::App& app) {
  auto state = app.state<UpdateState>();
  if (!state) return {};
  return (*state)->inner.with([](const UpdateInner& inner) { return inner.status; });
}

bool install_running(fw::App& app) {
  auto state = app.state<UpdateState>();
  return state && (*state)->installing.load();
}

}  // namespace kelvo::updates
