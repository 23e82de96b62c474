// The frozen frame's covers against the X server of scripts/x-session: what the screen shows under
// them, where the pointer and the keyboard go, and when they go. Overlays are played by plain
// windows of the test's own, redirected with Composite while parked as the program does.
#include "platform/frame_cover.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::CoverFrame;
using platform::FrameCovers;
using platform::Rect;
using platform::Rgb;
using platform::veiled;

constexpr Rgb black{0, 0, 0};
constexpr Rgb desktop{200, 120, 60};  // the root's colour and the frame's
constexpr Rgb earlier{60, 140, 220};  // another capture's frame
constexpr int parked = -32000;

std::string text(const Rgb& c) {
  char s[32];
  std::snprintf(s, sizeof s, "(%d, %d, %d)", c[0], c[1], c[2]);
  return s;
}

bool near(const Rgb& a, const Rgb& b) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(a[c]) - int(b[c])) > 4) return false;
  return true;
}

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
  for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
  }
}

// Whether `holds` stays true for the whole span, polled.
template <typename Holds>
bool throughout(Holds holds, std::chrono::milliseconds span) {
  for (auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(5ms))
    if (!holds()) return false;
  return holds();
}

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

// A monitor's frame in one colour, with a square of another where given.
struct Frame {
  Frame(Rect monitor, Rgb colour) : rect(monitor), rgba(std::size_t(monitor.w) * monitor.h * 4) {
    fill({0, 0, monitor.w, monitor.h}, colour);
  }
  void fill(Rect r, Rgb colour) {
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
        std::uint8_t* p = &rgba[(std::size_t(y) * rect.w + x) * 4];
        p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = 255;
      }
  }
  Rect rect;
  std::vector<std::uint8_t> rgba;
};

class FrameCoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = fw::x11::open_display();
    ASSERT_TRUE(opened) << opened.error();
    x = std::move(*opened);
    d = x.get();
    root = DefaultRootWindow(d);
    // Monitors as the program sees them: the server's own for its output is dropped where it
    // holds monitors set by the user.
    int n = 0;
    if (XRRMonitorInfo* found = XRRGetMonitors(d, root, True, &n)) {
      for (int i = 0; i < n; ++i) {
        const Rect r{found[i].x, found[i].y, unsigned(found[i].width), unsigned(found[i].height)};
        bool holds_users = false;
        for (int j = 0; j < n; ++j)
          holds_users = holds_users || (j != i && !found[j].automatic && r.contains(found[j].x, found[j].y));
        if (!(found[i].automatic && holds_users)) monitors.push_back(r);
      }
      XRRFreeMonitors(found);
    }
    if (monitors.empty())
      monitors.push_back({0, 0, unsigned(DisplayWidth(d, DefaultScreen(d))), unsigned(DisplayHeight(d, DefaultScreen(d)))});
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    shifts[0] = shift_of(visual->red_mask), shifts[1] = shift_of(visual->green_mask),
    shifts[2] = shift_of(visual->blue_mask);
    XSetWindowBackground(d, root, pixel(desktop));
    XClearWindow(d, root);
    XSync(d, False);
  }

  void TearDown() override {
    // Covers let go are taken down on their own thread, later: the next test starts without them.
    EXPECT_TRUE(eventually([&] { return !cover_on_screen(); })) << "a cover stayed after the test";
    XSetWindowBackgroundPixmap(d, root, None);
    XClearWindow(d, root);
    XSync(d, False);
  }

  unsigned long pixel(const Rgb& c) const {
    return (unsigned long)c[0] << shifts[0] | (unsigned long)c[1] << shifts[1] | (unsigned long)c[2] << shifts[2];
  }

  // What the screen shows there.
  Rgb screen_at(int px, int py) {
    XImage* image = XGetImage(d, root, px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {1, 2, 3};
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {std::uint8_t(p >> shifts[0]), std::uint8_t(p >> shifts[1]), std::uint8_t(p >> shifts[2])};
  }

  // A few points spread over a monitor, on the root.
  static std::vector<std::pair<int, int>> points_of(const Rect& m) {
    const int w = int(m.w), h = int(m.h);
    return {{m.x + 40, m.y + 80},
            {m.x + w / 2, m.y + h / 2},
            {m.x + w - 40, m.y + h - 40},
            {m.x + w / 4, m.y + 3 * h / 4},
            {m.x + 3 * w / 4, m.y + h / 3}};
  }

  // The first point of the monitor where the screen does not show the colour, if any.
  std::string mismatch(const Rect& m, const Rgb& want) {
    for (auto [px, py] : points_of(m)) {
      Rgb seen = screen_at(px, py);
      if (!near(seen, want))
        return "at " + std::to_string(px) + "," + std::to_string(py) + ": " + text(seen) + " instead of " + text(want);
    }
    return "";
  }

  // Whether a window of the covers' is shown.
  bool cover_on_screen() {
    ::Window root_return = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (XQueryTree(d, root, &root_return, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a{};
        char* name = nullptr;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && XFetchName(d, children[i], &name))
          found = std::string(name) == "kelvo frozen frame";
        if (name) XFree(name);
      }
      if (children) XFree(children);
    }
    fw::x11::take_error(d);  // windows that went meanwhile
    return found;
  }

  bool exists(::Window w) {
    XWindowAttributes a{};
    bool found = XGetWindowAttributes(d, w, &a) != 0;
    fw::x11::take_error(d);
    return found;
  }

  // Frames of one colour for every monitor, and covers showing them.
  fw::Result<std::unique_ptr<FrameCovers>> show(const std::vector<Frame>& frames,
                                                std::function<void()> on_escape = [] {},
                                                FrameCovers::InputHandler on_input = nullptr,
                                                std::shared_ptr<platform::PointerHold> hold = nullptr) {
    std::vector<CoverFrame> covered;
    for (const auto& f : frames) covered.push_back({f.rect, f.rgba.data()});
    return FrameCovers::show(covered, std::move(on_escape), std::move(on_input), std::move(hold));
  }
  std::vector<Frame> frames_of(const Rgb& colour) const {
    std::vector<Frame> frames;
    for (const auto& m : monitors) frames.emplace_back(m, colour);
    return frames;
  }

  fw::x11::DisplayPtr x;
  ::Display* d = nullptr;
  ::Window root = 0;
  std::vector<Rect> monitors;
  int shifts[3] = {};
};

// A plain window of the test's own, below the covers, that records what reaches it.
class Target {
 public:
  Target(::Display* d, Rect r, long events) : d_(d) {
    XSetWindowAttributes a{};
    a.background_pixel = 0x808080;
    a.override_redirect = True;
    a.event_mask = events;
    w_ = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, w_);
    XSync(d, False);
  }
  ~Target() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  ::Window id() const { return w_; }
  // Waits for an event of that type on the window that `fits`.
  template <typename Fits>
  bool receives(int type, Fits fits, std::chrono::milliseconds limit = 5s) {
    return eventually(
        [&] {
          XEvent e;
          XSync(d_, False);
          while (XCheckTypedWindowEvent(d_, w_, type, &e))
            if (fits(e)) return true;
          return false;
        },
        limit);
  }
  bool receives(int type, std::chrono::milliseconds limit = 5s) {
    return receives(type, [](const XEvent&) { return true; }, limit);
  }

 private:
  ::Display* d_;
  ::Window w_;
};

