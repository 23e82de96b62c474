// A test of the real program on the shared desktop: a plain background with the test's own
// windows painted on it, the program started on a fresh profile, and a PNG of the screen kept
// when the test fails. Include after gtest and GLib: Xlib's macros clash with their names.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <array>

#include "tests/support/painter.h"
#include "tests/support/program.h"
#include "tests/support/screen_image.h"
#include "tests/support/xpaint.h"
#include "tests/support/xtools.h"

namespace xtools {

class DesktopTest : public ::testing::Test {
 protected:
  // The windows the test's captures look at, painted before the program starts.
  virtual void paint_desktop(Display* d) = 0;
  // The build of the program the test starts, and what it sets up for it (in the environment, in
  // the profile) right before.
  virtual std::string program_path() const { return KELVO_PATH; }
  virtual void prepare_program() {}

  // Ready once setup has registered the hotkeys: on a fresh profile it then writes the autostart
  // entry, the last step of setup. A capture asked for before the overlays' pages have loaded
  // shows once they have.
  void SetUp() override {
    display.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    // Windows come and go while the test lists them; a call on one that just went fails alone.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    set_desktop_colour("#3a7bd5");
    paint_desktop(display.get());
    prepare_program();
    if (HasFatalFailure()) return;
    kelvo = std::make_unique<testprog::Program>(program_path(), profile, 1);
    ASSERT_TRUE(kelvo->wait_for([&] { return std::filesystem::exists(profile.home / ".config/autostart/kelvo.desktop"); }))
        << kelvo->err();
  }

  // Presses the key and waits for what a user sees of a capture: both overlays over their
  // monitors, each veiling the desktop (a window not yet painted would show it unchanged), and
  // the frozen frame's stand-ins gone, so that what the test does next reaches the overlays'
  // pages themselves.
  bool capture_shown(const std::string& key, int ms = 30000) {
    const std::pair<int, int> points[] = {{480, 1000}, {1440, 1000}};
    std::vector<std::array<int, 3>> desktop;
    for (auto [x, y] : points) desktop.push_back(screen_image(display.get(), x, y, 1, 1).at(0, 0));
    run("xdotool key " + key);
    return kelvo->wait_for([&] {
      if (!overlays_cover_both_monitors() || any_on_screen(windows_named("^kelvo frozen frame$"))) return false;
      for (std::size_t i = 0; i < desktop.size(); ++i) {
        auto now = screen_image(display.get(), points[i].first, points[i].second, 1, 1).at(0, 0);
        if (now[0] + now[1] + now[2] + 60 > desktop[i][0] + desktop[i][1] + desktop[i][2]) return false;
      }
      return true;
    }, ms);
  }

  // Runs the command and waits until the screen's rectangle shows something else. The web view
  // queues keys apart from pointer events, so a key is seen to take effect (a tool or colour
  // shown in the toolbar, a field's caret) before the pointer acts after it.
  bool changes_in(const std::string& command, int x, int y, int w, int h, int ms = 20000) {
    auto pixels = [&] { return screen_image(display.get(), x, y, unsigned(w), unsigned(h)).rgba; };
    const auto before = pixels();
    run(command);
    return kelvo->wait_for([&] { return pixels() != before; }, ms);
  }

  // Waits until the window manager has dealt with everything the server told it so far, a window
  // that went and the keyboard it hands to another window in its place included: it answers a
  // request for a probe window's frame extents in turn. True at once on a bare server.
  bool window_manager_caught_up(int ms = 30000) {
    if (window_manager() == "none") return true;
    Display* d = display.get();
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, probe, PropertyChangeMask);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XSync(d, False);
    bool answered = false;
    kelvo->wait_for([&] {
      XEvent event;
      while (!answered && XCheckWindowEvent(d, probe, PropertyChangeMask, &event))
        answered = event.xproperty.atom == extents;
      return answered;
    }, ms);
    XDestroyWindow(d, probe);
    XSync(d, False);
    return answered;
  }

  void TearDown() override {
    if (!HasFailure() || !display) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto shot = std::filesystem::temp_directory_path() / ("kelvo-" + name + "-failure.png");
    if (write_png(screen_image(display.get(), 0, 0, 1920, 1080), shot.string())) std::cerr << "screen: " << shot << "\n";
  }

  testprog::Profile profile;
  std::unique_ptr<Display, DisplayCloser> display;
  std::unique_ptr<testprog::Program> kelvo;
};

}  // namespace xtools
