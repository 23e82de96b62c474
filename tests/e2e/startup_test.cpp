// Starting the real program on a fresh profile, as a user's session does.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/notification_service.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;
using testprog::Profile;
using testprog::Program;

namespace {

const std::string registry_line = "kelvo: disabled PrintScreen -> Snipping Tool";

// Setup has run once the Print Screen value is in the per-user store.
bool started(const Profile& p) { return fs::exists(p.home / ".config/kelvo/registry.json"); }

// One service for the whole test program: the bus keeps the name with the first one.
notifyservice::TestServer& notifications() {
  static notifyservice::TestServer server(true);
  return server;
}

// The titles and bodies of the notifications received from `from` on.
std::vector<std::pair<std::string, std::string>> received_since(std::size_t from) {
  auto all = notifications().received();
  return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
}

// Every entry under the folder with its last write time, to see that nothing was touched.
std::map<fs::path, fs::file_time_type> tree_times(const fs::path& root) {
  std::map<fs::path, fs::file_time_type> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out[it->path()] = fs::symlink_status(it->path()).type() == fs::file_type::directory ? fs::file_time_type{}
                                                                                        : fs::last_write_time(it->path());
  return out;
}

TEST(Startup, FirstAndSecondStartOnAFreshProfile) {
  Profile profile;
  fs::create_directories(profile.data() / "session/old");
  std::ofstream(profile.data() / "session/old/frame.raw") << "x";
  {
    Program kelvo(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo.wait_for([&] { return started(profile) && kelvo.err().find(registry_line) != std::string::npos; }))
        << kelvo.err();
    EXPECT_TRUE(kelvo.running());
    EXPECT_TRUE(fs::is_directory(profile.data() / "captures"));
    EXPECT_TRUE(fs::is_directory(profile.data() / "recordings"));
    EXPECT_FALSE(fs::exists(profile.data() / "session"));
    EXPECT_FALSE(fs::exists(profile.data() / "settings.json"));
    // Nothing else lands in the data folder (the web views keep nothing on disk).
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(profile.data())) entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"captures", "recordings"}));
  }
  {
    // The value is already 0: nothing is written and nothing is said about it.
    auto before = fs::last_write_time(profile.home / ".config/kelvo/registry.json");
    fs::create_directories(profile.data() / "session");
    Program kelvo(KELVO_PATH, profile, 2);
    // The session folder goes early in setup; the registry step follows within moments.
    ASSERT_TRUE(kelvo.wait_for([&] { return !fs::exists(profile.data() / "session"); })) << kelvo.err();
    kelvo.wait_for([] { return false; }, 1000);
    ASSERT_TRUE(kelvo.running()) << kelvo.err();
    EXPECT_EQ(kelvo.err().find("PrintScreen"), std::string::npos) << kelvo.err();
    EXPECT_EQ(fs::last_write_time(profile.home / ".config/kelvo/registry.json"), before);
  }
}

// A second start in the same profile tells the user that kelvo runs already and leaves at once,
// touching nothing: the first one keeps its tray icon, hotkeys and files.
TEST(Startup, ASecondStartSaysKelvoIsRunningAndLeavesEverythingAlone) {
  ASSERT_TRUE(notifications().owned());
  Profile profile;
  Program first(KELVO_PATH, profile, 1);
  ASSERT_TRUE(first.wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); })) << first.err();
  fs::create_directories(profile.data() / "session");  // a start would remove it
  std::ofstream(profile.data() / "captures/20260101-000000-000.png.tmp") << "x";  // and tidy this
  const auto before = tree_times(profile.home / ".local");
  const auto config_before = tree_times(profile.home / ".config");
  const auto cache_before = tree_times(profile.home / ".cache");
  const std::size_t notes_before = notifications().received().size();

  const auto started_at = std::chrono::steady_clock::now();
  Program second(KELVO_PATH, profile, 2);
  EXPECT_EQ(second.wait_exit(30000), 0) << second.err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  std::printf("the second start ended after %lld ms\n", static_cast<long long>(took.count()));
  const auto notes = received_since(notes_before);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "kelvo is already running");
  EXPECT_NE(second.err().find("kelvo: kelvo is already running"), std::string::npos) << second.err();
  EXPECT_EQ(second.err().find("hotkey registration failed"), std::string::npos) << second.err();
  EXPECT_EQ(tree_times(profile.home / ".local"), before);
  EXPECT_EQ(tree_times(profile.home / ".config"), config_before);
  EXPECT_EQ(tree_times(profile.home / ".cache"), cache_before);
  EXPECT_TRUE(first.running());
}

