// The recordings folder: the files of an id, reserving ids, posters, the info file and the
// retention clean-up.
#include "src/recording/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "src/capture/capture.h"
#include "src/recording/encoder.h"
#include "platform/media.h"
#include "src/recording/events.h"
#include "src/recording/recording_format.h"
#include "src/shell/files.h"

namespace kelvo {

namespace chr = std::chrono;

// ---- files of an id ----

std::string recording_file_path(const std::string& dir, const std::string& id, const char* suffix) {
  return (std::filesystem::path(dir) / (id + suffix)).string();
}

void remove_recording_files(const std::string& dir, const std::string& id) {
  for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".events.part", ".edit.json", ".png", ".json"})
    ::unlink(recording_file_path(dir, id, suffix).c_str());
}

namespace {

struct Reservations {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> given;  // by folder
};

// Never destroyed: an export thread may reserve while static destructors run.
Reservations& reservations() {
  static auto* r = new Reservations;
  return *r;
}


enum class Claim { taken, claimed };

fw::Result<Claim> claim(const std::string& dir, const std::string& id) {
  struct stat info;
  if (::lstat(recording_file_path(dir, id, ".json").c_str(), &info) == 0) return Claim::taken;
  if (errno != ENOENT) return fw::fail(fw::os_error_text(errno));
  int fd = ::open(recording_file_path(dir, id, ".mp4").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return Claim::taken;
    return fw::fail(fw::os_error_text(errno));
  }
  ::close(fd);
  return Claim::claimed;
}

}  // namespace

fw::Result<std::string> reserve_recording_id(const std::string& dir, const std::function<LocalDateTime()>& clock,
                                             std::string_view avoid) {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  auto& given = r.given[dir];
  LocalDateTime tried = whole_millisecond(clock());
  for (;;) {
    std::string id = new_recording_id(tried);
    if (id != avoid && !given.contains(id)) {
      auto claimed = claim(dir, id);
      if (!claimed) return fw::fail(claimed.error());
      if (*claimed == Claim::claimed) {
        given.insert(id);
        return id;
      }
    }
    std::this_thread::sleep_for(chr::milliseconds(2));
    // A clock that stands still or runs back still moves the id on.
    LocalDateTime now = whole_millisecond(clock());
    tried = now > tried ? now : next_millisecond(tried);
  }
}

