// Global hotkey registration.
#include "src/shell/hotkeys.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "src/shell/notifications.h"

namespace kelvo {

namespace {

// The action's id and name are what a desktop that binds the keys itself calls and lists.
struct Binding {
  const char* name;
  const std::string& text;
  CaptureMode mode;
  fw::ShortcutAction action;
};

std::array<Binding, 3> bindings_of(const Hotkeys& hotkeys) {
  return {{{"copy", hotkeys.copy, CaptureMode::copy, {"capture-copy", "kelvo: Capture"}},
           {"edit", hotkeys.edit, CaptureMode::edit, {"capture-edit", "kelvo: Capture to editor"}},
           {"record", hotkeys.record, CaptureMode::record, {"record", "kelvo: Record screen"}}}};
}

fw::ShortcutHandler handler_for(CaptureTrigger trigger, CaptureMode mode) {
  return [trigger = std::move(trigger), mode](fw::App& app, const fw::Accelerator&, const fw::ShortcutEvent& event) {
    if (event.state == fw::ShortcutState::pressed) trigger(app, mode);
  };
}

// The result and the taken texts from what each binding's registration answered.
void settle_refusals(const Hotkeys& hotkeys, HotkeysApplied& applied) {
  const auto bindings = bindings_of(hotkeys);
  std::string refusals;
  applied.taken.clear();
  applied.unbound.clear();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (!applied.refused[i]) continue;
    if (!refusals.empty()) refusals += "; ";
    refusals += "register " + bindings[i].text + ": " + *applied.refused[i];
    if (*applied.refused[i] == fw::shortcut_taken) applied.taken.push_back(bindings[i].text);
    if (*applied.refused[i] == fw::shortcut_unbound) applied.unbound.push_back(bindings[i].text);
  }
  applied.result = refusals.empty() ? fw::Result<void>{} : fw::Result<void>(fw::fail(refusals));
}

}  // namespace

HotkeysApplied register_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  HotkeysApplied applied;
  if (auto dropped = registry.unregister_all(); !dropped) {
    applied.result = fw::fail(dropped.error());
    return applied;
  }
  const auto bindings = bindings_of(hotkeys);

  // Every text is read before any is registered.
  std::array<fw::Accelerator, 3> accelerators;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    auto parsed = fw::parse_accelerator(bindings[i].text);
    if (!parsed) {
      applied.result =
          fw::fail(std::string("bad ") + bindings[i].name + " hotkey '" + bindings[i].text + "': " + parsed.error());
      return applied;
    }
    accelerators[i] = std::move(*parsed);
  }

  // A desktop commonly holds Print itself; the combinations it leaves free still work.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    applied.accelerators[i] = accelerators[i];
    auto registered = registry.register_action(bindings[i].action, accelerators[i], handler_for(trigger, bindings[i].mode));
    if (!registered) applied.refused[i] = registered.error();
  }
  settle_refusals(hotkeys, applied);
  return applied;
}

fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger) {
  return register_hotkeys(registry, hotkeys, std::move(trigger)).result;
}

bool register_held(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger,
                   HotkeysApplied& applied) {
  const auto bindings = bindings_of(hotkeys);
  bool any = false;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (!applied.refused[i] || *applied.refused[i] != fw::shortcut_taken || !applied.accelerators[i]) continue;
    auto registered =
        registry.register_action(bindings[i].action, *applied.accelerators[i], handler_for(trigger, bindings[i].mode));
    if (registered) {
      applied.refused[i].reset();
      any = true;
    } else {
      applied.refused[i] = registered.error();
    }
  }
  if (any) settle_refusals(hotkeys, applied);
  return any;
}

std::string listed_keys(const std::vector<std::string>& keys) {
  return listed(std::vector<std::string_view>(keys.begin(), keys.end()));
}

std::pair<std::string, std::string> taken_hotkeys_notice(const std::vector<std::string>& taken, const std::string& place) {
  const std::string keys = listed_keys(taken);
  const bool one = taken.size() == 1;
  const std::string it = one ? "it" : "them";
  return {one ? "Hotkey " + keys + " is taken" : "Hotkeys " + keys + " are taken",
          keys + (one ? " is" : " are") + " held by the desktop or another program. kelvo takes " + it +
              " as soon as " + (one ? "it is" : "they are") + " free: remove " + it + " from " + place +
              ", or choose another hotkey in kelvo's settings."};
}

std::pair<std::string, std::string> unbound_hotkeys_notice(const std::vector<std::string>& unbound) {
  const std::string keys = listed_keys(unbound);
  const bool one = unbound.size() == 1;
  return {one ? "Hotkey " + keys + " is not bound" : "Hotkeys " + keys + " are not bound",
          "This desktop gives no program its keys, and kelvo cannot bind " + std::string(one ? "it" : "them") +
              " in its shortcuts. Bind " + (one ? "it" : "them") +
              " in the desktop's own keyboard shortcuts to kelvo's actions (kelvo's README gives the commands)."};
}

std::vector<BoundByDesktop> hotkeys_bound_by(const Hotkeys& hotkeys,
                                            const std::vector<platform::desktop_shortcuts::DesktopBinding>& desktop) {
  std::vector<BoundByDesktop> out;
  for (const Binding& b : bindings_of(hotkeys)) {
    auto accelerator = fw::parse_accelerator(b.text);
    if (!accelerator) continue;
    for (const auto& d : desktop) {
      if (!(d.accelerator == *accelerator)) continue;
      out.push_back({b.text, d.binding, d.action});
      break;
    }
  }
  return out;
}