// A kill while the start pruned left a capture's document after its picture had gone; the next
// start removes it, and what the prune keeps stays whole.
TEST(Startup, ADocumentLeftWithoutItsPictureGoesAtTheNextStart) {
  Profile profile;
  const fs::path captures = profile.data() / "captures";
  fs::create_directories(captures);
  std::ofstream(profile.data() / "settings.json") << R"({"retention": {"days": 3650, "maxEntries": 2}})";
  for (const char* id : {"20260101-090000-000", "20260101-100000-000", "20260101-110000-000"}) {
    std::ofstream(captures / (std::string(id) + ".png")) << "png";
    std::ofstream(captures / (std::string(id) + ".json")) << "{}";
  }
  std::ofstream(captures / "20260101-080000-000.json") << "{}";  // its picture went before the kill
  Program kelvo(KELVO_PATH, profile, 1);
  ASSERT_TRUE(kelvo.wait_for([&] { return started(profile); })) << kelvo.err();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(captures)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"20260101-100000-000.png", "20260101-100000-000.json",
                                         "20260101-110000-000.png", "20260101-110000-000.json"}));
  EXPECT_NE(kelvo.err().find("kelvo: removed the document of the capture 20260101-080000-000, whose picture is gone"),
            std::string::npos)
      << kelvo.err();
  EXPECT_TRUE(kelvo.running());
}

// A data folder that cannot be made (here a file stands where a folder of the path must be;
// the tests run as a user whom permissions do not stop) is said on screen, and the start ends
// as a failed setup does.
TEST(Startup, ADataFolderThatCannotBeMadeIsSaidOnScreen) {
  ASSERT_TRUE(notifications().owned());
  Profile profile;
  std::ofstream(profile.home / ".local") << "not a folder";
  const std::size_t notes_before = notifications().received().size();
  Program kelvo(KELVO_PATH, profile, 1);
  EXPECT_EQ(kelvo.wait_exit(), 101);
  EXPECT_NE(kelvo.err().find("Failed to setup app: error encountered during setup hook: "), std::string::npos)
      << kelvo.err();
  const auto notes = received_since(notes_before);
  ASSERT_EQ(notes.size(), 1u) << kelvo.err();
  EXPECT_EQ(notes[0].first, "kelvo could not start");
  EXPECT_EQ(notes[0].second, "The folder " + profile.data().string() + " could not be made: Not a directory (os error 20).");
}

TEST(Startup, AnUnusableCapturesFolderEndsTheStartWith101) {
  Profile profile;
  fs::create_directories(profile.data());
  std::ofstream(profile.data() / "captures") << "not a folder";
  Program kelvo(KELVO_PATH, profile, 1);
  EXPECT_EQ(kelvo.wait_exit(), 101);
  EXPECT_NE(kelvo.err().find("Failed to setup app: error encountered during setup hook: "), std::string::npos)
      << kelvo.err();
}

// Invalid settings are kept whole, aside under a name that says so, and the start goes on.
TEST(Startup, InvalidSettingsAreKeptAside) {
  Profile profile;
  fs::create_directories(profile.data());
  std::ofstream(profile.data() / "settings.json") << "{ not json";
  Program kelvo(KELVO_PATH, profile, 1);
  ASSERT_TRUE(kelvo.wait_for([&] { return started(profile); })) << kelvo.err();
  EXPECT_TRUE(kelvo.running());
  EXPECT_EQ(testprog::slurp(profile.data() / "settings.json.damaged"), "{ not json");
  EXPECT_FALSE(fs::exists(profile.data() / "settings.json"));
}

