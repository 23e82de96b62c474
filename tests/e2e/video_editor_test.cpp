// The video editor on the real program, as a user meets it: a recording of a test window with
// clicks and typing, Edit on its panel, playing to the end and once more from the start, trims at
// the playhead, a rectangle, the export with its video, panel and clipboard, Escape to save and
// close, and the editor opened again on the saved trim, rectangle and history.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "src/recording/recording_format.h"
#include "tests/support/desktop_test.h"
#include "tests/support/fifo_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using xtools::Geometry;
using xtools::Image;
using xtools::run;

using Rgb = std::array<int, 3>;

// The recorded region on the left monitor, inside the test window.
constexpr int kLeft = 200, kTop = 150, kWidth = 640, kHeight = 400;
constexpr int kWinX = 150, kWinY = 100, kWinW = 740, kWinH = 500;
// Two magenta squares in the region's corners show where the editor draws the video, and at
// what scale: from the first one's left/top edge to the second one's right/bottom edge.
constexpr int kMarker = 30, kMarkA = 10, kMarkBX = 600, kMarkBY = 360;
// The rectangle, in video pixels, over still texture.
constexpr int kRectL = 220, kRectT = 130, kRectR = 420, kRectB = 270;
constexpr Rgb kRed{0xff, 0x3b, 0x30};
// The panel in the left monitor's bottom-right corner.
constexpr int kPanelX = 584, kPanelY = 746;

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}
bool magenta(const Rgb& c) { return c[0] > 190 && c[1] < 90 && c[2] > 190; }
std::string show(const Rgb& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}
std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// Where the video shows on screen: its top-left pixel and its scale.
struct Placement {
  double x = 0, y = 0, scale = 1;
  int sx(double vx) const { return int(std::lround(x + vx * scale)); }
  int sy(double vy) const { return int(std::lround(y + vy * scale)); }
};

class VideoEditorE2E : public xtools::DesktopTest {
 protected:
  // The build with a command FIFO: the way back into the editor once the panel whose Edit opened
  // it is gone.
  std::string program_path() const override { return KELVO_FIFO_PATH; }
  void prepare_program() override { ASSERT_TRUE(fifo_.make(profile.home)); }

  // The test window: a still texture of coloured cells with the two markers, and a block that
  // blinks, so the recording never counts as idle.
  void paint_desktop(Display* d) override {
    window_ = xtools::paint(d, kWinX, kWinY, kWinW, kWinH, 0x808080);
    painter_.emplace(window_, std::chrono::milliseconds(200), [](Display* own, Window w, GC gc, int step) {
      const unsigned long palette[] = {0x1e3a8a, 0x2e8b57, 0xf0e68c, 0xf5f5f5, 0x202020, 0x4682b4, 0x9acd32, 0x707070};
      const int ox = kLeft - kWinX, oy = kTop - kWinY;
      for (int row = 0; row * 20 < kWinH; ++row)
        for (int col = 0; col * 20 < kWinW; ++col) {
          XSetForeground(own, gc, palette[(row * 7 + col * 13 + row * col) % 8]);
          XFillRectangle(own, w, gc, col * 20, row * 20, 20, 20);
        }
      XSetForeground(own, gc, 0xff00ff);
      XFillRectangle(own, w, gc, ox + kMarkA, oy + kMarkA, kMarker, kMarker);
      XFillRectangle(own, w, gc, ox + kMarkBX, oy + kMarkBY, kMarker, kMarker);
      XSetForeground(own, gc, step % 2 ? 0x000000 : 0xffffff);
      XFillRectangle(own, w, gc, ox + 40, oy + 290, 60, 60);
    });
  }
  void TearDown() override {
    DesktopTest::TearDown();
    painter_.reset();
    if (HasFailure() && kelvo) std::cerr << "program output:\n" << kelvo->err() << kelvo->out();
  }

  fs::path recordings() const { return profile.data() / "recordings"; }
  fs::path file(const std::string& id, const char* suffix) const { return recordings() / (id + suffix); }
  std::set<std::string> finished_ids() const { return testprog::finished_recordings(recordings()); }
  std::string new_id(const std::set<std::string>& before) const {
    for (const auto& id : finished_ids())
      if (!before.count(id)) return id;
    return "";
  }

