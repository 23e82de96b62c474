// The recordings folder: the files of an id, reserved ids, the retention clean-up, posters, and
// the info file's writer and reader.
#include "src/recording/recording_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/capture/capture.h"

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

// ---- removal of an id's files, posters and the info file ----

namespace kelvo {
namespace {

const std::string id = "20250314-093005-042";

class RecordingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvo-info-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name, const std::string& content = "x") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(RecordingFolder, RemovalWithFilesMissing) {
  touch(id + ".mp4");
  touch(id + ".json");
  touch("20250314-093005-043.mp4");
  touch(id + ".notes");
  remove_recording_files(dir(), id);
  EXPECT_FALSE(fs::exists(dir_ / (id + ".mp4")));
  EXPECT_FALSE(fs::exists(dir_ / (id + ".json")));
  EXPECT_TRUE(fs::exists(dir_ / "20250314-093005-043.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / (id + ".notes")));
  for (auto s : {".mp4", ".master.mp4", ".events.json", ".edit.json", ".png", ".json"}) touch(id + s);
  remove_recording_files(dir(), id);
  for (auto s : {".mp4", ".master.mp4", ".events.json", ".edit.json", ".png", ".json"})
    EXPECT_FALSE(fs::exists(dir_ / (id + s))) << s;
}

fw::RgbaImage poster_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  fw::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto img = decode_png(bytes);
  EXPECT_TRUE(img) << img.error();
  return img ? *img : fw::RgbaImage{};
}

TEST_F(RecordingFolder, Posters) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  for (auto c : {Case{1920, 1080, 480, 270}, Case{480, 300, 480, 300}, Case{4000, 5, 480, 1}}) {
    // BGRA with blue 10, green 20, red 30 and a fourth byte 0 that must not show.
    std::vector<std::uint8_t> frame(std::size_t{c.w} * c.h * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      frame[i] = 10;
      frame[i + 1] = 20;
      frame[i + 2] = 30;
      frame[i + 3] = 0;
    }
    auto path = dir_ / (id + ".png");
    auto r = write_poster(path.string(), frame.data(), c.w, c.h);
    ASSERT_TRUE(r) << r.error();
    auto img = poster_of(path);
    EXPECT_EQ(img.width, c.pw) << c.w;
    EXPECT_EQ(img.height, c.ph) << c.w;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      ASSERT_EQ(img.pixels[i], 30);  // red
      ASSERT_EQ(img.pixels[i + 1], 20);
      ASSERT_EQ(img.pixels[i + 2], 10);
      ASSERT_EQ(img.pixels[i + 3], 255);  // opaque
    }
  }
  std::vector<std::uint8_t> small(16 * 16 * 4);
  auto failed = write_poster((dir_ / "no-such-folder" / "p.png").string(), small.data(), 16, 16);
  EXPECT_FALSE(failed);
}

TEST_F(RecordingFolder, InfoFileByteForByte) {
  touch(id + ".mp4", std::string(1234, 'v'));
  auto info = write_recording_info(dir(), id, 1920, 1080, 12, 345600000, true);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->duration_ms, 12345u);
  EXPECT_EQ(info->bytes, 1234u);
  const std::string expected = "{\"id\":\"" + id + "\",\"path\":\"" + dir() + "/" + id + ".mp4\",\"posterPath\":\"" +
                               dir() + "/" + id + ".png\",\"width\":1920,\"height\":1080,\"durationMs\":12345," +
                               "\"bytes\":1234,\"editable\":true}";
  EXPECT_EQ(slurp(id + ".json"), expected);
  EXPECT_EQ(serialize_recording_info(*info), expected);
}

TEST(InfoSerialize, Escaping) {
  RecordingInfo info;
  info.id = "a\"b\\c\b\f\n\r\t\x01\x1f é";
  info.path = std::string("bad\xff");
  EXPECT_EQ(serialize_recording_info(info),
            "{\"id\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f é\",\"path\":\"bad\xEF\xBF\xBD\",\"posterPath\":\"\","
            "\"width\":0,\"height\":0,\"durationMs\":0,\"bytes\":0,\"editable\":false}");
}

TEST_F(RecordingFolder, NoJsonWithoutTheMp4) {
  auto info = write_recording_info(dir(), id, 10, 10, 1, 0, false);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / (id + ".json")));
}

