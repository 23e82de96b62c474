// The capture store: the id test, the recent list, document reads and atomic writes, retention.
#include "src/shell/store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/shell/files.h"

namespace fs = std::filesystem;
using kelvo::CaptureStore;
using kelvo::make_local_date_time;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-store-XXXXXX";
    root = mkdtemp(tmpl);
    auto opened = CaptureStore::open((root / "data/captures").string());
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    dir = store.dir;
  }
  void TearDown() override { fs::remove_all(root); }

  void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void capture(const std::string& id) {
    put(dir / (id + ".png"), "png");
    put(dir / (id + ".json"), "{}");
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    auto listed = kelvo::store::list_recent(dir.string());
    EXPECT_TRUE(listed) << listed.error();
    if (listed)
      for (const auto& e : *listed) ids.push_back(e.id);
    return ids;
  }

  fs::path root, dir;
  CaptureStore store;
};

TEST_F(Store, RefusedIdsTouchNoFile) {
  // Files that the refused ids would name, if they were used in a path.
  put(dir / "..\\settings.json", "a");
  put(root / "data/settings.json", "b");
  put(root / "abs.json", "c");
  put(dir / "20250101-120000-123.json.json", "d");
  put(dir / "2025 0101-120000-1.json", "e");
  const std::string absolute = (root / "abs").string();
  for (const std::string& id : {std::string("..\\settings"), std::string("../settings"), std::string("20250101-120000-123.json"),
                                absolute, std::string("2025 0101-120000-1"), std::string(""), std::string("20251301-120000-123"),
                                std::string("20250101-120000-123/../x")}) {
    auto loaded = store.load(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error(), "bad capture id") << id;
    auto written = store.write_doc(id, "overwritten");
    ASSERT_FALSE(written) << id;
    EXPECT_EQ(written.error(), "bad capture id") << id;
  }
  EXPECT_EQ(text_of(dir / "..\\settings.json"), "a");
  EXPECT_EQ(text_of(root / "data/settings.json"), "b");
  EXPECT_EQ(text_of(root / "abs.json"), "c");
  EXPECT_EQ(text_of(dir / "20250101-120000-123.json.json"), "d");
  EXPECT_EQ(text_of(dir / "2025 0101-120000-1.json"), "e");
  auto count = [](const fs::path& p) { return std::distance(fs::directory_iterator(p), fs::directory_iterator()); };
  EXPECT_EQ(count(dir), 3);
  EXPECT_EQ(count(root / "data"), 2);
  EXPECT_EQ(count(root), 2);

  EXPECT_TRUE(kelvo::store::check_capture_id("20250101-120000-123"));
}

TEST_F(Store, ListsPngCapturesNewestFirst) {
  for (const char* name : {"20250102-090000-001.png", "20250101-120000-123.png", "20250101-120000-123.json",
                           "notes.png", "20250101-120000-999.PNG", ".png", "20250104-000000-000.json",
                           "20250101-120000-12.png", "20250101-120000-1.png", "20250101-120000-1.png.bak"})
    put(dir / name, "x");
  fs::create_directory(dir / "20250103-000000-000.png");  // the kind of entry is not tested
  // Made at one time: the ids decide.
  const auto made = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir)) fs::last_write_time(entry.path(), made);
  auto listed = kelvo::store::list_recent(dir.string());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<kelvo::RecentEntry> expected{
      {"20250103-000000-000", "2025-01-03 00:00:00"}, {"20250102-090000-001", "2025-01-02 09:00:00"},
      {"20250101-120000-123", "2025-01-01 12:00:00"}, {"20250101-120000-12", "2025-01-01 12:00:00"},
      {"20250101-120000-1", "2025-01-01 12:00:00"},
  };
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(kelvo::to_json((*listed)[1]).dump(), R"({"id":"20250102-090000-001","at":"2025-01-02 09:00:00"})");
}

TEST_F(Store, ListsEveryOneOfTwelveCaptures) {
  for (int i = 0; i < 12; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20250101-1200%02d-000", i);
    capture(id);
  }
  auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids.front(), "20250101-120011-000");
  EXPECT_EQ(ids.back(), "20250101-120000-000");
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
}

