// The recording's sources on a real X server: the screen and cursor capture, the input thread
// under xdotool and the recording border.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "src/recording/border.h"
#include "src/recording/input_events.h"
#include "src/recording/screen_grabber.h"
#include "tests/support/xtools.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

using namespace std::chrono_literals;
using kelvo::Rect;

namespace {

struct Connection {
  Display* d = XOpenDisplay(nullptr);
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

Window paint(Display* d, int x, int y, unsigned w, unsigned h, unsigned long rgb, long events = 0) {
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;
  attrs.override_redirect = True;
  attrs.event_mask = events;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, win);
  XSync(d, False);
  std::this_thread::sleep_for(50ms);
  return win;
}

void pointer_to(Display* d, int x, int y) {
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  std::this_thread::sleep_for(30ms);
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  if (dir) closedir(dir);
  return names;
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// An 8 × 8 cursor, hot spot (2, 3), premultiplied ARGB: alpha rising by row, a colour within it.
constexpr unsigned cursor_size = 8, hot_x = 2, hot_y = 3;
std::uint32_t cursor_pixel(unsigned x, unsigned y, bool transparent) {
  if (transparent) return 0;
  std::uint32_t a = 0x20 + y * 0x1c, r = a * x / 8, g = a / 2, b = a * (7 - x) / 8;
  return a << 24 | r << 16 | g << 8 | b;
}

Cursor make_cursor(Display* d, const char* name, bool transparent = false) {
  XcursorImage* image = XcursorImageCreate(cursor_size, cursor_size);
  image->xhot = hot_x;
  image->yhot = hot_y;
  for (unsigned y = 0; y < cursor_size; ++y)
    for (unsigned x = 0; x < cursor_size; ++x) image->pixels[y * cursor_size + x] = cursor_pixel(x, y, transparent);
  Cursor cursor = XcursorImageLoadCursor(d, image);
  XcursorImageDestroy(image);
  if (name) XFixesSetCursorName(d, cursor, name);
  XSync(d, False);
  return cursor;
}

constexpr unsigned long painted = 0x204080;  // R 0x20, G 0x40, B 0x80

// The painted colour with the cursor's pixel laid over it, as B, G, R.
std::array<int, 3> blended(std::uint32_t p) {
  int a = int(p >> 24), keep = 255 - a;
  int under[3] = {0x80, 0x40, 0x20};
  int over[3] = {int(p & 0xff), int((p >> 8) & 0xff), int((p >> 16) & 0xff)};
  std::array<int, 3> out;
  for (int k = 0; k < 3; ++k) out[k] = std::min(255, over[k] + (under[k] * keep + 127) / 255);
  return out;
}

}  // namespace

TEST(RecordingScreen, GrabGivesThePaintedBytesWithoutCursor) {
  Connection c;
  ASSERT_TRUE(c.d);
  Window win = paint(c.d, 200, 150, 64, 48, 0x123456);
  pointer_to(c.d, 230, 170);  // over the window: a grab alone never shows the cursor
  auto grabber = kelvo::ScreenGrabber::open(Rect{200, 150, 64, 48});
  ASSERT_TRUE(grabber) << grabber.error();
  std::vector<std::uint8_t> frame;
  for (int round = 0; round < 2; ++round) {
    grabber->grab(frame);
    ASSERT_EQ(frame.size(), 64u * 48 * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      ASSERT_EQ(frame[i], 0x56) << i;
      ASSERT_EQ(frame[i + 1], 0x34) << i;
      ASSERT_EQ(frame[i + 2], 0x12) << i;
    }
  }
  XDestroyWindow(c.d, win);
  XSync(c.d, False);
}

TEST(RecordingScreen, CursorCodesAndPatch) {
  Connection c;
  ASSERT_TRUE(c.d);
  Window win = paint(c.d, 300, 300, 100, 100, painted);
  auto grabber = kelvo::ScreenGrabber::open(Rect{300, 300, 100, 100});
  ASSERT_TRUE(grabber) << grabber.error();
  std::vector<std::uint8_t> frame;
  auto sample_with = [&](Cursor cursor, int x, int y) {
    XDefineCursor(c.d, win, cursor);
    pointer_to(c.d, x, y);
    grabber->grab(frame);
    return grabber->sample_cursor(200, 200, 0, 0);
  };

  Cursor text = make_cursor(c.d, "text");
  auto s = sample_with(text, 350, 340);
  EXPECT_EQ(s.shape, 2);
  EXPECT_EQ(s.x, 100.0);
  EXPECT_EQ(s.y, 80.0);
  ASSERT_TRUE(s.patch);
  EXPECT_EQ(s.patch->left, 50 - int(hot_x));
  EXPECT_EQ(s.patch->top, 40 - int(hot_y));
  EXPECT_EQ(s.patch->right, s.patch->left + int(cursor_size));
  EXPECT_EQ(s.patch->bottom, s.patch->top + int(cursor_size));
  for (unsigned y = 0; y < cursor_size; ++y)
    for (unsigned x = 0; x < cursor_size; ++x) {
      auto want = blended(cursor_pixel(x, y, false));
      const std::uint8_t* got = &s.patch->pixels[(y * cursor_size + x) * 4];
      ASSERT_EQ(got[0], want[0]) << x << "," << y;
      ASSERT_EQ(got[1], want[1]) << x << "," << y;
      ASSERT_EQ(got[2], want[2]) << x << "," << y;
    }
  // The frame itself stays cursor-free.
  std::size_t at = (std::size_t(40) * 100 + 50) * 4;
  EXPECT_EQ(frame[at], 0x80);
  EXPECT_EQ(frame[at + 2], 0x20);

  // Clipped at the capture's top-left corner.
  s = sample_with(text, 301, 300);
  ASSERT_TRUE(s.patch);
  EXPECT_EQ(s.patch->left, 0);
  EXPECT_EQ(s.patch->top, 0);
  EXPECT_EQ(s.patch->right, 1 - int(hot_x) + int(cursor_size));
  EXPECT_EQ(s.patch->bottom, 0 - int(hot_y) + int(cursor_size));
  auto corner = blended(cursor_pixel(hot_x - 1, hot_y, false));
  EXPECT_EQ(s.patch->pixels[0], corner[0]);
  EXPECT_EQ(s.patch->pixels[2], corner[2]);

  Cursor pointer = make_cursor(c.d, "pointer");
  EXPECT_EQ(sample_with(pointer, 350, 350).shape, 1);
  Cursor unnamed = make_cursor(c.d, nullptr);
  EXPECT_EQ(sample_with(unnamed, 350, 350).shape, 14);
  Cursor transparent = make_cursor(c.d, "text", true);
  s = sample_with(transparent, 350, 350);
  EXPECT_EQ(s.shape, -1);
  EXPECT_EQ(s.x, 100.0);
  EXPECT_FALSE(s.patch);

  // Outside the capture: no patch, the position out of range.
  s = sample_with(text, 250, 250);
  EXPECT_FALSE(s.patch);
  EXPECT_EQ(s.x, -100.0);

  XDestroyWindow(c.d, win);
  for (Cursor cursor : {text, pointer, unnamed, transparent}) XFreeCursor(c.d, cursor);
  XSync(c.d, False);
}

TEST(InputThread, ClicksWheelAndKeys) {
  kelvo::RecordingGeometry geometry{0, 0, 1920, 1080, 960, 540};
  auto start = std::chrono::steady_clock::now();
  auto thread = kelvo::recording::spawn_input_thread(geometry, start, true);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread_names().contains("kelvo-record-in"));
  sh("xdotool mousemove 100 200 click 1 mousemove 300 400 click 3 mousemove 500 600 click 2");
  sh("xdotool mousemove 640 360 click 4 click 4 click 5");
  sh("xdotool key shift+a key ctrl+c key Return key space key Caps_Lock key a key Caps_Lock");
  sh("xdotool keydown b sleep 1.2 keyup b");
  sh("xdotool key Shift_L key Control_L key Super_L key Print");
  std::this_thread::sleep_for(300ms);
  auto events = kelvo::recording::stop_input_thread(std::move(*thread));