TEST_F(RecordingFolder, EditableIsRecomputed) {
  touch(id + ".mp4");
  ASSERT_TRUE(write_recording_info(dir(), id, 10, 10, 1, 0, true));
  touch(id + ".master.mp4");
  touch(id + ".events.json");
  auto both = read_recording_info(dir(), id);
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->editable);
  fs::remove(dir_ / (id + ".master.mp4"));
  auto no_master = read_recording_info(dir(), id);
  ASSERT_TRUE(no_master);
  EXPECT_FALSE(no_master->editable);
  // A stored false with both files present reads true.
  touch(id + ".master.mp4");
  ASSERT_TRUE(write_recording_info(dir(), id, 10, 10, 1, 0, false));
  EXPECT_TRUE(read_recording_info(dir(), id)->editable);
  // A folder named like the events file does not count.
  fs::remove(dir_ / (id + ".events.json"));
  fs::create_directory(dir_ / (id + ".events.json"));
  EXPECT_FALSE(read_recording_info(dir(), id)->editable);
}

TEST_F(RecordingFolder, ReaderReturnsStoredFieldsUnchanged) {
  touch(id + ".json",
        "{\"id\":\"other\",\"path\":\"/moved/x.mp4\",\"posterPath\":\"/moved/x.png\",\"width\":4,\"height\":2,"
        "\"durationMs\":18446744073709551615,\"bytes\":0,\"note\":{\"a\":[1,2]}}");
  auto info = read_recording_info(dir(), id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->id, "other");
  EXPECT_EQ(info->path, "/moved/x.mp4");
  EXPECT_EQ(info->width, 4u);
  EXPECT_EQ(info->duration_ms, 18446744073709551615ull);
  EXPECT_FALSE(info->editable);
  auto missing = read_recording_info(dir(), "20250314-093005-049");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

const std::string good =
    "{\"id\":\"i\",\"path\":\"p\",\"posterPath\":\"q\",\"width\":1,\"height\":2,\"durationMs\":3,\"bytes\":4,"
    "\"editable\":true}";

TEST(InfoReader, Cases) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {good, ""},
      {"  " + good + " \n", ""},
      {"{\"id\":\"i\",\"path\":\"p\",\"posterPath\":\"q\",\"width\":1,\"height\":2,\"durationMs\":3,\"bytes\":4}", ""},
      {"[\"i\",\"p\",\"q\",1,2,3,4]", ""},
      {"[\"i\",\"p\",\"q\",1,2,3,4,false]", ""},
      {"[\"i\",\"p\",\"q\",1,2,3]", "invalid length 6, expected struct RecordingInfo with 8 elements at line 1 column 19"},
      {"[]", "invalid length 0, expected struct RecordingInfo with 8 elements at line 1 column 2"},
      {"[\"i\",\"p\",\"q\",1,2,3,4,false,1]", "trailing characters at line 1 column 28"},
      {"{\"width\":1,\"width\":2}", "duplicate field `width` at line 1 column 18"},
      {"{\"id\":\"i\",\"path\":\"p\",\"posterPath\":\"q\",\"width\":1,\"height\":2,\"durationMs\":3}",
       "missing field `bytes` at line 1 column 74"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":\"i\",\"width\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"{\"id\":\"i\",\"width\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"{\"id\":\"i\",\"width\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {"{\"id\":\"i\",\"width\":\"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 21"},
      {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
      {"{\"id\":7}", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {"{\"editable\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"{\"bytes\":18446744073709551616}",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 29"},
      {"{\"width\":[1]}", "invalid type: sequence, expected u32 at line 1 column 10"},
      {"42", "invalid type: integer `42`, expected struct RecordingInfo at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct RecordingInfo at line 1 column 3"},
      {"null", "invalid type: null, expected struct RecordingInfo at line 1 column 4"},
      {good + " x", "trailing characters at line 1 column " + std::to_string(good.size() + 2)},
      {"\n" + good + "\n}", "trailing characters at line 3 column 1"},
      {"{\"id\":\"i\",\n\"width\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 2 column 11"},
      {"", "at line 1 column 0"},
      {"{\"id\":", "at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse_recording_info(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // Texts the JSON library words itself are checked by their end or a part.
    if (c.error.starts_with("at line"))
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto arr = parse_recording_info("[\"i\",\"p\",\"q\",1,2,3,4]");
  EXPECT_EQ(arr->poster_path, "q");
  EXPECT_EQ(arr->bytes, 4u);
  auto obj = parse_recording_info(good);
  EXPECT_EQ(obj->height, 2u);
  EXPECT_TRUE(obj->editable);
}

}  // namespace
}  // namespace kelvo
