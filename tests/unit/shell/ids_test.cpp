// Capture and recording ids: made from the local time, checked, and their time parsed.
#include "src/shell/ids.h"

#include <gtest/gtest.h>

using kelvo::make_local_date_time;

namespace {

TEST(RecordingId, IsTheLocalTimeToTheMillisecond) {
  EXPECT_EQ(kelvo::new_recording_id(make_local_date_time(2025, 3, 14, 9, 30, 5, 42'000'000)), "20250314-093005-042");
  EXPECT_EQ(kelvo::new_recording_id(make_local_date_time(2025, 3, 14, 9, 30, 5, 0)), "20250314-093005-000");
  EXPECT_EQ(kelvo::new_recording_id(make_local_date_time(2025, 12, 31, 23, 59, 59, 999'999'999)), "20251231-235959-999");
  EXPECT_EQ(kelvo::new_recording_id(make_local_date_time(812, 1, 2, 3, 4, 5, 6'000'000)), "08120102-030405-006");
  EXPECT_TRUE(kelvo::validate_recording_id(kelvo::new_recording_id(kelvo::local_now())));
}

TEST(RecordingId, CheckAcceptsOnlyWholeDateTimesOfDigitsAndHyphens) {
  struct Case {
    const char* id;
    bool accepted;
  } cases[] = {
      {"20250314-093005-042", true},
      {"20250314-093005-1", true},
      {"20250314-093005-123456789", true},
      {"2025031-09305-7", true},  // 1 March 2025, 09:30:05
      {"20240229-000000-0", true},
      {"", false},
      {"20250314-093005-1234567890", false},  // ten fraction digits
      {"20250231-093005-042", false},         // 31 February
      {"20230229-093005-042", false},         // not a leap year
      {"20251301-093005-042", false},
      {"20250314-243005-042", false},
      {"20250314-096005-042", false},
      {"20250314-093060-042", false},
      {"20250314-093005", false},
      {"20250314-093005-", false},
      {"20250314093005-042", false},
      {"20250314-093005-042.mp4", false},
      {" 20250314-093005-042", false},
      {"20250314-093005-042 ", false},
      {"2025/0314-093005-042", false},
      {"20250314-093005-04\\2", false},
      {"../20250314-093005-042", false},
      {"+20250314-093005-042", false},
      {"２0250314-093005-042", false},
  };
  for (const auto& c : cases) {
    auto checked = kelvo::validate_recording_id(c.id);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error(), "bad recording id");
    }
  }
}

TEST(RecordingId, BadIdTouchesNoFile) {
  for (std::string bad : {"..\\x", "", "../20250314-093005-042", "20250314-093005-042.mp4"})
    EXPECT_EQ(kelvo::validate_recording_id(bad).error(), "bad recording id") << bad;
}

TEST(RecordingId, FractionDigitsCountAsNanoseconds) {
  auto t = kelvo::parse_id_time("2025031-09305-7");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, make_local_date_time(2025, 3, 1, 9, 30, 5, 7));
  EXPECT_EQ(*kelvo::parse_id_time("20250307-120000-123"), make_local_date_time(2025, 3, 7, 12, 0, 0, 123));
}

}  // namespace
