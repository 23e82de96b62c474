// What becomes of a recording once its capture has ended.
#include "src/recording/recording_outcome.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/media.h"
#include "src/recording/recording_format.h"

namespace kelvo::recording {

namespace {

bool is_full_disk(const std::string& reason) { return reason.find(std::strerror(ENOSPC)) != std::string::npos; }

// E.g. "The disk is full; the first 12 s were kept."
std::string cut_short_text(const std::string& reason, std::uint64_t seconds) {
  return (is_full_disk(reason) ? std::string("The disk is full") : "Writing the video failed (" + reason + ")") +
         "; the first " + std::to_string(seconds) + " s were kept.";
}

// What a recording that plays could not keep of what the video editor needs, and why, unless the
// text beside it says that already.
std::string editing_lost_text(const std::optional<std::string>& reason) {
  std::string lost = "the copy kept for the video editor and the input events were not kept";
  if (!reason) lost[0] = 'T';
  else if (is_full_disk(*reason)) lost = "The disk was full: " + lost;
  else lost = "T" + lost.substr(1) + " (" + *reason + ")";
  return lost + ", so this recording cannot be edited.";
}

}  // namespace

DiskOutcomeFiles::DiskOutcomeFiles(std::string folder, std::string id, RecordingGeometry geometry,
                                   std::vector<double> frames, std::vector<double> cursor, InputEvents input)
    : folder_(std::move(folder)),
      id_(std::move(id)),
      geometry_(geometry),
      frames_(std::move(frames)),
      cursor_(std::move(cursor)),
      input_(std::move(input)) {}

fw::Result<std::int64_t> DiskOutcomeFiles::playable_duration() {
  return kelvo::playable_duration(recording_file_path(folder_, id_, ".mp4"));
}

fw::Result<void> DiskOutcomeFiles::write_events(std::uint64_t seconds, std::uint32_t nanos) {
  return events::write_events_file(folder_, id_, geometry_, seconds, nanos, std::move(frames_), std::move(cursor_),
                                   std::move(input_));
}

void DiskOutcomeFiles::remove_editing_files() {
  events::remove_file_quiet(events::master_file_path(folder_, id_));
  events::remove_file_quiet(events::events_file_path(folder_, id_));
}

fw::Result<RecordingInfo> DiskOutcomeFiles::write_info(std::uint32_t width, std::uint32_t height,
                                                       std::uint64_t seconds, std::uint32_t nanos, bool editable) {
  return write_recording_info(folder_, id_, width, height, seconds, nanos, editable);
}

fw::Result<RecordingInfo> DiskOutcomeFiles::repair() { return repair_recording(folder_, id_); }

bool DiskOutcomeFiles::video_exists() { return ::access(recording_file_path(folder_, id_, ".mp4").c_str(), F_OK) == 0; }

bool DiskOutcomeFiles::video_in_fragments() {
  return media::fragment_samples(recording_file_path(folder_, id_, ".mp4")).has_value();
}

bool DiskOutcomeFiles::master_in_fragments() {
  return media::fragment_samples(events::master_file_path(folder_, id_)).has_value();
}

RecordingOutcome settle_recording(const RecordingEnd& end, OutcomeFiles& files) {
  RecordingOutcome outcome;
  std::optional<std::string> failure = end.encoder_failure;
  if (!failure && end.encoder_gone && !end.cut_short) failure = "the encoder stopped unexpectedly";
  std::optional<RecordingInfo> info;
  // Set when the video was cut short, or left unrewritten, but what it holds is kept: what the user hears.
  std::optional<std::string> kept_short;

  if (!failure && end.cut_short) {
    // Writing stopped early (a full disk): what plays is kept, with the duration it really has.
    const auto held = files.playable_duration();
    if (!held) {
      failure = *end.cut_short;
    } else {
      using recording_format::nanos_per_unit, recording_format::time_units_per_second;
      const auto recorded = static_cast<std::int64_t>(end.seconds) * time_units_per_second + end.nanos / nanos_per_unit;
      const std::int64_t kept = std::min(*held, recorded);
      const auto seconds = static_cast<std::uint64_t>(kept / time_units_per_second);
      const auto nanos = static_cast<std::uint32_t>(kept % time_units_per_second * nanos_per_unit);
      // The events from memory where they fit on the disk, else from the journal; the info
      // from what the videos hold. What cannot be written now waits for the next start.
      if (end.master) (void)files.write_events(seconds, nanos);
      kept_short = cut_short_text(*end.cut_short, seconds);
      if (auto repaired = files.repair()) {
        info = std::move(*repaired);
        if (!info->editable || end.master_lost) *kept_short += " " + editing_lost_text(std::nullopt);
      } else if (!files.video_exists()) {
        failure = *end.cut_short;
      } else {
        *kept_short += " Its details could not be written (" + repaired.error() + "); they are written at the next start.";
      }
    }
  } else if (!failure) {
    std::optional<std::string> editing_lost = end.master_lost;
    bool events_written = false;
    if (end.master) {
      auto written = events::report_events_write_error(files.write_events(end.seconds, end.nanos));
      events_written = written.has_value();
      if (!written) editing_lost = written.error();
    }
    if (!events_written) files.remove_editing_files();
    if (auto written = files.write_info(end.width, end.height, end.seconds, end.nanos, end.master && events_written)) {
      info = std::move(*written);
      outcome.remove_journal = true;
      // The writers rewrite a finished video with its index in front; one still in fragments was
      // not rewritten (a full disk): it plays, but the user should hear of it.
      if (files.video_in_fragments())
        kept_short = std::string("The video was kept as it was written while recording: rewriting it with its index "
                                 "in front failed, so some players may not seek in it.");
      if (info->editable && files.master_in_fragments()) {
        const std::string master = "The copy kept for the video editor was left as it was written while recording: "
                                   "rewriting it with its index in front failed, so the editor may seek in it slowly.";
        kept_short = kept_short ? *kept_short + " " + master : master;
      }
      if (editing_lost) {
        const std::string lost = editing_lost_text(*editing_lost);
        kept_short = kept_short ? *kept_short + " " + lost : lost;
      }
    } else {
      failure = written.error();
    }
  }

  if (failure || end.thrown) {
    outcome.remove_files = failure.has_value();
    outcome.notices.push_back({"Recording failed", end.thrown ? *end.thrown : *failure});
  } else if (!info) {
    outcome.notices.push_back({"Recording stopped", *kept_short});
  } else {
    if (end.reached_limit) outcome.notices.push_back({"Recording stopped", std::string(limit_reached_text)});
    if (kept_short) outcome.notices.push_back({end.cut_short ? "Recording stopped" : "Recording saved", *kept_short});
    outcome.hand_over = info->path;
  }
  return outcome;
}

}  // namespace kelvo::recording
