// How soon the windows that follow a capture show it, measured on the real program from outside,
// by the X server's pixels: the image editor after Shift+Print and a drag (from the button's
// release until the editor window shows the captured picture at its own pixels), the recording
// panel after Ctrl+Print ends a recording (until its preview shows the recorded picture) and the
// video editor after the panel's Edit… (until it shows the recording). The desktop is a picture
// whose every pixel says where it lies, so the capture's picture is known and found wherever a
// window shows it, and a desktop left visible never passes for it. References from the same run:
// the frozen frame after the key, and a bare window of the benchmark's own mapped by the same
// window manager. Prints the figures against their targets and the memory of the program and
// every process it started; asserts nothing.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_program.h"
#include "tests/support/process_memory.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double editor_target_ms = 150;
constexpr int editor_rounds = 8, recording_rounds = 3;
// The capture: a 260x210 region of the left monitor, away from where the editor shows it.
constexpr int cap_x = 600, cap_y = 90, cap_w = 260, cap_h = 210;
// The recorded region, on the right monitor: a block of one colour no desktop pixel has.
constexpr int rec_x = 1100, rec_y = 200, rec_w = 400, rec_h = 300;
constexpr std::uint32_t block_rgb = 0xfa28fa;

using Rgb = std::array<int, 3>;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// ---- the desktop picture: red and green are x and y modulo 256, blue their high bits ----

Rgb code(int x, int y) { return {x & 255, y & 255, 32 * ((x >> 8) & 7) + 6 * std::min((y >> 8) & 7, 4)}; }