TEST_F(Store, ListingAMissingFolderIsAnErrorAndAnEmptyOneListsNothing) {
  EXPECT_TRUE(kelvo::store::list_recent(dir.string())->empty());
  auto missing = kelvo::store::list_recent((root / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto pruned = kelvo::store::prune_captures((root / "none").string(), 0, 0, make_local_date_time(2025, 1, 1, 0, 0, 0, 0), {});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(), missing.error());
}

TEST_F(Store, LoadReturnsTheDocumentByteForByte) {
  const std::string id = "20250101-120000-123";
  const std::string doc = "{\"doc\":{\"version\":1,\"shapes\":[]},\n \"history\":null}\xE2\x9C\x93";
  put(dir / (id + ".json"), doc);
  auto loaded = store.load(id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->json, doc);
  EXPECT_EQ(kelvo::to_json(*loaded).dump(), fw::Json({{"id", id}, {"pngPath", (dir / (id + ".png")).string()}, {"json", doc}}).dump());
  EXPECT_EQ(kelvo::to_json(*loaded).begin().key(), "id");

  auto missing = store.load("20250101-120000-124");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  put(dir / "20250101-120000-125.json", "{\"doc\":\"\xFF\"}");
  auto binary = store.load("20250101-120000-125");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "stream did not contain valid UTF-8");
}

TEST_F(Store, WriteDocReplacesTheDocumentThroughATemporaryFile) {
  const std::string id = "20250101-120000-123";
  put(dir / (id + ".png"), "png");
  ASSERT_TRUE(kelvo::store_write_doc(dir.string(), id, R"({"doc":1})"));
  ASSERT_TRUE(store.write_doc(id, R"({"doc":2})"));
  EXPECT_EQ(text_of(dir / (id + ".json")), R"({"doc":2})");
  EXPECT_FALSE(fs::exists(dir / (id + ".json.tmp")));
}

TEST_F(Store, AFailedWriteLeavesTheOldDocument) {
  const std::string id = "20250101-120000-123";
  put(dir / (id + ".png"), "png");
  ASSERT_TRUE(store.write_doc(id, "\"old\""));

  // The temporary file cannot be written.
  fs::create_directory(dir / (id + ".json.tmp"));
  auto written = store.write_doc(id, "\"new\"");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(text_of(dir / (id + ".json")), "\"old\"");
  fs::remove(dir / (id + ".json.tmp"));

  // The rename is refused: the temporary file goes with the failure.
  const std::string other = "20250101-120000-124";
  put(dir / (other + ".png"), "png");
  fs::create_directories(dir / (other + ".json") / "inside");
  auto renamed = store.write_doc(other, "\"new\"");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / (other + ".json") / "inside"));
  EXPECT_FALSE(fs::exists(dir / (other + ".json.tmp")));
}

