// The recording events file ".events.json".
#include "src/recording/events.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include "src/shell/files.h"

namespace kelvo::events {

namespace {

void write_key(std::string& out, std::string_view key) {
  out += fw::Json(std::string(key)).dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  out += ':';
}

void write_string(std::string& out, const std::string& s) {
  out += fw::Json(s).dump(-1, ' ', false, fw::Json::error_handler_t::replace);
}

void begin_member(ObjectWriter& writer, std::string_view key) {
  if (!writer.first) writer.out += ',';
  writer.first = false;
  write_key(writer.out, key);
}

// Keeps the entries of `stride` numbers whose first number is at most `limit`; a last
// incomplete entry and an entry whose t is not a number are dropped.
void trim(std::vector<double>& list, std::size_t stride, double limit) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i + stride <= list.size(); i += stride) {
    if (!(list[i] <= limit)) continue;
    for (std::size_t k = 0; k < stride; ++k) list[kept + k] = list[i + k];
    kept += stride;
  }
  list.resize(kept);
}

double round_half_away(double v) { return std::round(v); }

}  // namespace

void json_write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's writer: the shortest digits that read back, a whole value with ".0".
  out += fw::Json(value).dump();
}

void json_write_f64_array(ObjectWriter& writer, std::string_view key, const std::vector<double>& values) {
  begin_member(writer, key);
  writer.out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) writer.out += ',';
    json_write_f64(writer.out, values[i]);
  }
  writer.out += ']';
}

void serialize_key_event(ObjectWriter& writer, const std::vector<KeyEvent>& keys) {
  begin_member(writer, "keys");
  std::string& out = writer.out;
  out += '[';
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const KeyEvent& k = keys[i];
    if (i) out += ',';
    out += "{\"t\":";
    json_write_f64(out, k.t);
    out += ",\"key\":";
    write_string(out, k.key);
    if (k.text) {
      out += ",\"text\":";
      write_string(out, *k.text);
    }
    out += k.ctrl ? ",\"ctrl\":true" : ",\"ctrl\":false";
    out += k.alt ? ",\"alt\":true" : ",\"alt\":false";
    out += k.shift ? ",\"shift\":true" : ",\"shift\":false";
    out += k.win ? ",\"win\":true" : ",\"win\":false";
    if (k.repeat) out += ",\"repeat\":true";
    out += '}';
  }
  out += ']';
}

double duration_ms(std::uint64_t seconds, std::uint32_t nanos) {
  return round_half_away(((static_cast<double>(nanos) / 1e9) + static_cast<double>(seconds)) * 1000 * 10) / 10;
}

namespace {

// The lists an events file and each journal line hold, in the file's order.
void write_event_lists(ObjectWriter& writer, const std::vector<double>& frames, const std::vector<double>& cursor,
                       const InputEvents& input, const std::vector<KeyEvent>& keys) {
  json_write_f64_array(writer, "frames", frames);
  json_write_f64_array(writer, "cursor", cursor);
  json_write_f64_array(writer, "clicks", input.clicks);
  json_write_f64_array(writer, "wheel", input.wheel);
  serialize_key_event(writer, keys);
}

}  // namespace

std::string events_document(const RecordingGeometry& geometry, std::uint64_t seconds, std::uint32_t nanos,
                            std::vector<double> frames, std::vector<double> cursor, InputEvents input) {
  const double scale =
      round_half_away(static_cast<double>(geometry.outWidth) / static_cast<double>(geometry.width) * 1e6) / 1e6;
  const double duration = duration_ms(seconds, nanos);

  trim(frames, 2, duration);
  trim(cursor, 4, duration);
  trim(input.wheel, 4, duration);
  trim(input.clicks, 5, duration);
  for (std::size_t i = 0; i + 5 <= input.clicks.size(); i += 5)
    if (input.clicks[i + 4] > duration) input.clicks[i + 4] = -1;
  std::vector<KeyEvent> keys;
  for (auto& k : input.keys)
    if (k.t <= duration) keys.push_back(std::move(k));

  std::string out;
  out.reserve(64 + (frames.size() + cursor.size() + input.clicks.size() + input.wheel.size()) * 8 + keys.size() * 96);
  out += "{\"version\":1,\"width\":" + std::to_string(geometry.outWidth) +
         ",\"height\":" + std::to_string(geometry.outHeight) + ",\"scale\":";
  json_write_f64(out, scale);
  out += ",\"durationMs\":";
  json_write_f64(out, duration);
  if (!input.available) out += ",\"input\":false";
  ObjectWriter writer{out, false};
  write_event_lists(writer, frames, cursor, input, keys);
  out += '}';
  return out;
}

