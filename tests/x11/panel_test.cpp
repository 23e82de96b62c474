// The recording panel on the test desktop, in the program with a test page: the window's kind,
// place and focus, one panel at a time, the drag-out onto another program's window and its
// cancel, and copy, reveal and save as on the real clipboard, file manager and save dialog.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "src/shell/clipboard.h"
#include "src/recording/recording_files.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_format.h"
#include "src/shell/local_time.h"
#include "src/video/export_frame.h"
#include "tests/support/probe_reports.h"
#include "tests/support/file_manager.h"
#include "tests/support/folder_program.h"
#include "tests/support/notification_service.h"
#include "tests/support/program.h"
#include "tests/support/xpaint.h"
#include "tests/support/xtools.h"

namespace {

using testprog::reports;

namespace fs = std::filesystem;
using nlohmann::json;
using xtools::run;

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    display_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display_);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Ids of today, so that the start-up clean-up keeps them.
    const std::string base = kelvo::new_recording_id(kelvo::local_now()).substr(0, 16);
    for (const char* ms : {"001", "002", "003"}) ids_.push_back(base + ms);
    fs::create_directories(recordings());
    for (const auto& id : ids_) make_recording(id);
    fs::create_directories(profile_.home / "steps");
    kelvo_ = std::make_unique<testprog::Program>(PANEL_PROBE_PATH, profile_, 1);
    ASSERT_TRUE(kelvo_->wait_for([&] { return !reports(kelvo_->out(), "ready-overlay").empty(); })) << kelvo_->err();
  }

  fs::path recordings() const { return profile_.data() / "recordings"; }
  fs::path file(const std::string& id, const char* suffix) const { return recordings() / (id + suffix); }

  void make_recording(const std::string& id) {
    std::ofstream(file(id, ".mp4"), std::ios::binary) << "not really a video, " << id;
    std::vector<std::uint8_t> bgra(64 * 36 * 4, 200);
    ASSERT_TRUE(kelvo::write_poster(file(id, ".png").string(), bgra.data(), 64, 36));
    ASSERT_TRUE(kelvo::write_recording_info(recordings().string(), id, 640, 480, 3, 0, false));
  }

  // The page on that channel calls the command; its outcome ({"ok": ...} or {"error": ...}).
  json step(const std::string& channel, const std::string& command, const json& args) {
    const int n = ++steps_[channel];
    const fs::path path = profile_.home / "steps" / (channel + "-" + std::to_string(n) + ".json");
    std::ofstream(path.string() + ".tmp") << json{{"call", command}, {"args", args}}.dump();
    fs::rename(path.string() + ".tmp", path);
    const std::string name = "step-" + channel + "-" + std::to_string(n);
    if (!kelvo_->wait_for([&] { return !reports(kelvo_->out(), name).empty(); })) return json{{"error", "no answer"}};
    return reports(kelvo_->out(), name)[0];
  }

  // The same with a raw request body.
  json raw_step(const std::string& channel, const std::string& command, const std::vector<std::uint8_t>& body) {
    const int n = ++steps_[channel];
    const fs::path path = profile_.home / "steps" / (channel + "-" + std::to_string(n) + ".json");
    std::string hex;
    for (std::uint8_t b : body) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    std::ofstream(path.string() + ".tmp") << json{{"call", command}, {"raw", hex}}.dump();
    fs::rename(path.string() + ".tmp", path);
    const std::string name = "step-" + channel + "-" + std::to_string(n);
    if (!kelvo_->wait_for([&] { return !reports(kelvo_->out(), name).empty(); })) return json{{"error", "no answer"}};
    return reports(kelvo_->out(), name)[0];
  }

  // Opens the panel of the id as the record thread does and waits for its page.
  json open_panel(const std::string& id, json rect, bool copied = true) {
    json opened = step("overlay", "open_panel", {{"id", id}, {"rect", rect}, {"copied", copied}});
    kelvo_->wait_for([&] {
      for (const auto& r : reports(kelvo_->out(), "panel"))
        if (r["id"] == id) return true;
      return false;
    });
    return opened;
  }

  std::vector<std::string> panel_windows() {
    std::vector<std::string> shown;
    std::istringstream ids(run("xdotool search --name '^kelvo recording$' 2>/dev/null"));
    std::string window;
    while (ids >> window)
      if (xtools::window_geometry(window).viewable) shown.push_back(window);
    return shown;
  }

  std::string uri_of(const std::string& id) const { return kelvo::file_uri(fs::canonical(file(id, ".mp4")).string()); }

  // Presses in the panel's preview, moves past the threshold, then towards the target. A pause
  // first, as a user's hand makes one: GTK lets go of a drag that slid back a moment after it
  // has answered.
  void press_and_move(int x0, int y0, int x1, int y1) {
    auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
    run("xdotool sleep 1 mousemove " + at(x0, y0) + " sleep 0.2 mousedown 1 sleep 0.2");
    for (int d = 2; d <= 10; d += 2) run("xdotool mousemove " + at(x0 + d, y0) + " sleep 0.05");
    for (int step = 1; step <= 6; ++step)
      run("xdotool mousemove " + at(x0 + (x1 - x0) * step / 6, y0 + (y1 - y0) * step / 6) + " sleep 0.15");
  }

  testprog::Profile profile_;
  std::unique_ptr<Display, xtools::DisplayCloser> display_;
  std::unique_ptr<testprog::Program> kelvo_;
  std::vector<std::string> ids_;
  std::map<std::string, int> steps_;
};

