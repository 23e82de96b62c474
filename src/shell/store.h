// The capture store: the captures folder, capture ids, the recent list, the document reads and
// atomic writes, and retention.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"
#include "src/shell/local_time.h"

namespace kelvo {

// One listed capture: its id and the id's date and time as "%Y-%m-%d %H:%M:%S".
struct RecentEntry {
  std::string id;
  std::string at;

  friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

// {"id", "at"}.
fw::Json to_json(const RecentEntry& entry);

// The reply of store_load: the id, the full path of its PNG and the document text.
struct LoadedCapture {
  std::string id;
  std::string png_path;
  std::string json;
};

// {"id", "pngPath", "json"}, the document as a JSON string.
fw::Json to_json(const LoadedCapture& capture);

// Capture ids are made by new_recording_id (recording_files.h) from the local time.
struct CaptureStore {
  std::string dir;

  // The store over `dir`, which is created with any missing parents.
  static fw::Result<CaptureStore> open(std::string dir);

  // store_load: checks the id and reads id + ".json" as UTF-8 text.
  fw::Result<LoadedCapture> load(const std::string& id) const;

  // The full path of the capture's picture, id + ".png", for an id that passed the id test.
  std::string png_path(const std::string& id) const;

  // store_write_doc over this store's folder.
  fw::Result<void> write_doc(const std::string& id, const std::string& json) const;
};

// Checks the id, that `json` is a JSON text the store can read back (no larger than the read
// limit) and that the capture's PNG exists, then writes `json` to id + ".json.tmp" and renames it
// over id + ".json": the old document stays whole when any step fails.
fw::Result<void> store_write_doc(const std::string& dir, const std::string& id, const std::string& json);

namespace store {

inline constexpr std::string_view document_too_large_text =
    "the document is larger than 128 MiB and could not be read back; it was not saved";
inline constexpr std::string_view not_json_text = "the document is not JSON text; it was not saved";
inline constexpr std::string_view no_such_capture_text = "no such capture";

// Success, or "bad capture id" for a text that is not a capture id of ASCII digits and hyphens.
fw::Result<void> check_capture_id(std::string_view id);

// Every capture (a "<id>.png" entry) of the folder, newest first by the time of its PNG, then
// by id, a PNG dated later than now after all the others; the folder's error text when it cannot
// be opened.
fw::Result<std::vector<RecentEntry>> list_recent(const std::string& dir);

// Removes the captures at position `max_entries` or later of the list and those whose id time
// is before `now` minus `days` days; returns how many it removed. Captures in `keep` (in use or
// just made) always stay, and so does the newest one when `days` or `max_entries` is 0.
fw::Result<std::uint64_t> prune_captures(const std::string& dir, std::uint32_t days, std::uint64_t max_entries,
                                         const LocalDateTime& now, const std::set<std::string>& keep);

// Removes every document (id + ".json") whose capture's PNG is not there, as a kill in the
// middle of a prune leaves one; returns their ids. A PNG that cannot be looked at keeps its document.
std::vector<std::string> remove_orphan_documents(const std::string& dir);

// A new capture id for `now` that names no capture of `dir` and no id given before by this
// process: when it would, the next free millisecond.
std::string new_capture_id(const std::string& dir, const LocalDateTime& now);

}  // namespace store

}  // namespace kelvo
