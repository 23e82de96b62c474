// The recordings folder: the files of an id, reserved ids and the retention clean-up.
#include "src/recording/recording_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kelvo::make_local_date_time;

namespace {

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

// The clock went back a day: the recording made after it has the smaller id but the later
// video, and it is the newest that 0 days spares.
TEST_F(CleanRecordings, ZeroDaysSparesTheRecordingMadeLastWhateverItsId) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"20250314-115000-000.mp4", "20250314-115000-000.json", "20250313-115000-000.mp4",
                           "20250313-115000-000.json"})
    touch(name);
  fs::last_write_time(dir / "20250314-115000-000.mp4", base);
  fs::last_write_time(dir / "20250313-115000-000.mp4", base + std::chrono::minutes(1));
  // A later write to another file of the older recording does not make it the newest.
  fs::last_write_time(dir / "20250314-115000-000.json", base + std::chrono::minutes(2));
  clean(0);
  EXPECT_TRUE(has("20250313-115000-000.mp4"));
  EXPECT_TRUE(has("20250313-115000-000.json"));
  EXPECT_FALSE(has("20250314-115000-000.mp4"));
  EXPECT_FALSE(has("20250314-115000-000.json"));
}

TEST_F(CleanRecordings, HugeRetentionAndAMissingFolderRemoveNothing) {
  touch("00010101-000000-000.mp4");
  clean(UINT32_MAX);
  EXPECT_TRUE(has("00010101-000000-000.mp4"));
  kelvo::recording::clean_recordings((dir / "missing").string(), 0, now, {});
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

class ReserveRecordingId : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-reserve-XXXXXX";
    base = dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(base); }
  // A folder of its own: the ids given for a folder are remembered for it.
  void fresh_folder(const std::string& name) {
    dir = base / name;
    fs::create_directory(dir);
  }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
  std::string reserve(const std::function<kelvo::LocalDateTime()>& clock, std::string_view avoid = {}) {
    auto id = kelvo::reserve_recording_id(dir.string(), clock, avoid);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  // The .mp4 that holds the claim: there and empty, with no info beside it.
  bool claimed(const std::string& id) {
    std::error_code ec;
    return fs::file_size(dir / (id + ".mp4"), ec) == 0 && !ec && !fs::exists(dir / (id + ".json"));
  }

  fs::path base, dir;
  kelvo::LocalDateTime t = make_local_date_time(2025, 3, 14, 9, 30, 5, 42'700'000);
  std::function<kelvo::LocalDateTime()> fixed = [this] { return t; };
};