// The place a pixel of the picture came from, read back within a few levels of rounding.
std::pair<int, int> decode(const Rgb& c) {
  const int xh = std::clamp((c[2] + 4) / 32, 0, 7);
  const int yh = std::clamp((c[2] - 32 * xh + 3) / 6, 0, 4);
  return {xh * 256 + c[0], yh * 256 + c[1]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// ---- the screen, read whole with MIT-SHM ----

class ScreenGrab {
 public:
  explicit ScreenGrab(Display* d) : d_(d) {
    const int s = DefaultScreen(d);
    w_ = DisplayWidth(d, s);
    h_ = DisplayHeight(d, s);
    image_ = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &info_, w_, h_);
    info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * h_, IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    XShmAttach(d, &info_);
    XSync(d, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ScreenGrab() {
    XShmDetach(d_, &info_);
    shmdt(info_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  void grab() { XShmGetImage(d_, DefaultRootWindow(d_), image_, 0, 0, AllPlanes); }
  int width() const { return w_; }
  int height() const { return h_; }
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return {-1, -1, -1};
    const auto p = *reinterpret_cast<const std::uint32_t*>(image_->data + std::size_t(y) * image_->bytes_per_line + x * 4);
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
  }

 private:
  Display* d_;
  int w_ = 0, h_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
};

// Where the screen shows the capture's picture at its own pixels, somewhere other than where it
// was taken: its top-left corner, or nothing.
std::optional<std::pair<int, int>> capture_shown(const ScreenGrab& s) {
  auto matches = [&](int dx, int dy) {
    for (int j : {0, cap_h / 2, cap_h - 1})
      for (int i : {0, cap_w / 2, cap_w - 1})
        if (!near(s.at(cap_x + i + dx, cap_y + j + dy), code(cap_x + i, cap_y + j), 3)) return false;
    return true;
  };
  for (int y = 0; y < s.height(); y += 16)
    for (int x = 0; x < s.width(); x += 16) {
      auto [sx, sy] = decode(s.at(x, y));
      if (sx < cap_x || sx >= cap_x + cap_w || sy < cap_y || sy >= cap_y + cap_h) continue;
      if (std::abs(x - sx) < 8 && std::abs(y - sy) < 8) continue;  // the desktop itself
      for (int ey = -2; ey <= 2; ++ey)
        for (int ex = -2; ex <= 2; ++ex)
          if (matches(x - sx + ex, y - sy + ey)) return std::pair{cap_x + x - sx + ex, cap_y + y - sy + ey};
    }
  return std::nullopt;
}

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool holds(int x, int y, int margin = 0) const {
    return x >= x0 - margin && x <= x1 + margin && y >= y0 - margin && y <= y1 + margin;
  }
};

// The pixels of the recorded block's colour outside the places given, every fourth pixel each
// way, as H.264 gives the colour back; their count and bounding box.
std::pair<int, Box> block_outside(const ScreenGrab& s, const std::vector<Box>& except) {
  const Rgb block{int(block_rgb >> 16), int((block_rgb >> 8) & 255), int(block_rgb & 255)};
  int count = 0;
  Box box;
  for (int y = 0; y < s.height(); y += 4)
    for (int x = 0; x < s.width(); x += 4) {
      if (!near(s.at(x, y), block, 30)) continue;
      bool excepted = false;
      for (const auto& e : except) excepted = excepted || e.holds(x, y, 12);
      if (excepted) continue;
      ++count;
      box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x), box.y1 = std::max(box.y1, y);
    }
  return {count, box};
}

template <typename Seen>
std::optional<double> poll_until(ScreenGrab& s, Clock::time_point from, int timeout_ms, Seen&& seen) {
  while (ms_since(from) < timeout_ms) {
    s.grab();
    if (seen(s)) return ms_since(from);
    sleep_ms(1);
  }
  return std::nullopt;
}

// ---- input ----

void key(Display* d, std::vector<KeySym> modifiers, KeySym sym) {
  for (KeySym m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, CurrentTime);
  for (KeySym m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), False, CurrentTime);
  XFlush(d);
}

void move_to(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void button(Display* d, bool down) {
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XFlush(d);
}

// A hand's drag: down, twelve moves 25 ms apart; the release is the caller's.
void drag_to_release(Display* d, int x0, int y0, int x1, int y1) {
  move_to(d, x0, y0);
  sleep_ms(60);
  button(d, true);
  for (int step = 1; step <= 12; ++step) {
    sleep_ms(25);
    move_to(d, x0 + (x1 - x0) * step / 12, y0 + (y1 - y0) * step / 12);
  }
  sleep_ms(40);
}

// ---- windows of the benchmark and the program's ----

void set_desktop_picture(Display* d) {
  const int s = DefaultScreen(d), w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  Pixmap pixmap = XCreatePixmap(d, DefaultRootWindow(d), w, h, DefaultDepth(d, s));
  XImage* image = XCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, 0, nullptr, w, h, 32, 0);
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb c = code(x, y);
      XPutPixel(image, x, y, (unsigned long)(c[0] << 16 | c[1] << 8 | c[2]));
    }
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, w, h);
  XFreeGC(d, gc);
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pixmap);
  // Where compositing managers and the program's own desktop readers look for the wallpaper.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    Atom atom = XInternAtom(d, name, False);
    XChangeProperty(d, DefaultRootWindow(d), atom, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
  }
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
}

// A plain window of one colour, placed where asked and managed like any program's.
Window plain_window(Display* d, int x, int y, int w, int h, std::uint32_t rgb, bool frameless) {
  XSetWindowAttributes attrs{};
  attrs.background_pixel = rgb;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel, &attrs);
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, win, &hints);
  if (frameless) {
    const long motif[5] = {2, 0, 0, 0, 0};
    Atom motif_hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, win, motif_hints, motif_hints, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
  }
  XStoreName(d, win, "editor bench window");
  return win;
}

bool program_window_shown(const std::string& title_pattern) {
  return std::system(("xdotool search --onlyvisible --name '" + title_pattern + "' >/dev/null 2>&1").c_str()) == 0;
}

bool wait_gone(const std::string& title_pattern, int timeout_ms) {
  const auto start = Clock::now();
  while (ms_since(start) < timeout_ms) {
    if (!program_window_shown(title_pattern)) return true;
    sleep_ms(50);
  }
  return false;
}

// ---- the program ----

using bench::Started;
using bench::start;
using bench::stop;
using bench::wait_setup;

