// The recording panel after a real recording: where it opens and that it leaves the focus, one
// panel at a time, the preview playing, Copy and its keys, Save as…, Show in folder, the drag
// out onto another program's window, Escape during a drag and Escape to close.
#include <gtest/gtest.h>

#include "tests/support/file_manager.h"
#include "tests/support/notification_service.h"

#include <gio/gio.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/desktop_test.h"

namespace {

namespace fs = std::filesystem;
using xtools::run;

// The region on the right monitor; the panel then sits in that monitor's bottom-right corner.
constexpr int kLeft = 1050, kTop = 150, kWidth = 640, kHeight = 400;
constexpr int kPanelX = 1544, kPanelY = 746;

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

class RecordingPanel : public xtools::DesktopTest {
 protected:
  // Under the region a bar that keeps moving, so the video shows motion; beside it, on the left
  // monitor, the window the user is typing in.
  void paint_desktop(Display* d) override {
    scene_ = xtools::paint(d, kLeft - 50, kTop - 50, kWidth + 100, kHeight + 100, 0x808080);
    typing_ = xtools::paint(d, 200, 300, 300, 200, 0x30a030);
    painter_.emplace(scene_, std::chrono::milliseconds(40), xtools::moving_bar(kWidth + 100, kHeight + 100));
  }
  void TearDown() override {
    DesktopTest::TearDown();
    painter_.reset();
  }

  fs::path recordings() const { return profile.data() / "recordings"; }
  std::set<std::string> finished_ids() const { return testprog::finished_recordings(recordings()); }

  // The shown windows titled like the panel (the recording border shares the title).
  std::vector<std::string> titled_windows() {
    std::vector<std::string> shown;
    std::istringstream ids(run("xdotool search --name '^kelvo recording$' 2>/dev/null"));
    for (std::string window; ids >> window;)
      if (xtools::window_geometry(window).viewable) shown.push_back(window);
    return shown;
  }
  std::optional<std::string> panel() {
    for (const auto& window : titled_windows()) {
      auto g = xtools::window_geometry(window);
      if (g.x == kPanelX && g.y == kPanelY && g.w == 360 && g.h == 318) return window;
    }
    return std::nullopt;
  }
  bool border_shown() {
    return xtools::on_screen_at(xtools::windows_named("^kelvo recording$"), kLeft - 3, kTop - 3, kWidth + 6, kHeight + 6);
  }
  void focus_typing_window() {
    XSetInputFocus(display.get(), typing_, RevertToParent, CurrentTime);
    XSync(display.get(), False);
  }