// A stand-in for an overlay window: parked off the screen at the monitor's size, redirected there,
// painted by hand.
class Overlay {
 public:
  Overlay(::Display* d, Rect monitor, unsigned long black_pixel) : d_(d), rect_(monitor) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = black_pixel;
    w_ = XCreateWindow(d, DefaultRootWindow(d), parked, parked, monitor.w, monitor.h, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d, w_);
    XCompositeRedirectWindow(d, w_, CompositeRedirectAutomatic);
    gc_ = XCreateGC(d, w_, 0, nullptr);
    XSync(d, False);
  }
  ~Overlay() {
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  ::Window id() const { return w_; }
  void paint(unsigned long pixel) {
    XSetForeground(d_, gc_, pixel);
    XFillRectangle(d_, w_, gc_, 0, 0, rect_.w, rect_.h);
    XSync(d_, False);
  }
  void move_under(std::uint64_t cover) {
    XWindowChanges changes{};
    changes.x = rect_.x;
    changes.y = rect_.y;
    changes.sibling = static_cast<::Window>(cover);
    changes.stack_mode = Below;
    XConfigureWindow(d_, w_, CWX | CWY | CWSibling | CWStackMode, &changes);
    XSync(d_, False);
  }
  void park() {
    XMoveWindow(d_, w_, parked, parked);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  Rect rect_;
  ::Window w_;
  GC gc_;
};

TEST_F(FrameCoverTest, ShowsEachMonitorsFrameUnderTheVeilAboveEveryWindowAndKeepsThePointerFromIt) {
  const Rect& first = monitors.front();
  Target below(d, {first.x + 300, first.y + 500, 200, 200}, ButtonPressMask);
  // A square of its own colour per monitor: each cover shows its own frame, the right way up.
  const Rgb marks[] = {{30, 200, 90}, {250, 250, 20}, {140, 40, 240}};
  auto frames = frames_of(desktop);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].fill({100, 300, 100, 100}, marks[i % 3]);

  auto covers = show(frames);
  ASSERT_TRUE(covers) << covers.error();

  for (std::size_t i = 0; i < monitors.size(); ++i) {
    SCOPED_TRACE("monitor " + std::to_string(i));
    const Rect& m = monitors[i];
    EXPECT_NE((*covers)->window(i), 0u);
    EXPECT_EQ(mismatch(m, veiled(desktop)), "");
    EXPECT_TRUE(near(screen_at(m.x + 150, m.y + 350), veiled(marks[i % 3]))) << text(screen_at(m.x + 150, m.y + 350));
    EXPECT_TRUE(near(screen_at(m.x + 250, m.y + 350), veiled(desktop)));
  }
  // The window below is covered too.
  EXPECT_TRUE(near(screen_at(first.x + 400, first.y + 600), veiled(desktop))) << text(screen_at(first.x + 400, first.y + 600));

  XTestFakeMotionEvent(d, -1, first.x + 400, first.y + 600, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_FALSE(below.receives(ButtonPress, 300ms));
}

// The covers' pictures are kept from one capture to the next: each capture shows its own frame,
// and a cover still up keeps its own while a later capture's covers show theirs.
TEST_F(FrameCoverTest, EachCaptureShowsItsOwnFrameAlsoWhileAnEarlierCoverIsStillUp) {
  const Rgb first{200, 60, 30}, second{20, 180, 220}, third{90, 90, 250};
  auto shows = [&](const Rgb& colour) {
    for (const Rect& m : monitors)
      if (!mismatch(m, veiled(colour)).empty()) return false;
    return true;
  };
  {
    auto frames = frames_of(first);
    auto covers = show(frames);
    ASSERT_TRUE(covers) << covers.error();
    EXPECT_TRUE(shows(first));
    {
      auto later_frames = frames_of(second);
      auto later = show(later_frames);
      ASSERT_TRUE(later) << later.error();
      EXPECT_TRUE(shows(second));
      const ::Window later_cover = (*later)->window(0);
      later->reset();
      ASSERT_TRUE(eventually([&] { return !exists(later_cover); }));
    }
    // The earlier covers, exposed again, still show the earlier frame.
    EXPECT_TRUE(shows(first)) << mismatch(monitors.front(), veiled(first));
    const ::Window cover = (*covers)->window(0);
    covers->reset();
    ASSERT_TRUE(eventually([&] { return !exists(cover); }));
  }
  auto frames = frames_of(third);
  auto covers = show(frames);
  ASSERT_TRUE(covers) << covers.error();
  EXPECT_TRUE(shows(third)) << mismatch(monitors.front(), veiled(third));
}

TEST_F(FrameCoverTest, BadFramesAreRefusedAndLeaveNoCover) {
  const Rect& m = monitors.front();
  Frame good(m, desktop);
  const CoverFrame bad[] = {{{m.x, m.y, 0, m.h}, good.rgba.data()}, {m, nullptr}};
  for (const auto& b : bad) {
    auto covers = FrameCovers::show({{m, good.rgba.data()}, b}, [] {}, nullptr, nullptr);
    ASSERT_FALSE(covers);
    EXPECT_FALSE(covers.error().empty());
    EXPECT_EQ(mismatch(m, desktop), "");
  }
}

TEST_F(FrameCoverTest, EscapeWhileHeldCallsBackOnceAndFreesTheDesktopTheHotkeyStillWorksAndAfterTheReleaseEscapePassesToo) {
  const int escape = XKeysymToKeycode(d, XK_Escape);
  auto press_escape = [&] {
    XTestFakeKeyEvent(d, escape, True, CurrentTime);
    XTestFakeKeyEvent(d, escape, False, CurrentTime);
    XSync(d, False);
  };
  const Rect& m = monitors.front();
  Target focused(d, {m.x + 100, m.y + 100, 100, 100}, KeyPressMask | FocusChangeMask);
  XSetInputFocus(d, focused.id(), RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  auto press = [&](KeySym key) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
    XSync(d, False);
  };

  // Called on the covers' own thread, which must not be this one.
  const auto test_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  bool on_test_thread = false;
  auto on_escape = [&] {
    std::lock_guard lock(mutex);
    ++calls;
    on_test_thread = on_test_thread || std::this_thread::get_id() == test_thread;
    called.notify_all();
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return calls;
  };
  std::uint64_t first_cover = 0;
  {
    SCOPED_TRACE("held");
    auto frames = frames_of(desktop);
    // The pointer taken from the key on, as the program takes it.
    auto covers = show(frames, on_escape, nullptr, platform::PointerHold::take());
    ASSERT_TRUE(covers) << covers.error();
    first_cover = (*covers)->window(0);
    // The covers have the keyboard: a key reaches no window under them, but a capture hotkey (a
    // grab on the root, as the program's) still reaches its grab.
    press(XK_a);
    EXPECT_FALSE(focused.receives(KeyPress, 300ms));
    const int print = XKeysymToKeycode(d, XK_Print);
    XGrabKey(d, print, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    XSelectInput(d, root, KeyPressMask);
    press(XK_Print);
    bool hotkey = eventually([&] {
      XEvent e;
      XSync(d, False);
      return XCheckTypedEvent(d, KeyPress, &e) && e.xkey.keycode == unsigned(print);
    });
    XUngrabKey(d, print, AnyModifier, root);
    XSelectInput(d, root, NoEventMask);
    EXPECT_TRUE(hotkey);
    // Escape is held from the moment the covers show.
    press_escape();
    press_escape();
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(called.wait_for(lock, 5s, [&] { return calls > 0; }));
      EXPECT_FALSE(on_test_thread);
    }
    EXPECT_TRUE(throughout([&] { return count() == 1; }, 300ms)) << count() << " calls";
    // No overlay ever came and nobody took the covers down: Escape alone frees the desktop.
    EXPECT_TRUE(eventually([&] { return !cover_on_screen(); })) << "the covers stayed after Escape";
    EXPECT_TRUE(eventually([&] {
      const bool free = XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                                     CurrentTime) == GrabSuccess;
      XUngrabPointer(d, CurrentTime);
      XSync(d, False);
      return free;
    })) << "the pointer stayed taken after Escape";
    EXPECT_TRUE(eventually([&] {
      press(XK_a);
      return focused.receives(KeyPress, 100ms);
    })) << "the keyboard did not come back after Escape";
  }
  // Gone, and Escape with them.
  ASSERT_TRUE(eventually([&] { return !exists(first_cover); }));
  {
    SCOPED_TRACE("released");
    {
      std::lock_guard lock(mutex);
      calls = 0;
    }
    auto frames = frames_of(desktop);
    auto covers = show(frames, on_escape);
    ASSERT_TRUE(covers) << covers.error();
    (*covers)->release_keyboard();
    // The overlay's page takes the keyboard (played by the test's window).
    XSetInputFocus(d, focused.id(), RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    press_escape();
    EXPECT_TRUE(focused.receives(KeyPress));
    EXPECT_TRUE(throughout([&] { return count() == 0; }, 300ms)) << count() << " calls";
  }
}

TEST_F(FrameCoverTest, GoesOnceTheOverlayUnderItShowsTheVeiledFrame) {
  // What an overlay may show before its page has drawn this capture.
  struct Unready {
    const char* what;
    Rgb shows;
  };
  const Unready cases[] = {{"unpainted", black}, {"an earlier capture", veiled(earlier)}};
  const std::size_t i = monitors.size() - 1;
  const Rect& m = monitors[i];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = frames_of(desktop);
    auto covers = show(frames);
    ASSERT_TRUE(covers) << covers.error();
    Overlay overlay(d, m, pixel(black));
    overlay.paint(pixel(c.shows));
    const std::uint64_t cover = (*covers)->window(i);
    overlay.move_under(cover);
    (*covers)->reveal_when_drawn(i, overlay.id(), 10s);

    EXPECT_TRUE(throughout([&] { return (*covers)->window(i) == cover; }, 500ms));
    EXPECT_EQ(mismatch(m, veiled(desktop)), "");

    overlay.paint(pixel(veiled(desktop)));
    EXPECT_TRUE(eventually([&] { return (*covers)->window(i) == 0; }));
    EXPECT_FALSE(exists(cover));
    EXPECT_EQ(mismatch(m, veiled(desktop)), "");  // now the overlay's
    for (std::size_t other = 0; other + 1 < monitors.size(); ++other) EXPECT_NE((*covers)->window(other), 0u);
  }
}

