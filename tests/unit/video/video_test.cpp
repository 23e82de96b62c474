// The video project: the editable check, the project of a recording and the edit document's saves.
#include "src/video/video.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media.h"
#include "src/shell/files.h"

namespace kelvo::video {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t fixture_fps = 30;

const std::string id = "20250314-093005-042";
const char* const events_text = R"({"version":1,"width":1280,"height":720,"frames":[0,1]})";

struct VideoProject : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-video-XXXXXX";
    root = mkdtemp(tmpl);
    dir = root.string();
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path file(const char* suffix) const { return fs::path(dir) / (id + suffix); }
  void put(const char* suffix, const std::string& bytes) const {
    std::ofstream(file(suffix), std::ios::binary) << bytes;
  }
  std::string text_of(const char* suffix) const {
    auto text = files::read_text(file(suffix));
    return text ? *text : "<" + text.error() + ">";
  }
  // A real master of 1280 × 720 at a rate of its own: 370 frames of 1/30 s, 12,333 ms.
  static const std::string& master_bytes() {
    static const std::string bytes = [] {
      char tmpl[] = "/tmp/kelvo-master-XXXXXX";
      const fs::path folder = mkdtemp(tmpl);
      media::H264Settings settings;
      settings.path = (folder / "master.mp4").string();
      settings.width = 1280;
      settings.height = 720;
      settings.frame_rate = fixture_fps;
      settings.bitrate = 1'000'000;
      auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
      if (!writer) return std::string();
      const std::vector<std::uint8_t> grey(1280 * 720 * 3 / 2, 128);
      for (std::int64_t i = 0; i < 370; ++i)
        if (!(*writer)->write(grey.data(), i * (media::time_units_per_second / fixture_fps))) return std::string();
      if (!(*writer)->finish()) return std::string();
      std::ifstream in(settings.path, std::ios::binary);
      std::string out(std::istreambuf_iterator<char>(in), {});
      fs::remove_all(folder);
      return out;
    }();
    return bytes;
  }

  // An editable recording of 1280 × 720 and 12.345 s, within the slack of its master's length.
  void make_recording() const {
    ASSERT_FALSE(master_bytes().empty()) << "no master could be written";
    put(".mp4", "video");
    put(".master.mp4", master_bytes());
    put(".events.json", events_text);
    ASSERT_TRUE(write_recording_info(dir, id, 1280, 720, 12, 345'999'999, true));
  }

  fs::path root;
  std::string dir;
};

TEST_F(VideoProject, OpensWithEveryKeyInOrderAndTheEditDocumentAsStored) {
  make_recording();
  struct Case {
    const char* name;
    std::optional<std::string> edit;  // nothing: no edit document
  };
  const Case cases[] = {
      {"no edit document", std::nullopt},
      {"zero bytes", std::string()},
      {"a compact document", std::string(R"({"doc":{"shapes":[]},"history":{},"tracks":{}})")},
      {"text that is not JSON", std::string("{\"doc\": [unfinished \xC3\xA9")},
  };
  for (const auto& c : cases) {
    fs::remove(file(".edit.json"));
    if (c.edit) put(".edit.json", *c.edit);
    auto project = video_open(dir, id);
    ASSERT_TRUE(project) << c.name << ": " << project.error();
    fw::Json edit = c.edit ? fw::Json(*c.edit) : fw::Json();
    // The dump shows the order and that the numbers are integers.
    const std::string expected = R"({"id":")" + id + R"(","masterPath":")" + (root / (id + ".master.mp4")).string() +
                                 R"(","posterPath":")" + (root / (id + ".png")).string() +
                                 R"(","width":1280,"height":720,"durationMs":12345,"eventsJson":)" +
                                 fw::Json(events_text).dump() + R"(,"editJson":)" + edit.dump() + "}";
    EXPECT_EQ(project->dump(), expected) << c.name;
    EXPECT_EQ((*project)["editJson"].is_null(), !c.edit.has_value()) << c.name;
  }
}

