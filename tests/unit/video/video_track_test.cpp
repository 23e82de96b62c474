// The video editor's tracking requests over a recordings folder: the checks before a job, the
// cancel flags by key, and the answers, with the jobs started by hand and a scripted tracker.
#include "src/video/video_track.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/recording/recording_files.h"
#include "tests/support/scripted_tracker.h"
#include "tests/support/track_master.h"

namespace kelvo::video {
namespace {

namespace fs = std::filesystem;
using tracker::TrackBox;
using tracker::TrackingSetup;
using trackmaster::time_of;
using trackscript::HandStarted;
using trackscript::Script;
using trackscript::scripted;
using trackscript::scripted_wire;

const TrackBox box{50, 86, 68, 68};  // the square at rest with a margin

class TrackRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    master_ = (fs::temp_directory_path() / ("kelvo-track-master-" + std::to_string(::getpid()) + ".mp4")).string();
    auto written = trackmaster::write_square_master(master_, 320, 240, 90, [](int i) { return trackmaster::square_at(i); });
    ASSERT_TRUE(written) << written.error();
  }
  static void TearDownTestSuite() { fs::remove(master_); }

  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-track-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_.string();
    make_recording(id_);
  }
  void TearDown() override {
    started_.drain();
    fs::remove_all(root_);
  }

  void make_recording(const std::string& id) const {
    fs::copy_file(master_, root_ / (id + ".master.mp4"));
    std::ofstream(root_ / (id + ".mp4")) << "video";
    std::ofstream(root_ / (id + ".events.json")) << "{}";
    ASSERT_TRUE(write_recording_info(dir_, id, 320, 240, 3, 0, true));
  }

  video::TrackRequest request(const std::string& key, const std::string& id = "") const {
    return video::TrackRequest{id.empty() ? id_ : id, key, time_of(45), box, 500, 2500, false};
  }

  // Queues the request; its answer lands in the returned slot.
  std::shared_ptr<std::optional<fw::Result<fw::Json>>> track(const video::TrackRequest& r,
                                                             const TrackingSetup& setup) {
    auto answer = std::make_shared<std::optional<fw::Result<fw::Json>>>();
    video::video_track(dir_, r, started_.starter(), setup,
                       fw::Responder::to_function([answer](const fw::Result<fw::Json>& got) { *answer = got; }));
    return answer;
  }

  static std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& entry : video::TRACK_CANCELS().snapshot()) out.push_back(entry.key);
    return out;
  }
  static std::string error_of(const std::optional<fw::Result<fw::Json>>& answer) {
    if (!answer) return "<no answer>";
    return *answer ? "<samples>" : answer->error();
  }

  static inline std::string master_;
  fs::path root_;
  std::string dir_;
  HandStarted started_;
  const std::string id_ = "20250314-093005-042";
};

