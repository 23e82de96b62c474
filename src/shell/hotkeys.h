// Global hotkey registration: makes the registered hotkeys match the `Hotkeys` of the settings.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/hotkeys.h"
#include "platform/desktop_shortcuts.h"
#include "src/shell/state.h"
#include "src/shell/settings.h"

namespace kelvo {

// Starts a capture in a mode; called on the hotkeys' own thread on each press of a hotkey, so it must
// hand the capture to a thread of its own at once.
using CaptureTrigger = std::function<void(fw::App&, CaptureMode)>;

// A key another program holds is tried again this long before the user is told: a desktop that has
// just given a key up, or a program that holds one for a moment, lets its grab go a little later.
inline constexpr std::chrono::milliseconds held_grace{3000};
// How often a key still held elsewhere is tried meanwhile, and after the user was told.
inline constexpr std::chrono::milliseconds held_retry_soon{200};
inline constexpr std::chrono::milliseconds held_retry_later{2000};

struct HotkeysApplied {
  fw::Result<void> result;
  std::vector<std::string> taken;    // the texts, as written, that another program holds
  std::vector<std::string> unbound;  // those a desktop that binds no keys for programs left alone
  // Per binding in the order copy, edit, record: the facility's message of a refusal, and the
  // accelerator that was read (set only when every text was read).
  std::array<std::optional<std::string>, 3> refused;
  std::array<std::optional<fw::Accelerator>, 3> accelerators;
};

// Drops every hotkey the program holds, checks the three texts in the order copy, edit, record,
// then registers them in that order; a refused one does not keep the others from being
// registered. Nothing on success, else "bad <name> hotkey '<text>': <parser's message>" (and
// nothing registered), "register <text>: <facility's message>" for each refusal joined by "; ",
// or the facility's message alone when dropping fails.
HotkeysApplied register_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger);
fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger);

// Tries again the keys of `applied` that another program held, leaving the others as they are;
// those now registered leave `taken` and `refused`, and `result` is made anew. True when one did.
bool register_held(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger,
                   HotkeysApplied& applied);

// Called on the main thread once a registration has settled: at once when no key is held
// elsewhere, else when the held ones are free or `held_grace` has passed (`first` true); then
// again each time a key held elsewhere becomes the program's (`first` false).
using HotkeysSettled = std::function<void(fw::App&, const HotkeysApplied&, bool first)>;

// `register_hotkeys` on the global-shortcut facility, with the keys held elsewhere tried again
// until they are free, for as long as no later call replaces this one. Main thread.
void apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger, HotkeysSettled settled);

// The notification's title and body for hotkeys another program holds; `taken` is not empty.
// `place` says where the desktop's own shortcuts are changed.
std::pair<std::string, std::string> taken_hotkeys_notice(const std::vector<std::string>& taken, const std::string& place);
// The same for hotkeys the desktop binds to no program; `unbound` is not empty.
std::pair<std::string, std::string> unbound_hotkeys_notice(const std::vector<std::string>& unbound);
// A hotkey that one of the desktop's own bindings takes before any program can.
struct BoundByDesktop {
  std::string hotkey;   // as written in the settings
  std::string binding;  // as the desktop writes it
  std::string action;   // the desktop's setting that holds it
  friend bool operator==(const BoundByDesktop&, const BoundByDesktop&) = default;
};
// The hotkeys, in the order copy, edit, record, that a binding of `desktop` takes (the first such
// binding for each); an unreadable hotkey text is left out.
std::vector<BoundByDesktop> hotkeys_bound_by(const Hotkeys& hotkeys,
                                            const std::vector<platform::desktop_shortcuts::DesktopBinding>& desktop);
// The notification's title and body for hotkeys the desktop has bound again; `bound` is not empty.
std::pair<std::string, std::string> bound_again_notice(const std::vector<BoundByDesktop>& bound, const std::string& place);

// From now on, tells in a notification each hotkey of the live settings that GNOME's own bindings
// come to take while the program runs. Main thread.
void watch_desktop_bindings(fw::App& app);

// The texts named as a list: "A", "A and B", "A, B and C".
std::string listed_keys(const std::vector<std::string>& keys);

}  // namespace kelvo