TEST_F(FrameCoverTest, InputFromTheHoldOnIsHandedToTheOverlayWhichTakesOverOnceItHasTakenIt) {
  const std::size_t i = monitors.size() - 1;
  const Rect& m = monitors[i];
  Target below(d, {m.x + 100, m.y + 100, 400, 400}, ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
  const int x0 = m.x + 150, y0 = m.y + 150;
  XTestFakeMotionEvent(d, -1, x0, y0, CurrentTime);
  XSync(d, False);
  below.receives(MotionNotify, 300ms);  // what came before the hold is the window's

  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::vector<platform::CoverInput>>> handed;
  auto on_input = [&](std::size_t index, std::vector<platform::CoverInput> input) {
    std::lock_guard lock(mutex);
    handed.emplace_back(index, std::move(input));
  };
  auto hand_count = [&] {
    std::lock_guard lock(mutex);
    return handed.size();
  };
  // The press comes between the hold and the covers, as a fast hand after the hotkey would.
  auto hold = platform::PointerHold::take();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  auto frames = frames_of(desktop);
  auto covers = show(frames, [] {}, on_input, hold);
  ASSERT_TRUE(covers) << covers.error();
  XTestFakeMotionEvent(d, -1, x0 + 200, y0 + 100, CurrentTime);
  XTestFakeMotionEvent(d, -1, x0 + 300, y0 + 200, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), False, CurrentTime);
  XSync(d, False);
  EXPECT_FALSE(below.receives(ButtonPress, 200ms));
  EXPECT_FALSE(below.receives(ButtonRelease, 0ms));
  EXPECT_FALSE(below.receives(MotionNotify, 0ms));

  Overlay overlay(d, m, pixel(black));
  overlay.paint(pixel(veiled(desktop)));
  const std::uint64_t cover = (*covers)->window(i);
  overlay.move_under(cover);
  (*covers)->reveal_when_drawn(i, overlay.id(), 10s);
  ASSERT_TRUE(eventually([&] { return hand_count() > 0; }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(handed.front().first, i);
    using Kind = platform::CoverInput::Kind;
    const auto& got = handed.front().second;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].kind == Kind::press && got[0].x == x0 && got[0].y == y0 && got[0].button == 0);
    // Of the motions only the last: where the drag had come to.
    EXPECT_TRUE(got[1].kind == Kind::motion && got[1].x == x0 + 300 && got[1].y == y0 + 200);
    EXPECT_TRUE(got[2].kind == Kind::release && got[2].x == x0 + 300 && got[2].button == 0);
    EXPECT_TRUE(got[3].kind == Kind::key && got[3].key == "Enter" && !got[3].shift);
  }
  // The cover stays while the overlay acts on it, then goes.
  EXPECT_TRUE(throughout([&] { return (*covers)->window(i) == cover; }, 300ms));
  (*covers)->input_taken(i);
  EXPECT_TRUE(eventually([&] { return (*covers)->window(i) == 0; }));
  EXPECT_EQ(hand_count(), 1u);
  EXPECT_FALSE(below.receives(ButtonPress, 0ms));
}

