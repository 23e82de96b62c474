// The recordings folder: the files of an id, reserving a new id, the poster, the info file and the
// retention clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/types.h"
#include "src/shell/ids.h"
#include "src/shell/local_time.h"

namespace kelvo {

// The info record of a recording id, stored as the id's ".json" file.
struct RecordingInfo {
  std::string id;
  std::string path;         // the id's ".mp4"
  std::string poster_path;  // the id's ".png", whether or not it exists
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;  // size of the ".mp4" when written
  bool editable = false;
};

// `<dir>/<id><suffix>`.
std::string recording_file_path(const std::string& dir, const std::string& id, const char* suffix);

// Deletes the id's ".mp4", ".master.mp4", ".events.json", ".events.part", ".edit.json", ".png"
// and ".json", in that order; every failure is ignored.
void remove_recording_files(const std::string& dir, const std::string& id);

// Takes the id of a new recording or export in `dir`: under a process-wide lock, the first id from
// the clock's time on whose ".json" is absent and whose ".mp4" this call creates. That empty
// ".mp4" stays as the claim; a caller that fails later deletes the id's files with
// remove_recording_files. A taken id waits 2 ms and reads the clock again, or steps 1 ms past
// the last id tried when the clock has not passed it. `avoid`, and every id this process has
// handed out for `dir`, are never given: the encoder deletes and recreates the ".mp4" when it
// starts, so the file alone does not hold the claim throughout.
fw::Result<std::string> reserve_recording_id(const std::string& dir, const std::function<LocalDateTime()>& clock,
                                             std::string_view avoid = {});

// The poster of a BGRA frame (at least width × height × 4 bytes): at most 480 wide, scaled by
// area averaging, opaque RGBA PNG written to `path`. An error is the PNG encoder's or the file
// system's text.
fw::Result<void> write_poster(const std::string& path, const std::uint8_t* pixels, std::uint32_t width,
                              std::uint32_t height);

// The poster size of a width × height frame.
std::pair<std::uint32_t, std::uint32_t> poster_size(std::uint32_t width, std::uint32_t height);

// Writes the id's ".json" from the ".mp4"'s size; durationMs = seconds × 1000 + nanos / 10^6.
fw::Result<RecordingInfo> write_recording_info(const std::string& dir, const std::string& id, std::uint32_t width,
                                               std::uint32_t height, std::uint64_t seconds, std::uint32_t nanos,
                                               bool editable);

// Compact JSON, keys in the record's order.
std::string serialize_recording_info(const RecordingInfo& info);

// Parses a record's text by the info reader's rules (errors end with the line and column).
fw::Result<RecordingInfo> parse_recording_info(const std::string& text);

// Reads the id's ".json" (the id has passed the check) and recomputes `editable`.
fw::Result<RecordingInfo> read_recording_info(const std::string& dir, const std::string& id);

// How long the video at `path` plays, in 100-ns units (its last packet's end); an error when
// it is no regular file or holds nothing that plays.
fw::Result<std::int64_t> playable_duration(const std::string& path);

// Makes a recording that the end of the program cut off whole from what is on disk: its videos
// rewritten plain where they can be, the events file from the journal, the info from the video
// that plays; the journal goes. A recording with nothing playable loses every file. The error
// says why it was removed, or (with the files kept) what could not be written.
fw::Result<RecordingInfo> repair_recording(const std::string& dir, const std::string& id);

// At start, before any recording or export can run: every recording left with its journal, or
// with videos but no info, made whole; a claimed id or an export that never finished (a ".mp4"
// alone, without info or master) removed. Returns the ids made whole.
std::vector<std::string> repair_recordings(const std::string& dir);

namespace recording {

// Deletes every file of `dir` whose name up to its first "." parses as an id earlier than `now`
// minus `days` days. Files of the ids in `keep` are never deleted, and with `days` 0 neither are
// those of the newest recording in the folder (by the time of its ".mp4", then by id): a recording that is running or was just made must not
// go. Failures are passed over silently.
void clean_recordings(const std::string& dir, std::uint32_t days, const LocalDateTime& now,
                      const std::set<std::string>& keep);

}  // namespace recording

}  // namespace kelvo
