// The window snapshot against the X server of scripts/x-session, without a window manager (the
// root's children) and with the properties a window manager keeps.
#include "platform/windows.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using platform::Rect;

struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

class TestWindow {
 public:
  TestWindow(::Display* d, Rect r, bool map, unsigned border = 0, bool override_redirect = false) : d_(d) {
    XSetWindowAttributes a{};
    a.background_pixel = 0x808080;
    a.override_redirect = override_redirect;
    w_ = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, r.w, r.h, border, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWOverrideRedirect, &a);
    XStoreName(d, w_, "kelvo test window");
    if (map) XMapRaised(d, w_);
    XSync(d, False);
  }
  ~TestWindow() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  ::Window id() const { return w_; }
  void set_longs(const char* property, Atom type, std::vector<long> values) {
    XChangeProperty(d_, w_, XInternAtom(d_, property, False), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  ::Window w_;
};

std::optional<platform::TopLevelWindow> find(const std::vector<platform::TopLevelWindow>& list, ::Window id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.id == id; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

std::ptrdiff_t position(const std::vector<platform::TopLevelWindow>& list, ::Window id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.id == id; }) - list.begin();
}

class X11WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(x);
  }
  Atom atom(const char* name) { return XInternAtom(x.get(), name, False); }
  std::unique_ptr<::Display, DisplayCloser> x;
  platform::X11WindowList windows;
};

TEST_F(X11WindowsTest, WithoutAWindowManagerListsMappedTopLevelsOfOtherProcesses) {
  TestWindow lower(x.get(), {200, 150, 300, 120}, true, 5);
  TestWindow upper(x.get(), {250, 200, 100, 100}, true);
  TestWindow unmapped(x.get(), {600, 600, 50, 50}, false);
  TestWindow popup(x.get(), {700, 600, 50, 50}, true, 0, true);
  TestWindow own(x.get(), {800, 600, 50, 50}, true);
  own.set_longs("_NET_WM_PID", XA_CARDINAL, {getpid()});
  TestWindow other_pid(x.get(), {900, 600, 50, 50}, true);
  other_pid.set_longs("_NET_WM_PID", XA_CARDINAL, {getpid() + 100000});

  auto list = windows.list_windows();
  auto found = find(list, lower.id());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rect, (Rect{200, 150, 310, 130}));  // the border is part of it
  EXPECT_EQ(found->title, "kelvo test window");
  ASSERT_TRUE(find(list, upper.id()));
  EXPECT_LT(position(list, upper.id()), position(list, lower.id()));
  EXPECT_FALSE(find(list, unmapped.id()));
  EXPECT_FALSE(find(list, popup.id()));
  EXPECT_FALSE(find(list, own.id()));
  EXPECT_TRUE(find(list, other_pid.id()));
}

// A stand-in window manager: the check window and the stacking list on the root, frames as
// properties, for as long as it lives.
class FakeManager {
 public:
  FakeManager(::Display* d, const std::vector<::Window>& bottom_to_top) : d_(d) {
    ::Window root = DefaultRootWindow(d);
    check_ = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    long check = static_cast<long>(check_);
    Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(d, check_, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    std::vector<long> list(bottom_to_top.begin(), bottom_to_top.end());
    XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    XSync(d, False);
  }
  ~FakeManager() {
    ::Window root = DefaultRootWindow(d_);
    XDeleteProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(d_, root, XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False));
    XDestroyWindow(d_, check_);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  ::Window check_;
};

TEST_F(X11WindowsTest, WithAWindowManagerFollowsItsStackingAndFrames) {
  TestWindow framed(x.get(), {100, 130, 400, 300}, true);
  framed.set_longs("_NET_FRAME_EXTENTS", XA_CARDINAL, {4, 4, 30, 4});
  TestWindow shadowed(x.get(), {600, 100, 200, 200}, true);
  shadowed.set_longs("_GTK_FRAME_EXTENTS", XA_CARDINAL, {20, 20, 10, 30});
  TestWindow minimised(x.get(), {50, 50, 50, 50}, true);
  minimised.set_longs("_NET_WM_STATE", XA_ATOM, {static_cast<long>(atom("_NET_WM_STATE_HIDDEN"))});
  TestWindow dock(x.get(), {0, 1040, 1920, 40}, true);
  dock.set_longs("_NET_WM_WINDOW_TYPE", XA_ATOM, {static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DOCK"))});
  TestWindow desktop(x.get(), {0, 0, 1920, 1080}, true);
  desktop.set_longs("_NET_WM_WINDOW_TYPE", XA_ATOM, {static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DESKTOP"))});
  TestWindow unlisted(x.get(), {700, 700, 50, 50}, true);
  // The manager's order, not the server's: framed is above shadowed although mapped before it.
  FakeManager manager(x.get(), {desktop.id(), shadowed.id(), minimised.id(), framed.id(), dock.id()});

  auto list = windows.list_windows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, framed.id());
  EXPECT_EQ(list[0].rect, (Rect{96, 100, 408, 334}));
  EXPECT_EQ(list[1].id, shadowed.id());
  EXPECT_EQ(list[1].rect, (Rect{620, 110, 160, 160}));
}

}  // namespace
