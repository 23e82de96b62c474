// The framework's context: the glob patterns of scopes and window lists, the capability check,
// and the lookup of embedded files.
#include "framework/context.h"

#include <gtest/gtest.h>

#include "tests/support/test_page.h"

namespace {

TEST(GlobMatch, StarsStopAtSlashesUnlessDoubled) {
  EXPECT_TRUE(fw::glob_match("/d/kelvo/**", "/d/kelvo/a/b.png"));
  EXPECT_TRUE(fw::glob_match("/d/kelvo/*", "/d/kelvo/a.png"));
  EXPECT_FALSE(fw::glob_match("/d/kelvo/*", "/d/kelvo/a/b.png"));
  EXPECT_FALSE(fw::glob_match("/d/kelvo/**", "/d/kelvoX/a.png"));
  EXPECT_TRUE(fw::glob_match("*", "overlay-0"));
}

TEST(GlobMatch, StarsBacktrackAndQuestionMarksTakeOneCharacterOfAPart) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"editor-*", "editor-20260101-000000-000", true},
      {"editor-*", "editor-", true},
      {"editor-*", "settings", false},
      {"*-0", "overlay-1-0", true},  // the star gives back what the rest needs
      {"/d/**/x.png", "/d/a/b/x.png", true},
      {"/d/*/x.png", "/d/a/b/x.png", false},
      {"/d/?.png", "/d/a.png", true},
      {"/d?a.png", "/d/a.png", false},
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
      {"overlay", "overlay-0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(Capabilities, AllowOnlyListedCommandsInWindowsTheyName) {
  const fw::Capabilities caps{"default", {"editor-*", "settings"}, {"plugin:window|close", "plugin:event|listen"}};
  EXPECT_TRUE(caps.allows("editor-20260101-000000-000", "plugin:window|close"));
  EXPECT_TRUE(caps.allows("settings", "plugin:event|listen"));
  EXPECT_FALSE(caps.allows("overlay-0", "plugin:window|close"));
  EXPECT_FALSE(caps.allows("settings", "plugin:window|destroy"));
  // Commands are names, not patterns.
  EXPECT_FALSE(caps.allows("settings", "plugin:window|*"));
  EXPECT_FALSE(caps.allows("settings", "plugin:window|close "));
  EXPECT_FALSE(fw::Capabilities{}.allows("settings", "plugin:window|close"));
}

TEST(AssetTable, UnpacksKnownPathsAndRefusesDamagedFiles) {
  const fw::AssetTable table = testpage::single_page_table("<p>hello</p>");
  const auto page = table.unpack("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(std::string(page->begin(), page->end()), "<p>hello</p>");
  EXPECT_EQ(table.find("/index.html")->mime, "text/html");
  EXPECT_EQ(table.find("/other.html"), nullptr);
  EXPECT_FALSE(table.unpack("/other.html"));

  // A stored length that does not match what the bytes unpack to, and bytes that are no stream.
  fw::EmbeddedAsset wrong_length = *table.find("/index.html");
  ++wrong_length.unpacked_size;
  const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
  const fw::AssetTable damaged({wrong_length, {"/junk", "text/plain", junk, sizeof junk, 4}});
  EXPECT_FALSE(damaged.unpack("/index.html"));
  EXPECT_FALSE(damaged.unpack("/junk"));
}

}  // namespace
