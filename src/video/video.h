// The video project: the editable-recording check shared by the video commands, opening a
// recording for the video editor, and storing the editor's edit document beside the recording.
#pragma once

#include <string>
#include <string_view>

#include "framework/types.h"
#include "src/recording/recording_files.h"

namespace kelvo::video {

inline constexpr const char* not_editable_text = "This recording can't be edited: it has no editable master.";

// The reason for a recording whose master is there but whose events file `name` is not.
inline std::string missing_events_text(const std::string& name) {
  return "This recording can't be edited: its input events file " + name + " is missing.";
}

// The id check, then the id's info with `editable` recomputed; a recording without its master
// gives not_editable_text, one without its events file missing_events_text, and a file of the
// two that is there but no regular file says so.
fw::Result<RecordingInfo> load_editable_recording(const std::string& dir, std::string_view id);

// How much longer than its master the info file may say a recording lasts: the info counts the
// last frame's full length, the container may not.
inline constexpr std::uint64_t duration_slack_ms = 1000;

// The info file against its master, whose numbers the editor sizes its work by: the master must
// decode, have the info's size and last at least the info's duration less the slack.
fw::Result<void> check_against_master(const RecordingInfo& info, const std::string& master);

// The VideoProject of an editable recording: id, masterPath, posterPath, width, height,
// durationMs, eventsJson and editJson (null only when the edit document does not exist), in
// that order. Both texts are handed over unparsed; the events file may hold 64 MiB, the edit
// document 128 MiB.
fw::Result<fw::Json> video_open(const std::string& dir, std::string_view id);

inline constexpr const char* edit_too_large_text =
    "the edit is larger than 128 MiB and could not be read back; it was not saved";
inline constexpr const char* edit_not_json_text = "the edit is not JSON text; it was not saved";

// Stores `json` byte for byte as the id's ".edit.json", written to ".edit.json.tmp" and moved
// over it, so a reader sees the old text or the new one whole. Saves of one id run one after
// the other. A text larger than the read limit or not JSON, and an id of no editable recording
// (load_editable_recording's error), are refused and leave the old edit.
fw::Result<void> video_save_edit(const std::string& dir, std::string_view id, std::string_view json);

}  // namespace kelvo::video
