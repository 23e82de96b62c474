// The program beside the parts of a user's desktop session: a clipboard manager at quit, another
// client holding Print, Xfce's keyboard shortcuts in xfconf, and a browser pasting a JPEG capture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Before Xlib: their names clash with its macros.
#include "tests/support/notification_service.h"
#include "tests/support/tray_menu.h"

#include "tests/support/desktop_test.h"
#include "tests/support/xkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace xtools;

namespace {

// A program of the desktop run for one test, with its own environment, ended by its id.
class Helper {
 public:
  Helper(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env, const fs::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The pid of the bus name's owner, or 0.
pid_t owner_pid(const std::string& name) {
  std::string out = run("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                        "org.freedesktop.DBus.GetConnectionUnixProcessID string:" + name + " 2>/dev/null");
  auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

bool wait_until(const std::function<bool()>& condition, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    usleep(50 * 1000);
  }
  return condition();
}

std::string xfconf(const std::string& args) {
  return run("xfconf-query -c xfce4-keyboard-shortcuts " + args + " 2>&1");
}

const char* xfce_defaults = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-keyboard-shortcuts" version="1.0">
  <property name="commands" type="empty">
    <property name="default" type="empty">
      <property name="Print" type="string" value="xfce4-screenshooter"/>
      <property name="&lt;Alt&gt;Print" type="string" value="xfce4-screenshooter -w"/>
      <property name="&lt;Shift&gt;Print" type="string" value="xfce4-screenshooter -r"/>
      <property name="&lt;Primary&gt;Escape" type="string" value="xfdesktop --menu"/>
      <property name="&lt;Alt&gt;F3" type="string" value="xfce4-appfinder">
        <property name="startup-notify" type="bool" value="true"/>
      </property>
    </property>
  </property>
</channel>
)XML";

// A desktop session's parts beside the program: xfconf (its settings store, with the session's
// default shortcuts as the system's file) and what a test adds. The store is the test's own, in
// its profile, so that each test starts from Xfce's defaults.
class DesktopSession : public DesktopTest {
 protected:
  void paint_desktop(Display* d) override { paint(d, 200, 200, 160, 120, 0xE08020); }

  void prepare_program() override {
    const fs::path system = profile.home / "system-config";
    fs::create_directories(system / "xfce4/xfconf/xfce-perchannel-xml");
    std::ofstream(system / "xfce4/xfconf/xfce-perchannel-xml/xfce4-keyboard-shortcuts.xml") << xfce_defaults;
    session_env = {{"HOME", profile.home.string()},
                   {"XDG_CONFIG_HOME", (profile.home / ".config").string()},
                   {"XDG_CONFIG_DIRS", system.string()},
                   {"XDG_DATA_HOME", (profile.home / ".local/share").string()},
                   {"XDG_CACHE_HOME", (profile.home / ".cache").string()}};
    // The bus lets the name of an earlier test's store go a moment after that store ended.
    if (wait_until([] { return owner_pid("org.xfce.Xfconf") == 0; }, 5000)) {
      xfconfd = std::make_unique<Helper>(std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"},
                                         session_env, profile.home / "xfconfd.log");
      ASSERT_TRUE(wait_until([&] { return owner_pid("org.xfce.Xfconf") == xfconfd->pid(); }))
          << testprog::slurp(profile.home / "xfconfd.log");
    } else if (writes_xfconf) {
      GTEST_SKIP() << "another xfconf runs on this bus (xfwm4's): the test's store with Xfce's defaults cannot take its name";
    }
    prepare_session();
  }
  virtual void prepare_session() {}

  void TearDown() override {
    DesktopTest::TearDown();
    kelvo.reset();
    unsetenv("XDG_CURRENT_DESKTOP");
  }

  // The capture of the painted window, copied: the screen's pixels there.
  Image copy_a_capture() {
    Image expected = screen_image(display.get(), 200, 200, 160, 120);
    EXPECT_TRUE(capture_shown("Print")) << kelvo->err();
    drag(200, 200, 360, 320);
    EXPECT_TRUE(kelvo->wait_for([] { return run("xclip -selection clipboard -t TARGETS -o 2>/dev/null").find("image/") != std::string::npos; }))
        << kelvo->err();
    return expected;
  }

  std::vector<std::pair<std::string, std::string>> session_env;
  std::unique_ptr<Helper> xfconfd;
  bool writes_xfconf = false;  // the test changes settings in the store
};

// ---- a clipboard manager at quit ----

class BesideAClipboardManager : public DesktopSession {
 protected:
  void prepare_session() override {
    clipman = std::make_unique<Helper>(std::vector<std::string>{"xfce4-clipman"}, session_env, profile.home / "clipman.log");
    Display* d = display.get();
    ASSERT_TRUE(wait_until([d] { return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != 0; }))
        << testprog::slurp(profile.home / "clipman.log");
  }
  std::unique_ptr<Helper> clipman;
};

// Whether a client of the test's cannot grab Print (with the modifiers): the program holds it, its
// hotkeys are up.
bool print_held(Display* d, unsigned modifiers = 0) {
  bool held = false;
  for (KeyCode code : xtools::keycodes_of(d, XK_Print)) {
    if (held) break;
    static bool refused;
    refused = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused = true;
      return 0;
    });
    XGrabKey(d, code, modifiers, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (!refused) XUngrabKey(d, code, modifiers, DefaultRootWindow(d));
    XSync(d, False);
    XSetErrorHandler(previous);
    held = refused;
  }
  return held;
}

TEST_F(BesideAClipboardManager, QuitAndTheSessionsEndAreQuickAndLeaveTheCaptureOnTheClipboard) {
  for (const char* how : {"the tray's Quit", "SIGTERM"}) {
    SCOPED_TRACE(how);
    if (!kelvo) kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 2);
    ASSERT_TRUE(kelvo->wait_for([&] { return print_held(display.get()); })) << kelvo->err();
    Image expected = copy_a_capture();
    // A moment for the manager, which reads each new clipboard as it comes, as users' quits give it.
    usleep(500 * 1000);

    auto asked = std::chrono::steady_clock::now();
    if (std::string(how) == "SIGTERM") {
      kill(kelvo->pid(), SIGTERM);
    } else {
      traymenu::TrayItem tray;
      ASSERT_TRUE(tray.find(kelvo->pid())) << kelvo->err();
      tray.click(tray.item("Quit kelvo")->id);
    }
    // GTK's own store waits 10 s for this manager, which never answers it.
    EXPECT_EQ(kelvo->wait_exit(8000), 0) << kelvo->err();
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("[ figure ] %s ended %.2f s after it was asked\n", how, took);

    std::string pasted;
    EXPECT_TRUE(wait_until([&] {
      pasted = run("xclip -selection clipboard -t image/png -o 2>/dev/null");
      return !pasted.empty();
    })) << testprog::slurp(profile.home / "clipman.log");
    Image kept = decode_png(pasted);
    EXPECT_EQ(kept.width, expected.width);
    EXPECT_EQ(kept.height, expected.height);
    EXPECT_EQ(kept.rgba, expected.rgba);
    kelvo.reset();
    run("printf x | xclip -selection clipboard >/dev/null 2>&1");  // the next round starts from another owner's text
  }
}

// A clipboard manager that answers the handover at quit, as the settings daemons of other
// desktops do: on SAVE_TARGETS it reads the clipboard's PNG, answers, and serves it from then on.
class AnsweringClipboardManager {
 public:
  AnsweringClipboardManager() : d_(XOpenDisplay(nullptr)) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, atom("CLIPBOARD_MANAGER"), win_, CurrentTime);
    XSync(d_, False);
    owned_ = XGetSelectionOwner(d_, atom("CLIPBOARD_MANAGER")) == win_;
    // From here on only the thread uses the connection.
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringClipboardManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  bool owns_manager() const { return owned_; }
  bool answered() const { return answered_; }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void serve() {
    XEvent asked{};  // the handover request, answered once the PNG is read
    while (!stop_) {
      if (!XPending(d_)) {
        usleep(10 * 1000);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == SelectionRequest && e.xselectionrequest.selection == atom("CLIPBOARD_MANAGER")) {
        asked = e;
        XConvertSelection(d_, atom("CLIPBOARD"), atom("image/png"), atom("KEPT"), win_, CurrentTime);
      } else if (e.type == SelectionNotify && e.xselection.property == atom("KEPT")) {
        Atom type;
        int format;
        unsigned long n, left;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, win_, atom("KEPT"), 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &left, &data);
        if (data) png_.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = asked.xselectionrequest.requestor;
        reply.xselection.selection = asked.xselectionrequest.selection;
        reply.xselection.target = asked.xselectionrequest.target;
        reply.xselection.property = png_.empty() ? None : asked.xselectionrequest.property;
        reply.xselection.time = asked.xselectionrequest.time;
        XSendEvent(d_, reply.xselection.requestor, False, 0, &reply);
        answered_ = !png_.empty();
        if (answered_) XSetSelectionOwner(d_, atom("CLIPBOARD"), win_, CurrentTime);
      } else if (e.type == SelectionRequest && e.xselectionrequest.selection == atom("CLIPBOARD")) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = r.property;
        if (r.target == atom("TARGETS")) {
          Atom offered[] = {atom("TARGETS"), atom("image/png")};
          XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(offered), 2);
        } else if (r.target == atom("image/png")) {
          XChangeProperty(d_, r.requestor, r.property, atom("image/png"), 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(png_.data()), int(png_.size()));
        } else {
          reply.xselection.property = None;
        }
        XSendEvent(d_, r.requestor, False, 0, &reply);
      }
      XFlush(d_);
    }
  }

  Display* d_;
  Window win_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  bool owned_ = false;
  std::string png_;
};