  Rgb on_screen(int x, int y) { return xtools::screen_image(display.get(), x, y, 1, 1).at(0, 0); }
  void save_shot(const std::string& name, const std::string& what) {
    const auto shot = fs::temp_directory_path() / ("kelvo-video-editor-" + name + "-" + xtools::window_manager() + ".png");
    xtools::write_png(xtools::screen_image(display.get(), 0, 0, 1920, 1080), shot.string());
    std::cout << what << ": " << shot << "\n";
  }

  bool border_shown() {
    return xtools::on_screen_at(xtools::windows_named("^kelvo recording$"), kLeft - 3, kTop - 3, kWidth + 6, kHeight + 6);
  }
  std::optional<std::string> panel() {
    std::istringstream ids(run("xdotool search --name '^kelvo recording$' 2>/dev/null"));
    for (std::string window; ids >> window;) {
      auto g = xtools::window_geometry(window);
      if (g.viewable && g.x == kPanelX && g.y == kPanelY && g.w == 360 && g.h == 318) return window;
    }
    return std::nullopt;
  }
  // The panel's preview shows its video once the magenta markers appear in it.
  bool panel_plays() {
    Image area = xtools::screen_image(display.get(), kPanelX + 12, kPanelY + 12, 336, 220);
    for (unsigned y = 0; y < area.height; ++y)
      for (unsigned x = 0; x < area.width; ++x)
        if (magenta(area.at(x, y))) return true;
    return false;
  }
  std::optional<Geometry> editor_window() {
    std::istringstream ids(run("xdotool search --name 'edit recording$' 2>/dev/null"));
    for (std::string window; ids >> window;)
      if (auto g = xtools::window_geometry(window); g.viewable) return editor_id_ = window, g;
    return std::nullopt;
  }

  // Where the editor draws the video: the markers' bounds in the window's upper part, once they
  // have the recorded proportions.
  std::optional<Placement> placement(const Geometry& g) {
    Image area = xtools::screen_image(display.get(), g.x, g.y, unsigned(g.w), unsigned(g.h * 2 / 3));
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    for (unsigned y = 0; y < area.height; ++y)
      for (unsigned x = 0; x < area.width; ++x)
        if (magenta(area.at(x, y))) {
          x0 = std::min(x0, int(x)), y0 = std::min(y0, int(y));
          x1 = std::max(x1, int(x)), y1 = std::max(y1, int(y));
        }
    if (x1 < 0) return std::nullopt;
    const double sx = (x1 + 1 - x0) / double(kMarkBX + kMarker - kMarkA);
    const double sy = (y1 + 1 - y0) / double(kMarkBY + kMarker - kMarkA);
    if (sx < 0.3 || std::abs(sx - sy) > 0.02) return std::nullopt;
    return Placement{g.x + x0 - kMarkA * sx, g.y + y0 - kMarkA * sx, sx};
  }

  // The editor window showing the recording with the keyboard focus, as a user would act on it:
  // drawn, with the playhead in its timeline (until then the markers of the test window under it
  // may show through), and at its final place and size, so the window is read afresh on every
  // look and must show the video at the same place twice, a moment apart.
  std::optional<Geometry> shown_editor(Placement& at, std::string& why) {
    std::optional<Geometry> g;
    if (!kelvo->wait_for([&] { return (g = editor_window()).has_value(); })) return why = "no editor window", std::nullopt;
    std::optional<Placement> p;
    auto settled = [&] {
      const auto first = editor_window();
      if (!first || !playhead_x(*first)) return false;
      const auto seen = placement(*first);
      if (!seen) return false;
      run("sleep 0.3");
      g = editor_window();
      p = g ? placement(*g) : std::nullopt;
      return g && p && g->x == first->x && g->y == first->y && g->w == first->w && g->h == first->h &&
             std::abs(p->x - seen->x) < 1 && std::abs(p->y - seen->y) < 1 && std::abs(p->scale - seen->scale) < 0.005;
    };
    if (!kelvo->wait_for(settled, 30000)) return why = "the editor did not draw the recording", std::nullopt;
    if (!kelvo->wait_for([&] { return xtools::focused_window_named("edit recording"); }))
      return why = "the editor has no focus", std::nullopt;
    at = *p;
    return g;
  }

