// The tray menu's rows for a state, and the pixels of the generated recording icon.
#include "src/shell/tray.h"

#include <gtest/gtest.h>

#include <tuple>

#include "framework/autostart.h"

namespace {

using fw::MenuItem;
using kelvo::tray::MenuState;

struct Row {
  MenuItem::Kind kind;
  std::string id;
  std::string text;
  bool enabled;
  bool checked;
  friend bool operator==(const Row&, const Row&) = default;
  friend void PrintTo(const Row& r, std::ostream* os) {
    *os << int(r.kind) << " '" << r.id << "' '" << r.text << "'" << (r.enabled ? "" : " disabled")
        << (r.checked ? " checked" : "");
  }
};

std::vector<Row> rows(const fw::Menu& menu) {
  std::vector<Row> out;
  for (const auto& item : menu) out.push_back({item.kind, item.id, item.text, item.enabled, item.checked});
  return out;
}

const MenuItem& submenu(const fw::Menu& menu) {
  for (const auto& item : menu)
    if (item.kind == MenuItem::Kind::submenu) return item;
  throw std::runtime_error("no submenu");
}

std::vector<kelvo::RecentEntry> captures(int n) {
  std::vector<kelvo::RecentEntry> out;
  for (int i = 0; i < n; ++i) {
    char id[32], at[32];
    std::snprintf(id, sizeof id, "20250101-1200%02d-000", 59 - i);
    std::snprintf(at, sizeof at, "2025-01-01 12:00:%02d", 59 - i);
    out.push_back({id, at});
  }
  return out;
}

constexpr auto I = MenuItem::Kind::item;
constexpr auto S = MenuItem::Kind::separator;
constexpr auto C = MenuItem::Kind::check;
constexpr auto M = MenuItem::Kind::submenu;

TEST(TrayMenu, IdleRowsCarryTheHotkeyTextsAsStored) {
  MenuState state;
  state.settings.hotkeys.copy = "ctrl+f9";
  state.settings.hotkeys.edit = "";
  std::vector<Row> want{
      {I, "capture-copy", "Capture\tctrl+f9", true, false},
      {I, "capture-edit", "Capture to editor\t", true, false},
      {I, "record", "Record screen\tCtrl+PrintScreen", true, false},
      {M, "", "Recent", true, false},
      {I, "open-folder", "Open captures folder", true, false},
      {I, "open-recordings", "Open recordings folder", true, false},
      {S, "", "", true, false},
      {I, "settings", "Settings…", true, false},
      {I, "updates", "Check for updates…", true, false},
      {C, "autostart", "Launch at startup", true, true},
      {S, "", "", true, false},
      {I, "quit", "Quit kelvo", true, false},
  };
  EXPECT_EQ(rows(kelvo::tray::menu_rows(state)), want);
}

TEST(TrayMenu, RecordingUpdateAndAutostartChangeTheirRows) {
  MenuState state;
  state.recording_at_top = state.recording_at_record = true;
  state.available_version = "0.5.0";
  state.settings.autostart = false;
  auto menu = rows(kelvo::tray::menu_rows(state));
  ASSERT_GE(menu.size(), 4u);
  EXPECT_EQ(menu[0], (Row{I, "record-stop", "Stop recording\tCtrl+PrintScreen", true, false}));
  EXPECT_EQ(menu[1].kind, S);
  EXPECT_EQ(menu[2].id, "capture-copy");
  EXPECT_EQ(menu[3].id, "capture-edit");
  for (const auto& row : menu) EXPECT_NE(row.id, "record");
  EXPECT_NE(std::find(menu.begin(), menu.end(), Row{I, "updates", "Update to v0.5.0…", true, false}), menu.end());
  EXPECT_NE(std::find(menu.begin(), menu.end(), Row{C, "autostart", "Launch at startup", true, false}), menu.end());

  // The two reads may disagree when a recording starts in between; each row follows its own.
  state.recording_at_top = false;
  auto split = rows(kelvo::tray::menu_rows(state));
  EXPECT_EQ(split[0].id, "capture-copy");
  for (const auto& row : split) EXPECT_NE(row.id, "record");
}

TEST(TrayMenu, RecentListsTheTenNewestOrSaysThereAreNone) {
  MenuState state;
  EXPECT_EQ(rows(submenu(kelvo::tray::menu_rows(state)).items),
            (std::vector<Row>{{I, "recent-none", "No captures yet", false, false}}));
  EXPECT_TRUE(submenu(kelvo::tray::menu_rows(state)).enabled);

  state.recent = captures(12);
  auto recent = rows(submenu(kelvo::tray::menu_rows(state)).items);
  ASSERT_EQ(recent.size(), 10u);
  for (std::size_t i = 0; i < recent.size(); ++i)
    EXPECT_EQ(recent[i], (Row{I, "recent:" + state.recent[i].id, state.recent[i].at, true, false}));
}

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

TEST(AutostartEntry, QuotesTheExecutableByTheDesktopEntryRules) {
  EXPECT_EQ(fw::autostart_entry("kelvo", "/opt/my apps/kelvo", {}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=kelvo\nExec=\"/opt/my apps/kelvo\"\n"
            "StartupNotify=false\nTerminal=false\n");
  // A quote or dollar is escaped inside the quotes, and that backslash again for the value;
  // a percent sign is doubled.
  EXPECT_NE(fw::autostart_entry("kelvo", "/x/a\"b$c%d", {}).find("Exec=\"/x/a\\\\\"b\\\\$c%%d\"\n"), std::string::npos);
}

}  // namespace
