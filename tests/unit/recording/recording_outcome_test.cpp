// The outcome of a recording whose capture has ended, one row a case: what happened and what the
// disk answers, against what is written, what stays and what the user is told.
#include "src/recording/recording_outcome.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvo::recording {

void PrintTo(const Notice& notice, std::ostream* out) { *out << "{\"" << notice.title << "\", \"" << notice.body << "\"}"; }

namespace {

// What the fake disk answers.
struct Disk {
  std::int64_t plays = 0;  // 100-ns units the video plays; 0: nothing plays
  std::optional<std::string> events_error;
  std::optional<std::string> info_error;
  std::optional<std::string> repair_error;
  bool video_exists = true;
  bool video_in_fragments = false;
  bool master_in_fragments = false;
};

// A length as the writers take it, in nanoseconds.
std::int64_t length_ns(std::uint64_t seconds, std::uint32_t nanos) {
  return static_cast<std::int64_t>(seconds) * 1'000'000'000 + nanos;
}

class FakeFiles final : public OutcomeFiles {
 public:
  explicit FakeFiles(Disk disk) : disk_(std::move(disk)) {}

  fw::Result<std::int64_t> playable_duration() override {
    if (disk_.plays == 0) return fw::fail("the video holds no picture");
    return disk_.plays;
  }
  fw::Result<void> write_events(std::uint64_t seconds, std::uint32_t nanos) override {
    EXPECT_FALSE(events_ns) << "the events are written once";
    events_ns = length_ns(seconds, nanos);
    if (disk_.events_error) return fw::fail(*disk_.events_error);
    return {};
  }
  void remove_editing_files() override { editing_removed = true; }
  fw::Result<RecordingInfo> write_info(std::uint32_t width, std::uint32_t height, std::uint64_t seconds,
                                       std::uint32_t nanos, bool editable) override {
    info_ns = length_ns(seconds, nanos);
    info_editable = editable;
    info_size = {width, height};
    if (disk_.info_error) return fw::fail(*disk_.info_error);
    return info(editable);
  }
  fw::Result<RecordingInfo> repair() override {
    repaired = true;
    if (disk_.repair_error) return fw::fail(*disk_.repair_error);
    return info(true);
  }
  bool video_exists() override { return disk_.video_exists; }
  bool video_in_fragments() override { return disk_.video_in_fragments; }
  bool master_in_fragments() override { return disk_.master_in_fragments; }

  std::optional<std::int64_t> events_ns, info_ns;
  std::optional<bool> info_editable;
  std::pair<std::uint32_t, std::uint32_t> info_size;
  bool editing_removed = false;
  bool repaired = false;

