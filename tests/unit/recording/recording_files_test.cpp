// Recording ids (made and checked) and the retention clean-up of the recordings folder.
#include "src/recording/recording_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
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

TEST(RecordingId, FractionDigitsCountAsNanoseconds) {
  auto t = kelvo::parse_id_time("2025031-09305-7");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, make_local_date_time(2025, 3, 1, 9, 30, 5, 7));
  EXPECT_EQ(*kelvo::parse_id_time("20250307-120000-123"), make_local_date_time(2025, 3, 7, 12, 0, 0, 123));
}

class CleanRecordings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-rec-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
  bool has(const std::string& name) { return fs::exists(dir / name); }
  void clean(std::uint32_t days, const std::set<std::string>& keep = {}) {
    kelvo::recording::clean_recordings(dir.string(), days, now, keep);
  }

  fs::path dir;
  kelvo::LocalDateTime now = make_local_date_time(2025, 3, 14, 12, 0, 0, 0);
};

TEST_F(CleanRecordings, RemovesFilesOfIdsStrictlyBeforeTheCutoff) {
  for (const char* name : {"20250307-115959-999.mp4", "20250307-120000-0.json", "20250307-120000-1.png",
                           "notes.txt", "20250101-000000-000.edit.json.tmp", "20250101-000000-000.master.mp4",
                           "20250101-000000-000", "x20250101-000000-000.mp4"})
    touch(name);
  fs::create_directory(dir / "20250102-000000-000");
  clean(7);
  EXPECT_FALSE(has("20250307-115959-999.mp4"));
  EXPECT_TRUE(has("20250307-120000-0.json"));  // equal to the cutoff is not earlier
  EXPECT_TRUE(has("20250307-120000-1.png"));
  EXPECT_TRUE(has("notes.txt"));
  EXPECT_FALSE(has("20250101-000000-000.edit.json.tmp"));
  EXPECT_FALSE(has("20250101-000000-000.master.mp4"));
  EXPECT_FALSE(has("20250101-000000-000"));
  EXPECT_TRUE(has("x20250101-000000-000.mp4"));
  EXPECT_TRUE(has("20250102-000000-000"));  // a folder is never deleted
}

TEST_F(CleanRecordings, KeptIdsKeepAllTheirFiles) {
  for (const char* name : {"20250101-000000-000.mp4", "20250101-000000-000.json", "20250102-000000-000.mp4"})
    touch(name);
  clean(7, {"20250101-000000-000"});
  EXPECT_TRUE(has("20250101-000000-000.mp4"));
  EXPECT_TRUE(has("20250101-000000-000.json"));
  EXPECT_FALSE(has("20250102-000000-000.mp4"));
}

// With 0 days the cutoff is now: the kept id and the newest id (a recording that may be running
// before it is registered) stay, everything older goes.
TEST_F(CleanRecordings, ZeroDaysSparesTheKeptAndTheNewestIds) {
  for (const char* name : {"20250314-115000-000.mp4", "20250314-115500-000.mp4", "20250314-115500-000.json",
                           "20250314-115900-000.mp4", "20250314-115900-000.master.mp4"})
    touch(name);
  clean(0, {"20250314-115000-000"});
  EXPECT_TRUE(has("20250314-115000-000.mp4"));
  EXPECT_FALSE(has("20250314-115500-000.mp4"));
  EXPECT_FALSE(has("20250314-115500-000.json"));
  EXPECT_TRUE(has("20250314-115900-000.mp4"));
  EXPECT_TRUE(has("20250314-115900-000.master.mp4"));

  // Without a kept id the newest still stays.
  clean(0);
  EXPECT_FALSE(has("20250314-115000-000.mp4"));
  EXPECT_TRUE(has("20250314-115900-000.mp4"));
}

TEST_F(CleanRecordings, HugeRetentionAndAMissingFolderRemoveNothing) {
  touch("00010101-000000-000.mp4");
  clean(UINT32_MAX);
  EXPECT_TRUE(has("00010101-000000-000.mp4"));
  kelvo::recording::clean_recordings((dir / "missing").string(), 0, now, {});
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