  // Records the region for a few seconds, stopped by the hotkey; the new id once its panel is up.
  std::string record() {
    const auto before = finished_ids();
    EXPECT_TRUE(capture_shown("ctrl+Print")) << kelvo->err();
    xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
    EXPECT_TRUE(kelvo->wait_for([&] { return border_shown(); })) << kelvo->err();
    focus_typing_window();
    run("xdotool sleep 3 key ctrl+Print");
    EXPECT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == before.size() + 1; })) << kelvo->err();
    EXPECT_TRUE(kelvo->wait_for([&] { return panel().has_value() && !border_shown(); })) << kelvo->err();
    for (const auto& id : finished_ids())
      if (!before.count(id)) return id;
    return "";
  }

  std::string uri_of(const std::string& id) const {
    return "file://" + fs::canonical(recordings() / (id + ".mp4")).string();
  }
  std::string clipboard_uris() { return run("xclip -selection clipboard -t text/uri-list -o 2>/dev/null"); }
  // xclip stays to serve the text; its output goes nowhere, or reading it would wait for it.
  void clear_clipboard() { run("printf nothing | xclip -selection clipboard -i >/dev/null 2>&1"); }
  void click(int x, int y) { run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1"); }
  // Keys reach the panel once it has the focus, as a window manager gives it on a click.
  // The panel is looked for until it is there: right after a dialog of its own closes, a busy
  // window manager can list it a moment late.
  void key_in_panel(const std::string& keys) {
    std::optional<std::string> window;
    ASSERT_TRUE(kelvo->wait_for([&] { return (window = panel()).has_value(); })) << "the panel is not shown";
    run("xdotool windowfocus --sync " + *window + " sleep 0.3 key " + keys);
  }
  // Where the recorded yellow bar is in the middle row of the preview, or nothing while the
  // preview shows no video.
  std::optional<int> bar_in_preview() {
    auto row = xtools::screen_image(display.get(), kPanelX + 12, kPanelY + 100, 336, 1);
    int sum = 0, count = 0;
    for (unsigned x = 0; x < row.width; ++x) {
      auto [r, g, b] = row.at(x, 0);
      if (r > 200 && g > 150 && b < 90) sum += int(x), ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / count;
  }
  // The bar is seen at two places a moment apart.
  bool preview_moves() {
    return kelvo->wait_for([&] {
      auto a = bar_in_preview();
      run("sleep 0.3");
      auto b = bar_in_preview();
      return a && b && *a != *b;
    }, 20000);
  }

  // One service for the whole test program: the bus keeps the name with the first one.
  static notifyservice::TestServer& notifications() {
    static notifyservice::TestServer server(true);
    return server;
  }

  Window scene_ = 0, typing_ = 0;
  std::optional<xtools::Painter> painter_;
};

TEST_F(RecordingPanel, OpensInTheCornerOfTheRecordedMonitorLeavesTheFocusPlaysAndIsAlone) {
  ASSERT_TRUE(notifications().owned());
  const auto notes_before = notifications().received().size();
  const std::string first = record();
  ASSERT_FALSE(first.empty());
  auto window = panel();
  ASSERT_TRUE(window);
  EXPECT_EQ(trimmed(run("xdotool getwindowfocus")), std::to_string(typing_));

  // The preview plays the recording: the bar moves; it still moves after the recording's length,
  // as the video starts over.
  EXPECT_TRUE(preview_moves());
  run("sleep 4");
  EXPECT_TRUE(preview_moves());

  const auto shot = fs::temp_directory_path() / "kelvo-recording-panel.png";
  xtools::write_png(xtools::screen_image(display.get(), kPanelX, kPanelY, 360, 318), shot.string());
  std::cout << "the playing panel: " << shot << "\n";

  // The next recording's panel replaces this one.
  const std::string second = record();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(titled_windows().size(), 1u);
  EXPECT_EQ(trimmed(run("xdotool getwindowfocus")), std::to_string(typing_));

  // The panels stood in for the notification.
  for (std::size_t i = notes_before; i < notifications().received().size(); ++i)
    EXPECT_NE(notifications().received()[i].first, "Recording saved");
}

TEST_F(RecordingPanel, CopyItsKeysSaveAsAndShowInFolderThenEscapeCloses) {
  testsupport::FileManager file_manager;
  ASSERT_TRUE(file_manager.owned());
  const std::string id = record();
  ASSERT_FALSE(id.empty());
  // The recorder put the video on the clipboard before the panel opened.
  EXPECT_EQ(clipboard_uris(), uri_of(id) + "\r\n");
  // The buttons work once the panel has its recording, which its playing video shows.
  ASSERT_TRUE(kelvo->wait_for([&] { return bar_in_preview().has_value(); }, 20000));

  const int buttons_y = kPanelY + 288;
  clear_clipboard();
  click(kPanelX + 47, buttons_y);  // Copy
  EXPECT_TRUE(kelvo->wait_for([&] { return clipboard_uris() == uri_of(id) + "\r\n"; }, 10000));
  for (const char* keys : {"ctrl+c", "Return"}) {
    clear_clipboard();
    key_in_panel(keys);
    EXPECT_TRUE(kelvo->wait_for([&] { return clipboard_uris() == uri_of(id) + "\r\n"; }, 10000)) << keys;
  }

  click(kPanelX + 296, buttons_y);  // Show in folder
  ASSERT_TRUE(kelvo->wait_for([&] { return !file_manager.shown().empty(); }, 10000));
  EXPECT_EQ(file_manager.shown()[0], std::vector<std::string>{uri_of(id)});

  click(kPanelX + 199, buttons_y);  // Save as…
  std::string dialog;
  ASSERT_TRUE(kelvo->wait_for([&] {
    std::istringstream shown(run("xdotool search --onlyvisible --name '' 2>/dev/null"));
    for (std::string window; shown >> window;)
      if (run("xprop -id " + window + " WM_WINDOW_ROLE").find("\"GtkFileChooserDialog\"") != std::string::npos) {
        dialog = window;
        return true;
      }
    return false;
  }, 20000));
  const fs::path saved = profile.home / "my recording.mp4";
  run("xdotool windowfocus --sync " + dialog + " sleep 0.5 key ctrl+a sleep 0.2");
  run("xdotool type --delay 20 '" + saved.string() + "'");
  run("xdotool sleep 0.3 key Return");
  const std::string video = testprog::slurp(recordings() / (id + ".mp4"));
  ASSERT_GT(video.size(), 1000u);
  EXPECT_TRUE(kelvo->wait_for([&] { return testprog::slurp(saved) == video; }, 20000));

  key_in_panel("Escape");
  EXPECT_TRUE(kelvo->wait_for([&] { return !panel(); }, 10000));
}

TEST_F(RecordingPanel, DraggingThePreviewOntoAnotherWindowDeliversTheFileAndClosesThePanel) {
  testprog::Program target(DROP_TARGET_PATH, profile, 2);
  ASSERT_TRUE(target.wait_for([&] { return target.out().find("READY") != std::string::npos; })) << target.err();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The root's child that holds a window: the window itself, or the frame a window manager put
  // it in.
  auto toplevel_of = [&](unsigned long window) -> unsigned long {
    for (;;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display.get(), window, &root, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root || parent == 0) return window;
      window = parent;
    }
  };
  // The topmost shown window at a point: the drag's picture, flying back after a cancel, covers
  // the preview for a moment.
  auto top_window_at = [&](int x, int y) -> unsigned long {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count)) return 0;
    unsigned long top = 0;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display.get(), children[i], &a) && a.map_state == IsViewable && x >= a.x &&
          x < a.x + a.width && y >= a.y && y < a.y + a.height)
        top = children[i];
    }
    if (children) XFree(children);
    return top;
  };
  // Whether no program holds the pointer: the drag lets it go only after the release.
  auto pointer_free = [&] {
    Display* d = display.get();
    const int grabbed = XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                                     CurrentTime);
    if (grabbed == GrabSuccess) XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    return grabbed == GrabSuccess;
  };
  // Presses on the preview and moves until the panel has asked for the drag, then onto the
  // target window until the target sees the drag over it.
  auto drag_over_target = [&] {
    const size_t asked = count(kelvo->err(), "recording_drag from");
    const size_t over = count(target.out(), "OVER");
    const int x0 = kPanelX + 180, y0 = kPanelY + 100;
    const auto shown = panel();
    if (!shown || !kelvo->wait_for([&] { return top_window_at(x0, y0) == toplevel_of(std::stoul(*shown)); }, 10000)) return false;
    // Onto the preview as a hand moves, from wherever the pointer is.
    int px = 0, py = 0;
    std::istringstream(run("xdotool getmouselocation --shell | sed -n 's/^[XY]=//p'")) >> px >> py;
    for (int step = 1; step <= 6; ++step)
      run("xdotool mousemove " + std::to_string(px + (x0 - px) * step / 6) + " " + std::to_string(py + (y0 - py) * step / 6) +
          " sleep 0.05");
    run("xdotool sleep 0.2 mousedown 1");
    int moves = 0;
    if (!kelvo->wait_for(
            [&] {
              // Keeps moving, to and fro, for as long as the page takes to see the press.
              ++moves;
              run("xdotool mousemove " + std::to_string(x0 + 4 + moves % 2 * 4) + " " + std::to_string(y0));
              return count(kelvo->err(), "recording_drag from") > asked;
            },
            10000))
      return false;
    for (int step = 1; step <= 6; ++step)
      run("xdotool mousemove " + std::to_string(x0 + (250 - x0) * step / 6) + " " +
          std::to_string(y0 + (750 - y0) * step / 6) + " sleep 0.05");
    int wiggle = 0;
    return target.wait_for(
        [&] {
          run("xdotool mousemove " + std::to_string(250 + (++wiggle % 2)) + " 750");
          return count(target.out(), "OVER") > over;
        },
        10000);
  };
  auto drag_answered = [&] { return count(kelvo->err(), "call recording_drag answered"); };

  // Escape during the drag: nothing dropped, the panel stays.
  const std::string id = record();
  ASSERT_FALSE(id.empty());
  // The user drags the video once they see it.
  ASSERT_TRUE(kelvo->wait_for([&] { return bar_in_preview().has_value(); }, 20000));
  ASSERT_TRUE(drag_over_target()) << kelvo->err() << target.out();
  const size_t answered = drag_answered();
  run("xdotool key Escape");
  EXPECT_TRUE(kelvo->wait_for([&] { return drag_answered() > answered; }, 10000)) << kelvo->err();
  run("xdotool mouseup 1");
  EXPECT_TRUE(kelvo->wait_for(pointer_free, 10000));
  EXPECT_TRUE(panel());
  EXPECT_EQ(target.out().find("DROPPED"), std::string::npos);

  // Dropped on the window: it receives the video, and the panel closes.
  ASSERT_TRUE(drag_over_target()) << kelvo->err() << target.out();
  run("xdotool mouseup 1");
  ASSERT_TRUE(target.wait_for([&] { return target.out().find("DROPPED") != std::string::npos; }, 10000));
  EXPECT_EQ(target.out().substr(target.out().find("DROPPED")), "DROPPED " + uri_of(id) + "\n");
  EXPECT_TRUE(kelvo->wait_for([&] { return !panel(); }, 10000));
  EXPECT_TRUE(fs::exists(recordings() / (id + ".mp4")));
  target.stop();
}

}  // namespace

