// Starting the real program on a fresh profile, as a user's session does.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace fs = std::filesystem;
using testprog::Profile;
using testprog::Program;

namespace {

const std::string registry_line = "kelvo: disabled PrintScreen -> Snipping Tool";

// Setup has run once the Print Screen value is in the per-user store.
bool started(const Profile& p) { return fs::exists(p.home / ".config/kelvo/registry.json"); }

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

}  // namespace
