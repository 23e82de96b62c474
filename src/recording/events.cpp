// The recording events file ".events.json".
#include "src/recording/events.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unistd.h>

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
  ObjectWriter writer{out, false};
  json_write_f64_array(writer, "frames", frames);
  json_write_f64_array(writer, "cursor", cursor);
  json_write_f64_array(writer, "clicks", input.clicks);
  json_write_f64_array(writer, "wheel", input.wheel);
  serialize_key_event(writer, keys);
  out += '}';
  return out;
}

fw::Result<void> write_events_file(const std::string& folder, const std::string& id,
                                   const RecordingGeometry& geometry, std::uint64_t seconds, std::uint32_t nanos,
                                   std::vector<double> frames, std::vector<double> cursor, InputEvents input) {
  std::string document =
      events_document(geometry, seconds, nanos, std::move(frames), std::move(cursor), std::move(input));
  return files::write_whole(events_file_path(folder, id), document, false);
}

fw::Result<void> report_events_write_error(fw::Result<void> result) {
  if (!result) std::fprintf(stderr, "kelvo: could not write recording events: %s\n", result.error().c_str());
  return result;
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