// A video player or slide show full screen on the recorded monitor, in front: window managers
// stack such a window above every window that is only kept above. The border stays over it
// while recording, also after the player is brought to the front again, and the panel opens
// over it.
TEST_F(RecordingPanel, ShowsOverAFullScreenWindowAndTheBorderStaysAboveIt) {
  Display* d = display.get();
  constexpr unsigned long kPlayer = 0xc000c0;
  const Window player = xtools::paint(d, 960, 0, 960, 1080, kPlayer);
  XEvent full{};
  full.xclient.type = ClientMessage;
  full.xclient.window = player;
  full.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  full.xclient.format = 32;
  full.xclient.data.l[0] = 1;  // add
  full.xclient.data.l[1] = long(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
  full.xclient.data.l[3] = 1;  // from a program
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &full);
  XSync(d, False);
  const std::string player_id = std::to_string(player);
  run("xdotool windowactivate --sync " + player_id + " 2>/dev/null");
  auto is_player = [](const std::array<int, 3>& p) { return p[0] > 170 && p[1] < 40 && p[2] > 170; };
  // Share of the player's colour in a rectangle of the screen.
  auto player_share = [&](int x, int y, unsigned w, unsigned h) {
    auto shot = xtools::screen_image(d, x, y, w, h);
    std::size_t n = 0;
    for (unsigned j = 0; j < shot.height; ++j)
      for (unsigned i = 0; i < shot.width; ++i) n += is_player(shot.at(i, j));
    return double(n) / (double(shot.width) * shot.height);
  };
  ASSERT_TRUE(kelvo->wait_for([&] {
    return trimmed(run("xprop -id " + player_id + " _NET_WM_STATE")).find("_NET_WM_STATE_FULLSCREEN") !=
               std::string::npos &&
           player_share(kPanelX, kPanelY, 360, 318) == 1.0 && player_share(kLeft - 3, kTop - 3, 3, kHeight) == 1.0;
  })) << "the player is not full screen on the right monitor";

  // The border's left edge, red, over the player.
  auto border_over_player = [&] {
    auto edge = xtools::screen_image(d, kLeft - 3, kTop + 20, 3, kHeight - 40);
    for (unsigned j = 0; j < edge.height; ++j)
      for (unsigned i = 0; i < edge.width; ++i) {
        auto [r, g, b] = edge.at(i, j);
        if (r < 200 || g > 110 || b > 110) return false;
      }
    return true;
  };
  // The overlay lights up the player under the pointer, so it is seen by its hint at the top of
  // the player's monitor, drawn once its page is up.
  auto hint_drawn = [&] {
    auto top = xtools::screen_image(d, 960, 8, 960, 40);
    std::size_t white = 0;
    for (unsigned j = 0; j < top.height; ++j)
      for (unsigned i = 0; i < top.width; ++i) {
        auto [r, g, b] = top.at(i, j);
        white += r > 235 && g > 235 && b > 235;
      }
    return white > 2000;
  };
  const auto before = finished_ids();
  run("xdotool key ctrl+Print");
  ASSERT_TRUE(kelvo->wait_for([&] {
    return xtools::overlays_cover_both_monitors() && !xtools::any_on_screen(xtools::windows_named("^kelvo frozen frame$")) &&
           hint_drawn();
  })) << kelvo->err();
  xtools::drag(kLeft, kTop, kLeft + kWidth, kTop + kHeight);
  EXPECT_TRUE(kelvo->wait_for([&] { return border_shown() && border_over_player(); })) << kelvo->err();
  // The user goes back to the player: it comes to the front and takes the keyboard.
  run("xdotool windowactivate --sync " + player_id + " 2>/dev/null");
  run("sleep 1");
  EXPECT_TRUE(kelvo->wait_for([&] { return border_over_player(); }, 5000));
  run("xdotool key ctrl+Print");
  ASSERT_TRUE(kelvo->wait_for([&] { return finished_ids().size() == before.size() + 1; })) << kelvo->err();
  ASSERT_TRUE(kelvo->wait_for([&] { return panel().has_value(); })) << kelvo->err();

  // What the user sees in the panel's corner: the panel's buttons below its preview (which plays
  // the player's colour), drawn, not the player.
  auto buttons_drawn = [&] {
    auto strip = xtools::screen_image(d, kPanelX, kPanelY + 270, 360, 36);
    const auto ground = strip.at(2, 2);
    std::size_t player = 0, marks = 0;
    for (unsigned j = 0; j < strip.height; ++j)
      for (unsigned i = 0; i < strip.width; ++i) {
        auto p = strip.at(i, j);
        player += is_player(p);
        marks += std::abs(p[0] - ground[0]) + std::abs(p[1] - ground[1]) + std::abs(p[2] - ground[2]) > 90;
      }
    return player == 0 && marks > 100;
  };
  const bool seen = kelvo->wait_for(buttons_drawn, 20000);
  const auto shot = fs::temp_directory_path() / "kelvo-panel-over-full-screen.png";
  xtools::write_png(xtools::screen_image(d, 960, 0, 960, 1080), shot.string());
  EXPECT_TRUE(seen) << "the panel is under the full-screen window; the screen: " << shot;
  // The panel left the keyboard with the player.
  EXPECT_EQ(trimmed(run("xdotool getwindowfocus")), player_id);
  XDestroyWindow(d, player);
  XSync(d, False);
}
