// The tray of the real program under Xvfb and a private session bus, driven the way a tray host
// does: the item and its menu read over D-Bus, items fired with dbusmenu "clicked" events.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/folder_program.h"
#include "tests/support/notification_service.h"
#include "tests/support/program.h"
#include "tests/support/tray_host.h"
#include "tests/support/tray_menu.h"

// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/xkeys.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using testprog::Profile;
using testprog::Program;
using traymenu::child_pid;
using traymenu::MenuNode;
using traymenu::TrayItem;

namespace {

std::vector<std::string> labels(const MenuNode& n) {
  std::vector<std::string> out;
  for (const auto& c : n.children) out.push_back(c.type == "separator" ? "---" : c.label);
  return out;
}

int count_lines(const std::string& out, const std::string& prefix) {
  int n = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool has_line(const std::string& out, const std::string& prefix) { return count_lines(out, prefix) > 0; }

std::string capture_id_now() {
  std::time_t t = std::time(nullptr);
  char id[32];
  std::strftime(id, sizeof id, "%Y%m%d-%H%M%S-000", std::localtime(&t));
  return id;
}

bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  if (!a || !b) return false;
  int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
  if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b)) return false;
  if (gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b)) return false;
  int n = gdk_pixbuf_get_n_channels(a);
  for (int y = 0; y < h; ++y) {
    const guchar* ra = gdk_pixbuf_read_pixels(a) + y * gdk_pixbuf_get_rowstride(a);
    const guchar* rb = gdk_pixbuf_read_pixels(b) + y * gdk_pixbuf_get_rowstride(b);
    if (std::memcmp(ra, rb, std::size_t(w) * n) != 0) return false;
  }
  return true;
}

// A fresh profile whose program takes commands through a FIFO.
struct ProbeSession {
  Profile profile;
  fs::path fifo = profile.home / "commands";
  ProbeSession() {
    mkfifo(fifo.c_str(), 0600);
    setenv("TRAY_PROBE_FIFO", fifo.c_str(), 1);
  }
  void send(const std::string& line) {
    std::ofstream(fifo) << line << "\n";
  }
};

// A shown window out of the window manager's hands whose corner lies within a few pixels of the
// point (a compositor's shadow puts it above and left): a popped-up menu there.
bool window_near(Display* d, int x, int y) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    found = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
            std::abs(a.x - x) <= 30 && std::abs(a.y - y) <= 30 && a.width > 60 && a.height > 60;
  }
  if (children) XFree(children);
  return found;
}

// A stored capture of 32x32 pixels, as a finished capture leaves it; its id.
std::string store_capture(const Profile& profile) {
  const std::string id = capture_id_now();
  fs::create_directories(profile.data() / "captures");
  fs::copy_file(WARN_ICON_PATH, profile.data() / "captures" / (id + ".png"));
  std::ofstream(profile.data() / "captures" / (id + ".json"))
      << R"({"version":1,"background":{"path":"x","width":32,"height":32},"shapes":[],"markerOrder":[]})";
  return id;
}

// The probe is up: its item on the bus and its first overlay's page loaded.
bool probe_up(Program& kelvo, TrayItem& tray) {
  return kelvo.wait_for([&] { return tray.find(child_pid()) && has_line(kelvo.out(), "REPORT boot@overlay-0"); });
}

std::string autostart_file(const Profile& p) { return (p.home / ".config/autostart/kelvo.desktop").string(); }

