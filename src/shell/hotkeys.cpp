// Global hotkey registration.
#include "src/shell/hotkeys.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kelvo {

fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  if (auto dropped = registry.unregister_all(); !dropped) return fw::fail(dropped.error());

  struct Binding {
    const char* name;
    const std::string& text;
    CaptureMode mode;
  };
  const std::array<Binding, 3> bindings{{{"copy", hotkeys.copy, CaptureMode::copy},
                                          {"edit", hotkeys.edit, CaptureMode::edit},
                                          {"record", hotkeys.record, CaptureMode::record}}};

  // Every text is read before any is registered.
  std::array<fw::Accelerator, 3> accelerators;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    auto parsed = fw::parse_accelerator(bindings[i].text);
    if (!parsed)
      return fw::fail(std::string("bad ") + bindings[i].name + " hotkey '" + bindings[i].text + "': " + parsed.error());
    accelerators[i] = std::move(*parsed);
  }

  for (std::size_t i = 0; i < bindings.size(); ++i) {
    CaptureMode mode = bindings[i].mode;
    auto handler = [trigger, mode](fw::App& app, const fw::Accelerator&, const fw::ShortcutEvent& event) {
      if (event.state == fw::ShortcutState::pressed) trigger(app, mode);
    };
    if (auto registered = registry.register_shortcut(accelerators[i], handler); !registered)
      return fw::fail("register " + bindings[i].text + ": " + registered.error());
  }
  return {};
}

fw::Result<void> apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  auto* facility = app.facility<fw::GlobalShortcut>();
  if (!facility) {
    // `run` registers the facility before anything can get here.
    std::fprintf(stderr, "kelvo: the global-shortcut facility is not registered\n");
    std::abort();
  }
  return apply_hotkeys(*facility, hotkeys, std::move(trigger));
}

}  // namespace kelvo
