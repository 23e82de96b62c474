// The global-hotkey facility and apply_hotkeys against the X server of scripts/x-session: keys
// pressed with xdotool and XTest, other programs played by connections of the test's own.
#include "framework/hotkeys.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "framework/x11.h"
#include "src/shell/hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using fw::ShortcutState;
using kelvo::CaptureMode;

struct Fired {
  std::string accelerator;
  ShortcutState state;
  bool on_main_thread;
  friend bool operator==(const Fired&, const Fired&) = default;
  friend void PrintTo(const Fired& f, std::ostream* os) {
    *os << f.accelerator << (f.state == ShortcutState::pressed ? " pressed" : " released")
        << (f.on_main_thread ? " on the main thread" : "");
  }
};

// What the handlers, on the facility's thread, saw; read by the test's thread.
template <typename T>
class Seen {
 public:
  void add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

// Another program's connection that holds key grabs while it lives.
class OtherProgram {
 public:
  OtherProgram() : d_(std::move(*fw::x11::open_display())) {}
  // The error text of the grab, if refused.
  std::optional<std::string> grab(int keycode, unsigned modifiers) {
    XGrabKey(d_.get(), keycode, modifiers, DefaultRootWindow(d_.get()), False, GrabModeAsync, GrabModeAsync);
    auto error = fw::x11::sync(d_.get());
    return error ? std::optional(error->text) : std::nullopt;
  }

 private:
  fw::x11::DisplayPtr d_;
};

class X11Hotkeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fw::Builder builder;
    fw::Context context;
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app = built->release();
  }

  void SetUp() override {
    shortcuts = std::make_unique<fw::GlobalShortcut>();
    auto started = shortcuts->init(*app);
    ASSERT_TRUE(started) << started.error();
    keys = std::move(*fw::x11::open_display());
    int min = 0, max = 0;
    XDisplayKeycodes(keys.get(), &min, &max);
    for (int code = min; code <= max; ++code)
      if (XkbKeycodeToKeysym(keys.get(), static_cast<KeyCode>(code), 0, 0) == XK_Print) print_keycodes.push_back(code);
    ASSERT_FALSE(print_keycodes.empty());
  }

  void TearDown() override {
    set_lock(XK_Caps_Lock, LockMask, false);
    set_lock(XK_Num_Lock, Mod2Mask, false);
  }

  fw::ShortcutHandler recorder() {
    return [this](fw::App&, const fw::Accelerator& a, const fw::ShortcutEvent& e) {
      fired.add({a.to_string(), e.state, fw::App::on_main_thread()});
    };
  }

  void add(const char* text) {
    auto accelerator = fw::parse_accelerator(text);
    ASSERT_TRUE(accelerator) << accelerator.error();
    auto registered = shortcuts->register_shortcut(*accelerator, recorder());
    ASSERT_TRUE(registered) << text << ": " << registered.error();
  }

  // Waits until the condition holds, without running the main loop: the keys must come through
  // while the main thread is busy. False after five seconds without it.
  static bool wait_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void key(int keycode, bool down) {
    XTestFakeKeyEvent(keys.get(), keycode, down, CurrentTime);
    XSync(keys.get(), False);
  }
  int code_of(KeySym keysym) { return XKeysymToKeycode(keys.get(), keysym); }
  // Presses and releases a key with modifiers held.
  void tap(int keycode, std::initializer_list<KeySym> modifiers = {}) {
    for (KeySym m : modifiers) key(code_of(m), true);
    key(keycode, true);
    key(keycode, false);
    for (KeySym m : modifiers) key(code_of(m), false);
  }
  void set_lock(KeySym lock, unsigned mask, bool on) {
    XkbStateRec state;
    XkbGetState(keys.get(), XkbUseCoreKbd, &state);
    if (bool(state.locked_mods & mask) != on) tap(code_of(lock));
  }

  static inline fw::App* app = nullptr;
  std::unique_ptr<fw::GlobalShortcut> shortcuts;
  fw::x11::DisplayPtr keys;
  std::vector<int> print_keycodes;
  Seen<Fired> fired;
};

TEST_F(X11Hotkeys, PrintScreenFromXdotoolReachesItsHandlerWhileTheMainThreadIsBusy) {
  add("PrintScreen");
  ASSERT_EQ(std::system("xdotool key Print"), 0);
  ASSERT_TRUE(wait_until([&] { return fired.all().size() >= 2; }));
  EXPECT_EQ(fired.all(), (std::vector<Fired>{{"PrintScreen", ShortcutState::pressed, false},
                                             {"PrintScreen", ShortcutState::released, false}}));
}

