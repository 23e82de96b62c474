// The video project: the editable check, the project of the video editor and its edit document.
#include "src/video/video.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstddef>
#include <map>
#include <mutex>

#include "platform/media.h"
#include "src/recording/recording_format.h"
#include "src/shell/files.h"

namespace kelvo::video {

namespace {

// Two saves of one recording would write the same temporary file; each edit document gets a
// lock of its own, kept only while someone holds or waits for it.
struct SaveLock {
  std::mutex mutex;
  std::size_t users = 0;
};

struct SaveLocks {
  std::mutex mutex;
  std::map<std::string, SaveLock> by_path;
};

// Never destroyed: a worker may still save while static destructors run.
SaveLocks& save_locks() {
  static auto* locks = new SaveLocks;
  return *locks;
}

class SaveTurn {
 public:
  explicit SaveTurn(const std::string& path) {
    auto& locks = save_locks();
    {
      std::lock_guard lock(locks.mutex);
      entry_ = locks.by_path.try_emplace(path).first;
      ++entry_->second.users;
    }
    entry_->second.mutex.lock();
  }
  ~SaveTurn() {
    entry_->second.mutex.unlock();
    auto& locks = save_locks();
    std::lock_guard lock(locks.mutex);
    if (--entry_->second.users == 0) locks.by_path.erase(entry_);
  }
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

 private:
  std::map<std::string, SaveLock>::iterator entry_;
};

}  // namespace

fw::Result<RecordingInfo> load_editable_recording(const std::string& dir, std::string_view id) {
  if (auto valid = validate_recording_id(id); !valid) return fw::fail(valid.error());
  auto info = read_recording_info(dir, std::string(id));
  if (!info) return info;
  if (!info->editable) {
    // The first of the two files that is missing or no regular file is the reason to give.
    for (const char* suffix : {".master.mp4", ".events.json"}) {
      const std::string path = recording_file_path(dir, std::string(id), suffix);
      const std::string name = files::lossy_utf8(std::filesystem::path(path).filename().string());
      std::error_code ec;
      const auto status = std::filesystem::status(path, ec);
      if (std::filesystem::is_regular_file(status)) continue;
      if (std::filesystem::exists(status))
        return fw::fail("This recording can't be edited: " + name + " is " + std::string(files::not_regular_text) + ".");
      if (std::string_view(suffix) == ".master.mp4") return fw::fail(not_editable_text);
      return fw::fail(missing_events_text(name));
    }
    return fw::fail(not_editable_text);
  }
  return info;
}

fw::Result<void> check_against_master(const RecordingInfo& info, const std::string& master) {
  auto facts = media::probe_video(master);
  if (!facts) return fw::fail("the master video does not decode: " + facts.error());
  if (facts->width != info.width || facts->height != info.height)
    return fw::fail("the info file gives a size of " + std::to_string(info.width) + "×" + std::to_string(info.height) +
                    ", the master video is " + std::to_string(facts->width) + "×" + std::to_string(facts->height));
  const std::uint64_t master_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(facts->duration, 0) / recording_format::units_per_ms);
  if (facts->duration <= 0 || info.duration_ms > master_ms + duration_slack_ms)
    return fw::fail("the info file gives a duration of " + std::to_string(info.duration_ms) +
                    " ms, the master video lasts " + std::to_string(master_ms) + " ms");
  return {};
}

namespace {

fw::Result<void> check_master_inside(const std::string& dir, const std::string& master) {
  // The page plays the master through the asset route, which serves nothing outside the data
  // folder: a master linked out of it would open an editor with no picture.
  std::error_code ec;
  const auto real_dir = std::filesystem::canonical(dir, ec);
  if (ec) return fw::fail(fw::os_error_text(ec));
  const auto real_master = std::filesystem::canonical(master, ec);
  if (ec) return {};  // a master that is not there is the probe's to report
  const auto [end, _] = std::mismatch(real_dir.begin(), real_dir.end(), real_master.begin(), real_master.end());
  if (end == real_dir.end() && real_master != real_dir) return {};
  return fw::fail("This recording can't be edited: its master video " +
                  files::lossy_utf8(std::filesystem::path(master).filename().string()) + " is a link to " +
                  files::lossy_utf8(real_master.string()) + ", outside the recordings folder, and the editor plays only what lies inside it.");
}

}  // namespace

fw::Result<fw::Json> video_open(const std::string& dir, std::string_view id) {
  auto info = load_editable_recording(dir, id);
  if (!info) return fw::fail(info.error());
  const std::string name(id);
  const std::string master = recording_file_path(dir, name, ".master.mp4");
  if (auto inside = check_master_inside(dir, master); !inside) return fw::fail(inside.error());
  if (auto checked = check_against_master(*info, master); !checked) return fw::fail(checked.error());
  auto events = files::read_text(recording_file_path(dir, name, ".events.json"), files::events_text_limit);
  if (!events) return fw::fail(events.error());
  fw::Json edit;  // null: there is no edit document yet
  if (auto text = files::read_text(recording_file_path(dir, name, ".edit.json"), files::document_text_limit)) {
    edit = std::move(*text);
  } else if (text.error() != fw::os_error_text(ENOENT)) {
    return fw::fail(text.error());
  }

  fw::Json project = fw::Json::object();
  project["id"] = name;
  project["masterPath"] = files::lossy_utf8(master);
  project["posterPath"] = info->poster_path;
  project["width"] = info->width;
  project["height"] = info->height;
  project["durationMs"] = info->duration_ms;
  project["eventsJson"] = std::move(*events);
  project["editJson"] = std::move(edit);
  return project;
}

fw::Result<void> video_save_edit(const std::string& dir, std::string_view id, std::string_view json) {
  if (auto valid = validate_recording_id(id); !valid) return fw::fail(valid.error());
  // What is written must read back through video_open: the same limit, and a JSON text.
  if (json.size() > files::document_text_limit) return fw::fail(std::string(edit_too_large_text));
  if (!fw::Json::accept(json)) return fw::fail(std::string(edit_not_json_text));
  // An edit of no recording, or of one the editor cannot open, is never kept.
  if (auto recording = load_editable_recording(dir, id); !recording) return fw::fail(recording.error());
  const std::string name(id);
  const std::string document = recording_file_path(dir, name, ".edit.json");
  SaveTurn turn(document);
  return files::write_atomic(document, json, false);
}

}  // namespace kelvo::video
