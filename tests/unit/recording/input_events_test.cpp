#include "src/recording/input_events.h"

#include <gtest/gtest.h>

using namespace kelvo;
using namespace kelvo::events;
using platform::RawInputEvent;
using Type = platform::RawInputEvent::Type;
using namespace std::chrono_literals;

namespace {

RecordingGeometry geometry{100, 0, 3840, 2160, 1920, 1080};

RawInputEvent button(Type type, unsigned b, int x = 100, int y = 0) {
  RawInputEvent e;
  e.type = type;
  e.detail = b;
  e.root_x = x;
  e.root_y = y;
  return e;
}

RawInputEvent key(Type type, unsigned keycode, unsigned state = 0, unsigned long time = 0) {
  RawInputEvent e;
  e.type = type;
  e.detail = keycode;
  e.state = state;
  e.time = time;
  return e;
}

// A tiny keymap: 38 is a/A, 54 is c, 36 Return, 66 Caps Lock, 50 Shift, 133 Super, 107 Print,
// 172 a media key, 200 a key without any counterpart, 34 a dead key.
platform::KeyMeaning lookup(unsigned keycode, unsigned state, bool caps) {
  bool upper = ((state & platform::state_shift) != 0) != caps;
  switch (keycode) {
    case 38: return {'A', keycode, U'a', upper ? "A" : "a"};
    case 54: return {'C', keycode, U'c', upper ? "C" : "c"};
    case 36: return {13, keycode, U'\r', "\r"};
    case 65: return {32, keycode, U' ', " "};
    case 66: return {20, keycode, 0, std::nullopt};
    case 50: return {160, keycode, 0, std::nullopt};
    case 133: return {91, keycode, 0, std::nullopt};
    case 107: return {44, keycode, 0, std::nullopt};
    case 172: return {0xB3, keycode, 0, std::nullopt};
    case 34: return {0, keycode, U'^', std::nullopt};
    case 47: return {0, keycode, U'É', "é"};
    default: return {0, keycode, 0, std::nullopt};
  }
}

}  // namespace

TEST(InputRules, TimesPositionsAndWheel) {
  auto start = Clock::time_point{} + 10s;
  EXPECT_EQ(event_time_ms(start, start + 1000040us), 1000.0);
  EXPECT_EQ(event_time_ms(start, start + 1250060us), 1250.1);
  EXPECT_EQ(event_time_ms(start, start - 1ms), 0.0);
  EXPECT_EQ(output_x(geometry, 101), 0.5);
  EXPECT_EQ(output_x(geometry, 50), -25.0);
  EXPECT_EQ(wheel_delta(-240), -2.0);
  EXPECT_EQ(wheel_delta(60), 0.5);
  EXPECT_EQ(wheel_delta(1), 0.008);
}

TEST(InputRules, KeyNames) {
  EXPECT_EQ(key_name(13, U'\r', 36), "Enter");
  EXPECT_EQ(key_name('A', U'q', 38), "A");
  EXPECT_EQ(key_name('1', U'&', 10), "1");
  EXPECT_EQ(key_name(103, 0, 79), "Num7");
  EXPECT_EQ(key_name(124, 0, 191), "F13");
  EXPECT_EQ(key_name(0xB3, 0, 172), "VKB3");
  EXPECT_EQ(key_name(0, 0, 0x5d), "VK5D");  // no counterpart, no character: the X keycode
  EXPECT_EQ(key_name(0, 0, 9), "VK09");
  EXPECT_EQ(key_name(0xBD, U'-', 20), "-");
  EXPECT_EQ(key_name(0, U'É', 47), "é");
  EXPECT_EQ(key_name(0, U'^', 34), "^");
}

TEST(InputRules, KeyTexts) {
  EXPECT_EQ(key_text("A", false, false, false), "A");
  EXPECT_EQ(key_text("c", true, false, false), std::nullopt);
  EXPECT_EQ(key_text("c", false, true, false), std::nullopt);
  EXPECT_EQ(key_text("c", false, false, true), std::nullopt);
  EXPECT_EQ(key_text("\r", false, false, false), std::nullopt);
  EXPECT_EQ(key_text("\x7f", false, false, false), std::nullopt);
  EXPECT_EQ(key_text("\xc2\x85", false, false, false), std::nullopt);  // U+0085
  EXPECT_EQ(key_text("\xff", false, false, false), std::nullopt);      // not UTF-8
  EXPECT_EQ(key_text(std::nullopt, false, false, false), std::nullopt);  // a dead key
  EXPECT_EQ(key_text(" ", false, false, false), " ");
  EXPECT_EQ(key_text("é", false, false, false), "é");
  EXPECT_TRUE(skipped_key(16) && skipped_key(160) && skipped_key(165) && skipped_key(91) && skipped_key(92) &&
              skipped_key(44));
  EXPECT_FALSE(skipped_key(20) || skipped_key(93));
}

TEST(InputCollector, ClickPairing) {
  auto start = Clock::time_point{} + 1s;
  InputCollector c(start, geometry, false, true, lookup);
  c.handle(button(Type::button_press, 1, 101, 0), start + 1000040us);
  c.handle(button(Type::button_release, 1), start + 1250060us);
  c.handle(button(Type::button_release, 3), start + 1300ms);  // no down seen: nothing
  c.handle(button(Type::button_press, 3), start + 1400ms);
  c.handle(button(Type::button_press, 3), start + 1500ms);  // down, down, up
  c.handle(button(Type::button_press, 2), start + 1550ms);
  c.handle(button(Type::button_release, 3), start + 1600ms);
  c.handle(button(Type::button_release, 2), start + 1700ms);
  c.handle(button(Type::button_press, 4), start + 1800ms);
  c.handle(button(Type::button_press, 5), start + 1900ms);
  c.handle(button(Type::button_press, 6), start + 2000ms);
  c.handle(button(Type::button_release, 4), start + 2100ms);
  auto events = c.take();
  EXPECT_EQ(events.clicks, (std::vector<double>{1000.0, 0, 0.5, 0, 1250.1,  //
                                                1400, 1, 0, 0, -1,        //
                                                1500, 1, 0, 0, 1600,      //
                                                1550, 2, 0, 0, 1700}));
  EXPECT_EQ(events.wheel, (std::vector<double>{1800, 0, 0, 1.0, 1900, 0, 0, -1.0}));
}