TEST_F(FrameCoverTest, APressThatComesWhileTheOverlayIsLookedAtIsHandedOverNotTakenDownWithTheCover) {
  const std::size_t i = monitors.size() - 1;
  const Rect& m = monitors[i];
  std::mutex mutex;
  std::vector<platform::CoverInput> handed;
  auto on_input = [&](std::size_t index, std::vector<platform::CoverInput> input) {
    std::lock_guard lock(mutex);
    if (index == i) handed.insert(handed.end(), input.begin(), input.end());
  };
  auto pressed = [&] {
    std::lock_guard lock(mutex);
    for (const auto& e : handed)
      if (e.kind == platform::CoverInput::Kind::press) return true;
    return false;
  };
  XTestFakeMotionEvent(d, -1, m.x + 120, m.y + 80, CurrentTime);
  XSync(d, False);
  auto hold = platform::PointerHold::take();
  auto frames = frames_of(desktop);
  auto covers = show(frames, [] {}, on_input, hold);
  ASSERT_TRUE(covers) << covers.error();
  Overlay overlay(d, m, pixel(black));
  overlay.paint(pixel(veiled(desktop)));
  const std::uint64_t cover = (*covers)->window(i);
  overlay.move_under(cover);
  // The server is ours while the covers look whether the overlay shows the frame, so the press
  // comes in the middle of the look, after the covers last read their input.
  XGrabServer(d);
  XSync(d, False);
  (*covers)->reveal_when_drawn(i, overlay.id(), 10s);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XUngrabServer(d);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return pressed(); })) << "the press went with the cover";
  (*covers)->input_taken(i);
  EXPECT_TRUE(eventually([&] { return (*covers)->window(i) == 0; }));
  EXPECT_FALSE(exists(cover));
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

