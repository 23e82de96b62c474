// A web process of the program killed as the system's memory killer or a crash would end it, for
// each kind of window: the capture overlay while a capture waits on it, an editor with an
// autosaved rectangle, the recording panel and the video editor. The page comes back, one
// notification says so, nothing holds the pointer or the keyboard, and the program then captures,
// edits and records as before.
#include <gtest/gtest.h>

#include "tests/support/notification_service.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/fifo_program.h"
#include "tests/support/web_processes.h"
// After gtest and GLib: Xlib's macros clash with their names.
#include "tests/support/editor_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace xtools;
using namespace std::chrono_literals;

// The recorded region, on the right monitor; its panel then sits in that monitor's corner.
constexpr int kRecLeft = 1050, kRecTop = 150, kRecWidth = 640, kRecHeight = 400;
constexpr int kPanelX = 1544, kPanelY = 746;

enum class Kind { overlay, editor, panel, video_editor };

struct Case {
  const char* name;
  Kind kind;
  const char* label_prefix;  // of the window whose web process is killed
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PageRecovery : public EditorDesktopTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The build with a command FIFO, the way to open the video editor on a recording.
  std::string program_path() const override { return KELVO_FIFO_PATH; }
  void prepare_program() override { ASSERT_TRUE(fifo_.make(profile.home)); }
  // The editor's window on the left monitor; on the right a bar that keeps moving, so that a
  // recording of it shows motion.
  void paint_desktop(Display* d) override {
    EditorDesktopTest::paint_desktop(d);
    Window scene = paint(d, kRecLeft - 50, kRecTop - 50, kRecWidth + 100, kRecHeight + 100, 0x808080);
    painter_.emplace(scene, 40ms, moving_bar(kRecWidth + 100, kRecHeight + 100));
  }
  void TearDown() override {
    EditorDesktopTest::TearDown();
    painter_.reset();
    if (HasFailure() && kelvo) std::cerr << "program output:\n" << kelvo->err();
  }

  // One service for the whole test program: the bus keeps the name with the first one.
  static notifyservice::TestServer& notifications() {
    static notifyservice::TestServer server(true);
    return server;
  }

  fs::path recordings() const { return profile.data() / "recordings"; }
  std::set<std::string> finished_ids() const { return testprog::finished_recordings(recordings()); }

  std::optional<std::string> panel() {
    std::istringstream ids(run("xdotool search --name '^kelvo recording$' 2>/dev/null"));
    for (std::string window; ids >> window;) {
      auto g = window_geometry(window);
      if (g.viewable && g.x == kPanelX && g.y == kPanelY && g.w == 360 && g.h == 318) return window;
    }
    return std::nullopt;
  }
  bool border_shown() {
    return on_screen_at(windows_named("^kelvo recording$"), kRecLeft - 3, kRecTop - 3, kRecWidth + 6, kRecHeight + 6);
  }

  // Records the region for a few seconds, stopped by the hotkey; the new id once its panel is up.
  std::string record() {
    const auto before = finished_ids();
    if (!capture_shown("ctrl+Print")) return "";
    drag(kRecLeft, kRecTop, kRecLeft + kRecWidth, kRecTop + kRecHeight);
    if (!kelvo->wait_for([&] { return border_shown(); })) return "";
    run("xdotool sleep 3 key ctrl+Print");
    if (!kelvo->wait_for([&] { return finished_ids().size() == before.size() + 1; })) return "";
    if (!kelvo->wait_for([&] { return panel().has_value() && !border_shown(); })) return "";
    for (const auto& id : finished_ids())
      if (!before.count(id)) return id;
    return "";
  }