TEST(Tray, TheItemAndItsMenuAreOnTheBusAndQuitEndsWithZero) {
  Profile profile;
  Program kelvo(KELVO_PATH, profile, 1);
  TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(child_pid()); })) << kelvo.err();
  EXPECT_EQ(tray.string_property("Title"), "kelvo");
  EXPECT_EQ(tray.string_property("Status"), "Active");

  MenuNode menu = tray.layout();
  EXPECT_EQ(labels(menu), (std::vector<std::string>{
                              "Capture\tPrint", "Capture to editor\tShift+Print",
                              "Record screen\tControl+Print", "Recent", "Open captures folder",
                              "Open recordings folder", "---", "Settings…", "Check for updates…",
                              "Launch at startup", "---", "Quit kelvo"}));
  auto none = tray.item("No captures yet");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled);
  EXPECT_EQ(tray.item("Launch at startup")->toggle_state, 1);
  // Setup applied the default autostart choice.
  EXPECT_TRUE(fs::exists(autostart_file(profile)));

  tray.click(tray.item("Quit kelvo")->id);
  EXPECT_EQ(kelvo.wait_exit(), 0) << kelvo.err();
}

TEST(Tray, MenuClicksStartACaptureAndOpenTheSettingsAndTheEditor) {
  ProbeSession s;
  const std::string id = store_capture(s.profile);

  Program kelvo(TRAY_PROBE_PATH, s.profile, 1);
  TrayItem tray;
  ASSERT_TRUE(probe_up(kelvo, tray)) << kelvo.err();

  tray.click(tray.item("Capture\tPrint")->id);
  EXPECT_TRUE(kelvo.wait_for([&] { return has_line(kelvo.out(), "REPORT capture-start@overlay-0 \"copy\""); }))
      << kelvo.out() << kelvo.err();

  tray.click(tray.item("Settings…")->id);
  EXPECT_TRUE(kelvo.wait_for([&] { return has_line(kelvo.out(), "REPORT boot@settings \"?win=settings\""); }))
      << kelvo.out() << kelvo.err();

  // The Recent entry is labelled with the capture's date and time.
  auto recent = tray.item("Recent");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->children.size(), 1u);
  tray.click(recent->children[0].id);
  EXPECT_TRUE(kelvo.wait_for(
      [&] { return has_line(kelvo.out(), "REPORT boot@editor-" + id + " \"?win=editor&id=" + id + "\""); }))
      << kelvo.out() << kelvo.err();
}

TEST(Tray, AnotherProgramHoldingPrintGivesTheWarningIconAndTitle) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(display);
  xtools::grab_print(display.get());

  Profile profile;
  Program kelvo(KELVO_PATH, profile, 1);
  TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] {
    return tray.find(child_pid()) && tray.string_property("Title").rfind("kelvo — hotkey failed: ", 0) == 0;
  })) << kelvo.err();
  EXPECT_EQ(tray.string_property("Title"),
            "kelvo — hotkey failed: register PrintScreen: another program has already taken this key combination");
  GdkPixbuf* shown = tray.icon();
  GdkPixbuf* warn = gdk_pixbuf_new_from_file(WARN_ICON_PATH, nullptr);
  EXPECT_TRUE(same_pixels(shown, warn));
  if (shown) g_object_unref(shown);
  if (warn) g_object_unref(warn);

  // Let go, Print becomes the program's and the warning goes.
  XUngrabKey(display.get(), AnyKey, AnyModifier, DefaultRootWindow(display.get()));
  XSync(display.get(), False);
  EXPECT_TRUE(kelvo.wait_for([&] { return tray.string_property("Title") == "kelvo"; }, 15000)) << tray.string_property("Title");
}

