// The clipboard's retry and the file copy, against the fake clipboard.
#include "src/shell/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fakes/clipboard.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

struct FileClipboard : ::testing::Test {
  fs::path dir;
  platform::FakeClipboard clipboard;
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-clip-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string text(std::size_t i) const {
    return std::string(clipboard.entries.at(i).data.begin(), clipboard.entries.at(i).data.end());
  }
};

TEST_F(FileClipboard, OffersTheRealPathAsAFileListAndACopiedFile) {
  fs::create_directories(dir / "rec ä%");
  std::ofstream(dir / "rec ä%" / "v.mp4") << "x";
  fs::create_symlink(dir / "rec ä%", dir / "link");
  ASSERT_TRUE(copy_file_to_clipboard(clipboard, (dir / "link" / "v.mp4").string()));
  ASSERT_EQ(clipboard.entries.size(), 2u);
  const std::string uri = "file://" + dir.string() + "/rec%20%C3%A4%25/v.mp4";
  EXPECT_EQ(clipboard.entries[0].mime, "text/uri-list");
  EXPECT_EQ(text(0), uri + "\r\n");
  EXPECT_EQ(clipboard.entries[1].mime, "x-special/gnome-copied-files");
  EXPECT_EQ(text(1), "copy\n" + uri);
  EXPECT_EQ(clipboard.calls, 1);
}

TEST_F(FileClipboard, OneFailureIsRetriedUnseen) {
  std::ofstream(dir / "v.mp4") << "x";
  clipboard.failures = 1;
  EXPECT_TRUE(copy_file_to_clipboard(clipboard, (dir / "v.mp4").string()));
  EXPECT_EQ(clipboard.calls, 2);
  EXPECT_EQ(clipboard.entries.size(), 2u);
}

TEST_F(FileClipboard, TwoFailuresNameBoth) {
  const std::string held = "The native clipboard is not accessible due to being held by another party.";
  const std::string conversion =
      "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
      "appropriate format.";
  std::ofstream(dir / "v.mp4") << "x";
  clipboard.failures = 2;
  EXPECT_EQ(copy_file_to_clipboard(clipboard, (dir / "v.mp4").string()).error(),
            "clipboard failed twice: " + held + "; " + held);
  EXPECT_EQ(copy_file_to_clipboard(clipboard, (dir / "gone.mp4").string()).error(),
            "clipboard failed twice: " + conversion + "; " + conversion);
  EXPECT_EQ(clipboard.calls, 2);  // a missing file never reaches the clipboard
}

}  // namespace
}  // namespace kelvo