std::pair<std::string, std::string> bound_again_notice(const std::vector<BoundByDesktop>& bound, const std::string& place) {
  std::vector<std::string> keys, bindings;
  for (const auto& b : bound) {
    keys.push_back(b.hotkey);
    bindings.push_back("“" + b.action + "” (" + b.binding + ")");
  }
  const bool one = bound.size() == 1;
  const std::string it = one ? "it" : "them";
  return {"The desktop binds " + listed_keys(keys) + " again",
          "The desktop's own shortcut" + std::string(one ? " " : "s ") + listed_keys(bindings) + " now take" +
              (one ? "s " : " ") + listed_keys(keys) + " before kelvo gets " + it + ". Remove " + it + " from " +
              place + ", or choose another hotkey in kelvo's settings."};
}

namespace {

struct DesktopBindingsWatch {
  std::unique_ptr<platform::desktop_shortcuts::BindingsWatch> watch;
  std::vector<BoundByDesktop> told;  // what the desktop took at the last look
  bool looking = false;              // a look is due: a reset changes many settings at once
};

void look_at_desktop_bindings(fw::App& app, const std::shared_ptr<DesktopBindingsWatch>& watch) {
  auto state = app.state<AppState>();
  if (!state) return;
  const Hotkeys keys = (*state)->settings.with([](const Settings& s) { return s.hotkeys; });
  auto bound = hotkeys_bound_by(keys, platform::desktop_shortcuts::gnome_bindings());
  std::vector<BoundByDesktop> fresh;
  for (const auto& b : bound)
    if (std::find(watch->told.begin(), watch->told.end(), b) == watch->told.end()) fresh.push_back(b);
  watch->told = bound;
  if (fresh.empty()) return;
  auto [title, body] = bound_again_notice(fresh, platform::desktop_shortcuts::shortcuts_place());
  std::fprintf(stderr, "kelvo: %s\n", title.c_str());
  show_notification(app, title, body);
}

}  // namespace

void watch_desktop_bindings(fw::App& app) {
  auto watch = std::make_shared<DesktopBindingsWatch>();
  std::weak_ptr<DesktopBindingsWatch> weak = watch;
  watch->watch = platform::desktop_shortcuts::watch_gnome_bindings([&app, weak] {
    auto watch = weak.lock();
    if (!watch || watch->looking) return;
    watch->looking = true;
    app.spawn_after(std::chrono::milliseconds(300), [&app, weak] {
      app.run_on_main_thread([&app, weak] {
        auto watch = weak.lock();
        if (!watch) return;
        watch->looking = false;
        look_at_desktop_bindings(app, watch);
      });
    });
  });
  if (!watch->watch) return;
  // What the desktop binds at this moment was told with the start's hotkeys.
  if (auto state = app.state<AppState>()) {
    const Hotkeys keys = (*state)->settings.with([](const Settings& s) { return s.hotkeys; });
    watch->told = hotkeys_bound_by(keys, platform::desktop_shortcuts::gnome_bindings());
  }
  app.manage(watch);
}

namespace {

// The latest registration; an earlier one's retries end when it is replaced.
struct HotkeyRound {
  std::atomic<std::uint64_t> current{0};
};

struct HeldKeys {
  std::uint64_t round;
  Hotkeys hotkeys;
  CaptureTrigger trigger;
  HotkeysSettled settled;
  HotkeysApplied applied;
  std::chrono::steady_clock::time_point told_by;
  bool told = false;
};

// The session's form of the facility: key grabs on X11, the desktop's shortcuts on Wayland.
fw::ShortcutRegistry& shortcut_facility(fw::App& app) {
  auto* facility = app.facility<fw::ShortcutRegistry>();
  if (!facility) {
    // `run` registers the facility before anything can get here.
    std::fprintf(stderr, "kelvo: the global-shortcut facility is not registered\n");
    std::abort();
  }
  return *facility;
}

std::shared_ptr<HotkeyRound> round_of(fw::App& app) {
  if (auto round = app.state<HotkeyRound>()) return *round;
  auto round = std::make_shared<HotkeyRound>();
  app.manage(round);
  return round;
}

void try_held_again(fw::App& app, std::shared_ptr<HeldKeys> held) {
  const auto delay = held->told ? held_retry_later : held_retry_soon;
  app.spawn_after(delay, [&app, held] {
    app.run_on_main_thread([&app, held] {
      if (round_of(app)->current != held->round) return;
      const bool freed = register_held(shortcut_facility(app), held->hotkeys, held->trigger, held->applied);
      if (!held->told) {
        if (held->applied.taken.empty() || std::chrono::steady_clock::now() >= held->told_by) {
          held->told = true;
          held->settled(app, held->applied, true);
        }
      } else if (freed) {
        held->settled(app, held->applied, false);
      }
      if (!held->applied.taken.empty()) try_held_again(app, held);
    });
  });
}

}  // namespace

void apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger, HotkeysSettled settled) {
  const std::uint64_t round = ++round_of(app)->current;
  HotkeysApplied applied = register_hotkeys(shortcut_facility(app), hotkeys, trigger);
  if (applied.taken.empty()) {
    settled(app, applied, true);
    return;
  }
  auto held = std::make_shared<HeldKeys>(HeldKeys{round, hotkeys, std::move(trigger), std::move(settled),
                                                  std::move(applied), std::chrono::steady_clock::now() + held_grace});
  try_held_again(app, std::move(held));
}

}  // namespace kelvo
