// Global hotkey registration: makes the registered hotkeys match the `Hotkeys` of the settings.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/hotkeys.h"
#include "src/shell/state.h"
#include "src/shell/settings.h"

namespace kelvo {

// Starts a capture in a mode; called on the hotkeys' own thread on each press of a hotkey, so it must
// hand the capture to a thread of its own at once.
using CaptureTrigger = std::function<void(fw::App&, CaptureMode)>;

// Drops every hotkey the program holds, checks the three texts in the order copy, edit, record,
// then registers them in that order; a refused one does not keep the others from being
// registered. Nothing on success, else "bad <name> hotkey '<text>': <parser's message>" (and
// nothing registered), "register <text>: <facility's message>" for each refusal joined by "; ",
// or the facility's message alone when dropping fails. Main thread. Hotkeys that another program
// holds are also told in one notification, and those a desktop binds to no program in another. Those held elsewhere are tried again for up to
// `held_grace` first: a desktop that has just given a key up lets its grab go a moment later.
fw::Result<void> apply_hotkeys(fw::App& app, const Hotkeys& hotkeys, CaptureTrigger trigger,
                               std::chrono::milliseconds held_grace = std::chrono::milliseconds(0));

struct HotkeysApplied {
  fw::Result<void> result;
  std::vector<std::string> taken;    // the texts, as written, that another program holds
  std::vector<std::string> unbound;  // those a desktop that binds no keys for programs left alone
};

// The same against any registry of global shortcuts, without the notification.
HotkeysApplied register_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger);
fw::Result<void> apply_hotkeys(fw::ShortcutRegistry& registry, const Hotkeys& hotkeys, CaptureTrigger trigger);

// The notification's title and body for hotkeys another program holds; `taken` is not empty.
std::pair<std::string, std::string> taken_hotkeys_notice(const std::vector<std::string>& taken);
// The same for hotkeys the desktop binds to no program; `unbound` is not empty.
std::pair<std::string, std::string> unbound_hotkeys_notice(const std::vector<std::string>& unbound);

}  // namespace kelvo