TEST_F(DesktopSession, AClipboardManagerThatAnswersTheHandoverKeepsTheCaptureAfterQuit) {
  AnsweringClipboardManager manager;
  ASSERT_TRUE(manager.owns_manager());
  Image expected = copy_a_capture();
  kill(kelvo->pid(), SIGTERM);
  EXPECT_EQ(kelvo->wait_exit(8000), 0) << kelvo->err();
  EXPECT_TRUE(manager.answered());
  Image kept = decode_png(run("xclip -selection clipboard -t image/png -o 2>/dev/null"));
  EXPECT_EQ(kept.width, expected.width);
  EXPECT_EQ(kept.height, expected.height);
  EXPECT_EQ(kept.rgba, expected.rgba);
}

// ---- another client holding Print ----

class WithPrintHeldElsewhere : public DesktopSession {
 protected:
  void prepare_session() override {
    ASSERT_TRUE(notifications.owned() || wait_until([&] { return notifications.owned(); }));
    holder.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(holder);
    xtools::grab_print(holder.get());
  }
  notifyservice::TestServer notifications{true};
  std::unique_ptr<Display, DisplayCloser> holder;
};

TEST_F(WithPrintHeldElsewhere, ShiftAndCtrlPrintStayTheProgramsAndANotificationNamesPrint) {
  ASSERT_TRUE(wait_until([&] { return !notifications.received().empty(); })) << kelvo->err();
  auto [title, body] = notifications.received()[0];
  EXPECT_EQ(title, "Hotkey PrintScreen is taken");
  EXPECT_NE(body.find("PrintScreen is held by the desktop or another program"), std::string::npos) << body;
  EXPECT_NE(kelvo->err().find("kelvo: hotkey registration failed: register PrintScreen: "), std::string::npos);

  for (const char* key : {"shift+Print", "ctrl+Print"}) {
    EXPECT_TRUE(capture_shown(key)) << key << "\n" << kelvo->err();
    run("xdotool key Escape");
    EXPECT_TRUE(kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 10000)) << key;
  }
  EXPECT_EQ(notifications.received().size(), 1u);

  // Let go at last, Print becomes the program's, as the notice said, and its warning goes.
  for (KeyCode code : xtools::keycodes_of(holder.get(), XK_Print)) XUngrabKey(holder.get(), code, 0, DefaultRootWindow(holder.get()));
  XSync(holder.get(), False);
  ASSERT_TRUE(kelvo->wait_for([&] { return print_held(display.get()); }, 15000)) << kelvo->err();
  EXPECT_TRUE(kelvo->wait_for([&] { return kelvo->err().find("kelvo: registered the hotkeys that were held elsewhere\n") != std::string::npos; }))
      << kelvo->err();
  EXPECT_TRUE(capture_shown("Print")) << kelvo->err();
  EXPECT_EQ(notifications.received().size(), 1u);
}