TEST_F(ReserveRecordingId, TakesTheIdOfTheClockAndCreatesItsVideo) {
  EXPECT_EQ(reserve(fixed), "20250314-093005-042");
  EXPECT_TRUE(claimed("20250314-093005-042"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

TEST_F(ReserveRecordingId, PassesOverTakenIdsToTheNextMillisecond) {
  touch("20250314-093005-042.json");  // a recording whose video is gone is still taken
  touch("20250314-093005-043.mp4");   // a video being written
  touch("20250314-093005-045.master.mp4");
  EXPECT_EQ(reserve(fixed, "20250314-093005-044"), "20250314-093005-045");
  EXPECT_TRUE(claimed("20250314-093005-045"));
  EXPECT_FALSE(fs::exists(dir / "20250314-093005-042.mp4"));
  EXPECT_EQ(std::ifstream(dir / "20250314-093005-043.mp4").get(), 'x');
}

TEST_F(ReserveRecordingId, ReadsTheClockAgainAfterATakenId) {
  struct Case {
    const char* name;
    kelvo::LocalDateTime second_reading;
    const char* id;
  };
  const Case cases[] = {
      {"moved on", make_local_date_time(2025, 3, 14, 9, 30, 5, 47'100'000), "20250314-093005-047"},
      {"within the same millisecond", make_local_date_time(2025, 3, 14, 9, 30, 5, 42'900'000), "20250314-093005-043"},
      {"set back", make_local_date_time(2025, 3, 14, 9, 0, 0, 0), "20250314-093005-043"},
  };
  for (const auto& c : cases) {
    fresh_folder(c.name);
    touch("20250314-093005-042.json");
    int readings = 0;
    auto clock = [&] { return readings++ == 0 ? t : c.second_reading; };
    EXPECT_EQ(reserve(clock), c.id) << c.name;
    EXPECT_EQ(readings, 2) << c.name;
  }
}

TEST_F(ReserveRecordingId, StepsOverMidnight) {
  t = make_local_date_time(2025, 12, 31, 23, 59, 59, 999'500'000);
  touch("20251231-235959-999.json");
  EXPECT_EQ(reserve(fixed), "20260101-000000-000");
}

// The encoder deletes and recreates the video when it starts, and a failed start deletes every
// file of the id: neither frees an id handed out before.
TEST_F(ReserveRecordingId, AnIdIsNeverGivenTwice) {
  const std::string first = reserve(fixed);
  fs::remove(dir / (first + ".mp4"));
  const std::string second = reserve(fixed);
  EXPECT_NE(first, second);
  kelvo::remove_recording_files(dir.string(), second);
  const std::string third = reserve(fixed);
  EXPECT_EQ(std::set<std::string>({first, second, third}).size(), 3u);
  EXPECT_TRUE(claimed(third));

  // Another folder has ids of its own.
  fresh_folder("other");
  EXPECT_EQ(reserve(fixed), first);
}

TEST_F(ReserveRecordingId, ConcurrentReservationsInOneMillisecondGetDistinctIds) {
  constexpr int threads = 16;
  std::vector<std::string> ids(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&, i] {
      auto id = kelvo::reserve_recording_id(dir.string(), fixed);
      if (id) ids[i] = *id;
    });
  for (auto& w : workers) w.join();

  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), std::size_t{threads});
  // One millisecond each, from the clock's on.
  EXPECT_EQ(*distinct.begin(), "20250314-093005-042");
  EXPECT_EQ(*distinct.rbegin(), "20250314-093005-057");
  for (const auto& id : distinct) EXPECT_TRUE(claimed(id)) << id;
}

TEST_F(ReserveRecordingId, AFolderThatCannotHoldTheVideoIsAnError) {
  auto missing = kelvo::reserve_recording_id((dir / "missing").string(), fixed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fw::os_error_text(ENOENT));

  touch("file");
  auto not_a_folder = kelvo::reserve_recording_id((dir / "file").string(), fixed);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), fw::os_error_text(ENOTDIR));
}

// Leftovers of an earlier run without anything that plays (videos that play are made whole, see
// the record thread's kill moments): removed whole, a FIFO among them included, while a finished
// recording and files of other names stay.
TEST_F(CleanRecordings, LeftoversWithNothingThatPlaysGoAtStart) {
  const std::string finished = "20250314-090000-000", claim = "20250314-090001-000", exported = "20250314-090002-000",
                    killed = "20250314-090003-000", fifo = "20250314-090004-000";
  touch(finished + ".mp4");
  touch(finished + ".json");
  std::ofstream(dir / (claim + ".mp4"));  // the empty claim of an id
  touch(exported + ".mp4");               // an export the end cut off
  touch(exported + ".png");
  for (const char* suffix : {".mp4", ".master.mp4", ".events.part", ".json"}) touch(killed + suffix);
  ASSERT_EQ(::mkfifo((dir / (fifo + ".mp4")).c_str(), 0600), 0);
  touch(fifo + ".events.part");
  touch("notes.mp4");

  EXPECT_TRUE(kelvo::repair_recordings(dir.string()).empty());
  EXPECT_TRUE(has(finished + ".mp4") && has(finished + ".json"));
  EXPECT_TRUE(has("notes.mp4"));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{finished + ".mp4", finished + ".json", "notes.mp4"}));
  auto refused = kelvo::playable_duration((dir / "missing.mp4").string());
  EXPECT_FALSE(refused);
}

}  // namespace
