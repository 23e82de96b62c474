// The tray menu's rows for a state, and which chosen ids their handlers answer.
#include "src/app/tray_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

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

// Every row the menu can show is answered by its handler, the recent entries with theirs; the
// rows that can never be chosen and ids no row makes are not.
TEST(TrayMenu, EveryRowThatCanBeChosenHasItsHandler) {
  MenuState idle;
  MenuState busy;
  busy.recording_at_top = true;
  busy.recent = captures(3);
  std::vector<std::string> chosen;
  for (const MenuState& state : {idle, busy})
    for (const auto& row : kelvo::tray::menu_rows(state)) {
      if (row.kind == M) {
        for (const auto& entry : row.items)
          if (entry.enabled) chosen.push_back(entry.id);
      } else if (row.kind != S) {
        chosen.push_back(row.id);
      }
    }
  ASSERT_EQ(chosen.size(), 9u + 13u);
  for (const auto& id : chosen) EXPECT_TRUE(kelvo::tray::handles(id)) << id;
  for (const char* id : {"", "recent-none", "recent", "recentx:1", "open", "quit2", "Quit", "separator"})
    EXPECT_FALSE(kelvo::tray::handles(id)) << id;
}

}  // namespace
