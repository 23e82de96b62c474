// The update status's time of the last successful check.
#include "src/updates/updates.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

TEST(UpdateTime, LastCheckedIsRfc3339InUtcWithTheShortestWholeFraction) {
  const sys_days day = year{2026} / 12 / 15;
  const nanoseconds time = hours{19} + minutes{7} + seconds{5};
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-12-15T19:07:05+00:00"},
      {milliseconds{250}, "2026-12-15T19:07:05.250+00:00"},
      {microseconds{1}, "2026-12-15T19:07:05.000001+00:00"},
      {microseconds{45670}, "2026-12-15T19:07:05.045670+00:00"},
      {nanoseconds{5}, "2026-12-15T19:07:05.000000005+00:00"},
      {nanoseconds{999999999}, "2026-12-15T19:07:05.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::updates::rfc3339_utc(at(day, time + c.fraction)), c.text);
  EXPECT_EQ(kelvo::updates::rfc3339_utc(at(year{1999} / 12 / 31, hours{23} + minutes{59} + seconds{59})),
            "1999-12-31T23:59:59+00:00");
}

}  // namespace
