// Path resolution, scope and Range handling of the asset protocol.
#include "framework/asset_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-asset-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "kelvo/captures");
    std::ofstream(root / "kelvo/captures/a b.png") << "0123456789";
    std::ofstream(root / "secret.txt") << "secret";
    fs::create_symlink(root / "secret.txt", root / "kelvo/captures/out.png");
    fs::create_symlink(root / "kelvo", root / "alias");
    scope = fw::resolve_scope({"$LOCALDATA/kelvo/**"}, root.string());
  }
  void TearDown() override { fs::remove_all(root); }
  std::string request(const std::string& path) { return "/" + fw::percent_encode_component(path); }
  fs::path root;
  std::vector<std::string> scope;
};

TEST_F(AssetScope, ServesFilesInsideTheDataFolder) {
  auto inside = fw::resolve_asset_path(request((root / "kelvo/captures/a b.png").string()), scope);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, (root / "kelvo/captures/a b.png").string());
  // A path reaching the folder through a symlink resolves to the same real file.
  EXPECT_TRUE(fw::resolve_asset_path(request((root / "alias/captures/a b.png").string()), scope));
}

TEST_F(AssetScope, RefusesEveryWayOut) {
  const std::string base = (root / "kelvo").string();
  for (const std::string& path : {
           "/" + fw::percent_encode_component((root / "secret.txt").string()),
           request(base + "/../secret.txt"),
           "/" + fw::percent_encode_component(base + "/") + "%2e%2e%2Fsecret.txt",
           request(base + "/captures/out.png"),
           request(base),  // the folder itself is not a file inside it
           request("relative/path"),
       }) {
    EXPECT_FALSE(fw::resolve_asset_path(path, scope)) << path;
  }
}

// A data folder whose name holds glob characters serves its own files and nothing of the
// siblings those characters would match.
TEST(AssetScopeNames, WildcardsInTheDataFolderAreLiteral) {
  char tmpl[] = "/tmp/kelvo-asset-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  for (const std::string local : {"da?a", "d*"}) {
    SCOPED_TRACE(local);
    fs::create_directories(root / local / "kelvo/captures");
    std::ofstream(root / local / "kelvo/captures/own.png") << "own";
    const auto scope = fw::resolve_scope({"$LOCALDATA/kelvo/**"}, (root / local).string());
    auto own = fw::resolve_asset_path("/" + fw::percent_encode_component((root / local / "kelvo/captures/own.png").string()), scope);
    EXPECT_TRUE(own) << own.error();
  }
  fs::create_directories(root / "data/kelvo/captures");
  std::ofstream(root / "data/kelvo/captures/other.png") << "other";
  const std::string sibling = "/" + fw::percent_encode_component((root / "data/kelvo/captures/other.png").string());
  for (const std::string local : {"da?a", "d*"}) {
    EXPECT_FALSE(fw::resolve_asset_path(sibling, fw::resolve_scope({"$LOCALDATA/kelvo/**"}, (root / local).string())))
        << local;
  }
  fs::remove_all(root);
}

TEST(AssetRange, ParsesTheFormsPlayersSend) {
  struct Case {
    const char* header;
    std::uint64_t size;
    bool ok;
    bool partial;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=2-5", 10, true, true, 2, 5},
      {"bytes=2-", 10, true, true, 2, 9},
      {"bytes=-3", 10, true, true, 7, 9},
      {"bytes=-30", 10, true, true, 0, 9},
      {"bytes=5-100", 10, true, true, 5, 9},
      {"bytes=10-", 10, false, false, 0, 0},
      {"bytes=0-0", 10, true, true, 0, 0},
      {"items=0-1", 10, true, false, 0, 0},
      {"bytes=5-2", 10, true, false, 0, 0},
      {"bytes=0-1,4-5", 10, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = fw::parse_range(c.header, c.size);
    ASSERT_EQ(r.has_value(), c.ok) << c.header;
    if (!c.ok) continue;
    ASSERT_EQ(r->has_value(), c.partial) << c.header;
    if (!c.partial) continue;
    EXPECT_EQ((*r)->first, c.first) << c.header;
    EXPECT_EQ((*r)->last, c.last) << c.header;
  }
  // An open range stops after the limit (the asset protocol's pieces), or runs to the end.
  const std::uint64_t big = fw::asset_range_piece * 3;
  auto piece = fw::parse_range("bytes=5-", big);
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((*piece)->last, 5 + fw::asset_range_piece - 1);
  auto to_end = fw::parse_range("bytes=5-", big, UINT64_MAX);
  ASSERT_TRUE(to_end && *to_end);
  EXPECT_EQ((*to_end)->last, big - 1);
  auto bounded = fw::parse_range("bytes=5-9", big, 2);  // a closed range is not limited
  ASSERT_TRUE(bounded && *bounded);
  EXPECT_EQ((*bounded)->last, 9u);
}

TEST_F(AssetScope, AnswersRangesWith206AndTheirBytes) {
  std::string file = (root / "kelvo/captures/a b.png").string();
  auto whole = fw::serve_file(file, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(std::string(whole.body.begin(), whole.body.end()), "0123456789");
  EXPECT_EQ(whole.content_type, "image/png");

  auto part = fw::serve_file(file, "bytes=3-6");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(std::string(part.body.begin(), part.body.end()), "3456");
  bool has_range = false;
  for (const auto& [k, v] : part.headers)
    if (k == "Content-Range") has_range = v == "bytes 3-6/10";
  EXPECT_TRUE(has_range);

  EXPECT_EQ(fw::serve_file(file, "bytes=20-").status, 416);
  EXPECT_EQ(fw::serve_file((root / "kelvo/none.png").string(), std::nullopt).status, 404);
}

TEST_F(AssetScope, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  // Opening a FIFO for reading waits for a writer; the answer must come without one.
  const fs::path fifo = root / "kelvo/captures/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto served = std::make_shared<std::promise<int>>();
  auto answer = served->get_future();
  std::thread([served, path = fifo.string()] { served->set_value(fw::serve_file(path, std::nullopt).status); }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "serve_file waits on the FIFO";
  EXPECT_EQ(answer.get(), 404);
  EXPECT_EQ(fw::serve_file((root / "kelvo/captures").string(), std::nullopt).status, 404);
}

TEST(PercentCoding, RoundTripsAnyPath) {
  for (std::string s : {"/home/u/.local/share/kelvo/captures/20260101-010101-001.png", "C:\\a b\\ü%.png", ""}) {
    EXPECT_EQ(fw::percent_decode(fw::percent_encode_component(s)), s);
  }
  EXPECT_EQ(fw::percent_encode_component("/a b"), "%2Fa%20b");
  EXPECT_EQ(fw::percent_decode("%2e%2E%zz%4"), "..%zz%4");
}

}  // namespace
