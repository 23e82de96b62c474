// The hotkeys where no program can grab a key (Wayland). The running kelvo offers its actions on
// the session bus, as an application does (org.freedesktop.Application's ActivateAction at the
// bus name of its identifier), and each hotkey is bound in the desktop's own shortcuts: GNOME's
// custom shortcuts run a command that calls the action; KDE's kglobalaccel signals the press;
// elsewhere the GlobalShortcuts portal, where it has a back end, signals it. A desktop with none
// of these binds nothing: the user adds the command to its shortcuts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/hotkeys.h"

namespace platform {

// `none`: neither GNOME's nor KDE's, so the portal, where there is one.
enum class ShortcutDesktop { gnome, kde, none };

// The desktop whose shortcuts take kelvo's keys: $XDG_CURRENT_DESKTOP's GNOME or KDE, else KDE
// where kglobalaccel runs on the bus.
ShortcutDesktop shortcut_desktop(bool kglobalaccel_running);

// The actions on the session bus and their bindings, on a thread of its own with its own bus
// connection, so that an action reaches its handler however busy the main thread is.
class DesktopActions {
 public:
  // Called on the thread for each action a caller of this user asked for, or KDE's press of it;
  // false for an action kelvo does not have.
  using Activated = std::function<bool(const std::string& action)>;

  // `app_id` is the bus name ("dev.vantorel.kelvo"); the object path follows from it. `product`
  // names kelvo in the desktop's lists.
  DesktopActions(std::string app_id, std::string product, Activated activated);
  ~DesktopActions();

  // Connects to the session bus, takes the name and offers the actions. A bus that cannot be
  // reached is not an error here: each binding then fails with the reason.
  void start();

  // The command line that calls an action of the running kelvo.
  std::string command(std::string_view action) const;

  // Binds the keys to the action in the desktop's shortcuts; fw::shortcut_taken when the desktop
  // has them bound to something else, fw::shortcut_unbound where it binds nothing.
  fw::Result<void> bind(const fw::ShortcutAction& action, const fw::Accelerator& accelerator);
  // Takes every binding of kelvo's out of the desktop's shortcuts.
  void unbind_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The global-hotkey facility over DesktopActions: each action runs the handler registered for it,
// with the pressed state (a desktop's shortcut gives no release). A registration whose keys the
// desktop refused or could not take keeps its action callable.
class DesktopShortcut final : public fw::Facility, public fw::ShortcutRegistry {
 public:
  DesktopShortcut();
  ~DesktopShortcut() override;
  std::string name() const override { return "global-shortcut"; }
  fw::Result<void> init(fw::App& app) override;

  fw::Result<void> register_shortcut(const fw::Accelerator& accelerator, fw::ShortcutHandler handler) override;
  fw::Result<void> register_action(const fw::ShortcutAction& action, const fw::Accelerator& accelerator,
                                   fw::ShortcutHandler handler) override;
  fw::Result<void> unregister_all() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
