// The capture session's triggers and end over a fake desktop: session numbers, the busy flag
// and its order against an update install, and the record trigger while recording.
#include "src/capture/capture_session.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/shell/context.h"
#include "src/updates/updates.h"

namespace fs = std::filesystem;

namespace {

class FakeDesktop : public kelvo::Desktop {
 public:
  fw::Result<std::vector<kelvo::MonitorFrame>> capture_monitors() override {
    ++grabs;
    if (fail_grab) return fw::fail("no monitors found");
    kelvo::MonitorFrame f;
    f.width = 4;
    f.height = 2;
    f.rgba.assign(32, 9);
    return std::vector<kelvo::MonitorFrame>{f};
  }
  std::vector<kelvo::WindowInfo> list_windows() override { return {{{0, 0, 2, 2}, "w"}}; }
  fw::Result<std::vector<kelvo::Rect>> monitor_rects() override { return std::vector<kelvo::Rect>{{0, 0, 4, 2}}; }
  bool fail_grab = false;
  int grabs = 0;
};

class CaptureSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-session-XXXXXX";
    root = mkdtemp(tmpl);
    fw::Builder builder;
    auto built = builder.build(kelvo::build_app_context());
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    state = std::make_shared<kelvo::AppState>(root.string(), *kelvo::CaptureStore::open((root / "captures").string()),
                                              kelvo::default_settings());
    app->manage(state);
    updates = std::make_shared<kelvo::updates::UpdateState>("0.4.0");
    app->manage(updates);
    desktop = std::make_shared<FakeDesktop>();
    app->manage<kelvo::Desktop>(desktop);
  }
  void TearDown() override { fs::remove_all(root); }
  std::optional<std::uint64_t> open_session() {
    return state->capture.with([](const auto& c) { return c ? std::optional(c->session) : std::nullopt; });
  }

  fs::path root;
  std::unique_ptr<fw::App> app;
  std::shared_ptr<kelvo::AppState> state;
  std::shared_ptr<kelvo::updates::UpdateState> updates;
  std::shared_ptr<FakeDesktop> desktop;
};

using kelvo::CaptureMode;
using kelvo::commands::begin_capture;
using kelvo::commands::end_capture;

TEST_F(CaptureSession, ASecondTriggerEndsTheCaptureAndNumbersKeepRising) {
  begin_capture(*app, CaptureMode::copy);
  EXPECT_EQ(open_session(), 1u);
  EXPECT_TRUE(state->capture_busy);
  EXPECT_EQ(state->capture.with([](const auto& c) { return c->windows.size(); }), 1u);

  begin_capture(*app, CaptureMode::edit);  // while the overlays are up
  EXPECT_FALSE(open_session());
  EXPECT_FALSE(state->capture_busy);
  EXPECT_EQ(desktop->grabs, 1);

  begin_capture(*app, CaptureMode::record);
  EXPECT_EQ(open_session(), 2u);
  EXPECT_EQ(state->capture.with([](const auto& c) { return c->mode; }), CaptureMode::record);
}

TEST_F(CaptureSession, AFailedGrabLeavesNothingBehindAndUsesNoNumber) {
  desktop->fail_grab = true;
  begin_capture(*app, CaptureMode::copy);
  EXPECT_FALSE(open_session());
  EXPECT_FALSE(state->capture_busy);
  desktop->fail_grab = false;
  begin_capture(*app, CaptureMode::copy);
  EXPECT_EQ(open_session(), 1u);
}

TEST_F(CaptureSession, CancelDuringAGrabKeepsTheInstallOut) {
  // A grab is running: the flag is claimed and no session is stored yet.
  state->capture_busy = true;
  end_capture(*app);
  EXPECT_TRUE(state->capture_busy) << "an install could start while the grab still runs";
  // A trigger meanwhile is dropped without grabbing.
  begin_capture(*app, CaptureMode::copy);
  EXPECT_EQ(desktop->grabs, 0);
  EXPECT_FALSE(open_session());
}

TEST_F(CaptureSession, NothingStartsWhileAnUpdateInstalls) {
  updates->installing = true;
  for (auto mode : {CaptureMode::copy, CaptureMode::edit, CaptureMode::record}) begin_capture(*app, mode);
  EXPECT_EQ(desktop->grabs, 0);
  EXPECT_FALSE(state->capture_busy);
}

TEST_F(CaptureSession, TheRecordKeyStopsARunningRecordingInstead) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool border_closed = false;
  *state->recording.lock() = kelvo::state::ActiveRecording{kelvo::recording::BorderHandle([&] { border_closed = true; }), "20260101-000000-000", stop};
  updates->installing = true;  // even while an update installs
  begin_capture(*app, CaptureMode::record);
  EXPECT_TRUE(*stop);
  EXPECT_TRUE(border_closed);
  EXPECT_EQ(desktop->grabs, 0);
  // The recording stays in its slot until the recorder has finished.
  EXPECT_TRUE(state->recording.with([](const auto& r) { return r.has_value(); }));
}

}  // namespace
