// The UTF-8 check and its lossy repair.
#include "src/shell/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/recording/recording_files.h"

namespace kelvo::files {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, CheckAndLossyFormAgreeOnEverySequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "/home/a b/x.mp4", "/home/a b/x.mp4"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a stray byte", "a\xFF" "b", "a" + fffd + "b"},
      {"a lone continuation byte", "\x80", fffd},
      {"a two-byte start at the end", "a\xC3", "a" + fffd},
      {"three-byte start cut short, then ASCII", "\xE2\x82" "A", fffd + "A"},
      {"four-byte start cut short at the end", "x\xF0\x9F\x98", "x" + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a start followed by a start", "\xC3\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy) << c.name;
    EXPECT_TRUE(is_valid_utf8(c.lossy)) << c.name;
  }
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    char tmpl[] = "/tmp/kelvo-files-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
};

TEST(ReadText, AFileAboveItsLimitIsRefusedUnread) {
  Folder folder;
  folder.put("at", std::string(1 << 20, 'a'));
  folder.put("over", std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(read_text(folder.path / "at", small_text_limit).value().size(), std::size_t{1} << 20);
  auto over = read_text(folder.path / "over", small_text_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the file is larger than 1 MiB");
  EXPECT_TRUE(read_text(folder.path / "over"));  // the default limit is the documents' 128 MiB
}

// Only the ".tmp" files of names that are ours go; the files they would have replaced stay.
TEST(LeftoverTemporaries, OnlyInterruptedSavesOfOwnedNamesGo) {
  Folder folder;
  const std::string id = "20250314-093005-042";
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {id + ".json.tmp", true},
      {id + ".edit.json.tmp", true},
      {id + ".mp4.tmp", true},
      {id + ".json", false},
      {id + ".edit.json", false},
      {"notes.tmp", false},
      {"notes.json.tmp", false},
      {".tmp", false},
      {id + ".tmpx", false},
  };
  for (const auto& c : cases) folder.put(c.name, "x");
  std::filesystem::create_directory(folder.path / ("20250101-000000-000.json.tmp"));
  const std::size_t removed = remove_leftover_temporaries(folder.path, [](std::string_view stem) { return is_id_text(stem); });
  std::size_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(folder.path / c.name), !c.removed) << c.name;
    expected += c.removed;
  }
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(std::filesystem::is_directory(folder.path / "20250101-000000-000.json.tmp"));
  EXPECT_EQ(remove_leftover_temporaries(folder.path / "missing", [](std::string_view) { return true; }), 0u);
}

}  // namespace
}  // namespace kelvo::files