// A later start (the desktop's shortcuts were seen to at the first) while another client still
// holds Print for two seconds after the program has registered its other keys: it is tried again
// as at the first start, becomes the program's, and no one is told to free it.
class WithPrintHeldAMomentAtALaterStart : public DesktopSession {
 protected:
  void prepare_session() override {
    ASSERT_TRUE(notifications.owned() || wait_until([&] { return notifications.owned(); }));
  }
  notifyservice::TestServer notifications{true};
};

TEST_F(WithPrintHeldAMomentAtALaterStart, PrintIsTheProgramsOnceLetGo) {
  kelvo.reset();
  std::unique_ptr<Display, DisplayCloser> holder(XOpenDisplay(nullptr));
  ASSERT_TRUE(holder);
  const std::vector<KeyCode> codes = xtools::grab_print(holder.get());
  kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 2);
  ASSERT_TRUE(kelvo->wait_for([&] { return print_held(display.get(), ShiftMask); })) << kelvo->err();
  usleep(2000 * 1000);
  for (KeyCode code : codes) XUngrabKey(holder.get(), code, 0, DefaultRootWindow(holder.get()));
  XSync(holder.get(), False);

  ASSERT_TRUE(kelvo->wait_for([&] { return print_held(display.get()); }, 15000)) << kelvo->err();
  EXPECT_TRUE(capture_shown("Print")) << kelvo->err();
  EXPECT_EQ(kelvo->err().find("hotkey registration failed"), std::string::npos) << kelvo->err();
  for (const auto& [title, body] : notifications.received()) ADD_FAILURE() << title << ": " << body;
}