 private:
  static RecordingInfo info(bool editable) {
    RecordingInfo info;
    info.id = "20260102-030405-006";
    info.path = "/recordings/20260102-030405-006.mp4";
    info.editable = editable;
    return info;
  }
  Disk disk_;
};

const std::string video = "/recordings/20260102-030405-006.mp4";
const std::string full_disk = "No space left on device (os error 28)";
const std::string video_fragments_text =
    "The video was kept as it was written while recording: rewriting it with its index in front failed, so some "
    "players may not seek in it.";
const std::string editing_lost_to_full_disk =
    "The disk was full: the copy kept for the video editor and the input events were not kept, so this recording "
    "cannot be edited.";
const std::string master_fragments_text =
    "The copy kept for the video editor was left as it was written while recording: rewriting it with its index "
    "in front failed, so the editor may seek in it slowly.";

// 14.250000123 s recorded; 12.5 s of it play when the disk filled.
constexpr std::uint64_t recorded_s = 14;
constexpr std::uint32_t recorded_ns = 250'000'123;
constexpr std::int64_t recorded_total_ns = 14'250'000'123;
constexpr std::int64_t plays_12_5_s = 125'000'000;

RecordingEnd whole(bool master = true) {
  RecordingEnd end;
  end.width = 640;
  end.height = 360;
  end.master = master;
  end.seconds = recorded_s;
  end.nanos = recorded_ns;
  return end;
}
RecordingEnd cut_short(std::string reason = full_disk, bool master = true) {
  RecordingEnd end = whole(master);
  end.cut_short = std::move(reason);
  return end;
}
RecordingEnd encoder_failed(std::string text) {
  RecordingEnd end;
  end.encoder_failure = std::move(text);
  end.seconds = recorded_s;
  end.nanos = recorded_ns;
  return end;
}
template <typename Change>
RecordingEnd with(RecordingEnd end, Change change) {
  change(end);
  return end;
}

struct Case {
  const char* name;
  RecordingEnd end;
  Disk disk;
  // What is written
  std::optional<std::int64_t> events_ns;  // the events file's length, or not written
  std::optional<bool> info_editable;      // the info written by the thread, or not written
  bool editing_removed = false;
  bool repaired = false;
  // What stays and what is told
  bool remove_files = false;
  bool remove_journal = false;
  bool hand_over = false;
  std::vector<Notice> notices;
};

TEST(RecordingOutcome, EachEndKeepsWritesAndTellsWhatItShould) {
  const auto thrown = [](std::string text) { return [text](RecordingEnd& e) { e.thrown = text; }; };
  const Case cases[] = {
      // ---- a whole recording ----
      {.name = "whole, with the master: events and info at the full length, handed over in silence",
       .end = whole(), .disk = {}, .events_ns = recorded_total_ns, .info_editable = true,
       .remove_journal = true, .hand_over = true},
      {.name = "whole, without the master: no events, not editable",
       .end = whole(false), .disk = {}, .info_editable = false, .editing_removed = true,
       .remove_journal = true, .hand_over = true},
      {.name = "the events cannot be written: the master goes, the video stays, and the user hears of it",
       .end = whole(), .disk = {.events_error = full_disk}, .events_ns = recorded_total_ns, .info_editable = false,
       .editing_removed = true, .remove_journal = true, .hand_over = true,
       .notices = {{"Recording saved", editing_lost_to_full_disk}}},
      {.name = "the master lost under the recording to a full disk: the video stays, the loss is told",
       .end = with(whole(false), [&](RecordingEnd& e) { e.master_lost = full_disk; }), .disk = {},
       .info_editable = false, .editing_removed = true, .remove_journal = true, .hand_over = true,
       .notices = {{"Recording saved", editing_lost_to_full_disk}}},
      {.name = "the master lost for another reason names it",
       .end = with(whole(false), [](RecordingEnd& e) { e.master_lost = "encode frame: broken"; }), .disk = {},
       .info_editable = false, .editing_removed = true, .remove_journal = true, .hand_over = true,
       .notices = {{"Recording saved", "The copy kept for the video editor and the input events were not kept "
                                       "(encode frame: broken), so this recording cannot be edited."}}},
      {.name = "the info cannot be written: failure",
       .end = whole(), .disk = {.info_error = full_disk}, .events_ns = recorded_total_ns, .info_editable = true,
       .remove_files = true, .notices = {{"Recording failed", full_disk}}},
      {.name = "the video was not rewritten plain",
       .end = whole(), .disk = {.video_in_fragments = true}, .events_ns = recorded_total_ns, .info_editable = true,
       .remove_journal = true, .hand_over = true, .notices = {{"Recording saved", video_fragments_text}}},
      {.name = "the master was not rewritten plain",
       .end = whole(), .disk = {.master_in_fragments = true}, .events_ns = recorded_total_ns, .info_editable = true,
       .remove_journal = true, .hand_over = true, .notices = {{"Recording saved", master_fragments_text}}},
      {.name = "neither was rewritten plain: one notification of both",
       .end = whole(), .disk = {.video_in_fragments = true, .master_in_fragments = true},
       .events_ns = recorded_total_ns, .info_editable = true, .remove_journal = true, .hand_over = true,
       .notices = {{"Recording saved", video_fragments_text + " " + master_fragments_text}}},
      {.name = "a master in fragments that the recording lost is told as lost only",
       .end = whole(), .disk = {.events_error = full_disk, .master_in_fragments = true},
       .events_ns = recorded_total_ns, .info_editable = false, .editing_removed = true, .remove_journal = true,
       .hand_over = true, .notices = {{"Recording saved", editing_lost_to_full_disk}}},
      {.name = "the longest recording says why it stopped",
       .end = with(whole(), [](RecordingEnd& e) { e.reached_limit = true; }), .disk = {},
       .events_ns = recorded_total_ns, .info_editable = true, .remove_journal = true, .hand_over = true,
       .notices = {{"Recording stopped", std::string(limit_reached_text)}}},
      {.name = "the limit first, then the video left in fragments",
       .end = with(whole(), [](RecordingEnd& e) { e.reached_limit = true; }), .disk = {.video_in_fragments = true},
       .events_ns = recorded_total_ns, .info_editable = true, .remove_journal = true, .hand_over = true,
       .notices = {{"Recording stopped", std::string(limit_reached_text)}, {"Recording saved", video_fragments_text}}},

      // ---- the encoder ----
      {.name = "the encoder crashed: nothing is written",
       .end = encoder_failed("the encoder crashed"), .disk = {}, .remove_files = true,
       .notices = {{"Recording failed", "the encoder crashed"}}},
      {.name = "the encoder could not write a frame",
       .end = encoder_failed("encode frame: broken"), .disk = {}, .remove_files = true,
       .notices = {{"Recording failed", "encode frame: broken"}}},
      {.name = "the encoder went away under the capture",
       .end = with(whole(), [](RecordingEnd& e) { e.encoder_gone = true; }), .disk = {}, .remove_files = true,
       .notices = {{"Recording failed", "the encoder stopped unexpectedly"}}},

      // ---- cut short ----
      {.name = "a full disk keeps what plays, at the length it plays",
       .end = cut_short(), .disk = {.plays = plays_12_5_s}, .events_ns = 12'500'000'000, .repaired = true,
       .hand_over = true, .notices = {{"Recording stopped", "The disk is full; the first 12 s were kept."}}},
      {.name = "the encoder that went away on a full disk is a cut, not a failure",
       .end = with(cut_short(), [](RecordingEnd& e) { e.encoder_gone = true; }), .disk = {.plays = plays_12_5_s},
       .events_ns = 12'500'000'000, .repaired = true, .hand_over = true,
       .notices = {{"Recording stopped", "The disk is full; the first 12 s were kept."}}},
      {.name = "cut short, the master lost: no events, and the user hears that it cannot be edited",
       .end = with(cut_short(full_disk, false), [&](RecordingEnd& e) { e.master_lost = full_disk; }),
       .disk = {.plays = plays_12_5_s}, .repaired = true, .hand_over = true,
       .notices = {{"Recording stopped", "The disk is full; the first 12 s were kept. The copy kept for the video "
                                         "editor and the input events were not kept, so this recording cannot be "
                                         "edited."}}},
      {.name = "a video that plays past the capture keeps the capture's length, to 100 ns",
       .end = cut_short(), .disk = {.plays = 200'000'000}, .events_ns = 14'250'000'100, .repaired = true,
       .hand_over = true, .notices = {{"Recording stopped", "The disk is full; the first 14 s were kept."}}},
      {.name = "another write error is named",
       .end = cut_short("Input/output error (os error 5)"), .disk = {.plays = 30'000'000}, .events_ns = 3'000'000'000,
       .repaired = true, .hand_over = true,
       .notices = {{"Recording stopped",
                    "Writing the video failed (Input/output error (os error 5)); the first 3 s were kept."}}},
      {.name = "cut short with nothing that plays: failure with the reason",
       .end = cut_short(), .disk = {.plays = 0}, .remove_files = true, .notices = {{"Recording failed", full_disk}}},
      {.name = "cut short, and the repair took the video: failure",
       .end = cut_short(), .disk = {.plays = plays_12_5_s, .repair_error = "nothing plays", .video_exists = false},
       .events_ns = 12'500'000'000, .repaired = true, .remove_files = true,
       .notices = {{"Recording failed", full_disk}}},
      {.name = "cut short, its details wait for the next start: the files stay, nothing is handed over",
       .end = cut_short(), .disk = {.plays = plays_12_5_s, .repair_error = full_disk},
       .events_ns = 12'500'000'000, .repaired = true,
       .notices = {{"Recording stopped", "The disk is full; the first 12 s were kept. Its details could not be "
                                         "written (" + full_disk + "); they are written at the next start."}}},

      // ---- a host call threw during the capture ----
      {.name = "a throw: the recording is finished as at a stop and the throw is told",
       .end = with(whole(), thrown("the screen went away")), .disk = {.video_in_fragments = true},
       .events_ns = recorded_total_ns, .info_editable = true, .remove_journal = true,
       .notices = {{"Recording failed", "the screen went away"}}},
      {.name = "a throw after the encoder failed: the files go, the throw is told",
       .end = with(encoder_failed("the encoder crashed"), thrown("no clock")), .disk = {}, .remove_files = true,
       .notices = {{"Recording failed", "no clock"}}},
      {.name = "a throw on a full disk keeps what plays",
       .end = with(cut_short(), thrown("input lost")), .disk = {.plays = plays_12_5_s},
       .events_ns = 12'500'000'000, .repaired = true, .notices = {{"Recording failed", "input lost"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFiles files(c.disk);
    const RecordingOutcome outcome = settle_recording(c.end, files);
    EXPECT_EQ(files.events_ns, c.events_ns);
    EXPECT_EQ(files.info_editable, c.info_editable);
    if (files.info_ns) {
      EXPECT_EQ(*files.info_ns, recorded_total_ns) << "the info of a whole recording has its full length";
      EXPECT_EQ(files.info_size, (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
    }
    EXPECT_EQ(files.editing_removed, c.editing_removed);
    EXPECT_EQ(files.repaired, c.repaired);
    EXPECT_EQ(outcome.remove_files, c.remove_files);
    EXPECT_EQ(outcome.remove_journal, c.remove_journal);
    EXPECT_EQ(outcome.hand_over, c.hand_over ? std::optional<std::string>(video) : std::nullopt);
    EXPECT_EQ(outcome.notices, c.notices);
  }
}

}  // namespace
}  // namespace kelvo::recording
