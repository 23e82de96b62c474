// The global-hotkey facility's reading of accelerator texts.
#include "framework/hotkeys.h"

#include <X11/keysym.h>

#include <gtest/gtest.h>

namespace {

using fw::Accelerator;

TEST(Accelerator, ReadsTheVocabularyInAnyLetterCase) {
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    std::uint32_t keysym;
    const char* canonical;
  } cases[] = {
      {"PrintScreen", 0, XK_Print, "PrintScreen"},
      {"Shift+PrintScreen", Accelerator::shift, XK_Print, "Shift+PrintScreen"},
      {"Ctrl+PrintScreen", Accelerator::ctrl, XK_Print, "Ctrl+PrintScreen"},
      {"printscreen", 0, XK_Print, "PrintScreen"},
      {"SHIFT+printSCREEN", Accelerator::shift, XK_Print, "Shift+PrintScreen"},
      {"super+shift+alt+control+f12", Accelerator::ctrl | Accelerator::alt | Accelerator::shift | Accelerator::super,
       XK_F12, "Ctrl+Alt+Shift+Super+F12"},
      {"Super+a", Accelerator::super, XK_a, "Super+A"},
      {"Super+KeyZ", Accelerator::super, XK_z, "Super+Z"},
      {"Alt+7", Accelerator::alt, XK_7, "Alt+7"},
      {"alt+digit0", Accelerator::alt, XK_0, "Alt+0"},
      {"Ctrl+Numpad5", Accelerator::ctrl, XK_KP_5, "Ctrl+Numpad5"},
      {"Ctrl+num9", Accelerator::ctrl, XK_KP_9, "Ctrl+Numpad9"},
      {"NumpadEnter", 0, XK_KP_Enter, "NumpadEnter"},
      {"F1", 0, XK_F1, "F1"},
      {"F24", 0, XK_F24, "F24"},
      {"Ctrl+ArrowLeft", Accelerator::ctrl, XK_Left, "Ctrl+Left"},
      {"Down", 0, XK_Down, "Down"},
      {"Shift+PageUp", Accelerator::shift, XK_Page_Up, "Shift+PageUp"},
      {"Home", 0, XK_Home, "Home"},
      {"Delete", 0, XK_Delete, "Delete"},
      {"Esc", 0, XK_Escape, "Escape"},
      {"Ctrl+Space", Accelerator::ctrl, XK_space, "Ctrl+Space"},
      {"Ctrl+-", Accelerator::ctrl, XK_minus, "Ctrl+Minus"},
      {"Ctrl+Slash", Accelerator::ctrl, XK_slash, "Ctrl+Slash"},
      {"Shift + Home", Accelerator::shift, XK_Home, "Shift+Home"},
  };
  for (const Case& c : cases) {
    auto parsed = fw::parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
  }
}

TEST(Accelerator, NamesWhatIsWrongWithAText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "the accelerator is empty"},
      {"   ", "the accelerator is empty"},
      {"Shift+", "empty key name"},
      {"+A", "empty key name"},
      {"Shift++A", "empty key name"},
      {"Shift+ +A", "empty key name"},
      {"Shift", "no key after the modifiers"},
      {"Ctrl+Shift", "no key after the modifiers"},
      {"Shift+Shift+A", "modifier 'Shift' given twice"},
      {"Ctrl+control+A", "modifier 'control' given twice"},
      {"Shift+Foo", "unknown key 'Foo'"},
      {"Print", "unknown key 'Print'"},
      {"F25", "unknown key 'F25'"},
      {"F0", "unknown key 'F0'"},
      {"Hyper+A", "unknown modifier 'Hyper'"},
      {"A+B", "key 'A' must be the last part"},
      {"a+Shift", "key 'a' must be the last part"},
  };
  for (const Case& c : cases) {
    auto parsed = fw::parse_accelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(Accelerator, SpellingsOfOneCombinationAreEqual) {
  EXPECT_EQ(*fw::parse_accelerator("shift+ctrl+printscreen"), *fw::parse_accelerator("Ctrl+Shift+PrintScreen"));
  EXPECT_EQ(*fw::parse_accelerator("Ctrl+KeyA"), *fw::parse_accelerator("control+a"));
  EXPECT_FALSE(*fw::parse_accelerator("Shift+PrintScreen") == *fw::parse_accelerator("PrintScreen"));
  EXPECT_FALSE(*fw::parse_accelerator("Numpad1") == *fw::parse_accelerator("1"));
}

}  // namespace
