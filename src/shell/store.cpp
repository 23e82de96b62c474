// The capture store over the captures folder: nothing is cached, every call reads the folder.
#include "src/shell/store.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>

#include "src/shell/files.h"
#include "src/shell/ids.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

std::string in_dir(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

}  // namespace

fw::Json to_json(const RecentEntry& entry) { return fw::Json{{"id", entry.id}, {"at", entry.at}}; }

fw::Json to_json(const LoadedCapture& capture) {
  fw::Json out = fw::Json::object();
  out["id"] = capture.id;
  out["pngPath"] = capture.png_path;
  out["json"] = capture.json;
  return out;
}

fw::Result<CaptureStore> CaptureStore::open(std::string dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fw::fail(fw::os_error_text(ec.value()));
  return CaptureStore{std::move(dir)};
}

fw::Result<LoadedCapture> CaptureStore::load(const std::string& id) const {
  if (auto ok = store::check_capture_id(id); !ok) return fw::fail(ok.error());
  auto text = files::read_text(in_dir(dir, id + ".json"));
  if (!text) return fw::fail(text.error());
  return LoadedCapture{id, png_path(id), std::move(*text)};
}

std::string CaptureStore::png_path(const std::string& id) const { return in_dir(dir, id + ".png"); }

fw::Result<void> CaptureStore::write_doc(const std::string& id, const std::string& json) const {
  return store_write_doc(dir, id, json);
}

fw::Result<void> store_write_doc(const std::string& dir, const std::string& id, const std::string& json) {
  if (auto ok = store::check_capture_id(id); !ok) return ok;
  // What is written must read back: the same limit as the read, and a JSON text.
  if (json.size() > files::document_text_limit) return fw::fail(std::string(store::document_too_large_text));
  if (!fw::Json::accept(json)) return fw::fail(std::string(store::not_json_text));
  struct stat info;
  if (::lstat(in_dir(dir, id + ".png").c_str(), &info) != 0) return fw::fail(std::string(store::no_such_capture_text));
  return files::write_atomic(in_dir(dir, id + ".json"), json, false);
}

namespace store {

fw::Result<void> check_capture_id(std::string_view id) {
  if (!is_id_text(id)) return fw::fail("bad capture id");
  return {};
}

fw::Result<std::vector<RecentEntry>> list_recent(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fw::fail(fw::os_error_text(ec.value()));
  struct Listed {
    std::string stem;
    LocalDateTime at;
    bool dated_true;  // not later than now
    fs::file_time_type made;
  };
  // A PNG dated later than now was written while the clock ran ahead: the capture was made before
  // now, though when is not known, so it ranks below every capture whose time can be true and
  // never above one made since. The margin lets a file system whose clock runs a little ahead of
  // ours (a network share) date a capture made now as made now.
  const auto latest_true = fs::file_time_type::clock::now() + std::chrono::minutes(5);
  std::vector<Listed> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // A name whose only "." is its first character has no extension.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "png") != 0) continue;
    std::string stem = name.substr(0, dot);
    if (!files::is_valid_utf8(stem)) continue;
    auto at = parse_id_time(stem);
    if (!at) continue;
    std::error_code time_ec;
    auto made = it->last_write_time(time_ec);
    if (time_ec) made = fs::file_time_type::min();
    kept.push_back({std::move(stem), *at, made <= latest_true, made});
  }
  // The PNG is written once, when the capture is made: its time orders captures even when the
  // local clock that named them went back. Equal times fall back to the ids in byte order.
  std::sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.dated_true, a.made, a.stem) > std::tie(b.dated_true, b.made, b.stem);
  });
  std::vector<RecentEntry> entries;
  entries.reserve(kept.size());
  for (auto& e : kept) entries.push_back({std::move(e.stem), format_date_time(e.at)});
  return entries;
}

fw::Result<std::uint64_t> prune_captures(const std::string& dir, std::uint32_t days, std::uint64_t max_entries,
                                         const LocalDateTime& now, const std::set<std::string>& keep) {
  auto entries = list_recent(dir);
  if (!entries) return fw::fail(entries.error());
  const LocalDateTime cutoff = days_before(now, days);
  // A zero would otherwise take the capture that was just made.
  const bool spare_newest = days == 0 || max_entries == 0;
  std::uint64_t removed = 0;
  for (std::uint64_t position = 0; position < entries->size(); ++position) {
    const std::string& id = (*entries)[position].id;
    if (keep.contains(id) || (spare_newest && position == 0)) continue;
    // The listing parsed every id.
    bool too_old = *parse_id_time(id) < cutoff;
    if (position < max_entries && !too_old) continue;
    // unlink, not remove: a folder named like a capture is listed but never deleted.
    ::unlink(in_dir(dir, id + ".png").c_str());
    ::unlink(in_dir(dir, id + ".json").c_str());
    ++removed;
  }
  return removed;
}

std::vector<std::string> remove_orphan_documents(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view suffix = ".json";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string id = name.substr(0, name.size() - suffix.size());
    if (!is_id_text(id)) continue;
    struct stat info;
    if (::lstat(in_dir(dir, id + ".png").c_str(), &info) == 0 || errno != ENOENT) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(id);
  }
  return removed;
}

std::string new_capture_id(const std::string& dir, const LocalDateTime& now) {
  // Ids given by this process that may not have their files yet. Never destroyed: a capture
  // may finish while static destructors run.
  struct Given {
    std::mutex mutex;
    std::set<std::string> ids;
  };
  static auto* given = new Given;
  std::lock_guard lock(given->mutex);
  // A file that cannot be looked at leaves the id free: its write then says why it failed.
  auto exists = [&](const std::string& name) {
    struct stat info;
    return ::lstat(in_dir(dir, name).c_str(), &info) == 0;
  };
  for (LocalDateTime tried = whole_millisecond(now);; tried = next_millisecond(tried)) {
    std::string id = new_recording_id(tried);
    // A clock that went back (a repeated hour) meets the ids it gave before.
    if (given->ids.contains(id) || exists(id + ".png") || exists(id + ".json")) continue;
    given->ids.insert(id);
    return id;
  }
}

}  // namespace store

}  // namespace kelvo
