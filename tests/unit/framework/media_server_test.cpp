// The media route's answers: host, token, method and scope checks before the asset protocol's
// file serving, without a server.
#include "framework/media_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "framework/asset_protocol.h"

namespace fs = std::filesystem;

namespace {

std::string header(const fw::FileAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.response.headers)
    if (k == name) return v;
  return "";
}

// What goes out after the headers: the file's bytes, or the error text.
std::string body(const fw::FileAnswer& a) {
  if (a.fd < 0) return std::string(a.response.body.begin(), a.response.body.end());
  std::string out(a.length, '\0');
  EXPECT_EQ(::pread(a.fd, out.data(), out.size(), static_cast<off_t>(a.offset)), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(MediaToken, IsFreshHexadecimalOf128Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = fw::new_media_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(MediaToken, OnlyTheWholeFirstSegmentOpensThePath) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path;
    std::optional<std::string> rest;
  } cases[] = {
      {"/" + token + "/%2Fhome%2Fa.mp4", "/%2Fhome%2Fa.mp4"},
      {"/" + token + "//home/a.mp4", "//home/a.mp4"},
      {"/" + token + "/", "/"},
      {"/" + token, std::nullopt},                               // no path after it
      {"/" + token + "0/%2Fa.mp4", std::nullopt},                // longer
      {"/" + token.substr(1) + "/%2Fa.mp4", std::nullopt},       // shorter
      {"/0123456789ABCDEF0123456789ABCDEF/%2Fa.mp4", std::nullopt},  // case matters
      {"/1123456789abcdef0123456789abcdef/%2Fa.mp4", std::nullopt},
      {"//" + token + "/%2Fa.mp4", std::nullopt},
      {token + "/%2Fa.mp4", std::nullopt},
      {"/%2Fhome%2Fa.mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rest = fw::strip_media_token(c.path, token);
    EXPECT_EQ(rest ? std::optional<std::string>(*rest) : std::nullopt, c.rest) << c.path;
  }
  EXPECT_FALSE(fw::strip_media_token("//%2Fa.mp4", ""));  // an empty token opens nothing
}

TEST(MediaHost, IsTheLoopbackAddressWithThePortExactly) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:8081", "127.0.0.1:80800", "localhost:8080", "127.0.0.2:8080",
                           "[::1]:8080", " 127.0.0.1:8080", "127.0.0.1:8080 ", "evil.example:8080", ""})
    EXPECT_FALSE(fw::media_host_allowed(host, 8080)) << host;
  EXPECT_TRUE(fw::media_host_allowed("127.0.0.1:8080", 8080));
}

class MediaAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-media-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "kelvo/recordings");
    std::ofstream(root / "kelvo/recordings/a.mp4") << "0123456789";
    std::ofstream(root / "secret.txt") << "secret";
    fs::create_symlink(root / "secret.txt", root / "kelvo/recordings/out.mp4");
    route.token = "00112233445566778899aabbccddeeff";
    route.port = 40123;
    route.scope = fw::resolve_scope({"$LOCALDATA/kelvo/**"}, root.string());
    route.allowed_origin = "kelvo://localhost";
  }
  void TearDown() override { fs::remove_all(root); }

  fw::MediaRequest request(const fs::path& file, std::string method = "GET") {
    fw::MediaRequest r;
    r.method = std::move(method);
    r.host = "127.0.0.1:40123";
    r.path = "/" + route.token + "/" + fw::percent_encode_component(file.string());
    return r;
  }

  fs::path root;
  fw::MediaRoute route;
};

TEST_F(MediaAnswers, ServesTheFileWithRangesForTheAppOriginOnly) {
  auto whole = fw::answer_media_request(request(root / "kelvo/recordings/a.mp4"), route);
  EXPECT_EQ(whole.response.status, 200);
  EXPECT_EQ(body(whole), "0123456789");
  EXPECT_EQ(whole.response.content_type, "video/mp4");
  EXPECT_EQ(header(whole, "Access-Control-Allow-Origin"), "kelvo://localhost");

  auto ranged = request(root / "kelvo/recordings/a.mp4");
  ranged.range = "bytes=4-";
  auto part = fw::answer_media_request(ranged, route);
  EXPECT_EQ(part.response.status, 206);
  EXPECT_EQ(body(part), "456789");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 4-9/10");

  ranged.range = "bytes=10-";
  auto beyond = fw::answer_media_request(ranged, route);
  EXPECT_EQ(beyond.response.status, 416);
  EXPECT_LT(beyond.fd, 0);
  EXPECT_EQ(header(beyond, "Content-Range"), "bytes */10");

  auto head = fw::answer_media_request(request(root / "kelvo/recordings/a.mp4", "HEAD"), route);
  EXPECT_EQ(head.response.status, 200);
  EXPECT_EQ(head.length, 10u);
}

TEST_F(MediaAnswers, RunsAnOpenRangeToTheEndOfALongVideo) {
  // WebKit's player stalls on a shorter piece than it asked for, as the asset protocol sends.
  const fs::path video = root / "kelvo/recordings/long.mp4";
  std::ofstream(video).close();
  fs::resize_file(video, fw::asset_range_piece + 1000);
  auto ranged = request(video);
  ranged.range = "bytes=100-";
  auto part = fw::answer_media_request(ranged, route);
  EXPECT_EQ(part.response.status, 206);
  EXPECT_EQ(part.offset, 100u);
  EXPECT_EQ(part.length, fw::asset_range_piece + 900);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 100-" + std::to_string(fw::asset_range_piece + 999) + "/" +
                                               std::to_string(fw::asset_range_piece + 1000));
}

TEST_F(MediaAnswers, RefusesOtherHostsTokensPathsAndMethods) {
  const fs::path video = root / "kelvo/recordings/a.mp4";
  auto with = [&](auto change) {
    auto r = request(video);
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    fw::MediaRequest request;
    int status;
  } cases[] = {
      {"no host", with([](auto& r) { r.host.reset(); }), 404},
      {"named host", with([](auto& r) { r.host = "localhost:40123"; }), 404},
      {"other port", with([](auto& r) { r.host = "127.0.0.1:40124"; }), 404},
      {"wrong token", with([&](auto& r) { r.path[1] = '1'; }), 404},
      {"no token", with([&](auto& r) { r.path = "/" + fw::percent_encode_component(video.string()); }), 404},
      {"outside", request(root / "secret.txt"), 404},
      {"dot-dot", request(root / "kelvo/recordings/../../secret.txt"), 404},
      {"symlink out", request(root / "kelvo/recordings/out.mp4"), 404},
      {"missing", request(root / "kelvo/recordings/none.mp4"), 404},
      {"the folder", request(root / "kelvo/recordings"), 404},
      {"post", request(video, "POST"), 405},
      {"options", request(video, "OPTIONS"), 405},
      // A bad host is refused before the method is looked at.
      {"post elsewhere", with([](auto& r) { r.method = "POST", r.host = "example.com"; }), 404},
  };
  for (const auto& c : cases) {
    auto r = fw::answer_media_request(c.request, route);
    EXPECT_EQ(r.response.status, c.status) << c.name;
    EXPECT_LT(r.fd, 0) << c.name << ": nothing is opened";
    EXPECT_NE(body(r), "secret") << c.name;
    EXPECT_NE(body(r), "0123456789") << c.name;
  }
  auto post = fw::answer_media_request(request(video, "POST"), route);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
}

}  // namespace
