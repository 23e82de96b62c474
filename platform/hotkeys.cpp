// The global-hotkey facility of this session.
#include "platform/hotkeys.h"

#include "framework/hotkeys.h"
#include "platform/hotkeys_wayland.h"
#include "platform/session.h"

namespace platform {

std::unique_ptr<fw::Facility> global_shortcut_facility() {
  if (kelvo::platform::on_wayland()) return std::make_unique<DesktopShortcut>();
  return std::make_unique<fw::GlobalShortcut>();
}

}  // namespace platform