// GNOME binding its screenshot key again while the program runs (a reset of its shortcuts, an
// update), after the first start took it out: the shell would take Print first, and the user is told.
TEST(Startup, OnGnomeAKeyTheDesktopBindsAgainIsTold) {
  ASSERT_TRUE(notifications().owned());
  Profile profile;
  const fs::path schemas = profile.home / "schemas";
  fs::create_directories(schemas);
  std::ofstream(schemas / "gnome.gschema.xml") << R"XML(<schemalist>
  <schema id="org.gnome.shell.keybindings" path="/org/gnome/shell/keybindings/">
    <key name="show-screenshot-ui" type="as"><default>['Print']</default></key>
    <key name="screenshot-window" type="as"><default>['&lt;Alt&gt;Print']</default></key>
  </schema>
</schemalist>)XML";
  ASSERT_EQ(std::system(("glib-compile-schemas '" + schemas.string() + "'").c_str()), 0);
  setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  const std::size_t before = notifications().received().size();
  {
    Program kelvo(KELVO_PATH, profile, 1);
    ASSERT_TRUE(kelvo.wait_for([&] { return kelvo.err().find("kelvo: GNOME's shortcuts no longer hold Print") != std::string::npos; }))
        << kelvo.err();
    ASSERT_TRUE(kelvo.wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); })) << kelvo.err();
    // Told of the desktop's bindings; a tray host that is missing may be told of besides.
    auto bound_notices = [&] {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& n : received_since(before))
        if (n.first.rfind("The desktop binds", 0) == 0) out.push_back(n);
      return out;
    };
    kelvo.wait_for([] { return false; }, 1000);
    EXPECT_TRUE(bound_notices().empty());

    const std::string reset = "XDG_CONFIG_HOME='" + (profile.home / ".config").string() +
                              "' gsettings reset org.gnome.shell.keybindings show-screenshot-ui";
    ASSERT_EQ(std::system(reset.c_str()), 0);
    EXPECT_TRUE(kelvo.wait_for([&] { return !bound_notices().empty(); }, 10000)) << kelvo.err();
    kelvo.wait_for([] { return false; }, 1000);
    const auto told = bound_notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "The desktop binds PrintScreen again");
    EXPECT_EQ(told[0].second,
              "The desktop&apos;s own shortcut “show-screenshot-ui” (Print) now takes PrintScreen before kelvo gets it. "
              "Remove it from GNOME&apos;s Settings (Keyboard, Keyboard Shortcuts), or choose another hotkey in "
              "kelvo&apos;s settings.");
  }
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("GSETTINGS_BACKEND");
  unsetenv("GSETTINGS_SCHEMA_DIR");
}

// A home whose name has a space and letters beyond ASCII, no XDG_RUNTIME_DIR, and the session's
// accessibility bus under that home, as at-spi puts it there: the program starts and keeps
// running, its web views without the sandbox, which could not be handed those paths.
TEST(Startup, AHomeOfAnyNameWithTheAccessibilityBusUnderIt) {
  Profile base, profile;
  fs::remove(profile.home);
  profile.home = base.home / "Zoë Smith";
  fs::create_directories(profile.home);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept_runtime = runtime ? runtime : "";
  unsetenv("XDG_RUNTIME_DIR");

  // In a process group of its own, so that the bus and the registry it starts end with it; its
  // output goes to a file, so that nothing of it holds the test's.
  pid_t a11y = fork();
  if (a11y == 0) {
    setpgid(0, 0);
    setenv("HOME", profile.home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (profile.home / ".cache").c_str(), 1);
    std::freopen((base.home / "at-spi.log").c_str(), "w", stdout);
    std::freopen((base.home / "at-spi.log").c_str(), "a", stderr);
    execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", nullptr);
    _exit(127);
  }
  setpgid(a11y, a11y);
  struct Ends {
    pid_t group;
    std::string runtime;
    ~Ends() {
      kill(-group, SIGTERM);
      waitpid(group, nullptr, 0);
      if (!runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
  } ends{a11y, kept_runtime};
  auto a11y_address = [] {
    FILE* p = popen("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null", "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
  };
  std::string address;
  for (int i = 0; i < 100 && address.find("unix:") == std::string::npos; ++i) {
    address = a11y_address();
    if (address.find("unix:") == std::string::npos) usleep(100 * 1000);
  }
  ASSERT_NE(address.find("%20Smith/.cache/at-spi"), std::string::npos) << address << testprog::slurp(base.home / "at-spi.log");

  {
    Program kelvo(KELVO_PATH, profile, 1);
    EXPECT_TRUE(kelvo.wait_for([&] { return fs::exists(profile.home / ".config/autostart/kelvo.desktop"); })) << kelvo.err();
    // The overlays' web process has started by then; one that could not would end the program.
    kelvo.wait_for([] { return false; }, 5000);
    EXPECT_TRUE(kelvo.running()) << kelvo.err();
    EXPECT_NE(kelvo.err().find("kelvo: the web-process sandbox cannot start here ("), std::string::npos) << kelvo.err();
    EXPECT_TRUE(fs::is_directory(profile.data() / "captures"));
  }
}

}  // namespace