TEST(Tray, SettingsSetRegrabsTheHotkeysRewritesTheFileAndTellsEveryWindow) {
  ProbeSession s;
  Program kelvo(TRAY_PROBE_PATH, s.profile, 1);
  TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] {
    return tray.find(child_pid()) && has_line(kelvo.out(), "REPORT boot@overlay-0") &&
           has_line(kelvo.out(), "REPORT boot@overlay-1");
  })) << kelvo.err();

  // The settings window sends the whole record.
  json settings = json::parse(R"({"hotkeys":{"copy":"Ctrl+Alt+K","edit":"Shift+PrintScreen","record":"Ctrl+PrintScreen"},)"
                              R"("palette":["#FF3B30","#FF9500","#FFCC00","#34C759","#007AFF","#AF52DE","#1C1C1E","#FFFFFF"],)"
                              R"("defaultColorIndex":0,"defaultWidth":3,"returnToSelect":false,)"
                              R"("retention":{"days":7,"maxEntries":200},"autostart":true,"checkForUpdates":true,)"
                              R"("theme":"system","recordKeystrokes":true,)"
                              R"("imageExport":{"format":"auto","maxBytes":3000000,"quality":85,"maxDimension":0}})");
  s.send("settings_set " + json({{"settings", settings}}).dump());
  ASSERT_TRUE(kelvo.wait_for([&] { return has_line(kelvo.out(), "REPLY settings_set"); })) << kelvo.err();
  EXPECT_TRUE(has_line(kelvo.out(), "REPLY settings_set ok null")) << kelvo.out();
  json file = json::parse(testprog::slurp(s.profile.data() / "settings.json"), nullptr, false);
  EXPECT_EQ(file["hotkeys"]["copy"], "Ctrl+Alt+K");
  for (const char* window : {"overlay-0", "overlay-1"})
    EXPECT_TRUE(kelvo.wait_for([&] { return has_line(kelvo.out(), std::string("REPORT settings-changed@") + window); }))
        << window << "\n" << kelvo.out();
  EXPECT_EQ(tray.item("Capture\tControl+Alt+k").has_value(), true);

  // The old key starts nothing any more; the new one starts a capture.
  std::system("xdotool key Print");
  kelvo.wait_for([] { return false; }, 1500);
  EXPECT_EQ(count_lines(kelvo.out(), "REPORT capture-start@"), 0) << kelvo.out();
  std::system("xdotool key ctrl+alt+k");
  EXPECT_TRUE(kelvo.wait_for([&] { return has_line(kelvo.out(), "REPORT capture-start@overlay-0 \"copy\""); }))
      << kelvo.out() << kelvo.err();

  // A hotkey that cannot be read is saved all the same, and the tray says so.
  settings["hotkeys"]["copy"] = "Hyper+K";
  s.send("settings_set " + json({{"settings", settings}}).dump());
  ASSERT_TRUE(kelvo.wait_for([&] { return count_lines(kelvo.out(), "REPLY settings_set ok null") == 2; })) << kelvo.out();
  EXPECT_EQ(tray.string_property("Title").rfind("kelvo — bad copy hotkey 'Hyper+K': ", 0), 0u)
      << tray.string_property("Title");
  EXPECT_EQ(json::parse(testprog::slurp(s.profile.data() / "settings.json"))["hotkeys"]["copy"], "Hyper+K");

  // A later good save clears the warning.
  settings["hotkeys"]["copy"] = "PrintScreen";
  s.send("settings_set " + json({{"settings", settings}}).dump());
  ASSERT_TRUE(kelvo.wait_for([&] { return count_lines(kelvo.out(), "REPLY settings_set ok null") == 3; })) << kelvo.out();
  EXPECT_EQ(tray.string_property("Title"), "kelvo");
}

TEST(Tray, TheAutostartItemRemovesAndCreatesTheAutostartFile) {
  Profile profile;
  Program kelvo(KELVO_PATH, profile, 1);
  TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(child_pid()) && fs::exists(autostart_file(profile)); }))
      << kelvo.err();
  std::string entry = testprog::slurp(autostart_file(profile));
  EXPECT_NE(entry.find(std::string("Exec=\"") + fs::canonical(KELVO_PATH).string() + "\"\n"), std::string::npos) << entry;

  tray.click(tray.item("Launch at startup")->id);
  ASSERT_TRUE(kelvo.wait_for([&] { return !fs::exists(autostart_file(profile)); })) << kelvo.err();
  EXPECT_TRUE(kelvo.wait_for([&] { return tray.item("Launch at startup")->toggle_state == 0; }));
  EXPECT_EQ(json::parse(testprog::slurp(profile.data() / "settings.json"))["autostart"], false);

  tray.click(tray.item("Launch at startup")->id);
  EXPECT_TRUE(kelvo.wait_for([&] { return fs::exists(autostart_file(profile)); })) << kelvo.err();
  EXPECT_TRUE(kelvo.wait_for([&] { return tray.item("Launch at startup")->toggle_state == 1; }));
  EXPECT_EQ(json::parse(testprog::slurp(profile.data() / "settings.json"))["autostart"], true);
}