TEST_F(Panel, AToolWindowAboveTheOthersInTheWorkAreasCornerThatLeavesTheFocusWhereItWas) {
  Window typing = xtools::paint(display_.get(), 300, 300, 300, 200, 0x30a030);
  XSetInputFocus(display_.get(), typing, RevertToParent, CurrentTime);
  XSync(display_.get(), False);

  // A recording on the right monitor of two: its work area's corner, 16 pixels in.
  EXPECT_EQ(open_panel(ids_[0], {{"x", 1000}, {"y", 100}, {"w", 640}, {"h", 480}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(kelvo_->wait_for([&] {
    auto shown = panel_windows();
    if (shown.size() != 1) return false;
    auto g = xtools::window_geometry(shown[0]);
    return g.x == 1544 && g.y == 746 && g.w == 360 && g.h == 318;
  })) << run("xdotool search --name '^kelvo recording$' | xargs -n1 xwininfo -id");
  EXPECT_EQ(reports(kelvo_->out(), "panel").back(), json({{"id", ids_[0]}, {"copied", nullptr}}));

  const std::string window = panel_windows()[0];
  const std::string props = run("xprop -id " + window);
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  const std::string state = run("xprop -id " + window + " _NET_WM_STATE");
  for (const char* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    EXPECT_NE(state.find(flag), std::string::npos) << flag << " in " << state;
  // Mapped with user time 0: a window manager gives it no focus.
  EXPECT_EQ(trimmed(run("xprop -id " + window + " _NET_WM_USER_TIME")), "_NET_WM_USER_TIME(CARDINAL) = 0");
  // No frame, and its size is fixed.
  EXPECT_EQ(trimmed(run("xprop -id " + window + " _MOTIF_WM_HINTS")), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0");
  const std::string hints = run("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 360 by 318"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 360 by 318"), std::string::npos) << hints;
  EXPECT_EQ(trimmed(run("xdotool getwindowfocus")), std::to_string(typing));

  // The next recording's panel, on the left monitor, replaces it; the page learns the copy failed.
  EXPECT_EQ(open_panel(ids_[1], {{"x", 100}, {"y", 100}, {"w", 200}, {"h", 200}}, false), json({{"ok", nullptr}}));
  ASSERT_TRUE(kelvo_->wait_for([&] {
    auto shown = panel_windows();
    if (shown.size() != 1) return false;
    auto g = xtools::window_geometry(shown[0]);
    return g.x == 584 && g.y == 746 && g.w == 360 && g.h == 318;
  }));
  EXPECT_EQ(reports(kelvo_->out(), "panel").back(), json({{"id", ids_[1]}, {"copied", "0"}}));
  EXPECT_EQ(trimmed(run("xdotool search --name '^kelvo recording$' 2>/dev/null | wc -l")), "1");
  EXPECT_EQ(trimmed(run("xdotool getwindowfocus")), std::to_string(typing));
}

TEST_F(Panel, TheVideoDragsOntoAnotherProgramsWindowAndEscapeCancelsTheDrag) {
  testprog::Program target(DROP_TARGET_PATH, profile_, 2);
  ASSERT_TRUE(target.wait_for([&] { return target.out().find("READY") != std::string::npos; })) << target.err();
  const std::string id = ids_[0];
  ASSERT_EQ(open_panel(id, {{"x", 1000}, {"y", 100}, {"w", 640}, {"h", 480}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(kelvo_->wait_for([&] { return panel_windows().size() == 1; }));
  auto drags = [&] { return reports(kelvo_->out(), "drag"); };

  // Dropped: the target receives the video's URI and the command answers true.
  press_and_move(1700, 800, 250, 750);
  run("xdotool sleep 0.3 mouseup 1");
  ASSERT_TRUE(kelvo_->wait_for([&] { return drags().size() == 1; })) << kelvo_->err();
  EXPECT_EQ(drags()[0], json({{"ok", true}}));
  ASSERT_TRUE(target.wait_for([&] { return target.out().find("DROPPED") != std::string::npos; }, 5000));
  EXPECT_EQ(target.out().substr(target.out().find("DROPPED")), "DROPPED " + uri_of(id) + "\n");

  // Escape over the target: false, nothing dropped, nothing deleted.
  press_and_move(1700, 800, 250, 750);
  run("xdotool key Escape sleep 0.3 mouseup 1");
  ASSERT_TRUE(kelvo_->wait_for([&] { return drags().size() == 2; })) << kelvo_->err();
  EXPECT_EQ(drags()[1], json({{"ok", false}}));
  std::size_t dropped = 0;
  for (std::size_t at = target.out().find("DROPPED"); at != std::string::npos; at = target.out().find("DROPPED", at + 1))
    ++dropped;
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(fs::exists(file(id, ".mp4")));

  // Released where nothing takes files: false.
  press_and_move(1700, 800, 1300, 300);
  run("xdotool sleep 0.3 mouseup 1");
  ASSERT_TRUE(kelvo_->wait_for([&] { return drags().size() == 3; }));
  EXPECT_EQ(drags()[2], json({{"ok", false}}));

  // Without a poster the drag goes on without its picture.
  fs::remove(file(id, ".png"));
  press_and_move(1700, 800, 250, 750);
  run("xdotool sleep 0.3 mouseup 1");
  ASSERT_TRUE(kelvo_->wait_for([&] { return drags().size() == 4; }));
  EXPECT_EQ(drags()[3], json({{"ok", true}}));

  // Without the video no drag starts: the file system's text.
  fs::remove(file(id, ".mp4"));
  press_and_move(1700, 800, 1690, 700);
  run("xdotool sleep 0.3 mouseup 1");
  ASSERT_TRUE(kelvo_->wait_for([&] { return drags().size() == 5; }));
  EXPECT_EQ(drags()[4], json({{"error", "No such file or directory (os error 2)"}}));
  target.stop();
}

TEST_F(Panel, CopyRevealAndSaveAsReachTheClipboardTheFileManagerAndTheSaveDialog) {
  testsupport::FileManager file_manager;
  ASSERT_TRUE(file_manager.owned());
  const std::string id = ids_[2];
  ASSERT_EQ(open_panel(id, {{"x", 1000}, {"y", 100}, {"w", 640}, {"h", 480}}), json({{"ok", nullptr}}));
  const std::string channel = "recording-" + id;

  json info = step(channel, "recording_info", {{"id", id}});
  ASSERT_TRUE(info.contains("ok")) << info;
  EXPECT_EQ(info["ok"]["path"], file(id, ".mp4").string());
  EXPECT_EQ(info["ok"]["editable"], false);

  EXPECT_EQ(step(channel, "recording_copy", {{"id", id}}), json({{"ok", nullptr}}));
  EXPECT_EQ(run("xclip -selection clipboard -t text/uri-list -o"), uri_of(id) + "\r\n");

  EXPECT_EQ(step(channel, "recording_reveal", {{"id", id}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(kelvo_->wait_for([&] { return !file_manager.shown().empty(); }, 10000));
  EXPECT_EQ(file_manager.shown()[0], std::vector<std::string>{uri_of(id)});

  // Save as answers at once; the dialog then takes a typed path and Return.
  EXPECT_EQ(step(channel, "recording_save_as", {{"id", id}}), json({{"ok", nullptr}}));
  std::string dialog;
  ASSERT_TRUE(kelvo_->wait_for([&] {
    std::istringstream shown(run("xdotool search --onlyvisible --name '' 2>/dev/null"));
    for (std::string window; shown >> window;)
      if (run("xprop -id " + window + " WM_WINDOW_ROLE").find("\"GtkFileChooserDialog\"") != std::string::npos) {
        dialog = window;
        return true;
      }
    return false;
  }, 20000));
  const fs::path saved = profile_.home / "saved copy.mp4";
  run("xdotool windowfocus --sync " + dialog + " sleep 0.5 key ctrl+a sleep 0.2");
  run("xdotool type --delay 20 '" + saved.string() + "'");
  run("xdotool sleep 0.3 key Return");
  ASSERT_TRUE(kelvo_->wait_for([&] { return testprog::slurp(saved) == testprog::slurp(file(id, ".mp4")); }, 20000));

  // The video gone: reveal says so, and the drag's text is the file system's.
  fs::remove(file(id, ".mp4"));
  EXPECT_EQ(step(channel, "recording_reveal", {{"id", id}}), json({{"error", "path doesn't exist"}}));
  EXPECT_EQ(step(channel, "recording_copy", {{"id", id}})["error"].get<std::string>().rfind("clipboard failed twice: ", 0), 0u);
  EXPECT_EQ(step(channel, "recording_info", {{"id", "../" + id}}), json({{"error", "bad recording id"}}));
}

TEST_F(Panel, AnExportThroughTheCommandsGoesOnTheClipboardAndOpensItsPanel) {
  // An editable recording: a master of three frames and its events file.
  const std::string source = ids_[0];
  {
    auto e = kelvo::encoder::start(file(source, ".master.mp4").string(), 320, 240, true);
    ASSERT_TRUE(e) << e.error();
    std::vector<std::uint8_t> nv12(320 * 240 * 3 / 2, 128);
    for (std::int64_t i = 0; i < 3; ++i)
      ASSERT_TRUE(kelvo::encoder::encode_frame(*e, nv12.data(), nv12.size(), i * kelvo::recording_format::frame_duration));
    ASSERT_TRUE(kelvo::encoder::finish(std::move(*e)));
    std::ofstream(file(source, ".events.json")) << "{}";
  }
  json begun = step("overlay", "video_export_begin", {{"id", source}});
  ASSERT_TRUE(begun.contains("ok")) << begun;
  const std::uint32_t handle = begun["ok"].get<std::uint32_t>();
  for (int i = 0; i < 3; ++i) {
    const double ms = i * kelvo::recording_format::frame_ms;
    kelvo::video::ExportFrame frame{handle, ms, ms, {8, 8, 2, 2}, std::vector<std::uint8_t>(16, 255)};
    ASSERT_EQ(raw_step("overlay", "video_export_frame", kelvo::video::write_export_frame(frame)), json({{"ok", nullptr}}));
  }
  EXPECT_EQ(raw_step("overlay", "video_export_frame", std::vector<std::uint8_t>(39)),
            json({{"error", "export frame: short header"}}));
  json finished = step("overlay", "video_export_finish", {{"handle", handle}});
  ASSERT_TRUE(finished.contains("ok")) << finished;
  const json& info = finished["ok"];
  const std::string id = info["id"];
  EXPECT_NE(id, source);
  EXPECT_EQ(info["path"], file(id, ".mp4").string());
  EXPECT_EQ(info["durationMs"], 100);
  EXPECT_EQ(info["editable"], false);
  EXPECT_EQ(info["copied"], true);
  EXPECT_TRUE(fs::exists(file(id, ".png")));
  EXPECT_EQ(run("xclip -selection clipboard -t text/uri-list -o"), uri_of(id) + "\r\n");
  // The new video's panel, by the primary monitor (no editor window is open).
  ASSERT_TRUE(kelvo_->wait_for([&] {
    for (const auto& r : reports(kelvo_->out(), "panel"))
      if (r["id"] == id) return true;
    return false;
  })) << kelvo_->err();
  ASSERT_TRUE(kelvo_->wait_for([&] { return panel_windows().size() == 1; }));
  EXPECT_EQ(step("overlay", "video_export_finish", {{"handle", handle}}), json({{"error", "no such export"}}));
  EXPECT_EQ(step("overlay", "video_export_cancel", {{"handle", handle}}), json({{"ok", nullptr}}));
}

// No file manager on the bus: the desktop's program for folders gets the video's folder.
class PanelWithFolderProgram : public Panel {
 protected:
  void SetUp() override {
    testsupport::install_folder_program(profile_.home, opened());
    Panel::SetUp();
  }
  fs::path opened() const { return profile_.home / "opened-folders"; }
};

TEST_F(PanelWithFolderProgram, ShowInFolderWithoutAFileManagerOpensTheFolderWithTheDesktopsProgram) {
  const std::string id = ids_[0];
  ASSERT_EQ(open_panel(id, {{"x", 100}, {"y", 100}, {"w", 640}, {"h", 480}}), json({{"ok", nullptr}}));
  EXPECT_EQ(step("recording-" + id, "recording_reveal", {{"id", id}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(kelvo_->wait_for([&] { return !testprog::slurp(opened()).empty(); }, 10000));
  EXPECT_EQ(testprog::slurp(opened()), fs::canonical(recordings()).string() + "\n");
}

// Neither a file manager on the bus nor a program for folders in the profile, whatever the machine
// has installed.
class PanelWithoutFolderProgram : public Panel {
 protected:
  void SetUp() override {
    testsupport::hide_folder_programs(profile_.home);
    Panel::SetUp();
  }
};

TEST_F(PanelWithoutFolderProgram, ShowInFolderWithNeitherAFileManagerNorAProgramForFoldersSaysSo) {
  const std::string id = ids_[0];
  const std::string channel = "recording-" + id;
  const std::string why =
      "No file manager is running and no program is set to open folders (" + fs::absolute(recordings()).string() + ")";
  ASSERT_EQ(open_panel(id, {{"x", 100}, {"y", 100}, {"w", 640}, {"h", 480}}), json({{"ok", nullptr}}));
  EXPECT_EQ(step(channel, "recording_reveal", {{"id", id}}), json({{"error", why}}));

  // A file manager that takes the request and then refuses it: the answer has gone, so a
  // notification says it.
  notifyservice::TestServer notifications(true);
  testsupport::FileManager refusing(true);
  ASSERT_TRUE(notifications.owned() && refusing.owned());
  EXPECT_EQ(step(channel, "recording_reveal", {{"id", id}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(kelvo_->wait_for([&] { return !notifications.received().empty(); }, 10000));
  EXPECT_EQ(refusing.shown().size(), 1u);
  EXPECT_EQ(notifications.received(), (std::vector<std::pair<std::string, std::string>>{{"Show in folder failed", why}}));
}

}  // namespace
