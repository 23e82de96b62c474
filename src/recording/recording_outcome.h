// What becomes of a recording once its capture has ended: which of its files stay, what is
// written of it, and what the user is told. The record thread gathers what happened, hands the
// files over behind an interface, and does what the outcome says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"
#include "src/recording/events.h"
#include "src/recording/recording_files.h"

namespace kelvo::recording {

// Said when a recording ends at the longest it can run, so that the stop is not taken for a fault.
inline constexpr std::string_view limit_reached_text =
    "The recording reached the longest a recording can run, 30 minutes, and stopped there; it was saved.";

// What the end of the capture left.
struct RecordingEnd {
  // Why the encoder ended without a video (it crashed, or wrote nothing), else nothing.
  std::optional<std::string> encoder_failure;
  std::uint32_t width = 0;  // the videos' size
  std::uint32_t height = 0;
  bool master = false;  // the editable master holds every frame and was finished
  // Why the master could not be started, written or finished, which the user is told.
  std::optional<std::string> master_lost;
  // Writing stopped early (a full disk): why. The shareable video holds the frames written before.
  std::optional<std::string> cut_short;
  bool encoder_gone = false;           // the frame channel closed while the capture ran
  std::optional<std::string> thrown;   // what a host call threw, which ended the capture
  bool reached_limit = false;          // the capture ran to longest_recording
  // How long the capture ran: whole seconds and the nanoseconds beyond them.
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The recording's files as the outcome reads and writes them.
class OutcomeFiles {
 public:
  virtual ~OutcomeFiles() = default;
  // How long the shareable video plays (its last packet's end, 100-ns units).
  virtual fw::Result<std::int64_t> playable_duration() = 0;
  // The events file of that length from what the capture collected; called once at most.
  virtual fw::Result<void> write_events(std::uint64_t seconds, std::uint32_t nanos) = 0;
  // The master and the events file go: the recording stays, but not editable.
  virtual void remove_editing_files() = 0;
  virtual fw::Result<RecordingInfo> write_info(std::uint32_t width, std::uint32_t height, std::uint64_t seconds,
                                               std::uint32_t nanos, bool editable) = 0;
  // Makes the recording whole from what is on disk, as the next start would (repair_recording).
  virtual fw::Result<RecordingInfo> repair() = 0;
  virtual bool video_exists() = 0;
  // Still fragmented: the rewrite with its index in front failed.
  virtual bool video_in_fragments() = 0;
  virtual bool master_in_fragments() = 0;
};

// The files of `id` in `folder`, with the events the capture collected.
class DiskOutcomeFiles final : public OutcomeFiles {
 public:
  DiskOutcomeFiles(std::string folder, std::string id, RecordingGeometry geometry, std::vector<double> frames,
                   std::vector<double> cursor, InputEvents input);
  fw::Result<std::int64_t> playable_duration() override;
  fw::Result<void> write_events(std::uint64_t seconds, std::uint32_t nanos) override;
  void remove_editing_files() override;
  fw::Result<RecordingInfo> write_info(std::uint32_t width, std::uint32_t height, std::uint64_t seconds,
                                       std::uint32_t nanos, bool editable) override;
  fw::Result<RecordingInfo> repair() override;
  bool video_exists() override;
  bool video_in_fragments() override;
  bool master_in_fragments() override;

 private:
  std::string folder_, id_;
  RecordingGeometry geometry_;
  std::vector<double> frames_, cursor_;
  InputEvents input_;
};

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

struct RecordingOutcome {
  bool remove_files = false;    // the recording failed: every file of the id goes
  bool remove_journal = false;  // the files are written out, so the journal has done its work
  // The saved video, copied to the clipboard and shown in the panel; nothing when the recording
  // failed or its details wait for the next start.
  std::optional<std::string> hand_over;
  std::vector<Notice> notices;  // told in this order, ahead of the hand-over
};

// Failure when the encoder gave no video, went away under the capture, or nothing could be
// saved; a video cut short keeps what plays, with its real length; a whole one gets its events
// (with the master) and its info. A throw is what ended the recording, so it is the failure told,
// though the files it left whole stay.
RecordingOutcome settle_recording(const RecordingEnd& end, OutcomeFiles& files);

}  // namespace kelvo::recording