TEST_F(VideoProject, RefusesWhatCannotBeOpened) {
  struct Case {
    const char* name;
    std::function<void(VideoProject&)> arrange;
    std::string error;
  };
  const std::string no_file = fw::os_error_text(ENOENT);
  const Case cases[] = {
      {"master deleted, edit document present",
       [](VideoProject& t) {
         t.put(".edit.json", "{}");
         fs::remove(t.file(".master.mp4"));
       },
       not_editable_text},
      // The master is there: the reason is the events file, by its name.
      {"events file deleted", [](VideoProject& t) { fs::remove(t.file(".events.json")); },
       "This recording can't be edited: its input events file " + id + ".events.json is missing."},
      {"master and events file deleted",
       [](VideoProject& t) {
         fs::remove(t.file(".events.json"));
         fs::remove(t.file(".master.mp4"));
       },
       not_editable_text},
      {"master is a folder",
       [](VideoProject& t) {
         fs::remove(t.file(".master.mp4"));
         fs::create_directory(t.file(".master.mp4"));
       },
       "This recording can't be edited: " + id + ".master.mp4 is not a regular file."},
      {"events file a FIFO",
       [](VideoProject& t) {
         fs::remove(t.file(".events.json"));
         ASSERT_EQ(::mkfifo(t.file(".events.json").c_str(), 0600), 0);
       },
       "This recording can't be edited: " + id + ".events.json is not a regular file."},
      {"no info file", [](VideoProject& t) { fs::remove(t.file(".json")); }, no_file},
      {"info file not a record", [](VideoProject& t) { t.put(".json", "[]"); },
       parse_recording_info("[]").error()},
      {"events not UTF-8", [](VideoProject& t) { t.put(".events.json", "{\"k\":\"\xFF\"}"); },
       "stream did not contain valid UTF-8"},
      {"edit document not UTF-8", [](VideoProject& t) { t.put(".edit.json", "{\"doc\":\"\xC3\x28\"}"); },
       "stream did not contain valid UTF-8"},
      {"edit document unreadable", [](VideoProject& t) { fs::create_directory(t.file(".edit.json")); },
       fw::os_error_text(EISDIR)},
      // The numbers the editor sizes its work by must be the master's.
      {"master empty", [](VideoProject& t) { t.put(".master.mp4", ""); }, "the master video does not decode: "},
      {"master junk", [](VideoProject& t) { t.put(".master.mp4", std::string(4096, 'x')); },
       "the master video does not decode: "},
      {"master truncated", [](VideoProject& t) { t.put(".master.mp4", master_bytes().substr(0, 200)); },
       "the master video does not decode: "},
      {"duration of 1e12 ms",
       [](VideoProject& t) { ASSERT_TRUE(write_recording_info(t.dir, id, 1280, 720, 1'000'000'000, 0, true)); },
       "the info file gives a duration of 1000000000000 ms, the master video lasts 12333 ms"},
      {"duration 2 s too long",
       [](VideoProject& t) { ASSERT_TRUE(write_recording_info(t.dir, id, 1280, 720, 14, 346'000'000, true)); },
       "the info file gives a duration of 14346 ms, the master video lasts 12333 ms"},
      {"size not the master's",
       [](VideoProject& t) { ASSERT_TRUE(write_recording_info(t.dir, id, 65534, 65534, 12, 0, true)); },
       "the info file gives a size of 65534×65534, the master video is 1280×720"},
      {"events over 64 MiB", [](VideoProject& t) { t.put(".events.json", std::string((64 << 20) + 1, ' ')); },
       "the file is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directory(root);
    make_recording();
    c.arrange(*this);
    auto project = video_open(dir, id);
    ASSERT_FALSE(project) << c.name;
    // The media errors end with FFmpeg's own text.
    if (c.error.ends_with(": ")) EXPECT_EQ(project.error().rfind(c.error, 0), 0u) << c.name << ": " << project.error();
    else EXPECT_EQ(project.error(), c.error) << c.name;
  }
}

// The page plays the master from the data folder only: a master linked out of the recordings
// folder is refused with the reason, one linked to a file inside it opens.
TEST_F(VideoProject, AMasterLinkedOutOfTheFolderIsRefusedWithItsReason) {
  make_recording();
  char tmpl[] = "/tmp/kelvo-elsewhere-XXXXXX";
  const fs::path elsewhere = mkdtemp(tmpl);
  fs::rename(file(".master.mp4"), elsewhere / "master.mp4");
  fs::create_symlink(elsewhere / "master.mp4", file(".master.mp4"));
  auto outside = video_open(dir, id);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "This recording can't be edited: its master video " + id + ".master.mp4 is a link to " +
                                 (fs::canonical(elsewhere) / "master.mp4").string() +
                                 ", outside the recordings folder, and the editor plays only what lies inside it.");

  fs::remove(file(".master.mp4"));
  fs::rename(elsewhere / "master.mp4", root / "kept.mp4");
  fs::create_symlink("kept.mp4", file(".master.mp4"));
  auto inside = video_open(dir, id);
  EXPECT_TRUE(inside) << inside.error();
  fs::remove_all(elsewhere);
}

TEST_F(VideoProject, TheEditableCheckGivesTheRecordAndItsErrors) {
  make_recording();
  auto info = load_editable_recording(dir, id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->id, id);
  EXPECT_EQ(info->duration_ms, 12345u);
  EXPECT_TRUE(info->editable);

  // A stored "editable": true does not count without the master.
  fs::remove(file(".master.mp4"));
  EXPECT_EQ(load_editable_recording(dir, id).error(), not_editable_text);
}

TEST_F(VideoProject, BadIdsAreRefusedByAllThreeAndNothingIsWritten) {
  for (const char* bad : {"", "../20250314-093005-042", "20250314-093005-042.mp4", "20250231-093005-042", "x"}) {
    EXPECT_EQ(load_editable_recording(dir, bad).error(), "bad recording id") << bad;
    EXPECT_EQ(video_open(dir, bad).error(), "bad recording id") << bad;
    EXPECT_EQ(video_save_edit(dir, bad, "{}").error(), "bad recording id") << bad;
  }
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(root.parent_path() / (id + ".edit.json")));
}

TEST_F(VideoProject, AMasterPathThatIsNotUnicodeIsMadeValid) {
  root /= "rec\xFFords";
  dir = root.string();
  fs::create_directory(root);
  make_recording();
  auto project = video_open(dir, id);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ((*project)["masterPath"], root.parent_path().string() + "/rec\xEF\xBF\xBDords/" + id + ".master.mp4");
  EXPECT_NO_THROW(project->dump());
}

TEST_F(VideoProject, SavesStoreTheTextByteForByteAndOpenGivesItBack) {
  make_recording();
  const std::string texts[] = {"null", " {\n \"doc\" : [ ] }\n", R"({"doc":{},"history":{"nodes":{}},"tracks":{}})"};
  for (const auto& text : texts) {
    auto saved = video_save_edit(dir, id, text);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(text_of(".edit.json"), text);
    EXPECT_FALSE(fs::exists(file(".edit.json.tmp")));
    EXPECT_EQ(video_open(dir, id).value()["editJson"], text);
  }
}

// What is saved must open again: an edit of no editable recording, a text that is not JSON or
// one past the read limit is refused, and the old edit stays.
TEST_F(VideoProject, ASaveThatCouldNotBeOpenedIsRefused) {
  EXPECT_EQ(video_save_edit(dir, id, "{}").error(), fw::os_error_text(ENOENT));
  EXPECT_TRUE(fs::is_empty(root));

  make_recording();
  ASSERT_TRUE(video_save_edit(dir, id, R"({"old":1})"));
  std::string largest(files::document_text_limit, ' ');
  largest.front() = '0';
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"not json at all {", edit_not_json_text},
      {"", edit_not_json_text},
      {R"({"doc":{})", edit_not_json_text},
      {largest + " ", edit_too_large_text},
  };
  for (const auto& c : cases) {
    auto saved = video_save_edit(dir, id, c.text);
    ASSERT_FALSE(saved) << c.text.substr(0, 40);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(text_of(".edit.json"), R"({"old":1})");
  }
  EXPECT_FALSE(fs::exists(file(".edit.json.tmp")));
  // The largest text that reads back is saved and opens.
  ASSERT_TRUE(video_save_edit(dir, id, largest));
  EXPECT_EQ(video_open(dir, id).value()["editJson"].get_ref<const std::string&>().size(), largest.size());

  // A recording that lost its master cannot be edited: no edit of it is kept either.
  fs::remove(file(".master.mp4"));
  EXPECT_EQ(video_save_edit(dir, id, "{}").error(), not_editable_text);
}

