#include "platform/input.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

using platform::Keyboard;
using platform::virtual_key;

// evdev keycodes as X numbers them (the kernel's plus 8).
constexpr unsigned key_1 = 10, key_q = 24, key_a = 38, key_caret = 34, key_e = 26, key_f13 = 191, key_kp7 = 79,
                   key_play = 172, key_return = 36, key_space = 65;

TEST(VirtualKey, Table) {
  EXPECT_EQ(virtual_key({XKB_KEY_a, XKB_KEY_A}, XKB_KEY_a), 'A');
  EXPECT_EQ(virtual_key({XKB_KEY_ampersand, XKB_KEY_1}, XKB_KEY_ampersand), '1');  // AZERTY: digit at level 2
  EXPECT_EQ(virtual_key({XKB_KEY_F13}, XKB_KEY_F13), 124u);
  EXPECT_EQ(virtual_key({XKB_KEY_F24}, XKB_KEY_F24), 135u);
  EXPECT_EQ(virtual_key({XKB_KEY_XF86AudioPlay}, XKB_KEY_XF86AudioPlay), 0xB3u);
  EXPECT_EQ(virtual_key({XKB_KEY_KP_Enter}, XKB_KEY_KP_Enter), 13u);
  EXPECT_EQ(virtual_key({XKB_KEY_KP_Home, XKB_KEY_KP_7}, XKB_KEY_KP_7), 103u);  // NumLock on
  EXPECT_EQ(virtual_key({XKB_KEY_KP_Home, XKB_KEY_KP_7}, XKB_KEY_KP_Home), 36u);
  EXPECT_EQ(virtual_key({XKB_KEY_Shift_L}, XKB_KEY_Shift_L), 160u);
  EXPECT_EQ(virtual_key({XKB_KEY_Super_L}, XKB_KEY_Super_L), 91u);
  EXPECT_EQ(virtual_key({XKB_KEY_ISO_Level3_Shift}, XKB_KEY_ISO_Level3_Shift), 165u);
  EXPECT_EQ(virtual_key({XKB_KEY_Print}, XKB_KEY_Print), 44u);
  EXPECT_EQ(virtual_key({XKB_KEY_eacute, XKB_KEY_2}, XKB_KEY_eacute), '2');
  EXPECT_EQ(virtual_key({XKB_KEY_XF86WLAN}, XKB_KEY_XF86WLAN), 0u);
  EXPECT_EQ(virtual_key({}, 0), 0u);
}

TEST(Keyboard, UsLayout) {
  auto us = Keyboard::from_names("us");
  ASSERT_TRUE(us) << us.error();
  auto a = (*us)->key(key_a, 0, false, false, false);
  EXPECT_EQ(a.vk, 'A');
  EXPECT_EQ(a.level1, U'a');
  EXPECT_EQ(a.text, "a");
  EXPECT_EQ((*us)->key(key_a, 0, true, false, false).text, "A");
  EXPECT_EQ((*us)->key(key_a, 0, false, true, false).text, "A");
  auto one = (*us)->key(key_1, 0, true, false, false);
  EXPECT_EQ(one.vk, '1');
  EXPECT_EQ(one.text, "!");
  EXPECT_EQ((*us)->key(key_return, 0, false, false, false).vk, 13u);
  EXPECT_EQ((*us)->key(key_space, 0, false, false, false).text, " ");
  EXPECT_EQ((*us)->key(key_f13, 0, false, false, false).vk, 124u);
  auto play = (*us)->key(key_play, 0, false, false, false);
  EXPECT_EQ(play.vk, 0xB3u);
  EXPECT_EQ(play.level1, 0u);
  EXPECT_FALSE(play.text);
  EXPECT_EQ((*us)->key(key_kp7, 0, false, false, true).vk, 103u);
  EXPECT_EQ((*us)->key(key_kp7, 0, false, false, false).vk, 36u);
}

TEST(Keyboard, AzertyDigitsAndDeadKey) {
  auto fr = Keyboard::from_names("fr");
  ASSERT_TRUE(fr) << fr.error();
  auto one = (*fr)->key(key_1, 0, false, false, false);
  EXPECT_EQ(one.vk, '1');  // the key with 1 at its second level
  EXPECT_EQ(one.text, "&");
  auto q = (*fr)->key(key_q, 0, false, false, false);  // AZERTY's A
  EXPECT_EQ(q.vk, 'A');
  auto caret = (*fr)->key(key_caret, 0, false, false, false);
  EXPECT_FALSE(caret.text);  // dead circumflex types nothing
  EXPECT_EQ((*fr)->key(key_e, 0, false, false, false).text, "e");
}
