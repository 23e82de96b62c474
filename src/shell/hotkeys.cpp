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

  // The action's id and name are what a desktop that binds the keys itself calls and lists.
  struct Binding {
    const char* name;
    const std::string& text;
    CaptureMode mode;
    fw::ShortcutAction action;
  };
  const std::array<Binding, 3> bindings{
      {{"copy", hotkeys.copy, CaptureMode::copy, {"capture-copy", "kelvo: Capture"}},
       {"edit", hotkeys.edit, CaptureMode::edit, {"capture-edit", "kelvo: Capture to editor"}},
       {"record", hotkeys.record, CaptureMode::record, {"record", "kelvo: Record screen"}}}};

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
    auto registered = registry.register_action(bindings[i].action, accelerators[i], handler);
    if (registered) continue;
    if (!refusals.empty()) refusals += "; ";
    refusals += "register " + bindings[i].text + ": " + registered.error();
    if (registered.error() == fw::shortcut_taken) applied.taken.push_back(bindings[i].text);
    if (registered.error() == fw::shortcut_unbound) applied.unbound.push_back(bindings[i].text);
  }
  if (!refusals.empty()) applied.result = fw::fail(refusals);
  return applied;
}

fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  return register_hotkeys(registry, hotkeys, std::move(trigger)).result;
}

std::pair<std::string, std::string> taken_hotkeys_notice(const std::vector<std::string>& taken) {
  const std::string keys = listed({taken.begin(), taken.end()});
  const bool one = taken.size() == 1;
  return {one ? "Hotkey " + keys + " is taken" : "Hotkeys " + keys + " are taken",
          keys + (one ? " is" : " are") +
              " held by the desktop or another program, so kelvo does not get " + (one ? "it" : "them") +
              ". Free " + (one ? "it" : "them") +
              " in the desktop's keyboard shortcuts, or choose another hotkey in kelvo's settings."};
}

std::pair<std::string, std::string> unbound_hotkeys_notice(const std::vector<std::string>& unbound) {
  const std::string keys = listed({unbound.begin(), unbound.end()});
  const bool one = unbound.size() == 1;
  return {one ? "Hotkey " + keys + " is not bound" : "Hotkeys " + keys + " are not bound",
          "This desktop gives no program its keys, and kelvo cannot bind " + std::string(one ? "it" : "them") +
              " in its shortcuts. Bind " + (one ? "it" : "them") +
              " in the desktop's own keyboard shortcuts to kelvo's actions (kelvo's README gives the commands)."};
}

fw::Result<void> apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger,
                               std::chrono::milliseconds held_grace) {
  fw::ShortcutRegistry* facility = nullptr;
  for (fw::Facility* f : app.facilities())
    if (!facility) facility = dynamic_cast<fw::ShortcutRegistry*>(f);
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
  if (!applied.unbound.empty()) {
    auto [title, body] = unbound_hotkeys_notice(applied.unbound);
    show_notification(app, title, body);
  }
  return applied.result;
}

}  // namespace kelvo
