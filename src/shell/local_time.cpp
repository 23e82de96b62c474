// Local date and time: reading the clock and the two text forms the program writes.
#include "src/shell/local_time.h"

#include <time.h>

#include <cstdio>

namespace kelvo {

namespace chr = std::chrono;

LocalDateTime make_local_date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                   unsigned second, std::uint32_t nanosecond) {
  LocalDateTime t;
  t.date = chr::local_days{chr::year{year} / chr::month{month} / chr::day{day}};
  t.time = chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} + chr::nanoseconds{nanosecond};
  return t;
}

LocalDateTime local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm fields{};
  localtime_r(&ts.tv_sec, &fields);
  // A leap second shows as :60; the time of day must stay below 24 h.
  unsigned second = fields.tm_sec > 59 ? 59 : static_cast<unsigned>(fields.tm_sec);
  return make_local_date_time(fields.tm_year + 1900, static_cast<unsigned>(fields.tm_mon + 1),
                              static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                              static_cast<unsigned>(fields.tm_min), second, static_cast<std::uint32_t>(ts.tv_nsec));
}

LocalDateTime days_before(const LocalDateTime& t, std::uint32_t days) {
  return LocalDateTime{t.date - chr::days{static_cast<std::int64_t>(days)}, t.time};
}

LocalDateTime whole_millisecond(LocalDateTime t) {
  t.time = chr::floor<chr::milliseconds>(t.time);
  return t;
}

LocalDateTime next_millisecond(LocalDateTime t) {
  t.time += chr::milliseconds(1);
  if (t.time >= chr::days(1)) {
    t.time -= chr::days(1);
    t.date += chr::days(1);
  }
  return t;
}

std::string format_date_time(const LocalDateTime& t) {
  chr::year_month_day ymd{t.date};
  chr::hh_mm_ss hms{chr::duration_cast<chr::seconds>(t.time)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

}  // namespace kelvo