  // Nothing of the program's holds the pointer or the keyboard: another client can take both.
  bool desktop_free() {
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    const bool pointer = XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                                      CurrentTime) == GrabSuccess;
    const bool keyboard = XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XUngrabPointer(d, CurrentTime);
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return pointer && keyboard;
  }

  std::set<std::string> capture_files() {
    std::set<std::string> found;
    if (!fs::exists(captures())) return found;
    for (const auto& e : fs::directory_iterator(captures()))
      if (e.path().extension() == ".png") found.insert(e.path().string());
    return found;
  }

  // Print and a drag store exactly that part of the screen and put it on the clipboard.
  void captures_as_before() {
    const int x = 1100, y = 620, w = 200, h = 150;
    Image expected = screen_image(display.get(), x, y, w, h);
    const auto before = capture_files();
    ASSERT_TRUE(capture_shown("Print")) << "Print showed no capture after the recovery";
    drag(x, y, x + w, y + h);
    std::string png;
    ASSERT_TRUE(kelvo->wait_for([&] {
      for (const auto& c : capture_files())
        if (!before.count(c)) png = c;
      return !png.empty() && decode_png(testprog::slurp(png)).width != 0;
    })) << "the drag stored no capture";
    Image stored = decode_png(testprog::slurp(png));
    EXPECT_EQ(stored.width, unsigned(w));
    EXPECT_EQ(stored.height, unsigned(h));
    EXPECT_EQ(stored.rgba, expected.rgba) << "the stored capture is not the screen's";
    EXPECT_TRUE(kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 5000)) << "the overlays stayed";
    EXPECT_EQ(decode_png(run("xclip -selection clipboard -t image/png -o")).rgba, expected.rgba)
        << "the clipboard does not hold the capture";
    EXPECT_TRUE(desktop_free()) << "the pointer or the keyboard stayed taken after the capture";
  }

  testprog::CommandFifo fifo_;
  std::optional<Painter> painter_;
};