void print_figure(const char* what, const std::vector<std::optional<double>>& rounds, std::optional<double> target) {
  std::vector<double> warm;
  int missed = 0;
  for (std::size_t i = 1; i < rounds.size(); ++i)
    if (rounds[i]) warm.push_back(*rounds[i]);
    else ++missed;
  std::printf("  %s: first ", what);
  if (rounds.empty() || !rounds[0]) std::printf("none");
  else std::printf("%.0f ms", *rounds[0]);
  std::printf(", warm median %.0f ms of %zu", median(warm), warm.size());
  if (missed) std::printf(" (%d rounds showed nothing)", missed);
  if (target && rounds[0] && !warm.empty())
    std::printf(" (target %.0f ms: first %.2fx, warm %.2fx)", *target, *rounds[0] / *target, median(warm) / *target);
  std::printf("\n");
}

// ---- the rounds ----

struct EditorRound {
  std::optional<double> frozen_ms, editor_ms, bare_ms;
};

// The veiled frozen frame over the capture's place: the overlay is up.
bool veiled(const ScreenGrab& s) {
  const int x = cap_x + cap_w / 2, y = cap_y + cap_h / 2;
  const Rgb c = code(x, y), p = s.at(x, y);
  return near(p, {int(c[0] * 0.6 + 0.5), int(c[1] * 0.6 + 0.5), int(c[2] * 0.6 + 0.5)}, 4);
}

// A bare window of the editor's smallest size mapped where the editor opens: the window
// manager's and the server's share of any window's first picture.
std::optional<double> bare_window(Display* d, ScreenGrab& s) {
  Window w = plain_window(d, 120, 300, 720, 480, block_rgb, false);
  const auto mapped = Clock::now();
  XMapRaised(d, w);
  XFlush(d);
  auto shown = poll_until(s, mapped, 5000, [](const ScreenGrab& screen) { return block_outside(screen, {}).first > 1000; });
  XDestroyWindow(d, w);
  XSync(d, False);
  return shown;
}

EditorRound editor_round(Display* d, ScreenGrab& s) {
  EditorRound r;
  move_to(d, 20, 20);
  const auto pressed = Clock::now();
  key(d, {XK_Shift_L}, XK_Print);
  r.frozen_ms = poll_until(s, pressed, 8000, veiled);
  if (!r.frozen_ms) return r;
  // A hand takes a moment to start the drag after the frame shows.
  sleep_ms(350);
  drag_to_release(d, cap_x, cap_y, cap_x + cap_w, cap_y + cap_h);
  const auto released = Clock::now();
  button(d, false);
  r.editor_ms = poll_until(s, released, 10000, [](const ScreenGrab& screen) { return capture_shown(screen).has_value(); });
  if (r.editor_ms) {
    sleep_ms(300);
    key(d, {}, XK_Escape);
  }
  if (!wait_gone("^kelvo — ", 5000)) {
    std::system("xdotool search --name '^kelvo — ' windowclose >/dev/null 2>&1");
    wait_gone("^kelvo — ", 5000);
  }
  sleep_ms(400);
  r.bare_ms = bare_window(d, s);
  sleep_ms(300);
  return r;
}

struct RecordingRound {
  std::optional<double> panel_ms, video_ms;
};

// The panel's place: 376 x 334 in from the bottom-right corner of the right monitor's work area.
constexpr int panel_x = 1920 - 376, panel_y = 1080 - 334;