TEST_F(VideoProject, FailedSavesLeaveTheOldDocument) {
  // No folder: the temporary file cannot be made.
  EXPECT_EQ(video_save_edit(dir + "/missing", id, "{}").error(), fw::os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(root / "missing"));

  // The move fails onto a folder that is not empty; the temporary file goes with the failure.
  make_recording();
  fs::create_directories(file(".edit.json") / "inside");
  EXPECT_EQ(video_save_edit(dir, id, "\"new\"").error(), fw::os_error_text(EISDIR));
  EXPECT_FALSE(fs::exists(file(".edit.json.tmp")));
  EXPECT_TRUE(fs::exists(file(".edit.json") / "inside"));
}

TEST_F(VideoProject, OverlappingSavesOfOneRecordingLeaveOneWholeText) {
  make_recording();
  constexpr int writers = 12, rounds = 8;
  // Large and distinct, so that two writes interleaved in one file would show.
  auto text_of_writer = [](int w, int r) {
    return '"' + std::string(300'000 + w * 1000 + r, static_cast<char>('a' + w)) + '"';
  };
  std::set<std::string> all;
  for (int w = 0; w < writers; ++w)
    for (int r = 0; r < rounds; ++r) all.insert(text_of_writer(w, r));

  std::atomic<int> failures{0}, torn_reads{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto text = files::read_text(file(".edit.json"));
      if (text && !all.contains(*text)) ++torn_reads;
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r)
        if (!video_save_edit(dir, id, text_of_writer(w, r))) ++failures;
    });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_TRUE(all.contains(text_of(".edit.json")));
  EXPECT_FALSE(fs::exists(file(".edit.json.tmp")));
}

}  // namespace
}  // namespace kelvo::video
