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

TEST(ApplyHotkeys, StopsAtTheFirstProblemAndSaysWhichText) {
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
      {"copy refused", kelvo::Hotkeys{}, {"PrintScreen"}, {}, "register PrintScreen: taken", {}},
      {"record refused", kelvo::Hotkeys{}, {"Ctrl+PrintScreen"}, {}, "register Ctrl+PrintScreen: taken",
       {"PrintScreen", "Shift+PrintScreen"}},
      {"refused text as written", hotkeys("PrintScreen", "shift+printscreen", "F9"), {"Shift+PrintScreen"}, {},
       "register shift+printscreen: taken", {"PrintScreen"}},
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

}  // namespace