  ASSERT_EQ(events.clicks.size(), 15u);
  double buttons[] = {0, 1, 2}, xs[] = {50, 150, 250}, ys[] = {100, 200, 300};
  for (int i = 0; i < 3; ++i) {
    const double* click = &events.clicks[i * 5];
    EXPECT_EQ(click[1], buttons[i]);
    EXPECT_EQ(click[2], xs[i]);
    EXPECT_EQ(click[3], ys[i]);
    EXPECT_GE(click[4], click[0]);
    if (i > 0) EXPECT_GT(click[0], events.clicks[(i - 1) * 5]);
  }
  ASSERT_EQ(events.wheel.size(), 12u);
  EXPECT_EQ(events.wheel[3], 1.0);
  EXPECT_EQ(events.wheel[7], 1.0);
  EXPECT_EQ(events.wheel[11], -1.0);
  EXPECT_EQ(events.wheel[1], 320.0);

  ASSERT_GE(events.keys.size(), 9u);
  const auto& k = events.keys;
  EXPECT_EQ(k[0].key, "A");
  EXPECT_EQ(k[0].text, "A");
  EXPECT_TRUE(k[0].shift);
  EXPECT_EQ(k[1].key, "C");
  EXPECT_EQ(k[1].text, std::nullopt);
  EXPECT_TRUE(k[1].ctrl);
  EXPECT_EQ(k[2].key, "Enter");
  EXPECT_EQ(k[2].text, std::nullopt);
  EXPECT_EQ(k[3].key, "Space");
  EXPECT_EQ(k[3].text, " ");
  EXPECT_EQ(k[4].key, "CapsLock");
  EXPECT_EQ(k[5].key, "A");
  EXPECT_EQ(k[5].text, "A");
  EXPECT_FALSE(k[5].shift);
  EXPECT_EQ(k[6].key, "CapsLock");
  EXPECT_EQ(k[7].key, "B");
  EXPECT_EQ(k[7].text, "b");
  EXPECT_FALSE(k[7].repeat);
  for (std::size_t i = 8; i < k.size(); ++i) {
    EXPECT_EQ(k[i].key, "B") << i;  // Shift, Control, Super and Print alone: nothing
    EXPECT_TRUE(k[i].repeat) << i;
  }
  for (std::size_t i = 1; i < k.size(); ++i) EXPECT_GE(k[i].t, k[i - 1].t);
}

