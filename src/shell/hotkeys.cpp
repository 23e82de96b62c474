// Global hotkey registration.
#include "src/shell/hotkeys.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/shell/notifications.h"

namespace kelvo {

HotkeysApplied register_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  if (auto dropped = registry.unregister_all(); !dropped) return {fw::fail(dropped.error()), {}};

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
      return {fw::fail(std::string("bad ") + bindings[i].name + " hotkey '" + bindings[i].text + "': " + parsed.error()),
              {}};
    accelerators[i] = std::move(*parsed);
  }

  // A desktop commonly holds Print itself; the combinations it leaves free still work.
  HotkeysApplied applied{{}, {}};
  std::string refusals;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    CaptureMode mode = bindings[i].mode;
    auto handler = [trigger, mode](fw::App& app, const fw::Accelerator&, const fw::ShortcutEvent& event) {
      if (event.state == fw::ShortcutState::pressed) trigger(app, mode);
    };
    auto registered = registry.register_shortcut(accelerators[i], handler);
    if (registered) continue;
    if (!refusals.empty()) refusals += "; ";
    refusals += "register " + bindings[i].text + ": " + registered.error();
    if (registered.error() == fw::shortcut_taken) applied.taken.push_back(bindings[i].text);
  }
  if (!refusals.empty()) applied.result = fw::fail(refusals);
  return applied;
}

fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  return register_hotkeys(registry, hotkeys, std::move(trigger)).result;
}

std::pair<std::string, std::string> taken_hotkeys_notice(const std::vector<std::string>& taken) {
  std::string keys;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) keys += i + 1 == taken.size() ? " and " : ", ";
    keys += taken[i];
  }
  const bool one = taken.size() == 1;
  return {one ? "Hotkey " + keys + " is taken" : "Hotkeys " + keys + " are taken",
          keys + (one ? " is" : " are") +
              " held by the desktop or another program, so kelvo does not get " + (one ? "it" : "them") +
              ". Free " + (one ? "it" : "them") +
              " in the desktop's keyboard shortcuts, or choose another hotkey in kelvo's settings."};
}

fw::Result<void> apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger,
                               std::chrono::milliseconds held_grace) {
  auto* facility = app.facility<fw::GlobalShortcut>();
  if (!facility) {
    // `run` registers the facility before anything can get here.
    std::fprintf(stderr, "kelvo: the global-shortcut facility is not registered\n");
    std::abort();
  }
  HotkeysApplied applied = register_hotkeys(*facility, hotkeys, trigger);
  const auto end = std::chrono::steady_clock::now() + held_grace;
  while (!applied.taken.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    applied = register_hotkeys(*facility, hotkeys, trigger);
  }
  if (!applied.taken.empty()) {
    auto [title, body] = taken_hotkeys_notice(applied.taken);
    show_notification(app, title, body);
  }
  return applied.result;
}

}  // namespace kelvo
