// The pixels of the generated recording icon.
#include "src/shell/tray.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

TEST(TrayIcon, RecordingPixels) {
  auto icon = kelvo::tray::recording_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  auto at = [&](int x, int y) {
    const auto* p = &icon.pixels[(std::size_t(y) * 32 + x) * 4];
    return std::make_tuple(int(p[0]), int(p[1]), int(p[2]), int(p[3]));
  };
  struct Case {
    int x, y;
    std::tuple<int, int, int, int> rgba;
  } cases[] = {
      {15, 15, {255, 59, 48, 255}},    {16, 16, {255, 59, 48, 255}},   {0, 0, {255, 255, 255, 0}},
      {31, 31, {255, 255, 255, 0}},    {15, 4, {255, 61, 50, 255}},    {15, 3, {255, 255, 255, 255}},
      {15, 1, {255, 255, 255, 252}},   {24, 24, {255, 161, 155, 255}}, {26, 26, {255, 255, 255, 165}},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.x, c.y), c.rgba) << c.x << "," << c.y;
  EXPECT_EQ(std::get<3>(at(15, 0)), 0);
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) EXPECT_EQ(icon.pixels[i], 255) << i / 4;
}

}  // namespace

namespace {

// The one notification at start: a held key is never offered as a way in, and with a tray shown
// only the held keys are told.
TEST(TrayIcon, TheStartsOneNoticeOffersOnlyTheKeysThatReachKelvo) {
  const kelvo::Hotkeys keys{};
  const std::string place = "Plasma's System Settings";
  const std::string held_print =
      "PrintScreen is held by the desktop or another program. kelvo takes it as soon as it is free: remove it from "
      "Plasma's System Settings, or choose another hotkey in kelvo's settings.";
  struct Case {
    const char* what;
    std::vector<std::string> taken;
    bool tray_seen;
    std::optional<std::pair<std::string, std::string>> notice;
  } cases[] = {
      {"all free, a tray", {}, true, std::nullopt},
      {"held, a tray", {"PrintScreen"}, true, std::pair<std::string, std::string>{"Hotkey PrintScreen is taken", held_print}},
      {"all free, no tray", {}, false,
       std::pair<std::string, std::string>{
           "kelvo is running",
           "No tray on this desktop shows its icon. Press PrintScreen to capture, Shift+PrintScreen to capture into the "
           "editor and Ctrl+PrintScreen to start and stop a recording."}},
      {"held, no tray", {"PrintScreen"}, false,
       std::pair<std::string, std::string>{"kelvo is running",
                                           "No tray on this desktop shows its icon. Press Shift+PrintScreen to capture "
                                           "into the editor and Ctrl+PrintScreen to start and stop a recording. " +
                                               held_print}},
      {"all held, no tray", {"PrintScreen", "Shift+PrintScreen", "Ctrl+PrintScreen"}, false,
       std::pair<std::string, std::string>{
           "kelvo is running",
           "No tray on this desktop shows its icon. PrintScreen, Shift+PrintScreen and Ctrl+PrintScreen are held by the "
           "desktop or another program. kelvo takes them as soon as they are free: remove them from Plasma's System "
           "Settings, or choose another hotkey in kelvo's settings."}},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvo::tray::start_notice(keys, c.taken, place, c.tray_seen), c.notice) << c.what;
}

}  // namespace