fw::Result<void> write_events_file(const std::string& folder, const std::string& id,
                                   const RecordingGeometry& geometry, std::uint64_t seconds, std::uint32_t nanos,
                                   std::vector<double> frames, std::vector<double> cursor, InputEvents input) {
  std::string document =
      events_document(geometry, seconds, nanos, std::move(frames), std::move(cursor), std::move(input));
  return files::write_atomic(events_file_path(folder, id), document, false);
}

fw::Result<void> report_events_write_error(fw::Result<void> result) {
  if (!result) std::fprintf(stderr, "kelvo: could not write recording events: %s\n", result.error().c_str());
  return result;
}

std::string journal_header(const RecordingGeometry& g, bool input) {
  return "{\"journal\":1,\"x\":" + std::to_string(g.x) + ",\"y\":" + std::to_string(g.y) +
         ",\"width\":" + std::to_string(g.width) + ",\"height\":" + std::to_string(g.height) +
         ",\"outWidth\":" + std::to_string(g.outWidth) + ",\"outHeight\":" + std::to_string(g.outHeight) +
         (input ? "" : ",\"input\":false") + "}\n";
}

std::string journal_chunk(double t, const std::vector<double>& frames, const std::vector<double>& cursor,
                          const InputEvents& input) {
  std::string out = "{\"t\":";
  json_write_f64(out, t);
  ObjectWriter writer{out, false};
  write_event_lists(writer, frames, cursor, input, input.keys);
  out += "}\n";
  return out;
}

namespace {

// Appends the numbers of `list` (nulls as NaN); false for anything else.
bool numbers(const fw::Json& line, const char* key, std::vector<double>& into) {
  auto it = line.find(key);
  if (it == line.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& n : *it) {
    if (n.is_number()) into.push_back(n.get<double>());
    else if (n.is_null()) into.push_back(std::nan(""));
    else return false;
  }
  return true;
}

bool keys_of(const fw::Json& line, std::vector<KeyEvent>& into) {
  auto it = line.find("keys");
  if (it == line.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& k : *it) {
    if (!k.is_object() || !k.contains("t") || !k["t"].is_number() || !k.contains("key") || !k["key"].is_string())
      return false;
    KeyEvent e;
    e.t = k["t"].get<double>();
    e.key = k["key"].get<std::string>();
    if (k.contains("text") && k["text"].is_string()) e.text = k["text"].get<std::string>();
    auto flag = [&k](const char* name) { return k.contains(name) && k[name].is_boolean() && k[name].get<bool>(); };
    e.ctrl = flag("ctrl");
    e.alt = flag("alt");
    e.shift = flag("shift");
    e.win = flag("win");
    e.repeat = flag("repeat");
    into.push_back(std::move(e));
  }
  return true;
}

}  // namespace

