// Local date and time: steps of a millisecond and of whole days across the calendar's edges, and
// the text form the capture list shows.
#include "src/shell/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using kelvo::make_local_date_time;

TEST(LocalTime, TheNextMillisecondRollsOverIntoTheNextDay) {
  struct Case {
    const char* name;
    kelvo::LocalDateTime from, to;
  } cases[] = {
      {"within a second", make_local_date_time(2025, 3, 14, 9, 30, 5, 42'000'000),
       make_local_date_time(2025, 3, 14, 9, 30, 5, 43'000'000)},
      {"into the next second", make_local_date_time(2025, 3, 14, 9, 30, 5, 999'000'000),
       make_local_date_time(2025, 3, 14, 9, 30, 6, 0)},
      {"into the next day", make_local_date_time(2025, 3, 14, 23, 59, 59, 999'000'000),
       make_local_date_time(2025, 3, 15, 0, 0, 0, 0)},
      {"into a leap day", make_local_date_time(2024, 2, 28, 23, 59, 59, 999'000'000),
       make_local_date_time(2024, 2, 29, 0, 0, 0, 0)},
      {"into the next year", make_local_date_time(2025, 12, 31, 23, 59, 59, 999'000'000),
       make_local_date_time(2026, 1, 1, 0, 0, 0, 0)},
      {"keeping a part of a millisecond", make_local_date_time(2025, 12, 31, 23, 59, 59, 999'500'000),
       make_local_date_time(2026, 1, 1, 0, 0, 0, 500'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::next_millisecond(c.from), c.to) << c.name;
}

TEST(LocalTime, WholeMillisecondDropsWhatIsBelowIt) {
  EXPECT_EQ(kelvo::whole_millisecond(make_local_date_time(2025, 3, 14, 9, 30, 5, 42'999'999)),
            make_local_date_time(2025, 3, 14, 9, 30, 5, 42'000'000));
  EXPECT_EQ(kelvo::whole_millisecond(make_local_date_time(2025, 3, 14, 23, 59, 59, 999'999'999)),
            make_local_date_time(2025, 3, 14, 23, 59, 59, 999'000'000));
}

TEST(LocalTime, DaysBeforeKeepsTheTimeOfDayAndTakesAnyCount) {
  const auto t = make_local_date_time(2024, 3, 1, 12, 34, 56, 789);
  EXPECT_EQ(kelvo::days_before(t, 0), t);
  EXPECT_EQ(kelvo::days_before(t, 1), make_local_date_time(2024, 2, 29, 12, 34, 56, 789));
  EXPECT_EQ(kelvo::days_before(t, 366), make_local_date_time(2023, 3, 1, 12, 34, 56, 789));
  // A retention of billions of days lies before every id, in order: no count wraps around.
  const auto far = kelvo::days_before(t, UINT32_MAX);
  const auto less_far = kelvo::days_before(t, UINT32_MAX - 1);
  EXPECT_LT(far, less_far);
  EXPECT_LT(less_far, make_local_date_time(1, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(far.time, t.time);
}

TEST(LocalTime, TextIsDateAndTimeToTheSecondWithoutRounding) {
  EXPECT_EQ(kelvo::format_date_time(make_local_date_time(2025, 1, 1, 12, 0, 0, 0)), "2025-01-01 12:00:00");
  EXPECT_EQ(kelvo::format_date_time(make_local_date_time(2025, 12, 31, 23, 59, 59, 999'999'999)), "2025-12-31 23:59:59");
  EXPECT_EQ(kelvo::format_date_time(make_local_date_time(812, 1, 2, 3, 4, 5, 0)), "0812-01-02 03:04:05");
}

}  // namespace