TEST(Tray, TheFolderItemsOpenTheirFolderWithTheDesktopsProgramOrSayWhyNot) {
  Profile profile;
  const fs::path opened = profile.home / "opened-folders";
  {
    // No program for folders in the profile, whatever the machine has installed.
    testsupport::hide_folder_programs(profile.home);
    notifyservice::TestServer notifications(true);
    ASSERT_TRUE(notifications.owned());
    Program kelvo(KELVO_PATH, profile, 1);
    TrayItem tray;
    ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(child_pid()) && fs::exists(autostart_file(profile)); }))
        << kelvo.err();
    tray.click(tray.item("Open captures folder")->id);
    ASSERT_TRUE(kelvo.wait_for([&] { return !notifications.received().empty(); }, 10000)) << kelvo.err();
    EXPECT_EQ(notifications.received()[0],
              std::make_pair(std::string("Could not open the folder"),
                             "No file manager is running and no program is set to open folders (" +
                                 (profile.data() / "captures").string() + ")"));
  }
  testsupport::install_folder_program(profile.home, opened);
  Program kelvo(KELVO_PATH, profile, 2);
  TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(child_pid()); })) << kelvo.err();
  tray.click(tray.item("Open recordings folder")->id);
  ASSERT_TRUE(kelvo.wait_for([&] { return !testprog::slurp(opened).empty(); }, 10000)) << kelvo.err();
  EXPECT_EQ(testprog::slurp(opened), fs::canonical(profile.data() / "recordings").string() + "\n");
  tray.click(tray.item("Open captures folder")->id);
  const std::string both = fs::canonical(profile.data() / "recordings").string() + "\n" +
                           fs::canonical(profile.data() / "captures").string() + "\n";
  ASSERT_TRUE(kelvo.wait_for([&] { return testprog::slurp(opened) == both; }, 10000)) << testprog::slurp(opened);
}

// LXQt's panel and KDE's call Activate on a left click: the menu opens there, as on a right click,
// and its rows work.
TEST(Tray, ALeftClickOpensTheMenuWhereItWas) {
  ProbeSession s;
  Program kelvo(TRAY_PROBE_PATH, s.profile, 1);
  TrayItem tray;
  ASSERT_TRUE(probe_up(kelvo, tray)) << kelvo.err();
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(display);
  ASSERT_FALSE(window_near(display.get(), 300, 200));
  EXPECT_EQ(tray.activate(300, 200), "");
  ASSERT_TRUE(kelvo.wait_for([&] { return window_near(display.get(), 300, 200); }, 10000)) << kelvo.err();
  // The menu has the keyboard: its first row is Capture.
  std::system("xdotool key Down sleep 0.2 key Return");
  EXPECT_TRUE(kelvo.wait_for([&] { return has_line(kelvo.out(), "REPORT capture-start@overlay-0 \"copy\""); }))
      << kelvo.out() << kelvo.err();
  EXPECT_TRUE(kelvo.wait_for([&] { return !window_near(display.get(), 300, 200); }, 10000));
}

