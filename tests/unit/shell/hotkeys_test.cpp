// apply_hotkeys against a registry that records what it was asked and refuses what it is told to.
#include "src/shell/hotkeys.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace {

class FakeRegistry : public fw::ShortcutRegistry {
 public:
  fw::Result<void> register_shortcut(const fw::Accelerator& accelerator, fw::ShortcutHandler) override {
    log.push_back("register " + accelerator.to_string());
    if (refuse.count(accelerator.to_string())) return fw::fail("taken");
    held.insert(accelerator.to_string());
    return {};
  }
  fw::Result<void> unregister_all() override {
    log.push_back("unregister all");
    if (unregister_error) return fw::fail(*unregister_error);
    held.clear();
    return {};
  }

  std::vector<std::string> log;
  std::set<std::string> held;
  std::set<std::string> refuse;
  std::optional<std::string> unregister_error;
};

kelvo::CaptureTrigger no_trigger() {
  return [](fw::App&, kelvo::CaptureMode) {};
}

kelvo::Hotkeys hotkeys(const char* copy, const char* edit, const char* record) { return {copy, edit, record}; }

TEST(ApplyHotkeys, DropsEverythingThenRegistersCopyEditRecordInOrder) {
  FakeRegistry registry;
  registry.held = {"F1"};
  auto result = kelvo::apply_hotkeys(registry, kelvo::Hotkeys{}, no_trigger());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(registry.log, (std::vector<std::string>{"unregister all", "register PrintScreen", "register Shift+PrintScreen",
                                                    "register Ctrl+PrintScreen"}));
  EXPECT_EQ(registry.held, (std::set<std::string>{"PrintScreen", "Shift+PrintScreen", "Ctrl+PrintScreen"}));
}

TEST(ApplyHotkeys, ABadTextRegistersNothingAndARefusalKeepsNoOtherFromRegistering) {
  struct Case {
    const char* what;
    kelvo::Hotkeys hotkeys;
    std::set<std::string> refuse;
    std::optional<std::string> unregister_error;
    std::string error;
    std::set<std::string> held;  // afterwards; it held "F1" before
  } cases[] = {
      {"bad copy text", hotkeys("Foo", "Shift+PrintScreen", "Ctrl+PrintScreen"), {}, {},
       "bad copy hotkey 'Foo': unknown key 'Foo'", {}},
      {"bad edit and record texts", hotkeys("PrintScreen", "Shift+", "nope"), {}, {},
       "bad edit hotkey 'Shift+': empty key name", {}},
      {"bad record text, as written", hotkeys("PrintScreen", "Shift+PrintScreen", "ctrl+prtsc"), {}, {},
       "bad record hotkey 'ctrl+prtsc': unknown key 'prtsc'", {}},
      {"copy refused", kelvo::Hotkeys{}, {"PrintScreen"}, {}, "register PrintScreen: taken",
       {"Shift+PrintScreen", "Ctrl+PrintScreen"}},
      {"record refused", kelvo::Hotkeys{}, {"Ctrl+PrintScreen"}, {}, "register Ctrl+PrintScreen: taken",
       {"PrintScreen", "Shift+PrintScreen"}},
      {"copy and record refused", kelvo::Hotkeys{}, {"PrintScreen", "Ctrl+PrintScreen"}, {},
       "register PrintScreen: taken; register Ctrl+PrintScreen: taken", {"Shift+PrintScreen"}},
      {"refused text as written", hotkeys("PrintScreen", "shift+printscreen", "F9"), {"Shift+PrintScreen"}, {},
       "register shift+printscreen: taken", {"PrintScreen", "F9"}},
      {"dropping fails", kelvo::Hotkeys{}, {}, "cannot ungrab", "cannot ungrab", {"F1"}},
  };
  for (const Case& c : cases) {
    FakeRegistry registry;
    registry.held = {"F1"};
    registry.refuse = c.refuse;
    registry.unregister_error = c.unregister_error;
    auto result = kelvo::apply_hotkeys(registry, c.hotkeys, no_trigger());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(registry.held, c.held) << c.what;
  }
}