RecordingRound recording_round(Display* d, ScreenGrab& s) {
  RecordingRound r;
  const Box recorded{rec_x, rec_y, rec_x + rec_w - 1, rec_y + rec_h - 1};
  Window block = plain_window(d, rec_x, rec_y, rec_w, rec_h, block_rgb, true);
  XMapRaised(d, block);
  XFlush(d);
  poll_until(s, Clock::now(), 5000, [](const ScreenGrab& screen) { return block_outside(screen, {}).first > 1000; });
  move_to(d, 20, 20);
  const auto pressed = Clock::now();
  key(d, {XK_Control_L}, XK_Print);
  // The frozen frame: the block veiled.
  const Rgb block_veiled{int((block_rgb >> 16) * 0.6 + 0.5), int(((block_rgb >> 8) & 255) * 0.6 + 0.5),
                         int((block_rgb & 255) * 0.6 + 0.5)};
  if (!poll_until(s, pressed, 8000, [&](const ScreenGrab& screen) {
        return near(screen.at(rec_x + rec_w / 2, rec_y + rec_h / 2), block_veiled, 4);
      })) {
    XDestroyWindow(d, block);
    return r;
  }
  sleep_ms(350);
  drag_to_release(d, rec_x, rec_y, rec_x + rec_w, rec_y + rec_h);
  button(d, false);
  move_to(d, 40, 700);
  sleep_ms(2500);
  const auto stopped = Clock::now();
  key(d, {XK_Control_L}, XK_Print);
  Box panel;
  r.panel_ms = poll_until(s, stopped, 20000, [&](const ScreenGrab& screen) {
    auto [count, box] = block_outside(screen, {recorded});
    panel = box;
    return count > 30;
  });
  XDestroyWindow(d, block);
  XSync(d, False);
  if (!r.panel_ms) return r;
  // Only the panel shows the block now; Edit… sits at (123, 288) in it.
  poll_until(s, Clock::now(), 3000, [&](const ScreenGrab& screen) { return block_outside(screen, {panel}).first == 0; });
  sleep_ms(1500);
  move_to(d, panel_x + 123, panel_y + 288);
  sleep_ms(150);
  button(d, true);
  const auto clicked = Clock::now();
  button(d, false);
  r.video_ms = poll_until(s, clicked, 20000, [&](const ScreenGrab& screen) { return block_outside(screen, {panel}).first > 30; });
  sleep_ms(800);
  key(d, {}, XK_Escape);
  if (!wait_gone("^kelvo — edit recording$", 5000))
    std::system("xdotool search --name '^kelvo — edit recording$' windowclose >/dev/null 2>&1");
  wait_gone("^kelvo recording$", 3000);
  sleep_ms(500);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : "build/kelvo";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const char* wm = std::getenv("KELVO_TEST_WM");
  std::printf("editor bench, window manager: %s\n", wm && *wm ? wm : "none");
  set_desktop_picture(d);
  auto screen_owner = std::make_unique<ScreenGrab>(d);
  ScreenGrab& screen = *screen_owner;

  Started program = start(exe);
  if (!wait_setup(program)) {
    std::printf("  the program did not finish its setup\n");
    stop(program);
    return 1;
  }
  const auto started = Clock::now();
  sleep_ms(3000);
  std::vector<EditorRound> edits;
  for (int round = 0; round < editor_rounds; ++round) edits.push_back(editor_round(d, screen));
  std::vector<RecordingRound> recordings;
  for (int round = 0; round < recording_rounds; ++round) recordings.push_back(recording_round(d, screen));
  std::this_thread::sleep_until(started + std::chrono::seconds(std::max<long>(
      15, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() + 5)));
  const double after = testprog::tree_memory(program.pid).pss_mb;
  stop(program);

  auto column = [](const auto& rounds, auto member) {
    std::vector<std::optional<double>> out;
    for (const auto& r : rounds) out.push_back(r.*member);
    return out;
  };
  std::printf("  (a capture of %dx%d: Shift+Print, a drag, the release; first is the first capture after start)\n", cap_w,
              cap_h);
  print_figure("release -> the image editor shows the capture", column(edits, &EditorRound::editor_ms), editor_target_ms);
  print_figure("reference: Shift+Print -> the frozen frame", column(edits, &EditorRound::frozen_ms), std::nullopt);
  print_figure("reference: a bare 720x480 window mapped -> its pixels", column(edits, &EditorRound::bare_ms), std::nullopt);
  const auto editor = column(edits, &EditorRound::editor_ms), bare = column(edits, &EditorRound::bare_ms);
  std::vector<double> editor_warm, bare_warm;
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (editor[i]) editor_warm.push_back(*editor[i]);
    if (bare[i]) bare_warm.push_back(*bare[i]);
  }
  if (!editor_warm.empty() && !bare_warm.empty())
    std::printf("  the editor's warm median against the bare window's: %.1fx\n", median(editor_warm) / median(bare_warm));
  print_figure("Ctrl+Print ending a recording -> the panel shows it", column(recordings, &RecordingRound::panel_ms),
               std::nullopt);
  print_figure("the panel's Edit... -> the video editor shows the recording", column(recordings, &RecordingRound::video_ms),
               std::nullopt);
  std::printf("  PSS of the program and its processes after these rounds, every window closed: %.1f MB\n", after);
  screen_owner.reset();
  XCloseDisplay(d);
  return 0;
}