// A capture whose picture was deleted after the menu was built: said plainly, no editor, and
// the entry leaves Recent.
TEST(Tray, ARecentCaptureWhosePictureIsGoneIsSaidSoAndLeavesTheList) {
  notifyservice::TestServer notifications(true);
  ASSERT_TRUE(notifications.owned());
  ProbeSession s;
  const std::string id = store_capture(s.profile);
  Program kelvo(TRAY_PROBE_PATH, s.profile, 1);
  TrayItem tray;
  ASSERT_TRUE(probe_up(kelvo, tray)) << kelvo.err();
  auto recent = tray.item("Recent");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->children.size(), 1u);
  fs::remove(s.profile.data() / "captures" / (id + ".png"));
  tray.click(recent->children[0].id);

  auto told = [&] {
    for (const auto& [title, body] : notifications.received())
      if (title == "Could not open capture") return true;
    return false;
  };
  ASSERT_TRUE(kelvo.wait_for(told, 10000)) << kelvo.err();
  for (const auto& [title, body] : notifications.received())
    if (title == "Could not open capture")
      EXPECT_EQ(body, "The picture of this capture is gone: it was deleted or moved out of the captures folder.");
  EXPECT_TRUE(kelvo.wait_for([&] { return tray.item("No captures yet").has_value(); }, 10000));
  EXPECT_FALSE(has_line(kelvo.out(), "REPORT boot@editor-")) << kelvo.out();
}

// Without a tray, the one way in is the hotkeys: one notification says so. With one, nothing.
TEST(Tray, WithoutATrayHostOneNotificationTellsTheHotkeys) {
  notifyservice::TestServer notifications(true);
  ASSERT_TRUE(notifications.owned());
  auto running_notes = [&] {
    int n = 0;
    for (const auto& [title, body] : notifications.received()) n += title == "kelvo is running";
    return n;
  };
  {
    testsupport::NoTrayHost bare;
    Profile profile;
    Program kelvo(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo.wait_for([&] { return running_notes() > 0; }, 30000)) << kelvo.err();
    for (const auto& [title, body] : notifications.received())
      if (title == "kelvo is running")
        EXPECT_EQ(body, "No tray on this desktop shows its icon. Press PrintScreen to capture, Shift+PrintScreen to "
                        "capture into the editor and Ctrl+PrintScreen to start and stop a recording.");
    // Once: nothing more comes while it runs on.
    kelvo.wait_for([] { return false; }, 8000);
    EXPECT_EQ(running_notes(), 1);
  }
  ASSERT_TRUE(testsupport::TrayHost::session().present());
  Profile profile;
  Program kelvo(KELVO_PATH, profile, 2);
  TrayItem tray;
  ASSERT_TRUE(kelvo.wait_for([&] { return tray.find(child_pid()); })) << kelvo.err();
  // Past the few seconds a desktop's panel is given to come.
  kelvo.wait_for([] { return false; }, 10000);
  EXPECT_EQ(running_notes(), 1);
}

// A desktop with no tray that holds Print itself (as Plasma's screenshot tool does where the panel
// is not up): one notice, which offers only the keys that reach kelvo and tells how to get Print.
TEST(Tray, WithoutATrayHostAndPrintHeldElsewhereOneNoticeTellsBoth) {
  notifyservice::TestServer notifications(true);
  ASSERT_TRUE(notifications.owned());
  std::unique_ptr<Display, int (*)(Display*)> holder(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(holder);
  xtools::grab_print(holder.get());
  unsetenv("XDG_CURRENT_DESKTOP");
  {
    testsupport::NoTrayHost bare;
    Profile profile;
    Program kelvo(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo.wait_for([&] { return !notifications.received().empty(); }, 30000)) << kelvo.err();
    // Past the hotkeys' retries and the panel's few seconds: nothing more comes.
    kelvo.wait_for([] { return false; }, 10000);
    const auto received = notifications.received();
    ASSERT_EQ(received.size(), 1u) << received[0].first << ": " << received[0].second << " / "
                                   << received.back().first << ": " << received.back().second;
    EXPECT_EQ(received[0].first, "kelvo is running");
    // As the service gets it: the body is markup.
    EXPECT_EQ(received[0].second,
              "No tray on this desktop shows its icon. Press Shift+PrintScreen to capture into the editor and "
              "Ctrl+PrintScreen to start and stop a recording. PrintScreen is held by the desktop or another program. "
              "kelvo takes it as soon as it is free: remove it from the desktop&apos;s keyboard shortcuts, or choose "
              "another hotkey in kelvo&apos;s settings.");
  }
}

}  // namespace
