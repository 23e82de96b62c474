// The local wall-clock date and time without zone that ids are made from and compared with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo {

// A date and a time of day to the nanosecond, with no zone attached. Kept as a day count and a
// time of day so that any 32-bit number of days can be subtracted without overflow.
struct LocalDateTime {
  std::chrono::local_days date{};
  std::chrono::nanoseconds time{};  // since midnight, below 24 h

  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// The fields must form a valid date and time of day; nothing is checked here.
LocalDateTime make_local_date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                   unsigned second, std::uint32_t nanosecond);

// The current local wall-clock date and time.
LocalDateTime local_now();

// The same time of day, `days` whole days earlier (86,400 s each: there is no zone to shift).
LocalDateTime days_before(const LocalDateTime& t, std::uint32_t days);

// `t` without its part of a millisecond: the precision of an id.
LocalDateTime whole_millisecond(LocalDateTime t);

// One millisecond after `t`, into the next day after the last one of a day.
LocalDateTime next_millisecond(LocalDateTime t);

// "%Y-%m-%d %H:%M:%S", e.g. 2025-01-01 12:00:00.
std::string format_date_time(const LocalDateTime& t);

}  // namespace kelvo