  // The playhead's column in the timeline band: the most rows of its red.
  std::optional<int> playhead_x(const Geometry& g) {
    const int band = 240;
    Image area = xtools::screen_image(display.get(), g.x, g.y + g.h - band, unsigned(g.w), band);
    int best = -1, best_count = 0;
    for (unsigned x = 0; x < area.width; ++x) {
      int count = 0;
      for (unsigned y = 0; y < area.height; ++y) count += near(area.at(x, y), kRed, 30);
      if (count > best_count) best = int(x), best_count = count;
    }
    if (best_count < 40) return std::nullopt;
    return g.x + best;
  }
  // Presses keys and waits for the playhead to stand still where `placed` accepts it.
  std::optional<int> playhead_after(const Geometry& g, const std::string& keys, const std::function<bool(int)>& placed) {
    run("xdotool key " + keys);
    std::optional<int> x;
    auto still = [&] {
      auto a = playhead_x(g);
      if (!a || !placed(*a)) return false;
      run("sleep 0.3");
      x = playhead_x(g);
      return x == a;
    };
    if (!kelvo->wait_for(still, 20000)) return std::nullopt;
    return x;
  }
  bool timeline_changes(const Geometry& g, const std::string& keys) {
    return changes_in("xdotool key " + keys, g.x, g.y + g.h - 240, g.w, 240);
  }

  bool red_near(const Image& image, int x, int y, int radius) {
    for (int j = y - radius; j <= y + radius; ++j)
      for (int i = x - radius; i <= x + radius; ++i)
        if (i >= 0 && j >= 0 && unsigned(i) < image.width && unsigned(j) < image.height &&
            near(image.at(unsigned(i), unsigned(j)), kRed, 60))
          return true;
    return false;
  }
  // The rectangle's four sides on screen.
  bool rectangle_shown(const Placement& at) {
    Image screen = xtools::screen_image(display.get(), 0, 0, 1920, 1080);
    const int mx = (kRectL + kRectR) / 2, my = (kRectT + kRectB) / 2;
    return red_near(screen, at.sx(kRectL), at.sy(my), 4) && red_near(screen, at.sx(kRectR), at.sy(my), 4) &&
           red_near(screen, at.sx(mx), at.sy(kRectT), 4) && red_near(screen, at.sx(mx), at.sy(kRectB), 4);
  }

  // The runs of rows with magenta in the window's right half, above the timeline: the history
  // tiles' thumbnails each show the first marker.
  int history_tiles(const Geometry& g) {
    Image area = xtools::screen_image(display.get(), g.x + g.w * 2 / 5, g.y, unsigned(g.w - g.w * 2 / 5), unsigned(g.h * 2 / 3));
    int runs = 0;
    bool inside = false;
    for (unsigned y = 0; y < area.height; ++y) {
      bool any = false;
      for (unsigned x = 0; x < area.width && !any; ++x) any = magenta(area.at(x, y));
      if (any && !inside) ++runs;
      inside = any;
    }
    return runs;
  }

  // Sends a command as a page would, through the program's command FIFO.
  bool send(const std::string& line) { return fifo_.send(*kelvo, line); }

  std::string clipboard_uris() { return run("xclip -selection clipboard -t text/uri-list -o 2>/dev/null"); }

  testprog::CommandFifo fifo_;
  Window window_ = 0;
  std::string editor_id_;
  std::optional<xtools::Painter> painter_;
};