TEST_F(X11Hotkeys, AHandlerMayRegisterAndTheFacilityStopsWithItsGrabsGiven) {
  // From the facility's own thread, as a handler would: it must not wait for itself.
  std::optional<fw::Result<void>> nested;
  auto inner = *fw::parse_accelerator("Shift+PrintScreen");
  auto outer = *fw::parse_accelerator("PrintScreen");
  ASSERT_TRUE(shortcuts->register_shortcut(outer, [&](fw::App&, const fw::Accelerator&, const fw::ShortcutEvent& e) {
    if (e.state == ShortcutState::pressed) nested = shortcuts->register_shortcut(inner, recorder());
    fired.add({"outer", e.state, fw::App::on_main_thread()});
  }));
  tap(print_keycodes[0]);
  ASSERT_TRUE(wait_until([&] { return fired.all().size() >= 2; }));
  ASSERT_TRUE(nested && *nested) << (nested ? nested->error() : "the handler did not run");
  tap(print_keycodes[0], {XK_Shift_L});
  ASSERT_TRUE(wait_until([&] { return fired.all().size() >= 4; }));
  EXPECT_EQ(fired.all().back(), (Fired{"Shift+PrintScreen", ShortcutState::released, false}));
  shortcuts.reset();
  OtherProgram other;
  EXPECT_EQ(other.grab(print_keycodes.front(), 0), std::nullopt);
  EXPECT_EQ(other.grab(print_keycodes.front(), ShiftMask), std::nullopt);
}

TEST_F(X11Hotkeys, FiresFromEveryKeyOfTheKeysymWhateverTheLocks) {
  add("Shift+PrintScreen");
  ASSERT_GE(print_keycodes.size(), 2u) << "the server maps Print to one key only";
  struct Locks {
    bool caps, num;
  } states[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (int keycode : print_keycodes) {
    for (Locks locks : states) {
      set_lock(XK_Caps_Lock, LockMask, locks.caps);
      set_lock(XK_Num_Lock, Mod2Mask, locks.num);
      fired.clear();
      tap(keycode, {XK_Shift_L});
      EXPECT_TRUE(wait_until([&] { return fired.all().size() >= 2; }))
          << "keycode " << keycode << " caps " << locks.caps << " num " << locks.num;
    }
  }
}

TEST_F(X11Hotkeys, ModifiersMustMatchExactly) {
  add("PrintScreen");
  add("Shift+PrintScreen");
  int print = print_keycodes[0];
  tap(print, {XK_Control_L});  // not registered: must reach nobody here
  tap(print, {XK_Shift_L});
  tap(print);
  ASSERT_TRUE(wait_until([&] { return fired.all().size() >= 4; }));
  EXPECT_EQ(fired.all(), (std::vector<Fired>{{"Shift+PrintScreen", ShortcutState::pressed, false},
                                             {"Shift+PrintScreen", ShortcutState::released, false},
                                             {"PrintScreen", ShortcutState::pressed, false},
                                             {"PrintScreen", ShortcutState::released, false}}));
}

TEST_F(X11Hotkeys, AKeyHeldDownIsOnePressAndItsReleaseComesWithoutTheModifier) {
  add("Shift+PrintScreen");
  int print = print_keycodes[0];
  // The server repeats a held key; make it do so quickly, for this test only.
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(keys.get(), XkbUseCoreKbd, &delay, &interval));
  XkbSetAutoRepeatRate(keys.get(), XkbUseCoreKbd, 20, 10);
  key(code_of(XK_Shift_L), true);
  key(print, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  key(code_of(XK_Shift_L), false);
  key(print, false);
  XkbSetAutoRepeatRate(keys.get(), XkbUseCoreKbd, delay, interval);
  XSync(keys.get(), False);
  ASSERT_TRUE(wait_until([&] { auto f = fired.all(); return !f.empty() && f.back().state == ShortcutState::released; }));
  EXPECT_EQ(fired.all(), (std::vector<Fired>{{"Shift+PrintScreen", ShortcutState::pressed, false},
                                             {"Shift+PrintScreen", ShortcutState::released, false}}));
}

TEST_F(X11Hotkeys, ACombinationHeldElsewhereIsRefusedAndNothingOfItStaysGrabbed) {
  ASSERT_GE(print_keycodes.size(), 2u);
  {
    OtherProgram other;
    // Only one of the variants: the grabs of the others must be given back.
    ASSERT_FALSE(other.grab(print_keycodes.back(), LockMask));
    auto registered = shortcuts->register_shortcut(*fw::parse_accelerator("PrintScreen"), recorder());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), fw::shortcut_taken);
  }
  OtherProgram third;
  EXPECT_EQ(third.grab(print_keycodes.front(), 0), std::nullopt);
}

