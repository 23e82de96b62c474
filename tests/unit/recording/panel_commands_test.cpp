// The panel's commands against a fake host: ids refused before anything is touched, the record
// answered as read with `editable` recomputed, the id's own files acted on whatever the info
// file names, the save dialog's outcomes and the drag's answer.
#include "src/recording/panel_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "src/shell/clipboard.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using recording::PanelHost;

const std::string id = "20250314-093005-042";

class FakePanelHost final : public PanelHost {
 public:
  explicit FakePanelHost(std::string dir) : dir_(std::move(dir)) {}
  fw::Result<std::string> recordings_dir() override {
    ++dir_asked;
    return dir_;
  }
  fw::Result<void> copy_file(const std::string& path) override {
    copied.push_back(path);
    return {};
  }
  fw::Result<void> reveal(const std::string& path) override {
    revealed.push_back(path);
    return {};
  }
  void save_dialog(const fw::SaveFileRequest& request, fw::SaveFileCallback chosen) override {
    dialogs.push_back(request);
    pending.push_back(std::move(chosen));
  }
  void notify(const std::string& title, const std::string& body) override { notes.emplace_back(title, body); }
  fw::Result<void> drag(const std::string& window_label, const std::string& uri, const std::string& picture_path,
                        std::function<void(bool)> done) override {
    drags.push_back({window_label, uri, picture_path, std::move(done)});
    if (drag_error) return fw::fail(*drag_error);
    return {};
  }
  int touched() const {
    return dir_asked + int(copied.size() + revealed.size() + dialogs.size() + notes.size() + drags.size());
  }

  struct Drag {
    std::string label, uri, picture;
    std::function<void(bool)> done;
  };
  int dir_asked = 0;
  std::vector<std::string> copied, revealed;
  std::vector<fw::SaveFileRequest> dialogs;
  std::vector<fw::SaveFileCallback> pending;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<Drag> drags;
  std::optional<std::string> drag_error;

 private:
  std::string dir_;
};

class PanelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-panel-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / "recordings";
    fs::create_directories(dir_);
    host_ = std::make_shared<FakePanelHost>(dir_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path file(const char* suffix) const { return dir_ / (id + suffix); }
  // A recording whose info file names other files than its own, as a changed file could.
  void write_recording(bool stored_editable = false) {
    write(file(".mp4"), "the video");
    write(file(".png"), "the poster");
    write(file(".json"), R"({"id":")" + id + R"(","path":")" + (root_ / "elsewhere.mp4").string() +
                             R"(","posterPath":"/etc/shadow","width":640,"height":480,"durationMs":12345,"bytes":9,"editable":)" +
                             (stored_editable ? "true" : "false") + "}");
    write(root_ / "elsewhere.mp4", "someone else's file");
  }
  std::string listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) names.insert(e.path().string() + "=" + read(e.path()));
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
  }

  fs::path root_, dir_;
  std::shared_ptr<FakePanelHost> host_;
};

TEST_F(PanelCommands, AnIdThatIsNoRecordingIdIsRefusedByAllFiveBeforeAnythingIsTouched) {
  write_recording();
  // What "../x" would name if it reached a path.
  write(root_ / "x.json", read(file(".json")));
  write(root_ / "x.mp4", "x");
  const std::string before = listing();
  for (const std::string& bad : std::vector<std::string>{"../x", "a", "", "../recordings/" + id, id + ".mp4", " " + id}) {
    std::vector<std::string> errors;
    auto info = commands::recording_info(*host_, bad);
    errors.push_back(info ? "" : info.error());
    auto copy = commands::recording_copy(*host_, bad);
    errors.push_back(copy ? "" : copy.error());
    auto reveal = commands::recording_reveal(*host_, bad);
    errors.push_back(reveal ? "" : reveal.error());
    auto save = commands::recording_save_as(host_, bad);
    errors.push_back(save ? "" : save.error());
    std::optional<fw::Result<bool>> dragged;
    commands::recording_drag(*host_, bad, "recording-" + id, [&](fw::Result<bool> r) { dragged = r; });
    ASSERT_TRUE(dragged) << bad;
    errors.push_back(*dragged ? "" : dragged->error());
    for (const auto& e : errors) EXPECT_EQ(e, "bad recording id") << "id '" << bad << "'";
  }
  EXPECT_EQ(host_->touched(), 0);
  EXPECT_EQ(listing(), before);
}

TEST_F(PanelCommands, InfoAnswersTheRecordAsReadWithEditableFromTheFiles) {
  write_recording(false);
  write(file(".master.mp4"), "m");
  write(file(".events.json"), "{}");
  auto info = commands::recording_info(*host_, id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->dump(), R"({"id":")" + id + R"(","path":")" + (root_ / "elsewhere.mp4").string() +
                              R"(","posterPath":"/etc/shadow","width":640,"height":480,"durationMs":12345,"bytes":9,"editable":true})");

  write_recording(true);
  fs::remove(file(".master.mp4"));
  info = commands::recording_info(*host_, id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["editable"], false);

  // A folder in place of the events file does not count.
  write(file(".master.mp4"), "m");
  fs::remove(file(".events.json"));
  fs::create_directory(file(".events.json"));
  EXPECT_EQ((*commands::recording_info(*host_, id))["editable"], false);

  fs::remove(file(".json"));
  EXPECT_EQ(commands::recording_info(*host_, id).error(), "No such file or directory (os error 2)");
}

