// The video editor window on a desktop of its own: one 1920 × 1080 screen with a window manager
// (openbox) and a 40-pixel dock along the bottom, so the work area is 1920 × 1040. The window's
// size and the place of its frame, a second call bringing the minimised window back as the user
// left it, the refusals, and windows placed by their frame and then by their client area.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/support/probe_reports.h"
#include "tests/support/program.h"
#include "tests/support/xpaint.h"
#include "tests/support/xtools.h"

namespace {

using testprog::reports;

namespace fs = std::filesystem;
using nlohmann::json;
using xtools::run;

const json ok = {{"ok", nullptr}};
const json updating = {{"error", "kelvo is updating. Please wait."}};
const json bad_id = {{"error", "bad recording id"}};

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A program of the desktop, ended with SIGTERM when the test is done.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts the program with its output in the log; `keep_fd` stays open in it.
pid_t start(const std::vector<std::string>& argv, const fs::path& log, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(out, 2);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool eventually(const std::function<bool()>& condition, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::vector<long> root_cardinals(Display* d, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data) XFree(data);
  return out;
}

// The private desktop: Xvfb on a display number it picks itself, openbox, and the dock.
class Desktop {
 public:
  explicit Desktop(const fs::path& logs) {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_.pid = start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-screen", "0", "1920x1080x24",
                         "-nolisten", "tcp"},
                        logs / "xvfb.log", fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    display_.reset(XOpenDisplay(name_.c_str()));
    if (!display_) return;
    wm_.pid = start({"openbox", "--sm-disable"}, logs / "openbox.log");
    wm_ready_ = eventually([&] { return !root_cardinals(display_.get(), "_NET_SUPPORTING_WM_CHECK").empty(); });
    if (wm_ready_) dock();
  }
  ~Desktop() {
    wm_.stop();
    display_.reset();
    server_.stop();
  }

  bool ready() const { return display_ && wm_ready_; }
  // The work area of the first desktop, the one shown.
  std::vector<long> work_area() const {
    auto all = root_cardinals(display_.get(), "_NET_WORKAREA");
    if (all.size() > 4) all.resize(4);
    return all;
  }
  bool docked() const { return work_area() == std::vector<long>{0, 0, 1920, 1040}; }

 private:
  // A dock 40 pixels high along the bottom edge, reserving that strip as a panel does.
  void dock() {
    Display* d = display_.get();
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x404040;
    ::Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 1040, 1920, 40, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &attrs);
    Atom dock_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock_type), 1);
    long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919};
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    long all_desktops = 0xFFFFFFFF;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&all_desktops), 1);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = 0;
    hints.y = 1040;
    XSetWMNormalHints(d, w, &hints);
    // The window manager names itself before it takes over the map requests, so a map made in
    // between goes unmanaged: map again until the dock's strip is reserved.
    for (int attempt = 0; attempt < 10 && !docked(); ++attempt) {
      XUnmapWindow(d, w);
      XMapWindow(d, w);
      XSync(d, False);
      eventually([&] { return docked(); }, 1000);
    }
  }

  Child server_, wm_;
  std::string name_;
  std::unique_ptr<Display, xtools::DisplayCloser> display_;
  bool wm_ready_ = false;
};

// The window manager's frame around a client: the client's parent.
std::string frame_of(const std::string& client) {
  std::smatch m;
  const std::string tree = run("xwininfo -tree -id " + client);
  static const std::regex parent(R"(Parent window id: (0x[0-9a-f]+))");
  return std::regex_search(tree, m, parent) ? m[1].str() : "";
}

unsigned long active_window() {
  std::smatch m;
  const std::string text = run("xprop -root _NET_ACTIVE_WINDOW");
  static const std::regex id(R"(# (0x[0-9a-f]+))");
  return std::regex_search(text, m, id) ? std::stoul(m[1].str(), nullptr, 16) : 0;
}

bool is_active(const std::string& window) { return active_window() == std::stoul(window); }

// Where a window is: its client area and its frame, as xwininfo reports them.
struct Placement {
  xtools::Geometry client, frame;
  bool operator==(const Placement& o) const {
    auto same = [](const xtools::Geometry& a, const xtools::Geometry& b) {
      return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.viewable == b.viewable;
    };
    return same(client, o.client) && same(frame, o.frame);
  }
};

Placement placement(const std::string& window) {
  return {xtools::window_geometry(window), xtools::window_geometry(frame_of(window))};
}

std::string describe(const std::string& window) {
  return run("xwininfo -id " + window + "; xwininfo -id " + frame_of(window) + "; xprop -id " + window +
             " WM_STATE _NET_WM_STATE _NET_FRAME_EXTENTS; xprop -root _NET_ACTIVE_WINDOW _NET_WORKAREA");
}

class VideoEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<Desktop>(profile_.home);
    ASSERT_TRUE(desktop_->ready()) << "Xvfb and openbox (scripts/install-deps) did not start\n"
                                   << testprog::slurp(profile_.home / "xvfb.log")
                                   << testprog::slurp(profile_.home / "openbox.log");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    ASSERT_TRUE(desktop_->docked()) << run("xprop -root _NET_WORKAREA");
    fs::create_directories(profile_.home / "steps");
    // The two recordings the windows are opened for; only their info files are looked at, and
    // the start's retention keeps them.
    fs::create_directories(profile_.data() / "recordings");
    std::ofstream(profile_.data() / "settings.json") << R"({"retention": {"days": 3650}})";
    for (const std::string& id : {id_, other_id_})
      std::ofstream(profile_.data() / "recordings" / (id + ".json"))
          << json{{"id", id}, {"path", id + ".mp4"}, {"posterPath", id + ".png"}, {"width", 640}, {"height", 480},
                  {"durationMs", 1000}, {"bytes", 5}, {"editable", true}}
                 .dump();
    kelvo_ = std::make_unique<testprog::Program>(VIDEO_EDITOR_PROBE_PATH, profile_, 1);
    ASSERT_TRUE(kelvo_->wait_for([&] { return !reports(kelvo_->out(), "ready").empty(); })) << kelvo_->err();
  }

  void TearDown() override {
    kelvo_.reset();
    desktop_.reset();
  }

  // The first overlay's page calls the command; its outcome ({"ok": ...} or {"error": ...}).
  json step(const std::string& command, const json& args = json::object()) {
    const int n = ++steps_;
    const fs::path path = profile_.home / "steps" / (std::to_string(n) + ".json");
    std::ofstream(path.string() + ".tmp") << json{{"call", command}, {"args", args}}.dump();
    fs::rename(path.string() + ".tmp", path);
    const std::string name = "step-" + std::to_string(n);
    if (!kelvo_->wait_for([&] { return !reports(kelvo_->out(), name).empty(); })) return json{{"error", "no answer"}};
    return reports(kelvo_->out(), name)[0];
  }

  json open(const std::string& id) { return step("open_editor", {{"id", id}}); }

  std::vector<std::string> labels() {
    json got = step("window_labels");
    return got.contains("ok") ? got["ok"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  bool has_label(const std::string& label) {
    const auto all = labels();
    return std::find(all.begin(), all.end(), label) != all.end();
  }

  // The editor windows, found by their title.
  std::vector<std::string> editor_windows() {
    std::vector<std::string> found;
    std::istringstream ids(run("xdotool search --name 'edit recording$' 2>/dev/null"));
    std::string window;
    while (ids >> window) found.push_back(window);
    return found;
  }

  // The one editor window once it is shown where the test expects it.
  std::string shown_editor(const std::function<bool(const Placement&)>& where) {
    std::string found;
    eventually([&] {
      const auto windows = editor_windows();
      if (windows.size() != 1) return false;
      found = windows[0];
      const auto p = placement(found);
      return p.client.viewable && where(p);
    });
    return found;
  }

  testprog::Profile profile_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<testprog::Program> kelvo_;
  int steps_ = 0;
  const std::string id_ = "20250314-093005-042";
  const std::string other_id_ = "20250314-093005-043";
};

bool at_nine_tenths(const Placement& p) {
  return p.client.w == 1728 && p.client.h == 936 && p.frame.x == 96 && p.frame.y == 52;
}

TEST_F(VideoEditor, NineTenthsOfTheWorkAreaWithItsFrameCentredAndFocused) {
  run("xdotool mousemove 700 400");
  ASSERT_EQ(open(id_), ok);
  const std::string window = shown_editor(at_nine_tenths);
  ASSERT_FALSE(window.empty()) << run("xdotool search --name 'edit recording$'") << kelvo_->err();
  ASSERT_TRUE(at_nine_tenths(placement(window))) << describe(window);
  // The frame is the window manager's: it lies around the client, inside the work area.
  const auto p = placement(window);
  EXPECT_GT(p.client.y, p.frame.y);
  EXPECT_LE(p.frame.y + p.frame.h, 1040) << describe(window);

  EXPECT_TRUE(eventually([&] { return is_active(window); })) << describe(window);
  EXPECT_EQ(trimmed(run("xprop -id " + window + " _NET_WM_NAME")),
            "_NET_WM_NAME(UTF8_STRING) = \"kelvo \u2014 edit recording\"");
  const std::string hints = run("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size: 900 by 600"), std::string::npos) << hints;
  // Its label and the address its page loaded, which names the recording.
  EXPECT_TRUE(has_label("video-" + id_));
  EXPECT_TRUE(kelvo_->wait_for([&] { return !reports(kelvo_->out(), "video").empty(); }));
  EXPECT_EQ(reports(kelvo_->out(), "video"), std::vector<json>{id_});
}