TEST_F(X11Hotkeys, OneCombinationIsRegisteredOnce) {
  add("Ctrl+PrintScreen");
  auto again = shortcuts->register_shortcut(*fw::parse_accelerator("control+printscreen"), recorder());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the key combination is already registered");
}

TEST_F(X11Hotkeys, UnregisterAllGivesEveryGrabBack) {
  add("PrintScreen");
  add("Shift+PrintScreen");
  ASSERT_TRUE(shortcuts->unregister_all());
  OtherProgram other;
  EXPECT_EQ(other.grab(print_keycodes.front(), 0), std::nullopt);
  EXPECT_EQ(other.grab(print_keycodes.front(), ShiftMask | LockMask), std::nullopt);
}

// ---- apply_hotkeys with the real facility ----

class X11ApplyHotkeys : public X11Hotkeys {
 protected:
  kelvo::CaptureTrigger trigger() {
    return [this](fw::App&, CaptureMode mode) { modes.add(mode); };
  }
  Seen<CaptureMode> modes;
};

TEST_F(X11ApplyHotkeys, DefaultsStartTheirModesOncePerPressEvenWhenAppliedTwice) {
  ASSERT_TRUE(kelvo::apply_hotkeys(*shortcuts, kelvo::Hotkeys{}, trigger()));
  auto again = kelvo::apply_hotkeys(*shortcuts, kelvo::Hotkeys{}, trigger());
  ASSERT_TRUE(again) << again.error();
  int print = print_keycodes[0];
  tap(print);
  tap(print, {XK_Shift_L});
  tap(print, {XK_Control_L});
  ASSERT_TRUE(wait_until([&] { return modes.all().size() >= 3; }));
  tap(print);  // the releases above started nothing: the next mode is this press's
  ASSERT_TRUE(wait_until([&] { return modes.all().size() >= 4; }));
  EXPECT_EQ(modes.all(), (std::vector<CaptureMode>{CaptureMode::copy, CaptureMode::edit, CaptureMode::record, CaptureMode::copy}));
}

TEST_F(X11ApplyHotkeys, PrintScreenHeldByAnotherProgramLeavesShiftAndCtrlPrintWorking) {
  OtherProgram other;
  ASSERT_FALSE(other.grab(print_keycodes.front(), 0));
  auto result = kelvo::apply_hotkeys(*shortcuts, kelvo::Hotkeys{}, trigger());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "register PrintScreen: " + std::string(fw::shortcut_taken));
  OtherProgram third;
  EXPECT_NE(third.grab(print_keycodes.front(), ShiftMask), std::nullopt);
  EXPECT_NE(third.grab(print_keycodes.front(), ControlMask), std::nullopt);
  tap(print_keycodes[0], {XK_Shift_L});
  tap(print_keycodes[0], {XK_Control_L});
  ASSERT_TRUE(wait_until([&] { return modes.all().size() >= 2; }));
  EXPECT_EQ(modes.all(), (std::vector<CaptureMode>{CaptureMode::edit, CaptureMode::record}));
}

TEST_F(X11ApplyHotkeys, OnlyTheRecordCombinationRefusedLeavesCopyAndEditWorking) {
  OtherProgram other;
  ASSERT_FALSE(other.grab(print_keycodes.front(), ControlMask));
  auto result = kelvo::apply_hotkeys(*shortcuts, kelvo::Hotkeys{}, trigger());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "register Ctrl+PrintScreen: " + std::string(fw::shortcut_taken));
  tap(print_keycodes[0]);
  tap(print_keycodes[0], {XK_Shift_L});
  ASSERT_TRUE(wait_until([&] { return modes.all().size() >= 2; }));
  EXPECT_EQ(modes.all(), (std::vector<CaptureMode>{CaptureMode::copy, CaptureMode::edit}));
}

}  // namespace