std::pair<std::uint32_t, std::uint32_t> poster_size(std::uint32_t width, std::uint32_t height) {
  if (width <= 480) return {width, height};
  std::uint64_t h = std::uint64_t{height} * 480 / width;
  return {480, static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

fw::Result<void> write_poster(const std::string& path, const std::uint8_t* pixels, std::uint32_t width,
                              std::uint32_t height) {
  auto [pw, ph] = poster_size(width, height);
  fw::RgbaImage poster;
  poster.width = pw;
  poster.height = ph;
  poster.pixels.assign(std::size_t{pw} * ph * 4, 0);
  scale_bgra_region(pixels, width, height, poster.pixels.data(), pw, ph, Region{0, 0, pw, ph});
  for (std::size_t i = 0; i < poster.pixels.size(); i += 4) {
    std::swap(poster.pixels[i], poster.pixels[i + 2]);
    poster.pixels[i + 3] = 255;
  }
  auto png = capture::encode_png(poster);
  if (!png) return fw::fail(png.error());
  return files::write_atomic(path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), false);
}

// ---- the info file ----

std::string serialize_recording_info(const RecordingInfo& info) {
  fw::Json j = fw::Json::object();
  j["id"] = info.id;
  j["path"] = info.path;
  j["posterPath"] = info.poster_path;
  j["width"] = std::uint64_t{info.width};
  j["height"] = std::uint64_t{info.height};
  j["durationMs"] = info.duration_ms;
  j["bytes"] = info.bytes;
  j["editable"] = info.editable;
  return j.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
}

fw::Result<RecordingInfo> write_recording_info(const std::string& dir, const std::string& id, std::uint32_t width,
                                               std::uint32_t height, std::uint64_t seconds, std::uint32_t nanos,
                                               bool editable) {
  RecordingInfo info;
  info.id = id;
  info.path = recording_file_path(dir, id, ".mp4");
  info.poster_path = recording_file_path(dir, id, ".png");
  std::error_code ec;
  auto size = std::filesystem::file_size(info.path, ec);
  if (ec) return fw::fail(fw::os_error_text(ec));
  info.width = width;
  info.height = height;
  info.duration_ms = seconds * 1000 + nanos / 1000000;
  info.bytes = size;
  info.editable = editable;
  auto written = files::write_atomic(recording_file_path(dir, id, ".json"), serialize_recording_info(info), false);
  if (!written) return fw::fail(written.error());
  return info;
}

namespace {

// Counts the bytes the parser has taken from the text, so that an error can say where reading
// stopped.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// The fields of RecordingInfo in file order.
constexpr std::array<const char*, 8> info_keys{"id", "path", "posterPath", "width", "height", "durationMs", "bytes",
                                               "editable"};

// Reads the record straight from the parser's events: the root must be an object or an array,
// values are checked as they come, so an error knows where reading stopped.
class InfoReader {
 public:
  InfoReader(const std::string& text, const std::size_t* taken) : text_(text), taken_(taken) {}

  RecordingInfo info;
  std::string error;

  bool null() { return value(Kind::other, "null"); }
  bool boolean(bool b) {
    boolean_ = b;
    return value(Kind::boolean, std::string("boolean `") + (b ? "true" : "false") + "`");
  }
  bool number_integer(fw::Json::number_integer_t n) {
    number_ = true;
    // The parser keeps "-0" as a signed zero.
    return value(Kind::negative, "integer `" + (n == 0 ? std::string("-0") : std::to_string(n)) + "`");
  }
  bool number_unsigned(fw::Json::number_unsigned_t n) {
    number_ = true;
    unsigned_ = n;
    return value(Kind::unsigned_number, "integer `" + std::to_string(n) + "`");
  }
  bool number_float(fw::Json::number_float_t, const std::string& s) {
    number_ = true;
    return value(Kind::other, "floating point `" + s + "`");
  }
  bool string(std::string& s) {
    string_ = std::move(s);
    return value(Kind::string, "string " + fw::Json(string_).dump(-1, ' ', false, fw::Json::error_handler_t::replace));
  }
  bool binary(fw::Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Mode::object, "map"); }
  bool start_array(std::size_t) { return open(Mode::array, "sequence"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ != 1) return true;
    field_.reset();
    for (std::size_t i = 0; i < info_keys.size(); ++i)
      if (k == info_keys[i]) {
        if (seen_[i]) return fail(std::string("duplicate field `") + info_keys[i] + "`");
        field_ = i;
      }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (!error.empty()) return false;
    if (done_) {
      error = "trailing characters" + where(position);
      return false;
    }
    // The parser's own words, without its "[json.exception...] parse error at ...: " head.
    std::string what = e.what();
    auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    error = what + where(position);
    return false;
  }

 private:
  enum class Mode { object, array };
  enum class Kind { string, unsigned_number, negative, boolean, other };

  // The field that a value at depth 1 goes to; none for a skipped member.
  std::optional<std::size_t> target() {
    if (mode_ == Mode::array) {
      if (index_ >= info_keys.size()) return std::nullopt;
      return index_++;
    }
    auto f = field_;
    field_.reset();
    return f;
  }

  bool value(Kind kind, const std::string& shown) {
    bool was_number = number_;
    number_ = false;
    if (depth_ == 0) {
      number_ = was_number;
      return fail("invalid type: " + shown + ", expected struct RecordingInfo");
    }
    if (depth_ != 1) return true;
    if (mode_ == Mode::array && index_ >= info_keys.size()) {
      number_ = was_number;
      return fail("trailing characters");
    }
    auto f = target();
    if (!f) return true;
    number_ = was_number;
    const std::size_t i = *f;
    seen_[i] = true;
    if (i <= 2) {
      if (kind != Kind::string) return fail_type(i, shown);
      (i == 0 ? info.id : i == 1 ? info.path : info.poster_path) = std::move(string_);
    } else if (i == 7) {
      if (kind != Kind::boolean) return fail_type(i, shown);
      info.editable = boolean_;
    } else {
      const bool wide = i == 5 || i == 6;
      const char* type = wide ? "u64" : "u32";
      if (kind == Kind::negative || (kind == Kind::unsigned_number && !wide && unsigned_ > 0xFFFFFFFFull))
        return fail("invalid value: " + shown + ", expected " + type);
      if (kind != Kind::unsigned_number) return fail_type(i, shown);
      if (i == 3) info.width = static_cast<std::uint32_t>(unsigned_);
      else if (i == 4) info.height = static_cast<std::uint32_t>(unsigned_);
      else if (i == 5) info.duration_ms = unsigned_;
      else info.bytes = unsigned_;
    }
    number_ = false;
    return true;
  }

  bool fail_type(std::size_t field, const std::string& shown) {
    static const std::array<const char*, 8> expected{"a string", "a string", "a string", "u32",
                                                     "u32",      "u64",      "u64",      "a boolean"};
    return fail("invalid type: " + shown + ", expected " + expected[field]);
  }

  bool open(Mode mode, const char* shown) {
    if (depth_ == 0) {
      mode_ = mode;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (mode_ == Mode::array && index_ >= info_keys.size()) return fail("trailing characters");
      auto f = target();
      if (f) return fail_type(*f, shown);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    if (mode_ == Mode::array) {
      if (index_ < 7)
        return fail("invalid length " + std::to_string(index_) + ", expected struct RecordingInfo with 8 elements");
    } else {
      for (std::size_t i = 0; i < 7; ++i)
        if (!seen_[i]) return fail(std::string("missing field `") + info_keys[i] + "`");
    }
    done_ = true;
    return true;
  }

  bool fail(const std::string& text) {
    std::size_t p = *taken_;
    // After a number the parser has taken one character more, unless the text ended there.
    if (number_ && p > 0 && p <= text_.size()) {
      char last = text_[p - 1];
      if (!(std::isdigit(static_cast<unsigned char>(last)) || last == '.' || last == 'e' || last == 'E' ||
            last == '+' || last == '-'))
        --p;
    }
    error = text + where(p);
    return false;
  }

  // serde_json's form: the line, and the bytes read on it.
  std::string where(std::size_t position) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  const std::string& text_;
  const std::size_t* taken_;
  Mode mode_ = Mode::object;
  int depth_ = 0;
  std::size_t index_ = 0;
  std::optional<std::size_t> field_;
  std::array<bool, 8> seen_{};
  bool done_ = false;
  bool number_ = false;
  bool boolean_ = false;
  std::uint64_t unsigned_ = 0;
  std::string string_;
};

bool regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

fw::Result<RecordingInfo> parse_recording_info(const std::string& text) {
  std::size_t taken = 0;
  InfoReader reader(text, &taken);
  CountingIterator begin(text.data(), &taken), end(text.data() + text.size(), &taken);
  bool ok = false;
  try {
    ok = fw::Json::sax_parse(begin, end, &reader, fw::Json::input_format_t::json, true, false);
  } catch (const fw::Json::exception& e) {
    return fw::fail(e.what());
  }
  if (!ok) return fw::fail(reader.error.empty() ? "invalid JSON" : reader.error);
  return std::move(reader.info);
}

fw::Result<RecordingInfo> read_recording_info(const std::string& dir, const std::string& id) {
  auto text = files::read_text(recording_file_path(dir, id, ".json"), files::small_text_limit);
  if (!text) return fw::fail(text.error());
  auto info = parse_recording_info(*text);
  if (!info) return info;
  info->editable = regular_file(recording_file_path(dir, id, ".master.mp4")) &&
                   regular_file(recording_file_path(dir, id, ".events.json"));
  return info;
}

fw::Result<std::int64_t> playable_duration(const std::string& path) {
  // Checked first: FFmpeg's open of a FIFO would wait for a writer.
  struct stat about {};
  if (::stat(path.c_str(), &about) != 0) return fw::fail(fw::os_error_text(errno));
  if (!S_ISREG(about.st_mode)) return fw::fail(std::string(files::not_regular_text));
  if (about.st_size == 0) return fw::fail("the video is empty");
  auto span = media::packet_span(path);
  if (!span) return span;
  if (*span <= 0) return fw::fail("the video holds no picture");
  return span;
}

namespace {

// The plain form where the cut-off file allows it (the fragmented one plays as well), then how
// long it plays.
fw::Result<std::int64_t> settle_video(const std::string& path) {
  // Only a regular file: opening a FIFO would wait for a writer.
  struct stat about {};
  if (::lstat(path.c_str(), &about) == 0 && S_ISREG(about.st_mode)) (void)media::trim_to_whole_fragments(path);
  auto span = playable_duration(path);
  if (!span) return span;
  if (media::fragment_samples(path)) (void)media::remux_to_plain_mp4(path);
  return playable_duration(path);
}

}  // namespace

fw::Result<RecordingInfo> repair_recording(const std::string& dir, const std::string& id) {
  const std::string video = recording_file_path(dir, id, ".mp4");
  const std::string master = recording_file_path(dir, id, ".master.mp4");
  const std::string events = recording_file_path(dir, id, ".events.json");
  const std::string journal = recording_file_path(dir, id, ".events.part");
  auto span = settle_video(video);
  if (!span) {
    remove_recording_files(dir, id);
    return fw::fail("nothing of the recording plays: " + span.error());
  }
  auto facts = media::probe_video(video);
  if (!facts) {
    remove_recording_files(dir, id);
    return fw::fail("nothing of the recording plays: " + facts.error());
  }
  std::int64_t duration = *span;

  // The master counts only with its events: kept from a finished write, else from the journal.
  bool editable = false;
  if (auto master_span = settle_video(master)) {
    duration = std::min(duration, *master_span);
    const auto [seconds, nanos] = std::pair{static_cast<std::uint64_t>(duration / recording_format::time_units_per_second),
                                            static_cast<std::uint32_t>(duration % recording_format::time_units_per_second * recording_format::nanos_per_unit)};
    if (files::read_text(events, files::events_text_limit)) {
      editable = true;
    } else if (auto text = files::read_text(journal, files::events_text_limit)) {
      if (auto read = events::parse_events_journal(*text)) {
        editable = events::write_events_file(dir, id, read->geometry, seconds, nanos, std::move(read->frames),
                                             std::move(read->cursor), std::move(read->input))
                       .has_value();
        if (!editable) {
          // Nothing is lost by waiting: the journal stays for the next start.
          return fw::fail("the events file could not be written");
        }
      }
    }
  }
  if (!editable) {
    ::unlink(master.c_str());
    ::unlink(events.c_str());
  }
  auto info = write_recording_info(dir, id, facts->width, facts->height, static_cast<std::uint64_t>(duration / recording_format::time_units_per_second),
                                   static_cast<std::uint32_t>(duration % recording_format::time_units_per_second * recording_format::nanos_per_unit), editable);
  if (!info) return fw::fail(info.error());
  ::unlink(journal.c_str());
  return info;
}

std::vector<std::string> repair_recordings(const std::string& dir) {
  namespace fs = std::filesystem;
  std::set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::string stem = name.substr(0, name.find('.'));
    if (is_id_text(stem) && (name == stem + ".events.part" || name == stem + ".mp4")) ids.insert(stem);
  }
  std::vector<std::string> repaired;
  for (const auto& id : ids) {
    struct stat about {};
    const auto exists = [&](const char* suffix) { return ::lstat(recording_file_path(dir, id, suffix).c_str(), &about) == 0; };
    if (exists(".events.part") || (!exists(".json") && exists(".master.mp4"))) {
      if (repair_recording(dir, id)) repaired.push_back(id);
    } else if (!exists(".json")) {
      // A ".mp4" alone: the claim of an id never used, or an export the end cut off.
      remove_recording_files(dir, id);
    }
  }
  return repaired;
}

namespace recording {

void clean_recordings(const std::string& dir, std::uint32_t days, const LocalDateTime& now,
                      const std::set<std::string>& keep) {
  namespace fs = std::filesystem;
  struct Entry {
    fs::path path;
    std::string stem;
    LocalDateTime at;
    fs::file_time_type made;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!files::is_valid_utf8(name)) continue;
    std::string stem = name.substr(0, name.find('.'));
    auto at = parse_id_time(stem);
    if (!at) continue;
    // The shareable video is written while the recording runs and never after: its time is
    // when the recording was made. The other files keep the least time.
    auto made = fs::file_time_type::min();
    if (name == stem + ".mp4") {
      std::error_code time_ec;
      made = it->last_write_time(time_ec);
      if (time_ec) made = fs::file_time_type::min();
    }
    entries.push_back({it->path(), std::move(stem), *at, made});
  }

  const LocalDateTime cutoff = days_before(now, days);
  // The newest recording by its files' times, not by its id: a local clock set back names the
  // recordings made after it as older ones.
  std::optional<std::pair<fs::file_time_type, std::string>> newest;
  if (days == 0)
    for (const auto& e : entries)
      if (!newest || std::pair(e.made, e.stem) > *newest) newest = std::pair(e.made, e.stem);

  for (const auto& e : entries) {
    if (keep.contains(e.stem)) continue;
    if (newest && e.stem == newest->second) continue;
    // unlink, not remove: a folder named like an id stays.
    if (e.at < cutoff) ::unlink(e.path.c_str());
  }
}

}  // namespace recording

}  // namespace kelvo
