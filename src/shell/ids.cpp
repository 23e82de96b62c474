// Capture and recording ids: the parse of an id's time, the check of ids from the page, new ids.
#include "src/shell/ids.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kelvo {

namespace {

namespace chr = std::chrono;

// Reads 1 to `width` digits at `pos`.
std::optional<std::uint64_t> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  std::size_t start = pos;
  std::uint64_t n = 0;
  while (pos < text.size() && pos - start < width && text[pos] >= '0' && text[pos] <= '9')
    n = n * 10 + static_cast<std::uint64_t>(text[pos++] - '0');
  if (pos == start) return std::nullopt;
  return n;
}

bool hyphen(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '-') return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<LocalDateTime> parse_id_time(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || !hyphen(text, pos)) return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second || !hyphen(text, pos)) return std::nullopt;
  auto fraction = digits(text, pos, 9);
  if (!fraction || pos != text.size()) return std::nullopt;

  chr::year_month_day date{chr::year{static_cast<int>(*year)}, chr::month{static_cast<unsigned>(*month)},
                           chr::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return make_local_date_time(static_cast<int>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day),
                              static_cast<unsigned>(*hour), static_cast<unsigned>(*minute),
                              static_cast<unsigned>(*second), static_cast<std::uint32_t>(*fraction));
}

bool is_id_text(std::string_view text) {
  if (!parse_id_time(text)) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string new_recording_id(const LocalDateTime& now) {
  chr::year_month_day ymd{now.date};
  chr::hh_mm_ss hms{now.time};
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d-%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(chr::duration_cast<chr::milliseconds>(hms.subseconds()).count()));
  return text;
}

fw::Result<void> validate_recording_id(std::string_view id) {
  if (!is_id_text(id)) return fw::fail("bad recording id");
  return {};
}

}  // namespace kelvo