// The journal takes each entry once, and a click only once its up time is known: a held button
// holds back the clicks after it too, so the list keeps its order.
TEST(InputCollector, SettledEntriesGoOnceAndHeldClicksWait) {
  auto start = Clock::time_point{} + 1s;
  InputCollector c(start, geometry, false, true, lookup);
  events::JournalMarks marks;
  c.handle(button(Type::button_press, 1), start + 100ms);
  c.handle(button(Type::button_press, 4), start + 150ms);
  c.handle(key(Type::key_press, 38), start + 160ms);
  auto first = c.settled_since(marks);
  EXPECT_TRUE(first.clicks.empty());
  EXPECT_EQ(first.wheel.size(), 4u);
  EXPECT_EQ(first.keys.size(), 1u);
  c.handle(button(Type::button_press, 3), start + 200ms);
  c.handle(button(Type::button_release, 3), start + 250ms);
  EXPECT_TRUE(c.settled_since(marks).clicks.empty()) << "the left button is still down";
  c.handle(button(Type::button_release, 1), start + 300ms);
  auto second = c.settled_since(marks);
  EXPECT_EQ(second.clicks, (std::vector<double>{100, 0, 0, 0, 300, 200, 1, 0, 0, 250}));
  EXPECT_TRUE(second.wheel.empty());
  EXPECT_TRUE(second.keys.empty());
  auto third = c.settled_since(marks);
  EXPECT_TRUE(third.clicks.empty() && third.wheel.empty() && third.keys.empty());
}

TEST(InputCollector, Keys) {
  auto start = Clock::time_point{} + 1s;
  InputCollector c(start, geometry, false, true, lookup);
  auto at = start + 10ms;
  c.handle(key(Type::key_press, 50), at);  // Shift alone: nothing
  c.handle(key(Type::key_press, 38, platform::state_shift), at);
  c.handle(key(Type::key_release, 38, platform::state_shift), at);
  c.handle(key(Type::key_release, 50, platform::state_shift), at);
  c.handle(key(Type::key_press, 54, platform::state_control), at);
  c.handle(key(Type::key_release, 54, platform::state_control), at);
  c.handle(key(Type::key_press, 36), at);
  c.handle(key(Type::key_release, 36), at);
  c.handle(key(Type::key_press, 133), at);
  c.handle(key(Type::key_release, 133), at);
  c.handle(key(Type::key_press, 107), at);
  c.handle(key(Type::key_release, 107), at);
  c.handle(key(Type::key_press, 172), at);
  c.handle(key(Type::key_release, 172), at);
  auto events = c.take();
  ASSERT_EQ(events.keys.size(), 4u);
  EXPECT_EQ(events.keys[0].key, "A");
  EXPECT_EQ(events.keys[0].text, "A");
  EXPECT_TRUE(events.keys[0].shift);
  EXPECT_EQ(events.keys[0].t, 10.0);
  EXPECT_EQ(events.keys[1].key, "C");
  EXPECT_EQ(events.keys[1].text, std::nullopt);
  EXPECT_TRUE(events.keys[1].ctrl);
  EXPECT_EQ(events.keys[2].key, "Enter");
  EXPECT_EQ(events.keys[2].text, std::nullopt);
  EXPECT_EQ(events.keys[3].key, "VKB3");
}

TEST(InputCollector, CapsLockAndRepeat) {
  auto start = Clock::time_point{};
  InputCollector c(start, geometry, false, true, lookup);
  c.handle(key(Type::key_press, 66, 0, 100), start);
  c.handle(key(Type::key_press, 66, 0, 130), start);  // its auto-repeat does not flip it again
  c.handle(key(Type::key_release, 66, 0, 140), start);
  EXPECT_TRUE(c.caps_lock());
  c.handle(key(Type::key_press, 38, 0, 200), start);
  c.handle(key(Type::key_press, 38, 0, 230), start);  // held: presses without releases
  c.handle(key(Type::key_release, 38, 0, 260), start);
  c.handle(key(Type::key_press, 38, 0, 260), start);  // release and press at one server time
  c.handle(key(Type::key_release, 38, 0, 300), start);
  c.handle(key(Type::key_press, 38, 0, 400), start);  // a new press
  auto keys = c.take().keys;
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0].key, "CapsLock");
  EXPECT_FALSE(keys[0].repeat);
  EXPECT_TRUE(keys[1].repeat);
  EXPECT_EQ(keys[2].text, "A");
  EXPECT_FALSE(keys[2].repeat);
  EXPECT_TRUE(keys[3].repeat);
  EXPECT_TRUE(keys[4].repeat);
  EXPECT_FALSE(keys[5].repeat);
}

TEST(InputCollector, KeystrokesOff) {
  auto start = Clock::time_point{};
  InputCollector c(start, geometry, false, false, lookup);
  c.handle(key(Type::key_press, 38), start);
  c.handle(button(Type::button_press, 1), start);
  auto events = c.take();
  EXPECT_TRUE(events.keys.empty());
  EXPECT_EQ(events.clicks.size(), 5u);
}