// The store never writes what its own read would refuse, nor a document of no capture; the old
// document stays as it was.
TEST_F(Store, WriteDocRefusesWhatCannotBeReadBack) {
  const std::string id = "20250101-120000-123";
  capture(id);
  std::string largest(kelvo::files::document_text_limit, ' ');
  largest.front() = '0';
  struct Case {
    std::string id;
    std::string json;
    std::string_view error;
  } cases[] = {
      {id, largest + " ", kelvo::store::document_too_large_text},
      {id, "not json", kelvo::store::not_json_text},
      {id, R"({"doc":{}, "history":)", kelvo::store::not_json_text},
      {id, "", kelvo::store::not_json_text},
      {"20250101-120000-124", R"({"doc":{},"history":null})", kelvo::store::no_such_capture_text},
  };
  for (const auto& c : cases) {
    auto written = store.write_doc(c.id, c.json);
    ASSERT_FALSE(written) << c.json.substr(0, 40);
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_EQ(text_of(dir / (id + ".json")), "{}");
  EXPECT_FALSE(fs::exists(dir / "20250101-120000-124.json"));
  EXPECT_FALSE(fs::exists(dir / (id + ".json.tmp")));

  // A document of exactly the limit is written, and it reads back.
  ASSERT_TRUE(store.write_doc(id, largest));
  auto loaded = store.load(id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->json.size(), largest.size());
}

// Ids are the local time: after the clock went back (a repeated hour) a new capture still gets
// an id of its own, the next free millisecond.
TEST_F(Store, NewCaptureIdsNeverReuseAnIdOfTheFolder) {
  const auto at = make_local_date_time(2025, 10, 26, 2, 30, 0, 0);
  capture("20251026-023000-000");
  put(dir / "20251026-023000-001.json", "{}");  // a document whose PNG is not there yet
  EXPECT_EQ(kelvo::store::new_capture_id(dir.string(), at), "20251026-023000-002");
  // Given once, never again, even before its files exist.
  EXPECT_EQ(kelvo::store::new_capture_id(dir.string(), at), "20251026-023000-003");
  EXPECT_EQ(kelvo::store::new_capture_id(dir.string(), make_local_date_time(2025, 10, 26, 2, 30, 0, 5'600'000)),
            "20251026-023000-005");
  const auto last = make_local_date_time(2025, 10, 26, 23, 59, 59, 999'000'000);
  EXPECT_EQ(kelvo::store::new_capture_id(dir.string(), last), "20251026-235959-999");
  EXPECT_EQ(kelvo::store::new_capture_id(dir.string(), last), "20251027-000000-000");
}

// What a kill in the middle of a prune leaves (a document whose PNG went first) goes; nothing
// else of the folder is touched.
TEST_F(Store, RemovesTheDocumentsWhosePictureIsGone) {
  capture("20250101-120000-000");
  put(dir / "20250101-120000-001.json", "{}");      // its PNG was removed
  put(dir / "20250101-120000-002.json", "{}");      // and this one's too
  put(dir / "20250101-120000-003.json.tmp", "{}");  // a save's temporary is not a document
  put(dir / "20250101-120000-004.png", "png");      // a picture without its document stays
  fs::create_directory(dir / "20250101-120000-005.png");  // listed as a capture, so its document stays
  put(dir / "20250101-120000-005.json", "{}");
  put(dir / "notes.json", "{}");
  fs::create_directory(dir / "20250101-120000-006.json");  // no document: a folder is never unlinked
  auto removed = kelvo::store::remove_orphan_documents(dir.string());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"20250101-120000-001", "20250101-120000-002"}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"20250101-120000-000.png", "20250101-120000-000.json",
                                         "20250101-120000-003.json.tmp", "20250101-120000-004.png",
                                         "20250101-120000-005.png", "20250101-120000-005.json", "notes.json",
                                         "20250101-120000-006.json"}));
  EXPECT_TRUE(kelvo::store::remove_orphan_documents((root / "missing").string()).empty());
}

TEST_F(Store, OpenCreatesTheFolderOrSaysWhyNot) {
  EXPECT_TRUE(fs::is_directory(dir));
  put(root / "file", "x");
  auto refused = CaptureStore::open((root / "file/captures").string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(" (os error "), std::string::npos) << refused.error();
}

class Prune : public Store {
 protected:
  fw::Result<std::uint64_t> prune(std::uint32_t days, std::uint64_t max_entries, const std::set<std::string>& keep = {}) {
    return kelvo::store::prune_captures(dir.string(), days, max_entries, now, keep);
  }
  kelvo::LocalDateTime now = make_local_date_time(2025, 3, 14, 12, 0, 0, 0);
};

TEST_F(Prune, AgeLimitKeepsACaptureExactlyAtTheCutoff) {
  capture("20250307-120000-000");  // exactly 7 days before now
  capture("20250307-115959-000");  // 7 days and 1 second
  put(dir / "20250307-115959-000.json.tmp", "left over");
  EXPECT_EQ(*prune(7, 200), 1u);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"20250307-120000-000"});
  EXPECT_FALSE(fs::exists(dir / "20250307-115959-000.json"));
  EXPECT_TRUE(fs::exists(dir / "20250307-115959-000.json.tmp"));
}