// ---- Xfce's keyboard shortcuts ----

class OnXfce : public DesktopSession {
 protected:
  OnXfce() { writes_xfconf = true; }
  void prepare_session() override {
    setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    if (customised) {
      // A session whose shortcuts daemon has run: its copy of the defaults, as the user changed it.
      for (const char* set : {"-p /commands/custom/Print -n -t string -s xfce4-screenshooter",
                              "-p '/commands/custom/<Primary>Print' -n -t string -s 'xfce4-screenshooter -c'",
                              "-p '/commands/custom/<Alt>Print' -n -t string -s 'xfce4-screenshooter -w'",
                              "-p '/commands/custom/<Super>e' -n -t string -s thunar",
                              "-p /commands/custom/override -n -t bool -s true"})
        ASSERT_EQ(xfconf(set), "") << set;
    }
  }
  bool customised = false;
};

class OnXfceCustomised : public OnXfce {
 protected:
  void prepare_session() override {
    customised = true;
    OnXfce::prepare_session();
  }
};

TEST_F(OnXfce, TheFirstStartTakesPrintOutOfTheSessionsDefaultShortcutsAndKeepsTheRest) {
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->err().find("kelvo: Xfce's shortcuts") != std::string::npos; }))
      << kelvo->err();
  EXPECT_NE(kelvo->err().find("kelvo: Xfce's shortcuts no longer hold <Shift>Print, Print"), std::string::npos)
      << kelvo->err();
  // The daemon's copy is made, so it does not fill the bindings in again from the defaults.
  EXPECT_EQ(xfconf("-p /commands/custom/override"), "true\n");
  EXPECT_NE(xfconf("-p /commands/custom/Print").find("does not exist"), std::string::npos);
  EXPECT_NE(xfconf("-p '/commands/custom/<Shift>Print'").find("does not exist"), std::string::npos);
  EXPECT_EQ(xfconf("-p '/commands/custom/<Alt>Print'"), "xfce4-screenshooter -w\n");
  EXPECT_EQ(xfconf("-p '/commands/custom/<Primary>Escape'"), "xfdesktop --menu\n");
  EXPECT_EQ(xfconf("-p '/commands/custom/<Alt>F3/startup-notify'"), "true\n");
  // The defaults stay, for the settings dialog's reset.
  EXPECT_EQ(xfconf("-p /commands/default/Print"), "xfce4-screenshooter\n");
  EXPECT_TRUE(capture_shown("Print")) << kelvo->err();
}

TEST_F(OnXfceCustomised, TheFirstStartTakesPrintOutOfTheUsersShortcutsAndALaterStartLeavesThemAlone) {
  ASSERT_TRUE(kelvo->wait_for([&] { return kelvo->err().find("kelvo: Xfce's shortcuts") != std::string::npos; }))
      << kelvo->err();
  EXPECT_NE(kelvo->err().find("kelvo: Xfce's shortcuts no longer hold "), std::string::npos) << kelvo->err();
  EXPECT_NE(xfconf("-p /commands/custom/Print").find("does not exist"), std::string::npos);
  EXPECT_NE(xfconf("-p '/commands/custom/<Primary>Print'").find("does not exist"), std::string::npos);
  EXPECT_EQ(xfconf("-p '/commands/custom/<Alt>Print'"), "xfce4-screenshooter -w\n");
  EXPECT_EQ(xfconf("-p '/commands/custom/<Super>e'"), "thunar\n");
  EXPECT_TRUE(capture_shown("Print")) << kelvo->err();
  run("xdotool key Escape");

  // The user binds Print again: the switch-off was made once, and is not made again.
  kelvo.reset();
  ASSERT_EQ(xfconf("-p /commands/custom/Print -n -t string -s xfce4-screenshooter"), "");
  kelvo = std::make_unique<testprog::Program>(KELVO_PATH, profile, 2);
  ASSERT_TRUE(kelvo->wait_for([&] { return print_held(display.get()); })) << kelvo->err();
  EXPECT_EQ(xfconf("-p /commands/custom/Print"), "xfce4-screenshooter\n");
  EXPECT_EQ(kelvo->err().find("Xfce's shortcuts"), std::string::npos) << kelvo->err();
}