TEST_F(FrameCoverTest, GivesUpOnAnOverlayThatDoesNotDraw) {
  const Rect& m = monitors.front();
  auto frames = frames_of(desktop);
  auto covers = show(frames);
  ASSERT_TRUE(covers) << covers.error();
  Overlay overlay(d, m, pixel(black));
  overlay.paint(pixel(black));
  overlay.move_under((*covers)->window(0));

  const auto asked = Clock::now();
  (*covers)->reveal_when_drawn(0, overlay.id(), 300ms);
  ASSERT_TRUE(eventually([&] { return (*covers)->window(0) == 0; }));
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_EQ(mismatch(m, black), "");
}

TEST_F(FrameCoverTest, StaysUntilTheOverlayThatHasDrawnComesToItsPlace) {
  // The page may have drawn while its window was still parked: the screen there shows nothing of
  // it yet.
  const Rect& m = monitors.front();
  auto frames = frames_of(desktop);
  auto covers = show(frames);
  ASSERT_TRUE(covers) << covers.error();
  Overlay overlay(d, m, pixel(black));
  overlay.paint(pixel(veiled(desktop)));
  const std::uint64_t cover = (*covers)->window(0);

  (*covers)->reveal_when_drawn(0, overlay.id(), 10s);
  EXPECT_TRUE(throughout([&] { return (*covers)->window(0) == cover && mismatch(m, veiled(desktop)).empty(); }, 300ms))
      << mismatch(m, veiled(desktop));

  overlay.move_under(cover);
  EXPECT_TRUE(eventually([&] { return (*covers)->window(0) == 0; }));
  EXPECT_EQ(mismatch(m, veiled(desktop)), "");
}