// Only a grab held elsewhere is the desktop's or another program's; a key the keyboard lacks is not.
TEST(ApplyHotkeys, TellsWhichTextsAnotherProgramHolds) {
  class Registry : public fw::ShortcutRegistry {
   public:
    fw::Result<void> register_shortcut(const fw::Accelerator& accelerator, fw::ShortcutHandler) override {
      if (accelerator.to_string() == "PrintScreen") return fw::fail(std::string(fw::shortcut_taken));
      if (accelerator.to_string() == "F24") return fw::fail("no key of the keyboard makes F24");
      return {};
    }
    fw::Result<void> unregister_all() override { return {}; }
  } registry;
  auto applied = kelvo::register_hotkeys(registry, hotkeys("printscreen", "F24", "Ctrl+PrintScreen"), no_trigger());
  ASSERT_FALSE(applied.result);
  EXPECT_EQ(applied.taken, (std::vector<std::string>{"printscreen"}));
}

// A desktop that binds the keys itself is told which action each is, and one that binds none is
// told apart from one whose keys are held.
TEST(ApplyHotkeys, NamesEachActionAndTellsUnboundKeysApartFromTakenOnes) {
  class Registry : public fw::ShortcutRegistry {
   public:
    fw::Result<void> register_shortcut(const fw::Accelerator&, fw::ShortcutHandler) override {
      return fw::fail("not named");
    }
    fw::Result<void> register_action(const fw::ShortcutAction& action, const fw::Accelerator& accelerator,
                                     fw::ShortcutHandler) override {
      actions.push_back(action.id + " " + action.name + " " + accelerator.to_string());
      if (action.id == "capture-edit") return fw::fail(std::string(fw::shortcut_taken));
      if (action.id == "record") return fw::fail(std::string(fw::shortcut_unbound));
      return {};
    }
    fw::Result<void> unregister_all() override { return {}; }
    std::vector<std::string> actions;
  } registry;
  auto applied = kelvo::register_hotkeys(registry, hotkeys("F5", "shift+F5", "Ctrl+F5"), no_trigger());
  EXPECT_EQ(registry.actions, (std::vector<std::string>{"capture-copy kelvo: Capture F5",
                                                        "capture-edit kelvo: Capture to editor Shift+F5",
                                                        "record kelvo: Record screen Ctrl+F5"}));
  EXPECT_EQ(applied.taken, (std::vector<std::string>{"shift+F5"}));
  EXPECT_EQ(applied.unbound, (std::vector<std::string>{"Ctrl+F5"}));
  ASSERT_FALSE(applied.result);
  EXPECT_EQ(applied.result.error(), "register shift+F5: " + std::string(fw::shortcut_taken) + "; register Ctrl+F5: " +
                                        std::string(fw::shortcut_unbound));
  EXPECT_EQ(kelvo::unbound_hotkeys_notice({"PrintScreen", "Ctrl+PrintScreen"}).first,
            "Hotkeys PrintScreen and Ctrl+PrintScreen are not bound");
}

TEST(ApplyHotkeys, TheNoticeNamesEveryTakenKeyAndWhereToFreeIt) {
  auto [one_title, one_body] = kelvo::taken_hotkeys_notice({"PrintScreen"}, "the desktop's keyboard shortcuts");
  EXPECT_EQ(one_title, "Hotkey PrintScreen is taken");
  EXPECT_EQ(one_body,
            "PrintScreen is held by the desktop or another program. kelvo takes it as soon as it is free: remove it "
            "from the desktop's keyboard shortcuts, or choose another hotkey in kelvo's settings.");
  auto [title, body] = kelvo::taken_hotkeys_notice({"PrintScreen", "Shift+PrintScreen", "Ctrl+PrintScreen"}, "X");
  EXPECT_EQ(title, "Hotkeys PrintScreen, Shift+PrintScreen and Ctrl+PrintScreen are taken");
  EXPECT_EQ(body,
            "PrintScreen, Shift+PrintScreen and Ctrl+PrintScreen are held by the desktop or another program. kelvo "
            "takes them as soon as they are free: remove them from X, or choose another hotkey in kelvo's settings.");
}