TEST_F(Prune, CountLimitRemovesTheOldestBeyondIt) {
  for (const char* id : {"20250314-110000-000", "20250314-110100-000", "20250314-110200-000", "20250314-110300-000",
                         "20250314-110400-000"})
    capture(id);
  fs::remove(dir / "20250314-110000-000.json");  // removed through its PNG alone
  put(dir / "20250101-000000-000.json", "{}");   // a document without PNG is neither listed nor removed
  EXPECT_EQ(*prune(7, 3), 2u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20250314-110400-000", "20250314-110300-000", "20250314-110200-000"}));
  EXPECT_FALSE(fs::exists(dir / "20250314-110100-000.json"));
  EXPECT_TRUE(fs::exists(dir / "20250101-000000-000.json"));
  EXPECT_EQ(*prune(7, 3), 0u);
}

TEST_F(Prune, KeptCapturesStayWhateverTheLimits) {
  capture("20250101-000000-000");  // far older than the cutoff, its editor open
  capture("20250102-000000-000");
  capture("20250314-115959-000");
  EXPECT_EQ(*prune(7, 1, {"20250101-000000-000"}), 1u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20250314-115959-000", "20250101-000000-000"}));
}

// A zero takes neither the capture just made (the newest) nor a kept one.
TEST_F(Prune, ZeroRetentionSparesTheNewestAndTheKept) {
  struct Case {
    std::uint32_t days;
    std::uint64_t max_entries;
    std::set<std::string> keep;
    std::vector<std::string> left;
  } cases[] = {
      {0, 200, {}, {"20250314-115959-999"}},
      {7, 0, {}, {"20250314-115959-999"}},
      {0, 0, {}, {"20250314-115959-999"}},
      {0, 200, {"20250314-110000-000"}, {"20250314-115959-999", "20250314-110000-000"}},
      {7, 0, {"20250314-115959-999"}, {"20250314-115959-999"}},
  };
  for (const auto& c : cases) {
    for (const char* id : {"20250314-110000-000", "20250314-115000-000", "20250314-115959-999"}) capture(id);
    ASSERT_TRUE(prune(c.days, c.max_entries, c.keep));
    EXPECT_EQ(listed_ids(), c.left) << c.days << " days, " << c.max_entries << " entries";
  }
}

// The clock goes back a day with the folder at its count: every capture made after it is newer
// than the ones before, by its PNG's time, and survives the next capture; Recent lists it first.
TEST_F(Prune, CapturesMadeAfterTheClockWentBackSurviveTheNextCapture) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  int made = 0;
  auto make = [&](const std::string& id) {
    capture(id);
    fs::last_write_time(dir / (id + ".png"), base + std::chrono::seconds(++made));
    return prune(7, 3, {id});
  };
  for (const char* id : {"20250314-110000-000", "20250314-110100-000", "20250314-110200-000"})
    ASSERT_TRUE(make(id));
  now = make_local_date_time(2025, 3, 13, 12, 0, 0, 0);
  for (const char* id : {"20250313-113000-000", "20250313-113100-000"}) ASSERT_TRUE(make(id));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20250313-113100-000", "20250313-113000-000", "20250314-110200-000"}));
  ASSERT_TRUE(make("20250313-113200-000"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20250313-113200-000", "20250313-113100-000", "20250313-113000-000"}));

  // With nothing kept, the count limit still takes the one made first, whatever its id.
  capture("20250313-120000-000");
  fs::last_write_time(dir / "20250313-120000-000.png", base - std::chrono::hours(1));
  EXPECT_EQ(*prune(7, 3), 1u);
  EXPECT_FALSE(fs::exists(dir / "20250313-120000-000.png"));
  EXPECT_EQ(listed_ids().size(), 3u);
}

// Ten captures made while the clock ran a day fast, then the clock set right with the folder at
// its count: the captures made since are newer than those, whatever the stored times read, and
// each survives the next capture.
TEST_F(Prune, CapturesDatedAheadOfTheClockGoBeforeTheOnesMadeSince) {
  const auto real_now = fs::file_time_type::clock::now();
  std::vector<std::string> ahead;
  for (int i = 0; i < 10; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20250315-1100%02d-000", i);
    ahead.push_back(id);
    capture(id);
    fs::last_write_time(dir / (ahead.back() + ".png"), real_now + std::chrono::hours(24) + std::chrono::seconds(i));
  }
  auto make = [&](const std::string& id, fs::file_time_type made) {
    capture(id);
    fs::last_write_time(dir / (id + ".png"), made);
    return prune(7, 10, {id});
  };
  ASSERT_TRUE(make("20250314-120000-000", real_now - std::chrono::seconds(2)));
  // Written on a file system whose clock runs a little ahead: still made now.
  ASSERT_TRUE(make("20250314-120001-000", real_now + std::chrono::seconds(30)));
  std::vector<std::string> expected{"20250314-120001-000", "20250314-120000-000"};
  for (int i = 9; i >= 2; --i) expected.push_back(ahead[i]);
  EXPECT_EQ(listed_ids(), expected);

  // With nothing kept the count still takes the ones dated ahead first, the latest of them last.
  EXPECT_EQ(*prune(7, 3), 7u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20250314-120001-000", "20250314-120000-000", ahead[9]}));
}

}  // namespace