TEST_F(FrameCoverTest, AnOverlayUnderItIsRevealedOnlyOnceItsPageHasDrawn) {
  // The overlay already shows the veiled frame, as a page left from an earlier capture of the same
  // screen would: only the word that its page has drawn this capture lets the cover go.
  const Rect& m = monitors.front();
  auto frames = frames_of(desktop);
  auto covers = show(frames);
  ASSERT_TRUE(covers) << covers.error();
  Overlay overlay(d, m, pixel(black));
  overlay.paint(pixel(veiled(desktop)));
  const std::uint64_t cover = (*covers)->window(0);
  overlay.move_under(cover);
  (*covers)->under(0, overlay.id());
  EXPECT_TRUE(throughout([&] { return (*covers)->window(0) == cover; }, 300ms));

  (*covers)->reveal_when_drawn(0, overlay.id(), 10s);
  EXPECT_TRUE(eventually([&] { return (*covers)->window(0) == 0; }));
  EXPECT_EQ(mismatch(m, veiled(desktop)), "");
}

TEST_F(FrameCoverTest, TakenDownOnceTheOverlaysHaveLeftWithoutWaitingForThem) {
  // The watched overlay is black at its place under the cover when the covers are let go.
  // An overlay may be under its cover before its page has drawn, as well as watched for its picture.
  enum class Then { leaves, stays, none };
  struct Case {
    const char* what;
    Then overlay;
    bool watched = true;
  };
  const Case cases[] = {{"overlay leaving", Then::leaves},
                        {"overlay staying", Then::stays},
                        {"overlay leaving before its page drew", Then::leaves, false},
                        {"overlay staying before its page drew", Then::stays, false},
                        {"no overlay", Then::none}};
  const Rect& m = monitors.front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = frames_of(desktop);
    auto covers = show(frames);
    ASSERT_TRUE(covers) << covers.error();
    const std::uint64_t cover = (*covers)->window(0);
    std::optional<Overlay> overlay;
    if (c.overlay != Then::none) {
      overlay.emplace(d, m, pixel(black));
      overlay->paint(pixel(black));
      overlay->move_under(cover);
      if (c.watched)
        (*covers)->reveal_when_drawn(0, overlay->id(), 10s);
      else
        (*covers)->under(0, overlay->id());
      EXPECT_TRUE(throughout([&] { return (*covers)->window(0) == cover; }, 100ms));
    }

    const auto let_go = Clock::now();
    covers->reset();
    EXPECT_LT(Clock::now() - let_go, 250ms);  // the overlay leaves only after this returns

    switch (c.overlay) {
      case Then::leaves: {
        // The screen shows the frame under the veil until the overlay has gone, then the desktop:
        // never the overlay.
        std::vector<std::string> seen;
        auto look = [&] {
          for (auto [px, py] : points_of(m))
            if (Rgb s = screen_at(px, py); !near(s, veiled(desktop)) && !near(s, desktop)) seen.push_back(text(s));
          return true;
        };
        throughout(look, 100ms);
        if (Clock::now() - let_go < 250ms) {
          EXPECT_TRUE(exists(cover)) << "gone while the overlay was at its place";
        }
        overlay->park();
        EXPECT_TRUE(eventually([&] { return look() && !exists(cover); }));
        throughout(look, 100ms);
        EXPECT_TRUE(seen.empty()) << seen.size() << " samples showed another colour, first " << seen.front();
        EXPECT_EQ(mismatch(m, desktop), "");
        break;
      }
      case Then::stays:
        ASSERT_TRUE(eventually([&] { return !exists(cover); }));
        EXPECT_GE(Clock::now() - let_go, 300ms);
        EXPECT_EQ(mismatch(m, black), "");
        break;
      case Then::none:
        EXPECT_TRUE(eventually([&] { return !exists(cover); }));
        EXPECT_EQ(mismatch(m, desktop), "");
        break;
    }
  }
}

}  // namespace
