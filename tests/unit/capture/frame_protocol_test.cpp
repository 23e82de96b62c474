// The raw-frame scheme's paths and answers.
#include "src/capture/frame_protocol.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

using kelvo::frame_protocol::parse_frame_path;

TEST(FramePath, ParsesSessionAndIndex) {
  struct Case {
    const char* path;
    bool ok;
    std::uint64_t session, index;
  } cases[] = {
      {"/1-0", true, 1, 0},
      {"///1-0", true, 1, 0},
      {"/01-+0", true, 1, 0},
      {"1-0", true, 1, 0},
      {"/18446744073709551615-3", true, 18446744073709551615ull, 3},
      {"/18446744073709551616-0", false, 0, 0},
      {"/1-0/", false, 0, 0},
      {"/1--0", false, 0, 0},
      {"/1-", false, 0, 0},
      {"/-0", false, 0, 0},
      {"/10", false, 0, 0},
      {"/a-0", false, 0, 0},
      {"/1-0x", false, 0, 0},
      {"/+-0", false, 0, 0},
      {"/1-0?x=1", false, 0, 0},  // the query never reaches the parser: the scheme passes the path only
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_frame_path(c.path);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->session, c.session) << c.path;
    EXPECT_EQ(parsed->index, c.index) << c.path;
  }
}

class FrameServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-frame-XXXXXX";
    dir = mkdtemp(tmpl);
    auto store = kelvo::CaptureStore::open((dir / "captures").string());
    ASSERT_TRUE(store);
    state = std::make_unique<kelvo::AppState>(dir.string(), std::move(*store), kelvo::default_settings());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void open_session(std::uint64_t number) {
    kelvo::CaptureSession session;
    session.session = number;
    for (std::uint32_t w : {2u, 3u}) {
      kelvo::MonitorFrame frame;
      frame.width = w;
      frame.height = 1;
      frame.rgba.assign(w * 4, 7);  // alpha 7 as a grab might leave it
      session.frames.push_back(frame);
    }
    *state->capture.lock() = std::move(session);
  }
  std::string header(const fw::SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  std::filesystem::path dir;
  std::unique_ptr<kelvo::AppState> state;
};

TEST_F(FrameServe, AnswersTheOpenSessionsFramesOnly) {
  EXPECT_EQ(kelvo::frame_protocol::serve_frame(*state, "/1-0").status, 404);  // no capture
  EXPECT_EQ(kelvo::frame_protocol::serve_frame(*state, "/x").status, 400);
  open_session(3);
  auto ok = kelvo::frame_protocol::serve_frame(*state, "/3-1");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 3u * 1 * 4);
  for (std::size_t i = 0; i < ok.body.size(); ++i) EXPECT_EQ(ok.body[i], i % 4 == 3 ? 255 : 7) << i;
  EXPECT_EQ(header(ok, "x-frame-width"), "3");
  EXPECT_EQ(header(ok, "x-frame-height"), "1");
  EXPECT_EQ(header(ok, "cache-control"), "no-store");
  EXPECT_EQ(header(ok, "access-control-expose-headers"), "x-frame-width, x-frame-height");
  // Not readable by other origins: the framework adds the program's own origin.
  EXPECT_EQ(header(ok, "access-control-allow-origin"), "");
  // The stored frame keeps its bytes.
  EXPECT_EQ(state->capture.lock()->value().frames[1].rgba[3], 7);

  EXPECT_EQ(kelvo::frame_protocol::serve_frame(*state, "/2-0").status, 404);
  EXPECT_EQ(kelvo::frame_protocol::serve_frame(*state, "/3-2").status, 404);
  auto bad = kelvo::frame_protocol::serve_frame(*state, "/3--1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.empty());
}

}  // namespace
