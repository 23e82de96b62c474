// The recording events file: its form, trimming to the duration, and write failures.
#include "src/recording/events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace kelvo {
namespace {

RecordingGeometry geometry(std::uint32_t w, std::uint32_t h, std::uint32_t ow, std::uint32_t oh) {
  RecordingGeometry g;
  g.width = w;
  g.height = h;
  g.outWidth = ow;
  g.outHeight = oh;
  return g;
}

fw::Json parsed(const std::string& doc) { return fw::Json::parse(doc); }

TEST(EventsFile, ExampleByteForByte) {
  auto doc = events::events_document(geometry(1280, 720, 1280, 720), 0, 33400000, {0.0, 1.0}, {0.0, 412.0, 300.5, 0.0},
                                     {});
  EXPECT_EQ(doc,
            "{\"version\":1,\"width\":1280,\"height\":720,\"scale\":1.0,\"durationMs\":33.4,\"frames\":[0.0,1.0],"
            "\"cursor\":[0.0,412.0,300.5,0.0],\"clicks\":[],\"wheel\":[],\"keys\":[]}");
}

TEST(EventsFile, Scale) {
  EXPECT_EQ(parsed(events::events_document(geometry(3840, 2160, 1920, 1080), 1, 0, {}, {}, {}))["scale"], 0.5);
  EXPECT_EQ(parsed(events::events_document(geometry(2560, 1440, 1920, 1080), 1, 0, {}, {}, {}))["scale"], 0.75);
  auto doc = events::events_document(geometry(1000, 600, 1000, 600), 1, 0, {}, {}, {});
  EXPECT_NE(doc.find("\"scale\":1.0,"), std::string::npos);
  EXPECT_NE(doc.find("\"width\":1000,\"height\":600,"), std::string::npos);
}

TEST(EventsFile, Trimming) {
  InputEvents input;
  // down 9999.9 with the up after the end: upT -1; a down after the end: left out.
  input.clicks = {100.0, 0, 1, 2, 200.0, 9999.9, 1, 3, 4, 10000.5, 10000.1, 2, 5, 6, -1};
  input.wheel = {10000.0, 1, 2, 0.5, 10000.2, 1, 2, -2};
  KeyEvent at_end;
  at_end.t = 10000.0;
  at_end.key = "A";
  at_end.text = "a";
  KeyEvent after = at_end;
  after.t = 10000.1;
  after.key = "B";
  input.keys = {at_end, after};
  std::vector<double> frames{0.0, 1.0, 9999.0, 0.5, 10000.0};  // odd length: the last number goes
  std::vector<double> cursor{0.0, 1, 2, 0, 10000.1, 3, 4, 0};
  auto j = parsed(events::events_document(geometry(100, 100, 100, 100), 10, 0, frames, cursor, input));
  EXPECT_EQ(j["durationMs"], 10000.0);
  EXPECT_EQ(j["frames"], fw::Json::parse("[0.0,1.0,9999.0,0.5]"));
  EXPECT_EQ(j["cursor"], fw::Json::parse("[0.0,1,2,0]"));
  EXPECT_EQ(j["clicks"], fw::Json::parse("[100.0,0,1,2,200.0,9999.9,1,3,4,-1]"));
  EXPECT_EQ(j["wheel"], fw::Json::parse("[10000.0,1,2,0.5]"));
  ASSERT_EQ(j["keys"].size(), 1u);
  EXPECT_EQ(j["keys"][0]["key"], "A");
}

TEST(EventsFile, KeyObjects) {
  InputEvents input;
  KeyEvent plain;
  plain.t = 5.5;
  plain.key = "C";
  plain.ctrl = true;
  KeyEvent typed;
  typed.t = 6.0;
  typed.key = "Space";
  typed.text = " ";
  typed.shift = true;
  typed.repeat = true;
  KeyEvent quoted;
  quoted.t = 7.0;
  quoted.key = "\"";
  quoted.text = "\\";
  quoted.win = true;
  quoted.alt = true;
  input.keys = {plain, typed, quoted};
  auto doc = events::events_document(geometry(10, 10, 10, 10), 1, 0, {}, {}, input);
  EXPECT_NE(doc.find("\"keys\":[{\"t\":5.5,\"key\":\"C\",\"ctrl\":true,\"alt\":false,\"shift\":false,\"win\":false},"
                     "{\"t\":6.0,\"key\":\"Space\",\"text\":\" \",\"ctrl\":false,\"alt\":false,\"shift\":true,"
                     "\"win\":false,\"repeat\":true},"
                     "{\"t\":7.0,\"key\":\"\\\"\",\"text\":\"\\\\\",\"ctrl\":false,\"alt\":true,\"shift\":false,"
                     "\"win\":true}]}"),
            std::string::npos)
      << doc;
}

TEST(EventsFile, NonFiniteIsNullAndNaNTimesAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> cursor{1.0, nan, inf, -inf, nan, 1, 2, 0};
  auto doc = events::events_document(geometry(10, 10, 10, 10), 1, 0, {}, cursor, {});
  EXPECT_NE(doc.find("\"cursor\":[1.0,null,null,null]"), std::string::npos) << doc;
}

TEST(EventsFile, F64ArrayMember) {
  std::string out = "{";
  events::ObjectWriter w{out};
  events::json_write_f64_array(w, "samples", {1.0, -1.0, 0.0, 0.1, 1e300});
  events::json_write_f64_array(w, "b", {});
  out += "}";
  EXPECT_EQ(out, "{\"samples\":[1.0,-1.0,0.0,0.1,1e+300],\"b\":[]}");
}

TEST(EventsFile, DurationRounding) {
  EXPECT_EQ(events::duration_ms(1, 250000000), 1250.0);
  EXPECT_EQ(events::duration_ms(0, 33400000), 33.4);
  EXPECT_EQ(events::duration_ms(0, 33360000), 33.4);
  EXPECT_EQ(events::duration_ms(0, 0), 0.0);
}

class EventsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelvo-events-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(EventsFolder, WritesTheFileAndPaths) {
  const std::string id = "20250314-093005-042";
  auto r = events::write_events_file(dir_.string(), id, geometry(1280, 720, 1280, 720), 0, 33400000, {0.0, 1.0},
                                     {0.0, 412.0, 300.5, 0.0}, {});
  ASSERT_TRUE(r) << r.error();
  std::ifstream in(dir_ / (id + ".events.json"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, 25), "{\"version\":1,\"width\":1280");
  EXPECT_EQ(text.str().back(), '}');
  EXPECT_EQ(events::events_file_path("/a/b", id), "/a/b/" + id + ".events.json");
  EXPECT_EQ(events::master_file_path("/a/b", id), "/a/b/" + id + ".master.mp4");
  events::remove_file_quiet(events::events_file_path(dir_.string(), id));
  EXPECT_FALSE(std::filesystem::exists(dir_ / (id + ".events.json")));
  events::remove_file_quiet(events::events_file_path(dir_.string(), id));  // missing: quiet
}

TEST_F(EventsFolder, ReadOnlyFolder) {
  ::chmod(dir_.c_str(), 0555);
  std::string folder = dir_.string();
  // Root writes through the mode bits; a read-only file system stands in then.
  if (::access(folder.c_str(), W_OK) == 0) folder = "/proc/self";
  auto r = events::write_events_file(folder, "20250314-093005-042", geometry(10, 10, 10, 10), 1, 0, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  ::testing::internal::CaptureStderr();
  auto same = events::report_events_write_error(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(same);
  EXPECT_EQ(err, "kelvo: could not write recording events: " + r.error() + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(events::report_events_write_error({}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A journal of a recording without clicks and keys says so, and so does the events file made from
// it; an ordinary journal's file has no such member.
TEST_F(EventsFolder, AJournalWithoutInputKeepsItsWordInTheEventsFile) {
  for (bool input : {true, false}) {
    SCOPED_TRACE(input);
    const std::string path = events::events_journal_path(dir_.string(), "20250314-093005-042");
    RecordingGeometry g{0, 0, 64, 48, 64, 48};
    ASSERT_TRUE(events::start_events_journal(path, g, input));
    ASSERT_TRUE(events::append_events_journal(path, events::journal_chunk(1000.0, {0.0, 1.0}, {0.0, 1.5, 2.5, 0.0}, {})));
    std::ifstream in(path, std::ios::binary);
    auto journal = events::parse_events_journal(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->input.available, input);
    auto doc = fw::Json::parse(events::events_document(g, 1, 0, journal->frames, journal->cursor, journal->input));
    EXPECT_EQ(doc.contains("input"), !input);
  }
}

// What the journal holds reads back in order; a line the crash cut off, and a damaged one, are
// passed over whole so that every list keeps its stride.
TEST_F(EventsFolder, TheJournalReadsBackUpToItsLastWholeLine) {
  const std::string path = events::events_journal_path(dir_.string(), "20250314-093005-042");
  RecordingGeometry g{10, 20, 2560, 1440, 1920, 1080};
  ASSERT_TRUE(events::start_events_journal(path, g));
  InputEvents first;
  first.clicks = {5.0, 0.0, 1.0, 2.0, 9.0};
  first.keys.push_back(KeyEvent{6.0, "a", std::string("a"), false, false, true, false, true});
  ASSERT_TRUE(events::append_events_journal(path, events::journal_chunk(1000.0, {0.0, 1.0}, {0.0, 1.5, 2.5, 0.0}, first)));
  InputEvents second;
  second.wheel = {1500.0, 3.0, 4.0, -1.0};
  ASSERT_TRUE(events::append_events_journal(path, events::journal_chunk(2000.0, {33.3, 0.5}, {33.3, 2.0, 3.0, 1.0}, second)));
  ASSERT_TRUE(events::append_events_journal(path, "{\"t\":2500.0,\"frames\":[\"x\"]}\n"));  // damaged
  ASSERT_TRUE(events::append_events_journal(path, events::journal_chunk(3000.0, {66.6, 0.25}, {}, {}).substr(0, 20)));

  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto journal = events::parse_events_journal(text);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(journal->geometry.x, 10);
  EXPECT_EQ(journal->geometry.outWidth, 1920u);
  EXPECT_EQ(journal->geometry.height, 1440u);
  EXPECT_EQ(journal->t, 2000.0);
  EXPECT_EQ(journal->frames, (std::vector<double>{0.0, 1.0, 33.3, 0.5}));
  EXPECT_EQ(journal->cursor, (std::vector<double>{0.0, 1.5, 2.5, 0.0, 33.3, 2.0, 3.0, 1.0}));
  EXPECT_EQ(journal->input.clicks, first.clicks);
  EXPECT_EQ(journal->input.wheel, second.wheel);
  ASSERT_EQ(journal->input.keys.size(), 1u);
  EXPECT_EQ(journal->input.keys[0].text, std::optional<std::string>("a"));
  EXPECT_TRUE(journal->input.keys[0].shift);
  EXPECT_TRUE(journal->input.keys[0].repeat);
  EXPECT_FALSE(journal->input.keys[0].ctrl);

  for (const std::string& broken : {std::string(), std::string("{\"t\":1.0}\n"), text.substr(0, 10)})
    EXPECT_FALSE(events::parse_events_journal(broken)) << broken;
}

}  // namespace
}  // namespace kelvo
