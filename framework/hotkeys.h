// The global-hotkey facility: accelerator texts such as "Shift+PrintScreen", read without regard
// to letter case, and system-wide key grabs on the root window of a connection of its own, read
// on a thread of its own: a press reaches its handler at once, however busy the main thread is.
//
// Vocabulary. Modifiers: Shift, Ctrl (or Control), Alt, Super. Keys: A-Z (or KeyA-KeyZ), 0-9 (or
// Digit0-Digit9), F1-F24, Up/Down/Left/Right (or ArrowUp...), Home, End, PageUp, PageDown, Insert,
// Delete, PrintScreen, Pause, Escape (Esc), Enter, Tab, Space, Backspace, Numpad0-Numpad9 (or
// Num0-Num9), NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal,
// NumpadEnter, and Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma,
// Period, Slash, Backquote (or the characters - = [ ] \ ; ' , . / `).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace fw {

struct Accelerator {
  enum Modifier : std::uint32_t { shift = 1, ctrl = 2, alt = 4, super = 8 };
  std::uint32_t modifiers = 0;
  std::uint32_t keysym = 0;  // the X keysym of the key
  std::string key;           // the key's name as the vocabulary spells it, "PrintScreen"

  // "Ctrl+Alt+Shift+Super+Key", the modifiers present in this order.
  std::string to_string() const;
  friend bool operator==(const Accelerator& a, const Accelerator& b) {
    return a.modifiers == b.modifiers && a.keysym == b.keysym;
  }
};

// The accelerator of a text, or the parser's message ("unknown key 'Foo'", ...).
Result<Accelerator> parse_accelerator(std::string_view text);

enum class ShortcutState { pressed, released };
struct ShortcutEvent {
  ShortcutState state = ShortcutState::pressed;
};
// Called on the facility's thread, as the key is read; it must not wait for the main thread, which
// may itself be waiting to register. A key held down is one press: its auto-repeat is not passed on.
using ShortcutHandler = std::function<void(App&, const Accelerator&, const ShortcutEvent&)>;

// A pointer event the facility took while it held the pointer after a press of one of its keys.
struct HeldPointerEvent {
  enum class Kind { press, release, motion };
  Kind kind = Kind::motion;
  std::int32_t x = 0, y = 0;  // on the root window
  unsigned button = 0;        // the X button of a press or release
  unsigned state = 0;         // the X modifier and button state
};

// What a shortcut does, for a desktop that binds the keys itself and lists them by name: an id
// ("capture-copy") and the name shown in the desktop's shortcuts ("kelvo: Capture").
struct ShortcutAction {
  std::string id;
  std::string name;
};

// What the program needs of a global-hotkey service.
class ShortcutRegistry {
 public:
  virtual ~ShortcutRegistry() = default;
  // Fails when the combination is already registered here, when no key of the keyboard makes
  // the key, or when another program holds the combination (then nothing of it stays grabbed).
  virtual Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
  // The same, named; a registry that grabs keys itself needs no name.
  virtual Result<void> register_action(const ShortcutAction&, const Accelerator& accelerator, ShortcutHandler handler) {
    return register_shortcut(accelerator, std::move(handler));
  }
  virtual Result<void> unregister_all() = 0;
};

// The message of a registration that another program's grab refused.
inline constexpr std::string_view shortcut_taken = "another program has already taken this key combination";
// The message of a registration on a desktop that binds no keys for programs: the user binds the
// key in the desktop's own settings.
inline constexpr std::string_view shortcut_unbound = "this desktop binds no keys for programs";

class GlobalShortcut final : public Facility, public ShortcutRegistry {
 public:
  GlobalShortcut();
  ~GlobalShortcut() override;
  std::string name() const override { return "global-shortcut"; }
  // Starts the facility's thread, which opens its X connection; returns once it is open.
  Result<void> init(App& app) override;

  Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
  Result<void> unregister_all() override;

  // From a press of a registered key on, the pointer is the facility's, however late the program
  // gets to the press: nothing under it gets a click meanwhile. This hands it back and returns
  // what the facility got in that time, in order; it goes back by itself after a few seconds.
  std::vector<HeldPointerEvent> release_pointer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fw
