// The UTF-8 check and its lossy repair, reads that refuse special files, and atomic writes.
#include "src/shell/files.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "src/recording/recording_files.h"
#include "tests/support/small_disk.h"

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

// The folder lock tells the first instance from a second one, and a folder it cannot open from
// both.
TEST(FolderLock, TheFirstHolderKeepsItAndAnotherIsToldSo) {
  Folder folder;
  auto first = hold_folder_lock(folder.path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto second = hold_folder_lock(folder.path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  auto missing = hold_folder_lock(folder.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fw::os_error_text(ENOENT));
}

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

// Stored files that are no regular file are refused at once: a FIFO would hold the open for good.
TEST(ReadText, AFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  Folder folder;
  const auto fifo = folder.path / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::symlink(fifo.c_str(), (folder.path / "link").c_str());
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (folder.path / "socket").string();
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_directory(folder.path / "folder");
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"a FIFO", fifo, "not a regular file"},
      {"a symbolic link to a FIFO", folder.path / "link", "not a regular file"},
      {"a socket", socket_path, "No such device or address (os error 6)"},
      {"a character device", "/dev/zero", "not a regular file"},
      {"a folder", folder.path / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.path);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  // Writing onto a FIFO without a reader fails at once as well, and the atomic write replaces it.
  auto onto = write_whole(fifo, "x", false);
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error(), "No such device or address (os error 6)");
  ASSERT_TRUE(write_atomic(folder.path / "link", "new", false));
  EXPECT_EQ(read_text(folder.path / "link").value(), "new");
  ::close(sock);
}

TEST(WriteAtomic, TheTargetIsTheOldFileOrTheWholeNewOne) {
  Folder folder;
  const auto target = folder.path / "20250314-093005-042.png";
  ASSERT_TRUE(write_atomic(target, "old", false));
  folder.put("20250314-093005-042.png.tmp", "a leftover");
  ASSERT_TRUE(write_atomic(target, "new", true));
  EXPECT_EQ(read_text(target).value(), "new");
  EXPECT_FALSE(std::filesystem::exists(folder.path / "20250314-093005-042.png.tmp"));
  // A rename that cannot replace its target (a folder stands there) leaves no temporary.
  std::filesystem::create_directories(folder.path / "taken" / "x");
  EXPECT_FALSE(write_atomic(folder.path / "taken", "new", false));
  EXPECT_FALSE(std::filesystem::exists(folder.path / "taken.tmp"));
}

// On a full disk a write fails with the system's text and leaves neither a partial target nor
// its temporary; the file it would have replaced stays whole.
TEST(WriteAtomic, AFullDiskLeavesTheOldFileAndNoTemporary) {
  testprog::SmallDisk disk(64 * 1024);
  if (disk.refused()) GTEST_SKIP() << *disk.refused();
  const auto kept = disk.path() / "settings.json";
  ASSERT_TRUE(write_atomic(kept, "the old settings", true));
  const auto fresh = disk.path() / "20250314-093005-042.png";
  struct Case {
    const char* what;
    std::filesystem::path target;
    std::size_t bytes;
  } cases[] = {
      {"a new capture larger than the disk", fresh, 256 * 1024},
      {"a rewrite larger than the disk", kept, 256 * 1024},
  };
  for (const auto& c : cases) {
    auto written = write_atomic(c.target, std::string(c.bytes, 'x'), false);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), "No space left on device (os error 28)") << c.what;
    EXPECT_FALSE(std::filesystem::exists(c.target.string() + ".tmp")) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(read_text(kept).value(), "the old settings");
  disk.fill();
  EXPECT_FALSE(write_atomic(fresh, "small", false));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace kelvo::files
