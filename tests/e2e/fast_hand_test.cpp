// A fast hand after Print: the mouse pressed 20, 60 and 120 ms after the key, on the first capture
// after start and on later ones, dragged and released. The frozen frame shows before the overlay's
// page can take input; what the hand did in that time must become the selection, and the window
// under the frozen frame must get nothing of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// After gtest: Xlib's macros clash with its names.
#include "tests/support/desktop_test.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace xtools;
using namespace std::chrono_literals;

namespace {

constexpr int kWinX = 100, kWinY = 100, kWinW = 700, kWinH = 500;
constexpr int kX0 = 200, kY0 = 200, kW = 300, kH = 200;

class FastHand : public DesktopTest {
 protected:
  // A window of coloured bands (so that the stored region's place shows), which logs every event
  // of the pointer and the keyboard that reaches it.
  void paint_desktop(Display* d) override {
    target_ = paint(d, kWinX, kWinY, kWinW, kWinH, 0x808080);
    set_background_picture(d, target_, kWinW, kWinH, [](Display* d, Drawable p, GC gc) {
      const unsigned long bands[] = {0xc03030, 0x30a050, 0x3050c0, 0xe0c020, 0x202020, 0xf0f0f0, 0x9040b0};
      for (int i = 0; i * 37 < kWinW; ++i) {
        XSetForeground(d, gc, bands[i % 7]);
        XFillRectangle(d, p, gc, i * 37, 0, 37, kWinH);
        XSetForeground(d, gc, bands[(i + 3) % 7]);
        XFillRectangle(d, p, gc, i * 37, (i * 53) % (kWinH - 40), 37, 40);
      }
    });
    listener_.reset(XOpenDisplay(nullptr));
    XSelectInput(listener_.get(), target_,
                 ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask);
    XSync(listener_.get(), False);
  }

  // The events the target window got since last asked.
  std::vector<std::string> target_events() {
    std::vector<std::string> got;
    XSync(listener_.get(), False);
    while (XPending(listener_.get())) {
      XEvent e;
      XNextEvent(listener_.get(), &e);
      const char* names[] = {"", "", "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease", "MotionNotify"};
      if (e.type >= KeyPress && e.type <= MotionNotify) got.push_back(names[e.type]);
    }
    return got;
  }

  std::set<std::string> captures(const testprog::Profile& p) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.data() / "captures", ec))
      if (e.path().extension() == ".png") found.insert(e.path().string());
    return found;
  }

  void fake_key(KeySym key) {
    XTestFakeKeyEvent(display.get(), XKeysymToKeycode(display.get(), key), True, CurrentTime);
    XTestFakeKeyEvent(display.get(), XKeysymToKeycode(display.get(), key), False, CurrentTime);
    XSync(display.get(), False);
  }

  // Print, then after `delay` a press, a drag of 300×200 and a release: the stored capture must be
  // exactly the dragged pixels, and the target must have got nothing.
  void round(const testprog::Profile& p, std::chrono::milliseconds delay, const std::string& what) {
    SCOPED_TRACE(what);
    // Printed here: the program of a failed round may be gone, with its profile, by the test's end.
    const bool failed_before = HasFailure();
    struct OutputOnFailure {
      FastHand& test;
      bool failed_before;
      ~OutputOnFailure() {
        if (!failed_before && test.HasFailure()) std::cerr << "program output:\n" << test.kelvo->err();
      }
    } output_on_failure{*this, failed_before};
    Display* d = display.get();
    XTestFakeMotionEvent(d, -1, kX0, kY0, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);
    const Image expected = screen_image(d, kX0, kY0, kW, kH);
    target_events();
    const auto before = captures(p);

    fake_key(XK_Print);
    std::this_thread::sleep_for(delay);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    for (int step = 1; step <= 10; ++step) {
      std::this_thread::sleep_for(10ms);
      XTestFakeMotionEvent(d, -1, kX0 + kW * step / 10, kY0 + kH * step / 10, CurrentTime);
      XSync(d, False);
    }
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);

    std::string png;
    const bool stored = kelvo->wait_for([&] {
      for (const auto& c : captures(p))
        if (!before.count(c)) png = c;
      return !png.empty() && decode_png(testprog::slurp(png)).width != 0;
    });
    if (!stored) fake_key(XK_Escape);  // the overlay stays otherwise
    EXPECT_TRUE(stored) << "no capture stored";
    if (stored) {
      const Image got = decode_png(testprog::slurp(png));
      EXPECT_EQ(got.width, unsigned(kW));
      EXPECT_EQ(got.height, unsigned(kH));
      EXPECT_TRUE(got.rgba == expected.rgba) << "the stored pixels are not the dragged region's";
    }
    EXPECT_TRUE(kelvo->wait_for([] { return !any_on_screen(overlay_windows()); }, 10000));
    const auto leaked = target_events();
    EXPECT_TRUE(leaked.empty()) << "the window under the frozen frame got " << leaked.size() << " events, first "
                                << (leaked.empty() ? "" : leaked.front());
  }

  Window target_ = 0;
  std::unique_ptr<Display, DisplayCloser> listener_;
};

TEST_F(FastHand, APressRightAfterPrintSelectsAndNothingUnderTheFrozenFrameGetsIt) {
  std::vector<std::unique_ptr<testprog::Profile>> profiles;
  int run_number = 1;
  for (auto delay : {20ms, 60ms, 120ms}) {
    // A new start for the first capture after start; the fixture's own start serves the first.
    const testprog::Profile* p = &profile;
    if (run_number > 1) {
      kelvo.reset();
      profiles.push_back(std::make_unique<testprog::Profile>());
      p = profiles.back().get();
      kelvo = std::make_unique<testprog::Program>(program_path(), *p, run_number);
      ASSERT_TRUE(kelvo->wait_for([&] { return fs::exists(p->home / ".config/autostart/kelvo.desktop"); }))
          << kelvo->err();
    }
    ++run_number;
    // The first Print comes a second after the start, while the pages still load and the main
    // thread is busy with them: the hotkey is read on a thread of its own.
    std::this_thread::sleep_for(1s);
    const std::string ms = std::to_string(delay.count()) + " ms";
    round(*p, delay, "first capture, pressed after " + ms);
    round(*p, delay, "warm capture, pressed after " + ms);
    round(*p, delay, "warm capture again, pressed after " + ms);
  }
}

}  // namespace