TEST(InputThread, KeystrokesOffKeepsClicks) {
  kelvo::RecordingGeometry geometry{0, 0, 1920, 1080, 1920, 1080};
  auto thread = kelvo::recording::spawn_input_thread(geometry, std::chrono::steady_clock::now(), false);
  ASSERT_TRUE(thread);
  sh("xdotool mousemove 10 20 click 1 key x key y");
  std::this_thread::sleep_for(300ms);
  auto events = kelvo::recording::stop_input_thread(std::move(*thread));
  EXPECT_TRUE(events.keys.empty());
  ASSERT_EQ(events.clicks.size(), 5u);
  EXPECT_EQ(events.clicks[2], 10.0);
  EXPECT_EQ(events.clicks[3], 20.0);
}

TEST(Border, FrameAroundTheRectangleLetsClicksThrough) {
  Connection c;
  ASSERT_TRUE(c.d);
  Window below = paint(c.d, 50, 150, 800, 600, 0x00ff00, ButtonPressMask);
  auto border = kelvo::recording::spawn_border_window(Rect{100, 200, 640, 480});
  ASSERT_TRUE(border) << border.error();
  EXPECT_TRUE(thread_names().contains("kelvo-record-bo"));

  auto ids = xtools::run("xdotool search --name '^kelvo recording$'");
  Window frame = std::strtoul(ids.c_str(), nullptr, 10);
  ASSERT_NE(frame, 0u);
  auto g = xtools::window_geometry(std::to_string(frame));
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.x, 97);
  EXPECT_EQ(g.y, 197);
  EXPECT_EQ(g.w, 646);
  EXPECT_EQ(g.h, 486);

  // The bounding shape is exactly the 3-pixel frame; the input shape is empty.
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(c.d, frame, ShapeBounding, &count, &ordering);
  long area = 0;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects[i];
    area += long(r.width) * r.height;
    bool in_hole = r.x < 643 && r.x + r.width > 3 && r.y < 483 && r.y + r.height > 3;
    EXPECT_FALSE(in_hole) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= 646 && r.y + r.height <= 486);
  }
  if (rects) XFree(rects);
  EXPECT_EQ(area, 646L * 486 - 640L * 480);
  rects = XShapeGetRectangles(c.d, frame, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (rects) XFree(rects);

  // Clicks in the hole and on the frame reach the window beneath.
  XSync(c.d, True);
  sh("xdotool mousemove 400 400 click 1 mousemove 98 198 click 1 mousemove 739 680 click 1");
  std::this_thread::sleep_for(200ms);
  int presses = 0;
  XEvent event;
  while (XCheckWindowEvent(c.d, below, ButtonPressMask, &event)) ++presses;
  EXPECT_EQ(presses, 3);

  auto before = std::chrono::steady_clock::now();
  kelvo::recording::close_border_window(*border);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = xtools::run("xdotool search --name '^kelvo recording$'").empty();
  }
  EXPECT_TRUE(gone);

  // A second border in the same process shows as well.
  auto second = kelvo::recording::spawn_border_window(Rect{0, 0, 200, 100});
  ASSERT_TRUE(second) << second.error();
  auto shown = xtools::shown_window("^kelvo recording$");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->x, -3);
  EXPECT_EQ(shown->w, 206);
  kelvo::recording::close_border_window(*second);
  XDestroyWindow(c.d, below);
  XSync(c.d, False);
  // The border's thread ends on its own once closed; the test process must not exit under it.
  for (int i = 0; i < 250 && thread_names().contains("kelvo-record-bo"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(thread_names().contains("kelvo-record-bo"));
}