TEST_F(TrackRequests, AnswersTheKeyByteForByteAndTheSamples) {
  const std::string odd_keys[] = {"v2:screen:1500:50,86,68,68:500-2500", "not a key at all", "",
                                  std::string("\"quoted\" \\ \xC3\xA9 \xF0\x9F\x8E\xAF ") + '\0' + " after NUL"};
  for (const std::string& key : odd_keys) {
    auto answer = track(request(key), scripted(std::make_shared<Script>()));
    EXPECT_EQ(keys(), std::vector<std::string>{key});
    started_.run_next();
    ASSERT_TRUE(*answer && **answer) << error_of(*answer);
    const fw::Json& got = **(*answer);
    // Key first, then the samples as shortest round-trip numbers.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.begin().key(), "key");
    EXPECT_EQ(got["key"].get<std::string>(), key);
    EXPECT_EQ(got["samples"].get<std::vector<double>>(), scripted_wire(15, 75, 45));
    const std::string text = got.dump();
    EXPECT_NE(text.find(R"("samples":[500.0,)"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find(",533.3,"), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(fw::Json::parse(text)["samples"], got["samples"]);
    EXPECT_TRUE(keys().empty());
  }
}

TEST_F(TrackRequests, ARecordingThatCannotBeEditedAnswersAtOnceAndRegistersNothing) {
  fs::remove(root_ / (id_ + ".master.mp4"));
  const std::pair<std::string, std::string> cases[] = {
      {id_, "This recording can't be edited: it has no editable master."},
      {"../" + id_, "bad recording id"},
      {"20250314-093005-043", ""},  // no info file: the reader's own text
  };
  for (const auto& [id, text] : cases) {
    auto answer = track(request("k", id), scripted(std::make_shared<Script>()));
    ASSERT_TRUE(*answer) << id;
    ASSERT_FALSE(**answer) << id;
    if (!text.empty()) {
      EXPECT_EQ((*answer)->error(), text);
    }
    EXPECT_TRUE(keys().empty()) << id;
    EXPECT_TRUE(started_.tasks.empty()) << id;
  }
}

TEST_F(TrackRequests, AWaitingRequestCancelledAnswersCancelledWithoutOpeningItsMaster) {
  make_recording("20250314-093005-043");
  auto running = track(request("first"), scripted(std::make_shared<Script>()));
  auto waiting = track(request("second", "20250314-093005-043"), scripted(std::make_shared<Script>()));
  EXPECT_EQ(keys(), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(started_.tasks.size(), 1u);
  // Its master goes away after the check: were it opened, the answer would be "open video: ...".
  fs::remove(root_ / "20250314-093005-043.master.mp4");
  video::video_track_cancel("second");
  video::video_track_cancel("no such key");
  EXPECT_EQ(keys(), (std::vector<std::string>{"first", "second"}));
  started_.run_next();
  EXPECT_EQ(error_of(*running), "<samples>");
  EXPECT_FALSE(*waiting);
  EXPECT_EQ(keys(), std::vector<std::string>{"second"});
  started_.run_next();
  EXPECT_EQ(error_of(*waiting), "cancelled");
  EXPECT_TRUE(keys().empty());
}

TEST_F(TrackRequests, OneCancelReachesEveryRequestOfItsKeyAndNoLaterOne) {
  auto a = track(request("shared"), scripted(std::make_shared<Script>()));
  auto b = track(request("shared"), scripted(std::make_shared<Script>()));
  auto other = track(request("other"), scripted(std::make_shared<Script>()));
  video::video_track_cancel("shared");
  video::video_track_cancel("share");  // a prefix is another key
  started_.drain();
  EXPECT_EQ(error_of(*a), "cancelled");
  EXPECT_EQ(error_of(*b), "cancelled");
  EXPECT_EQ(error_of(*other), "<samples>");
  // The cancel was for those requests; a new one with the key has a fresh flag.
  auto later = track(request("shared"), scripted(std::make_shared<Script>()));
  started_.drain();
  EXPECT_EQ(error_of(*later), "<samples>");
  EXPECT_TRUE(keys().empty());
}

TEST_F(TrackRequests, AJobThatThrowsAnswersTrackingFailedAndTheNextStillRuns) {
  const std::pair<std::function<void()>, std::string> faults[] = {
      {[] { throw std::runtime_error("no plan"); }, "tracking failed: no plan"},
      {[] { throw 7; }, "tracking failed: unknown error"},
  };
  for (const auto& [fault, text] : faults) {
    auto script = std::make_shared<Script>();
    script->init_throws = fault;
    auto thrown = track(request("k"), scripted(script));
    auto next = track(request("k"), scripted(std::make_shared<Script>()));
    started_.run_next();
    EXPECT_EQ(error_of(*thrown), text);
    EXPECT_EQ(keys(), std::vector<std::string>{"k"});
    started_.run_next();
    EXPECT_EQ(error_of(*next), "<samples>");
    EXPECT_TRUE(keys().empty());
  }
  // A text of the job itself is answered unchanged.
  auto script = std::make_shared<Script>();
  script->init_error = "Could not initialize object tracking: empty box";
  auto failed = track(request("k"), scripted(script));
  started_.drain();
  EXPECT_EQ(error_of(*failed), "Could not initialize object tracking: empty box");
}

}  // namespace
}  // namespace kelvo::video