TEST_P(PageRecovery, AKilledWebProcessComesBackAndTheProgramWorksAsBefore) {
  const Case& c = GetParam();
  ASSERT_TRUE(notifications().owned());
  // The overlays' pages are built at start-up, before anything else.
  std::set<pid_t> known;
  ASSERT_TRUE(kelvo->wait_for([&] { return !(known = testprog::web_processes(kelvo->pid())).empty(); }))
      << "no web process below the program";
  std::set<pid_t> victims;
  std::string id;
  std::optional<ShownEditor> editor;
  switch (c.kind) {
    case Kind::overlay:
      // The capture waits on the overlays' page when it goes.
      victims = known;
      ASSERT_TRUE(capture_shown("Print")) << kelvo->err();
      break;
    case Kind::editor: {
      editor = open_editor(id);
      ASSERT_TRUE(editor) << not_shown;
      auto [ox, oy] = editor->origin;
      ASSERT_TRUE(toolbar_key(editor->window, "r")) << "the rectangle tool was not picked";
      drag(ox + 50, oy + 40, ox + 250, oy + 160, 4);
      ASSERT_TRUE(kelvo->wait_for([&] {
        auto stored = stored_document(id);
        return !stored.is_discarded() && stored["doc"]["shapes"].size() == 1;
      })) << "the rectangle was not autosaved";
      break;
    }
    case Kind::panel:
      id = record();
      ASSERT_FALSE(id.empty()) << "no recording with its panel";
      break;
    case Kind::video_editor: {
      id = record();
      ASSERT_FALSE(id.empty()) << "no recording with its panel";
      known = testprog::web_processes(kelvo->pid());
      ASSERT_TRUE(fifo_.send(*kelvo, "open_video_editor {\"id\":\"" + id + "\"}"));
      ASSERT_TRUE(kelvo->wait_for([&] { return !run("xdotool search --onlyvisible --name 'edit recording$'").empty(); }))
          << "no video editor";
      break;
    }
  }
  // A web process that ends while WebKit still starts it takes the whole program with it (WebKit
  // aborts when it cannot read the new process's id): the page is up before its process goes.
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->err().find(std::string(" from ") + c.label_prefix) != std::string::npos; }))
      << "the " << c.name << "'s page made no call";
  // The editors' pages run in the overlays' web process; the panel and the video editor have their own.
  if (c.kind == Kind::panel || c.kind == Kind::video_editor) victims = testprog::new_web_processes(kelvo->pid(), known);
  if (c.kind == Kind::editor) victims = testprog::web_processes(kelvo->pid());
  ASSERT_FALSE(victims.empty()) << "no web process of the " << c.name << " was found";
  known = testprog::web_processes(kelvo->pid());
  const auto notes_before = notifications().received().size();
  const std::size_t err_before = kelvo->err().size();
  for (pid_t pid : victims) kill(pid, SIGKILL);

  const std::string ended = std::string("the web process of window ") + c.label_prefix;
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->err().find(ended, err_before) != std::string::npos; }))
      << "the program did not see the " << c.name << "'s web process end";
  // Loaded again: a new web process, and the page calls the program once more.
  EXPECT_TRUE(kelvo->wait_for([&] { return !testprog::new_web_processes(kelvo->pid(), known).empty(); }))
      << "no new web process for the " << c.name;
  EXPECT_TRUE(kelvo->wait_for([&] {
    const std::string err = kelvo->err();
    const auto at = err.find(ended, err_before);
    return at != std::string::npos && err.find(std::string(" from ") + c.label_prefix, at) != std::string::npos;
  })) << "the " << c.name << "'s page was not loaded again";
  // One notification, however many windows the process served.
  EXPECT_TRUE(kelvo->wait_for([&] { return notifications().received().size() > notes_before; }, 10000))
      << "no notification";
  std::this_thread::sleep_for(1s);
  const auto notes = notifications().received();
  EXPECT_EQ(notes.size(), notes_before + 1) << "not one notification";
  const std::string title = notes.size() > notes_before ? notes.back().first : "";
  const std::string body = notes.size() > notes_before ? notes.back().second : "";
  EXPECT_EQ(title, "A kelvo window was reloaded");
  EXPECT_NE(body.find("loaded again"), std::string::npos) << body;

  switch (c.kind) {
    case Kind::overlay:
      // The capture that waited on the page is over: its cover gone, the desktop free.
      EXPECT_TRUE(kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 10000)) << "the overlays stayed";
      EXPECT_TRUE(kelvo->wait_for([] { return !any_on_screen(windows_named("^kelvo frozen frame$")); }, 10000))
          << "the frozen frame stayed";
      EXPECT_NE(body.find("capture that was open was cancelled"), std::string::npos) << body;
      break;
    case Kind::editor: {
      // The document as autosaved, and the editor edits as before: a second rectangle, then
      // Ctrl+C copies both and closes the window.
      auto again = shown_editor(id);
      ASSERT_TRUE(again) << "the editor did not show its capture again: " << not_shown;
      auto [ox, oy] = again->origin;
      EXPECT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 50, oy + 100), kRed); }, 20000))
          << "the autosaved rectangle is not shown: " << show(on_screen(ox + 50, oy + 100));
      run("xdotool mousemove " + std::to_string(ox + 150) + " " + std::to_string(oy + 100) + " click 1");
      ASSERT_TRUE(toolbar_key(again->window, "r")) << "the rectangle tool was not picked after the reload";
      drag(ox + 20, oy + 20, ox + 100, oy + 180, 4);
      EXPECT_TRUE(kelvo->wait_for([&] { return near(on_screen(ox + 20, oy + 60), kRed); }, 20000))
          << "no second rectangle on screen";
      run("xdotool key ctrl+c");
      ASSERT_TRUE(kelvo->wait_for([&] { return !shown_window(id); })) << "the editor stayed open";
      Image copied = decode_png(run("xclip -selection clipboard -t image/png -o"));
      ASSERT_EQ(copied.width, kWidth);
      EXPECT_TRUE(near(copied.at(50, 100), kRed)) << "the autosaved rectangle was not copied";
      EXPECT_TRUE(near(copied.at(20, 60), kRed)) << "the new rectangle was not copied";
      EXPECT_NE(body.find("as last autosaved"), std::string::npos) << body;
      break;
    }
    case Kind::panel: {
      // Still at its place, and its page answers the keys again: Escape closes it. The window
      // found is the one focused: a second look may come back empty for a moment.
      std::optional<std::string> found;
      ASSERT_TRUE(kelvo->wait_for([&] { return (found = panel()).has_value(); })) << "the panel went";
      run("xdotool windowfocus --sync " + *found + " sleep 0.3 key Escape");
      EXPECT_TRUE(kelvo->wait_for([&] { return !panel().has_value(); }, 20000)) << "Escape did not close the panel";
      break;
    }
    case Kind::video_editor:
      EXPECT_FALSE(run("xdotool search --onlyvisible --name 'edit recording$'").empty()) << "the video editor went";
      break;
  }
  EXPECT_TRUE(desktop_free()) << "the pointer or the keyboard stayed taken after the " << c.name << "'s page ended";

  captures_as_before();
  if (c.kind == Kind::panel || c.kind == Kind::video_editor) {
    EXPECT_FALSE(record().empty()) << "recording did not work after the recovery";
  }
}

INSTANTIATE_TEST_SUITE_P(EachKindOfWindow, PageRecovery,
                         ::testing::Values(Case{"overlay", Kind::overlay, "overlay-"},
                                           Case{"editor", Kind::editor, "editor-"},
                                           Case{"recording panel", Kind::panel, "recording-"},
                                           Case{"video editor", Kind::video_editor, "video-"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