TEST_F(VideoEditorE2E, EditTrimDrawExportCloseAndReopen) {
  // A recording of the test window with clicks and typing in it.
  ASSERT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
  xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
  ASSERT_TRUE(kelvo->wait_for([&] { return border_shown(); })) << "no recording border";
  XSetInputFocus(display.get(), window_, RevertToParent, CurrentTime);
  XSync(display.get(), False);
  run("xdotool sleep 0.8 mousemove 700 480 click 1 sleep 0.5 mousemove 760 500 click 1 sleep 0.5");
  run("xdotool type --delay 150 Hello");
  run("xdotool sleep 2 key ctrl+Print");
  ASSERT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == 1; })) << "the recording did not finish";
  const std::string id = *finished_ids().begin();
  ASSERT_TRUE(kelvo->wait_for([&] { return panel().has_value() && !border_shown(); })) << "no panel";
  ASSERT_TRUE(kelvo->wait_for([&] { return panel_plays(); }, 20000)) << "the panel does not play the recording";

  // Edit… opens the editor on it and closes the panel.
  run("xdotool mousemove " + std::to_string(kPanelX + 123) + " " + std::to_string(kPanelY + 288) + " sleep 0.2 click 1");
  Placement at;
  std::string why;
  auto g = shown_editor(at, why);
  ASSERT_TRUE(g) << why;
  EXPECT_TRUE(kelvo->wait_for([&] { return !panel(); }, 10000)) << "the panel stayed";
  std::cout << "editor " << g->x << "," << g->y << " " << g->w << "x" << g->h << "; video at " << at.x << "," << at.y
            << " scale " << at.scale << "\n";
  save_shot("opened", "the opened editor");

  // Space plays: the playhead moves on, and again.
  std::optional<int> x0;
  ASSERT_TRUE(kelvo->wait_for([&] { return (x0 = playhead_x(*g)).has_value(); })) << "no playhead";
  run("xdotool key space");
  std::optional<int> x1;
  ASSERT_TRUE(kelvo->wait_for([&] { return (x1 = playhead_x(*g)) && *x1 > *x0; }, 20000)) << "Space did not play";
  EXPECT_TRUE(kelvo->wait_for([&] { auto x2 = playhead_x(*g); return x2 && *x2 > *x1; }, 20000)) << "the playhead stopped";
  // Played to the end it stays there; Space then plays again from the start. Still for 3 s near
  // the end counts as stopped: a busy machine may hold a playing picture for a second.
  std::optional<int> at_end;
  ASSERT_TRUE(kelvo->wait_for([&] {
    auto a = playhead_x(*g);
    if (!a || *a < g->x + g->w * 4 / 5) return false;
    run("sleep 3");
    at_end = playhead_x(*g);
    return at_end == a;
  }, 60000)) << "the playback did not stop at the end";
  run("xdotool key space");
  std::optional<int> restarted;
  ASSERT_TRUE(kelvo->wait_for([&] { return (restarted = playhead_x(*g)) && *restarted < *x0 + (*at_end - *x0) / 4; }, 20000))
      << "Space at the end left the playhead at " << (restarted ? *restarted : -1) << ", the start is at " << *x0;
  EXPECT_TRUE(kelvo->wait_for([&] { auto x = playhead_x(*g); return x && *x > *restarted; }, 20000))
      << "Space at the end did not play";

  // Trims at the playhead: a second in from the start, a second back from the end.
  auto start = playhead_after(*g, "Home", [&](int x) { return x <= *x0 + 2; });
  ASSERT_TRUE(start) << "Home";
  auto second = playhead_after(*g, "shift+Right", [&](int x) { return x > *start + 10; });
  ASSERT_TRUE(second) << "Shift+Right";
  ASSERT_TRUE(timeline_changes(*g, "alt+i")) << "Alt+I trimmed nothing";
  auto end = playhead_after(*g, "End", [&](int x) { return x > *second + 10; });
  ASSERT_TRUE(end) << "End";
  auto back = playhead_after(*g, "shift+Left", [&](int x) { return x < *end - 10 && x > *second; });
  ASSERT_TRUE(back) << "Shift+Left";
  ASSERT_TRUE(timeline_changes(*g, "alt+o")) << "Alt+O trimmed nothing";

  // R and a drag add a rectangle, from the trimmed start, over still texture.
  auto first = playhead_after(*g, "Home", [&](int x) { return std::abs(x - *second) <= 3; });
  ASSERT_TRUE(first) << "Home did not go to the trimmed start";
  ASSERT_TRUE(changes_in("xdotool key r", g->x, g->y, g->w, g->h - 120)) << "R picked no tool";
  xtools::drag(at.sx(kRectL), at.sy(kRectT), at.sx(kRectR), at.sy(kRectB), 4);
  ASSERT_TRUE(kelvo->wait_for([&] { return rectangle_shown(at); }, 20000)) << "no rectangle on screen";
  save_shot("rectangle", "the editor with the trims and the rectangle");

  // Ctrl+E exports: the dialog, then a new recording, its panel and the clipboard.
  const auto before = finished_ids();
  const Rgb canvas_before = on_screen(at.sx(kRectL - 40), at.sy(kRectT - 40));
  run("xdotool key ctrl+e");
  bool dialog_seen = false;
  ASSERT_TRUE(kelvo->wait_for([&] {
    if (!dialog_seen) {
      const Rgb now = on_screen(at.sx(kRectL - 40), at.sy(kRectT - 40));
      if (now[0] + now[1] + now[2] + 30 < canvas_before[0] + canvas_before[1] + canvas_before[2]) {
        dialog_seen = true;
        save_shot("export", "the export dialog");
      }
    }
    return !new_id(before).empty();
  }, 60000)) << "the export made no recording";
  if (!dialog_seen) std::cout << "the export ended before its dialog was seen\n";
  const std::string out = new_id(before);
  // Kept: a later look may find no panel for a moment while another window goes (the window
  // listing fails on it), and an empty answer is no window to focus.
  std::optional<std::string> exported_panel;
  ASSERT_TRUE(kelvo->wait_for([&] { return (exported_panel = panel()).has_value(); }, 20000))
      << "no panel of the exported video";
  EXPECT_TRUE(kelvo->wait_for([&] { return clipboard_uris() == "file://" + file(out, ".mp4").string() + "\r\n"; }, 10000))
      << "the clipboard holds " << clipboard_uris();
  ASSERT_TRUE(kelvo->wait_for([&] { return panel_plays(); }, 20000)) << "the panel does not play the export";
  save_shot("exported", "the editor after the export, with the new panel");

  // The exported video: H.264, as long as its info file says, within the trim.
  auto info = json::parse(testprog::slurp(file(out, ".json")));
  EXPECT_EQ(info["id"], out);
  EXPECT_EQ(info["editable"], false);
  auto probed = json::parse(run("ffprobe -v error -show_streams -show_format -of json " + shell_quote(file(out, ".mp4"))));
  ASSERT_EQ(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probed["streams"][0]["width"], kWidth);
  EXPECT_EQ(probed["streams"][0]["height"], kHeight);
  const double seconds = std::stod(probed["format"]["duration"].get<std::string>());
  const double info_ms = info["durationMs"].get<double>();
  EXPECT_NEAR(seconds * 1000, info_ms, 34);
  auto edit = json::parse(testprog::slurp(file(id, ".edit.json")), nullptr, false);
  ASSERT_FALSE(edit.is_discarded()) << "no edit document";
  const auto& trim = edit["doc"]["video"]["trim"];
  const double trimmed = trim["end"].get<double>() - trim["start"].get<double>();
  EXPECT_GT(trim["start"].get<double>(), 0);
  EXPECT_LT(trim["end"].get<double>(), edit["doc"]["video"]["durationMs"].get<double>());
  EXPECT_LE(info_ms, trimmed + kelvo::recording_format::frame_ms + 1) << "trim " << trim;

  // A frame halfway shows the rectangle where it was drawn.
  Image frame = xtools::decode_png(run("ffmpeg -v error -ss " + std::to_string(seconds / 2) + " -i " +
                                       shell_quote(file(out, ".mp4")) + " -frames:v 1 -f image2pipe -c:v png -"));
  ASSERT_EQ(frame.width, unsigned(kWidth));
  const int my = (kRectT + kRectB) / 2, mx = (kRectL + kRectR) / 2;
  EXPECT_TRUE(red_near(frame, kRectL, my, 3)) << show(frame.at(kRectL, my));
  EXPECT_TRUE(red_near(frame, kRectR, my, 3)) << show(frame.at(kRectR, my));
  EXPECT_TRUE(red_near(frame, mx, kRectT, 3)) << show(frame.at(mx, kRectT));
  EXPECT_TRUE(red_near(frame, mx, kRectB, 3)) << show(frame.at(mx, kRectB));
  EXPECT_FALSE(red_near(frame, mx, my, 20)) << "the rectangle is filled";

  // The rectangle, picked with the select tool, is selected; Escape clears the selection, and
  // once more saves and closes.
  ASSERT_TRUE(xtools::focused_window_named("edit recording")) << "the editor lost the focus";
  ASSERT_TRUE(changes_in("xdotool key v", g->x, g->y, g->w, g->h - 120)) << "V picked no tool";
  ASSERT_TRUE(changes_in("xdotool mousemove " + std::to_string(at.sx(kRectL)) + " " + std::to_string(at.sy(my)) +
                             " sleep 0.2 click 1",
                         g->x, g->y, g->w, g->h - 240))
      << "a click on the rectangle selected nothing";
  ASSERT_TRUE(changes_in("xdotool key Escape", g->x, g->y, g->w, g->h - 240)) << "Escape cleared no selection";
  EXPECT_TRUE(editor_window().has_value()) << "the first Escape closed the editor";
  run("xdotool key Escape");
  ASSERT_TRUE(kelvo->wait_for([&] { return !editor_window(); }, 20000)) << "Escape did not close the editor";
  edit = json::parse(testprog::slurp(file(id, ".edit.json")), nullptr, false);
  ASSERT_FALSE(edit.is_discarded());
  ASSERT_EQ(edit["doc"]["shapes"].size(), 1u);
  EXPECT_EQ(edit["doc"]["shapes"][0]["kind"], "rect");
  std::vector<std::string> labels;
  for (const auto& [key, node] : edit["history"]["nodes"].items()) labels.push_back(node.value("label", ""));
  auto labelled = [&](const std::string& start) {
    for (const auto& l : labels)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(labelled("Trim start to") && labelled("Trim end to")) << edit["history"];

  // The new panel goes with Escape; the editor opens again as Edit would have opened it. The
  // keyboard goes to the panel once the window manager has handed it on from the closed editor,
  // which it would otherwise take from the panel again.
  ASSERT_TRUE(window_manager_caught_up()) << "the window manager did not answer";
  run("xdotool windowfocus --sync " + *exported_panel + " sleep 0.3 key Escape");
  ASSERT_TRUE(kelvo->wait_for([&] { return !panel(); }, 10000)) << "the panel stayed";
  ASSERT_TRUE(send("open_video_editor {\"id\":\"" + id + "\"}"));
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->out().find("REPLY open_video_editor ok") != std::string::npos; }))
      << kelvo->out();
  Placement again;
  g = shown_editor(again, why);
  ASSERT_TRUE(g) << why << " on reopening";
  EXPECT_NEAR(again.x, at.x, 2);
  EXPECT_NEAR(again.scale, at.scale, 0.01);
  ASSERT_TRUE(kelvo->wait_for([&] { return rectangle_shown(again); }, 20000)) << "the reopened editor shows no rectangle";
  // The playhead opens at the trimmed start.
  EXPECT_TRUE(kelvo->wait_for([&] { auto x = playhead_x(*g); return x && std::abs(*x - *second) <= 3; }, 20000));
  save_shot("reopened", "the reopened editor");
  // H opens the history over the canvas's right part: a tile of the recording for each of the
  // four states, the recording's, the two trims' and the rectangle's.
  run("xdotool key h");
  ASSERT_TRUE(kelvo->wait_for([&] { return history_tiles(*g) >= 4; }, 20000))
      << "H shows no history of four states: " << history_tiles(*g) << " tiles";
  save_shot("history", "the reopened editor with its history");
  // The history goes on from where it was: undo takes the rectangle away.
  const int left = again.sx(kRectL), middle = again.sy((kRectT + kRectB) / 2);
  ASSERT_TRUE(red_near(xtools::screen_image(display.get(), left - 4, middle - 4, 9, 9), 4, 4, 4));
  run("xdotool key ctrl+z");
  EXPECT_TRUE(kelvo->wait_for([&] { return !red_near(xtools::screen_image(display.get(), left - 4, middle - 4, 9, 9), 4, 4, 4); },
                              20000))
      << "Ctrl+Z kept the rectangle";

  // A window of the desktop like any other: framed by the window manager, which closes it.
  if (xtools::window_manager() != "none") {
    EXPECT_TRUE(xtools::decorated(editor_id_)) << run("xprop -id " + editor_id_ + " _NET_FRAME_EXTENTS");
    run("xdotool windowfocus --sync " + editor_id_ + " sleep 0.3 key alt+F4");
    EXPECT_TRUE(kelvo->wait_for([&] { return !editor_window(); }, 20000)) << "Alt+F4 did not close the editor";
  }
}

}  // namespace