TEST_F(VideoEditor, ASecondCallRestoresTheMinimisedWindowWhereTheUserLeftItAndFocusesIt) {
  run("xdotool mousemove 700 400");
  ASSERT_EQ(open(id_), ok);
  const std::string window = shown_editor(at_nine_tenths);
  ASSERT_FALSE(window.empty()) << kelvo_->err();

  // The user makes it smaller and moves it, then works in another window and minimises it.
  run("xdotool windowsize " + window + " 1000 700 windowmove " + window + " 150 120");
  ASSERT_TRUE(eventually([&] {
    auto p = placement(window);
    return p.client.w == 1000 && p.client.h == 700 && p.frame.x != 96 && p.frame.y != 52;
  })) << describe(window);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Placement left = placement(window);
  ASSERT_EQ(step("place", {{"label", "elsewhere"}, {"client", {1200, 600}}}), ok);
  run("xdotool windowminimize " + window);
  ASSERT_TRUE(eventually([&] {
    return !xtools::window_geometry(window).viewable &&
           run("xprop -id " + window + " WM_STATE").find("Iconic") != std::string::npos && !is_active(window);
  })) << describe(window);

  run("xdotool mousemove 1800 900");
  EXPECT_EQ(open(id_), ok);
  EXPECT_TRUE(eventually([&] { return placement(window).client.viewable && is_active(window); })) << describe(window);
  EXPECT_EQ(run("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos);
  EXPECT_EQ(run("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  // Unmoved and unresized, and still the only editor of the recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(placement(window), left) << describe(window);
  EXPECT_EQ(editor_windows(), std::vector<std::string>{window});
  EXPECT_EQ(reports(kelvo_->out(), "video").size(), 1u);
}

TEST_F(VideoEditor, AnInstallRefusesWhetherOrNotTheWindowIsOpenAndABadIdIsRefusedFirst) {
  EXPECT_EQ(open("20250314/093005-042"), bad_id);
  EXPECT_EQ(open("../20250314-093005-042"), bad_id);
  EXPECT_EQ(open(""), bad_id);
  // An id of the right form whose recording is not there opens nothing, as the other commands of
  // a recording refuse it.
  EXPECT_EQ(open("20250314-093005-044"), json({{"error", "no such recording"}}));
  EXPECT_FALSE(has_label("video-20250314-093005-044"));
  EXPECT_TRUE(editor_windows().empty());
  ASSERT_EQ(open(id_), ok);
  const std::string window = shown_editor(at_nine_tenths);
  ASSERT_FALSE(window.empty()) << kelvo_->err();

  ASSERT_EQ(step("set_installing", {{"on", true}}), ok);
  EXPECT_EQ(open(id_), updating);
  EXPECT_EQ(open(other_id_), updating);
  EXPECT_EQ(open("not-an-id"), bad_id);
  EXPECT_FALSE(has_label("video-" + other_id_));
  EXPECT_EQ(editor_windows(), std::vector<std::string>{window});

  // Once the install is over the other recording gets its own window.
  ASSERT_EQ(step("set_installing", {{"on", false}}), ok);
  EXPECT_EQ(open(other_id_), ok);
  EXPECT_TRUE(has_label("video-" + other_id_));
  EXPECT_TRUE(eventually([&] { return editor_windows().size() == 2; }));
}

TEST_F(VideoEditor, AWindowPlacedByItsFrameIsPlacedByItsClientAreaAfterwards) {
  // By its frame before it is first shown, then by its client area while shown.
  ASSERT_EQ(step("place", {{"label", "plain"}, {"outer", {300, 200}}}), ok);
  std::string plain;
  ASSERT_TRUE(eventually([&] {
    plain = trimmed(run("xdotool search --name '^kelvo plain$' 2>/dev/null"));
    if (plain.empty() || plain.find('\n') != std::string::npos) return false;
    auto p = placement(plain);
    return p.client.viewable && p.frame.x == 300 && p.frame.y == 200;
  })) << run("xdotool search --name '^kelvo plain$' | xargs -n1 xwininfo -id");
  EXPECT_GT(placement(plain).client.y, 200) << "the client lies below the title bar";

  ASSERT_EQ(step("place", {{"label", "plain"}, {"client", {400, 300}}}), ok);
  EXPECT_TRUE(eventually([&] {
    auto p = placement(plain);
    return p.client.x == 400 && p.client.y == 300;
  })) << describe(plain);

  // And by its frame again, while shown.
  ASSERT_EQ(step("place", {{"label", "plain"}, {"outer", {500, 100}}}), ok);
  EXPECT_TRUE(eventually([&] {
    auto p = placement(plain);
    return p.frame.x == 500 && p.frame.y == 100;
  })) << describe(plain);

  // A window placed by its client area alone, built after the editor was placed by its frame.
  run("xdotool mousemove 700 400");
  ASSERT_EQ(open(id_), ok);
  ASSERT_FALSE(shown_editor(at_nine_tenths).empty());
  ASSERT_EQ(step("place", {{"label", "second"}, {"client", {640, 480}}}), ok);
  std::string second;
  EXPECT_TRUE(eventually([&] {
    second = trimmed(run("xdotool search --name '^kelvo second$' 2>/dev/null"));
    if (second.empty() || second.find('\n') != std::string::npos) return false;
    auto p = placement(second);
    return p.client.viewable && p.client.x == 640 && p.client.y == 480;
  })) << (second.empty() ? "" : describe(second));
}

}  // namespace