fw::Result<EventsJournal> parse_events_journal(std::string_view text) {
  EventsJournal journal;
  bool header = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A line without its line end is one the crash cut off.
    if (end == std::string_view::npos) break;
    fw::Json line = fw::Json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!line.is_object()) {
      if (!header) break;
      continue;
    }
    if (!header) {
      auto u32 = [&line](const char* key) -> std::optional<std::uint32_t> {
        auto it = line.find(key);
        if (it == line.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
      };
      auto i32 = [&line](const char* key) -> std::optional<std::int32_t> {
        auto it = line.find(key);
        if (it == line.end() || !it->is_number_integer()) return std::nullopt;
        return static_cast<std::int32_t>(it->get<std::int64_t>());
      };
      auto x = i32("x"), y = i32("y");
      auto w = u32("width"), h = u32("height"), ow = u32("outWidth"), oh = u32("outHeight");
      if (!line.contains("journal") || !x || !y || !w || !h || !ow || !oh || *w == 0) break;
      journal.geometry = RecordingGeometry{*x, *y, *w, *h, *ow, *oh};
      // A recording made whole from its journal still says that it could have no clicks or keys.
      auto input = line.find("input");
      journal.input.available = !(input != line.end() && input->is_boolean() && !input->get<bool>());
      header = true;
      continue;
    }
    // A line is taken whole or not at all, so that the lists keep their strides.
    EventsJournal part;
    if (!line.contains("t") || !line["t"].is_number() || !numbers(line, "frames", part.frames) ||
        !numbers(line, "cursor", part.cursor) || !numbers(line, "clicks", part.input.clicks) ||
        !numbers(line, "wheel", part.input.wheel) || !keys_of(line, part.input.keys))
      continue;
    journal.t = std::max(journal.t, line["t"].get<double>());
    auto append = [](std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); };
    append(journal.frames, part.frames);
    append(journal.cursor, part.cursor);
    append(journal.input.clicks, part.input.clicks);
    append(journal.input.wheel, part.input.wheel);
    for (auto& k : part.input.keys) journal.input.keys.push_back(std::move(k));
  }
  if (!header) return fw::fail("the events journal has no header");
  return journal;
}

fw::Result<void> start_events_journal(const std::string& path, const RecordingGeometry& geometry, bool input) {
  ::unlink(path.c_str());
  return files::write_whole(path, journal_header(geometry, input), false);
}

fw::Result<void> append_events_journal(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fw::fail(fw::os_error_text(errno));
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return fw::fail(fw::os_error_text(code));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::string events_journal_path(const std::string& folder, const std::string& id) {
  return (std::filesystem::path(folder) / (id + ".events.part")).string();
}

std::string events_file_path(const std::string& folder, const std::string& id) {
  return (std::filesystem::path(folder) / (id + ".events.json")).string();
}

std::string master_file_path(const std::string& folder, const std::string& id) {
  return (std::filesystem::path(folder) / (id + ".master.mp4")).string();
}

void remove_file_quiet(const std::string& path) { ::unlink(path.c_str()); }

double grid_activity(std::vector<std::uint8_t>& previous, std::vector<std::uint8_t>& current) {
  const std::size_t n = current.size() / 4;
  double activity = 1.0;
  if (n > 0 && previous.size() == current.size()) {
    std::size_t changed = 0, i = 0;
    const std::uint8_t* now = current.data();
    const std::uint8_t* before = previous.data();
#if defined(__SSE2__)
    // Four samples at a time: the bytes' distances, the fourth byte masked off, summed per sample.
    const __m128i colour = _mm_set1_epi32(0x00ffffff), zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    const __m128i limit = _mm_set1_epi32(24);
    __m128i count = zero;
    for (; i + 4 <= n; i += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + i * 4));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + i * 4));
      const __m128i d = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)), colour);
      const __m128 low = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), ones));
      const __m128 high = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(d, zero), ones));
      const __m128i sum = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                                        _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
      count = _mm_sub_epi32(count, _mm_cmpgt_epi32(sum, limit));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
    changed = std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; i < n; ++i) {
      const std::uint8_t* p = now + i * 4;
      const std::uint8_t* q = before + i * 4;
      const int sum = std::abs(int{p[0]} - int{q[0]}) + std::abs(int{p[1]} - int{q[1]}) + std::abs(int{p[2]} - int{q[2]});
      changed += sum > 24;
    }
    activity = round_half_away(static_cast<double>(changed) / static_cast<double>(n) * 100000) / 100000;
  }
  previous.swap(current);
  return activity;
}

}  // namespace kelvo::events