// Xfce's shortcuts daemon as the program meets it: it holds Print while its setting binds it, and
// lets it go a while after the binding is taken out.
class OnXfceWithItsShortcutsDaemon : public OnXfceCustomised {
 protected:
  void prepare_session() override {
    OnXfceCustomised::prepare_session();
    if (HasFatalFailure()) return;
    daemon_display.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(daemon_display);
    Display* d = daemon_display.get();
    print_codes = xtools::grab_print(d);
    daemon = std::thread([this, d] {
      while (!stop && xfconf("-p /commands/custom/Print").find("does not exist") == std::string::npos) usleep(100 * 1000);
      usleep(700 * 1000);
      for (KeyCode code : print_codes) XUngrabKey(d, code, 0, DefaultRootWindow(d));
      XSync(d, False);
      let_go = true;
    });
  }
  void TearDown() override {
    stop = true;
    if (daemon.joinable()) daemon.join();
    OnXfceCustomised::TearDown();
  }
  std::unique_ptr<Display, DisplayCloser> daemon_display;
  std::vector<KeyCode> print_codes;
  std::atomic<bool> stop{false};
  std::atomic<bool> let_go{false};
  std::thread daemon;
};

TEST_F(OnXfceWithItsShortcutsDaemon, PrintIsTheProgramsOnceTheDaemonHasLetItGo) {
  // Until then the daemon's grab is the one a client of the test's meets.
  ASSERT_TRUE(kelvo->wait_for([&] { return let_go.load(); })) << kelvo->err();
  ASSERT_TRUE(kelvo->wait_for([&] { return print_held(display.get()); })) << kelvo->err();
  EXPECT_EQ(kelvo->err().find("hotkey registration failed"), std::string::npos) << kelvo->err();
  EXPECT_TRUE(capture_shown("Print")) << kelvo->err();
}

// ---- a JPEG on the clipboard ----

class WithJpegExport : public DesktopSession {
 protected:
  void prepare_session() override {
    fs::create_directories(profile.data());
    std::ofstream(profile.data() / "settings.json") << R"({"imageExport":{"format":"jpeg","maxBytes":0,"quality":80,"maxDimension":0}})";
  }
};

TEST_F(WithJpegExport, APngOfTheSamePixelsIsOfferedAndABrowserPastesIt) {
  Image expected = copy_a_capture();
  const std::string targets = run("xclip -selection clipboard -t TARGETS -o");
  EXPECT_NE(targets.find("image/jpeg"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;
  Image png = decode_png(run("xclip -selection clipboard -t image/png -o"));
  EXPECT_EQ(png.width, 160u);
  EXPECT_EQ(png.height, 120u);
  EXPECT_EQ(png.rgba, expected.rgba);

  // A page that names what a paste brought it in its title.
  const fs::path page = profile.home / "paste.html";
  std::ofstream(page) << R"(<!doctype html><title>paste here</title><body style="height:100vh">
<script>
document.addEventListener('paste', async (e) => {
  const item = [...e.clipboardData.items].find((i) => i.type.startsWith('image/'));
  if (!item) { document.title = 'pasted nothing: ' + [...e.clipboardData.types].join(','); return; }
  // The item is emptied once the event is over: read it first.
  const type = item.type, file = item.getAsFile();
  const bitmap = await createImageBitmap(file);
  document.title = 'pasted ' + type + ' ' + bitmap.width + 'x' + bitmap.height;
});
</script>)";
  Helper chromium({"chromium", "--no-sandbox", "--no-first-run", "--password-store=basic", "--disable-gpu",
                   "--user-data-dir=" + (profile.home / "chromium").string(), "--window-position=0,0",
                   "--window-size=900,700", "file://" + page.string()},
                  session_env, profile.home / "chromium.log");
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    window = run("xdotool search --name 'paste here' 2>/dev/null | head -n 1");
    return !window.empty();
  }, 90000)) << testprog::slurp(profile.home / "chromium.log");
  window.erase(window.find_last_not_of("\n") + 1);
  std::string title;
  EXPECT_TRUE(wait_until([&] {
    run("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool mousemove 400 400 click 1 key ctrl+v");
    title = run("xdotool getwindowname " + window);
    return title.rfind("pasted", 0) == 0;
  }, 30000)) << title;
  EXPECT_EQ(title.rfind("pasted image/png 160x120", 0), 0u) << title;
}

}  // namespace