// A key held elsewhere for a moment: tried again alone, the keys already held by the program are
// neither dropped nor asked for again, and a key refused for another reason is not retried.
TEST(ApplyHotkeys, AKeyHeldElsewhereIsRegisteredOnceFreeAndNothingElseIsTouched) {
  class Registry : public fw::ShortcutRegistry {
   public:
    fw::Result<void> register_shortcut(const fw::Accelerator& accelerator, fw::ShortcutHandler handler) override {
      const std::string name = accelerator.to_string();
      log.push_back(name);
      if (held_elsewhere.count(name)) return fw::fail(std::string(fw::shortcut_taken));
      if (name == "F24") return fw::fail("no key of the keyboard makes F24");
      handlers[name] = std::move(handler);
      return {};
    }
    fw::Result<void> unregister_all() override {
      log.push_back("unregister all");
      handlers.clear();
      return {};
    }
    std::set<std::string> held_elsewhere;
    std::map<std::string, fw::ShortcutHandler> handlers;
    std::vector<std::string> log;
  } registry;
  const kelvo::CaptureTrigger trigger = no_trigger();
  const kelvo::Hotkeys keys = hotkeys("printscreen", "F24", "Ctrl+PrintScreen");
  registry.held_elsewhere = {"PrintScreen", "Ctrl+PrintScreen"};

  auto applied = kelvo::register_hotkeys(registry, keys, trigger);
  EXPECT_EQ(applied.taken, (std::vector<std::string>{"printscreen", "Ctrl+PrintScreen"}));

  // Still held: nothing changes, and the key the keyboard lacks is not asked for again.
  registry.log.clear();
  EXPECT_FALSE(kelvo::register_held(registry, keys, trigger, applied));
  EXPECT_EQ(registry.log, (std::vector<std::string>{"PrintScreen", "Ctrl+PrintScreen"}));
  EXPECT_EQ(applied.taken, (std::vector<std::string>{"printscreen", "Ctrl+PrintScreen"}));

  // One let go: it is the program's, with its own mode, and the result names only what is left.
  registry.held_elsewhere = {"Ctrl+PrintScreen"};
  registry.log.clear();
  EXPECT_TRUE(kelvo::register_held(registry, keys, trigger, applied));
  EXPECT_EQ(registry.log, (std::vector<std::string>{"PrintScreen", "Ctrl+PrintScreen"}));
  EXPECT_EQ(applied.taken, (std::vector<std::string>{"Ctrl+PrintScreen"}));
  ASSERT_FALSE(applied.result);
  EXPECT_EQ(applied.result.error(),
            "register F24: no key of the keyboard makes F24; register Ctrl+PrintScreen: " + std::string(fw::shortcut_taken));
  EXPECT_TRUE(registry.handlers.count("PrintScreen"));

  registry.held_elsewhere.clear();
  registry.log.clear();
  EXPECT_TRUE(kelvo::register_held(registry, keys, trigger, applied));
  EXPECT_EQ(registry.log, (std::vector<std::string>{"Ctrl+PrintScreen"}));
  EXPECT_TRUE(applied.taken.empty());
  ASSERT_FALSE(applied.result);
  EXPECT_EQ(applied.result.error(), "register F24: no key of the keyboard makes F24");
}

// The desktop's bindings that take a hotkey: by key and modifiers, whatever the spelling on either side.
TEST(ApplyHotkeys, TheHotkeysTheDesktopBindsAreFoundAndTold) {
  using platform::desktop_shortcuts::binding_accelerator;
  auto bound = [](const char* action, const char* binding) {
    return platform::desktop_shortcuts::DesktopBinding{action, binding, *binding_accelerator(binding)};
  };
  const std::vector<platform::desktop_shortcuts::DesktopBinding> gnome{
      bound("screenshot-window", "<Alt>Print"), bound("show-screenshot-ui", "Print"), bound("screenshot", "Print"),
      bound("switch-to-workspace-1", "<Super>Home"), bound("screenshot-clip", "<Primary>Print")};
  struct Case {
    const char* what;
    kelvo::Hotkeys hotkeys;
    std::vector<kelvo::BoundByDesktop> bound;
  } cases[] = {
      {"the defaults", kelvo::Hotkeys{},
       {{"PrintScreen", "Print", "show-screenshot-ui"}, {"Ctrl+PrintScreen", "<Primary>Print", "screenshot-clip"}}},
      {"other spellings", hotkeys("printscreen", "super+home", "Alt+Shift+PrintScreen"),
       {{"printscreen", "Print", "show-screenshot-ui"}, {"super+home", "<Super>Home", "switch-to-workspace-1"}}},
      {"none bound, one unreadable", hotkeys("F9", "Shift+PrintScreen", "nope"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvo::hotkeys_bound_by(c.hotkeys, gnome), c.bound) << c.what;

  auto [title, body] = kelvo::bound_again_notice({{"PrintScreen", "Print", "show-screenshot-ui"}}, "GNOME's Settings");
  EXPECT_EQ(title, "The desktop binds PrintScreen again");
  EXPECT_EQ(body,
            "The desktop's own shortcut “show-screenshot-ui” (Print) now takes PrintScreen before kelvo gets it. Remove it "
            "from GNOME's Settings, or choose another hotkey in kelvo's settings.");
}

}  // namespace