TEST_F(PanelCommands, EveryCommandActsOnTheIdsOwnFilesNotOnThoseTheInfoNames) {
  write_recording();
  ASSERT_TRUE(commands::recording_copy(*host_, id));
  ASSERT_TRUE(commands::recording_reveal(*host_, id));
  ASSERT_TRUE(commands::recording_save_as(host_, id));
  commands::recording_drag(*host_, id, "recording-" + id, [](fw::Result<bool>) {});
  EXPECT_EQ(host_->copied, std::vector<std::string>{file(".mp4").string()});
  EXPECT_EQ(host_->revealed, std::vector<std::string>{file(".mp4").string()});
  ASSERT_EQ(host_->drags.size(), 1u);
  EXPECT_EQ(host_->drags[0].uri, file_uri(fs::canonical(file(".mp4")).string()));
  EXPECT_EQ(host_->drags[0].picture, file(".png").string());
  EXPECT_EQ(host_->drags[0].label, "recording-" + id);

  ASSERT_EQ(host_->pending.size(), 1u);
  const fs::path chosen = root_ / "saved.mp4";
  host_->pending[0](fw::Result<std::string>(chosen.string()));
  EXPECT_EQ(read(chosen), "the video");
  EXPECT_EQ(read(root_ / "elsewhere.mp4"), "someone else's file");
  EXPECT_TRUE(host_->notes.empty());
}

TEST_F(PanelCommands, SaveAsAnswersBeforeTheDialogAndReportsItsOutcomeByNotification) {
  write_recording();
  ASSERT_TRUE(commands::recording_save_as(host_, id));
  ASSERT_EQ(host_->dialogs.size(), 1u);
  EXPECT_EQ(host_->dialogs[0].default_name, "kelvo-20250314-093005-042.mp4");
  ASSERT_EQ(host_->dialogs[0].filters.size(), 1u);
  EXPECT_EQ(host_->dialogs[0].filters[0].name, "MP4 video");
  EXPECT_EQ(host_->dialogs[0].filters[0].extensions, std::vector<std::string>{"mp4"});
  EXPECT_TRUE(host_->notes.empty());  // the dialog has not answered yet
  auto answer = host_->pending[0];

  answer(std::nullopt);  // cancelled
  EXPECT_TRUE(host_->notes.empty());

  answer(fw::fail("not a file path: sftp://host/x.mp4"));
  ASSERT_EQ(host_->notes.size(), 1u);
  EXPECT_EQ(host_->notes[0], std::make_pair(std::string("Save failed"), std::string("URL is not a valid path")));

  // A longer file already there is replaced whole.
  const fs::path existing = root_ / "existing.mp4";
  write(existing, std::string(1000, 'z'));
  answer(fw::Result<std::string>(existing.string()));
  EXPECT_EQ(read(existing), "the video");
  EXPECT_EQ(host_->notes.size(), 1u);

  // A destination inside a file: the system's text after the destination.
  write(root_ / "plain", "p");
  const std::string unwritable = (root_ / "plain" / "out.mp4").string();
  answer(fw::Result<std::string>(unwritable));
  ASSERT_EQ(host_->notes.size(), 2u);
  EXPECT_EQ(host_->notes[1], std::make_pair(std::string("Save failed"), unwritable + ": Not a directory (os error 20)"));
  EXPECT_EQ(read(root_ / "plain"), "p");

  // The video deleted after the info was written: the dialog still opens, the copy then fails.
  fs::remove(file(".mp4"));
  ASSERT_TRUE(commands::recording_save_as(host_, id));
  ASSERT_EQ(host_->pending.size(), 2u);
  const std::string destination = (root_ / "gone.mp4").string();
  host_->pending[1](fw::Result<std::string>(destination));
  ASSERT_EQ(host_->notes.size(), 3u);
  EXPECT_EQ(host_->notes[2],
            std::make_pair(std::string("Save failed"), destination + ": No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(PanelCommands, TheDragAnswersWhenItEndsOrWithTheReasonItCouldNotStart) {
  write_recording();
  std::vector<fw::Result<bool>> answers;
  auto collect = [&](fw::Result<bool> r) { answers.push_back(r); };

  commands::recording_drag(*host_, id, "recording-" + id, collect);
  EXPECT_TRUE(answers.empty());  // still dragging
  host_->drags.back().done(true);
  commands::recording_drag(*host_, id, "recording-" + id, collect);
  host_->drags.back().done(false);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], fw::Result<bool>(true));
  EXPECT_EQ(answers[1], fw::Result<bool>(false));

  host_->drag_error = "window not found";
  commands::recording_drag(*host_, id, "nobody", collect);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].error(), "window not found");

  // A deleted video: the file system's text, and no drag begins.
  host_->drag_error.reset();
  fs::remove(file(".mp4"));
  const auto drags = host_->drags.size();
  commands::recording_drag(*host_, id, "recording-" + id, collect);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3].error(), "No such file or directory (os error 2)");
  EXPECT_EQ(host_->drags.size(), drags);
  EXPECT_TRUE(fs::exists(file(".png")));
}

}  // namespace
}  // namespace kelvo
