// The overlays' stand-ins over Xlib, SHAPE and Composite, on a connection and a thread of their own.
#include "platform/frame_cover.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/trace.h"
#include "framework/x11.h"
#include "platform/signal.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The page's veil is black at 40 % over the frame; its hovered window is the frame under a 10 %
// blue tint. Canvas rounding differs from ours by a unit or two.
constexpr int tolerance = 6;
constexpr int tint[3] = {0, 122, 255};

std::uint8_t mix(int value, double keep) { return static_cast<std::uint8_t>(value * keep + 0.5); }

bool near(const Rgb& a, const Rgb& b) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(a[c]) - int(b[c])) > tolerance) return false;
  return true;
}

// Grid points of a monitor, away from the page's hint at the top and from the pointer, where the
// page may draw more than the veiled frame.
std::vector<std::pair<int, int>> probe_points(const Rect& m, int pointer_x, int pointer_y) {
  std::vector<std::pair<int, int>> points;
  constexpr int columns = 8, rows = 6;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      int x = int((c + 0.5) * m.w / columns), y = int((r + 0.5) * m.h / rows);
      if (y < 64) continue;
      long dx = long(m.x) + x - pointer_x, dy = long(m.y) + y - pointer_y;
      if (dx * dx + dy * dy < 160L * 160L) continue;
      points.push_back({x, y});
    }
  return points;
}

struct ChannelShift {
  int shift = 0;
  static ChannelShift of(unsigned long mask) {
    ChannelShift s;
    while (mask && !(mask & 1)) mask >>= 1, ++s.shift;
    return s;
  }
};

struct Cover {
  Rect rect;
  ::Window window = 0;
  std::vector<std::pair<int, int>> points;  // monitor-local
  std::vector<Rgb> frame;                   // the frozen frame at the points
  ::Window overlay = 0;                     // watched once non-zero
  Clock::time_point give_up_at{};
};

}  // namespace

Rgb veiled(const Rgb& f) { return {mix(f[0], 0.6), mix(f[1], 0.6), mix(f[2], 0.6)}; }

Rgb hovered(const Rgb& f) {
  Rgb out;
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::min(255.0, f[c] * 0.9 + tint[c] * 0.1 + 0.5));
  return out;
}

std::optional<bool> shows_veiled_frame(const std::vector<Rgb>& frame, const std::vector<Rgb>& seen) {
  const Rgb black{0, 0, 0};
  std::size_t telling = 0, matching = 0;
  for (std::size_t i = 0; i < frame.size() && i < seen.size(); ++i) {
    const Rgb v = veiled(frame[i]);
    if (near(v, black)) continue;
    ++telling;
    if (near(seen[i], v) || near(seen[i], hovered(frame[i])) || near(seen[i], frame[i])) ++matching;
  }
  if (telling < 4) return std::nullopt;
  // A few points may fall on the hovered window's outline.
  return matching * 10 >= telling * 9;
}

struct FrameCovers::State {
  fw::x11::DisplayPtr display;
  std::shared_ptr<Signal> wake;

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<Cover> covers;
  bool closing = false;
  bool want_keyboard = true;
  bool keyboard_held = false;  // Escape's grab
  KeyCode escape = 0;
  bool finished = false;
  // Held while `on_escape` runs, so that a cover being taken down never calls it afterwards.
  std::recursive_mutex escape_mutex;
  std::function<void()> on_escape;

  ChannelShift red, green, blue;

  void run();
  bool overlay_shows_frame(Cover& cover);
  bool overlays_gone();
  void take_down(Cover& cover, const char* step);
  void release_escape();
};

void FrameCovers::State::release_escape() {
  if (!keyboard_held) return;
  XUngrabKey(display.get(), escape, AnyModifier, DefaultRootWindow(display.get()));
  fw::x11::sync(display.get());
  keyboard_held = false;
  changed.notify_all();
}

namespace {

// The frame under the veil as the server's pixels, for the cover's background.
fw::Result<Pixmap> veiled_pixmap(::Display* d, const CoverFrame& f) {
  int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  XImage* image = XCreateImage(d, visual, depth, ZPixmap, 0, nullptr, f.rect.w, f.rect.h, 32, 0);
  if (!image) return fw::fail("cannot make the cover's image");
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * f.rect.h));
  if (!image->data) {
    XDestroyImage(image);
    return fw::fail("out of memory for the cover's image");
  }
  std::uint8_t lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = mix(v, 0.6);
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (std::uint32_t y = 0; y < f.rect.h; ++y) {
    const std::uint8_t* src = f.rgba + std::size_t(y) * f.rect.w * 4;
    if (direct) {
      auto* row = reinterpret_cast<std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line);
      for (std::uint32_t x = 0; x < f.rect.w; ++x, src += 4)
        row[x] = std::uint32_t(lut[src[0]]) << 16 | std::uint32_t(lut[src[1]]) << 8 | lut[src[2]];
    } else {
      const auto r = ChannelShift::of(image->red_mask), g = ChannelShift::of(image->green_mask),
                 b = ChannelShift::of(image->blue_mask);
      for (std::uint32_t x = 0; x < f.rect.w; ++x, src += 4)
        XPutPixel(image, int(x), int(y),
                  (unsigned long)lut[src[0]] << r.shift | (unsigned long)lut[src[1]] << g.shift |
                      (unsigned long)lut[src[2]] << b.shift);
    }
  }
  Pixmap pixmap = XCreatePixmap(d, DefaultRootWindow(d), f.rect.w, f.rect.h, unsigned(depth));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, f.rect.w, f.rect.h);
  XFreeGC(d, gc);
  XDestroyImage(image);
  return pixmap;
}

}  // namespace

fw::Result<std::unique_ptr<FrameCovers>> FrameCovers::show(const std::vector<CoverFrame>& frames,
                                                           std::function<void()> on_escape) {
  if (frames.empty()) return fw::fail("no frames to cover");
  auto opened = fw::x11::open_display();
  if (!opened) return fw::fail(opened.error());
  ::Display* d = opened->get();
  int event_base, error_base, major = 0, minor = 4;
  if (!XShapeQueryExtension(d, &event_base, &error_base)) return fw::fail("the X server does not offer SHAPE");
  // Without Composite a covered overlay's pixels cannot be read, so a cover would not know when to go.
  if (!XCompositeQueryExtension(d, &event_base, &error_base) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2))
    return fw::fail("the X server does not offer Composite");
  auto wake = Signal::make();
  if (!wake) return fw::fail(wake.error());

  auto state = std::make_shared<State>();
  state->wake = *wake;
  state->on_escape = std::move(on_escape);
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  state->red = ChannelShift::of(visual->red_mask);
  state->green = ChannelShift::of(visual->green_mask);
  state->blue = ChannelShift::of(visual->blue_mask);

  ::Window root = DefaultRootWindow(d), child;
  int pointer_x = -100000, pointer_y = -100000, wx, wy;
  unsigned mask;
  XQueryPointer(d, root, &root, &child, &pointer_x, &pointer_y, &wx, &wy, &mask);

  auto fail_with = [&](const std::string& text) -> fw::Result<std::unique_ptr<FrameCovers>> {
    for (auto& c : state->covers)
      if (c.window) XDestroyWindow(d, c.window);
    fw::x11::sync(d);
    return fw::fail(text);
  };
  for (const auto& f : frames) {
    if (f.rect.empty() || !f.rgba) return fail_with("a cover needs a frame");
    auto pixmap = veiled_pixmap(d, f);
    if (!pixmap) return fail_with(pixmap.error());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = *pixmap;
    Cover cover;
    cover.rect = f.rect;
    cover.window = XCreateWindow(d, root, f.rect.x, f.rect.y, f.rect.w, f.rect.h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
    XFreePixmap(d, *pixmap);
    XStoreName(d, cover.window, "kelvo frozen frame");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(d, cover.window, &hints);
    // No input shape: the pointer acts on the overlay (or whatever is) below.
    XShapeCombineRectangles(d, cover.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    for (auto [x, y] : probe_points(f.rect, pointer_x, pointer_y)) {
      const std::uint8_t* p = f.rgba + (std::size_t(y) * f.rect.w + std::size_t(x)) * 4;
      cover.points.push_back({x, y});
      cover.frame.push_back({p[0], p[1], p[2]});
    }
    state->covers.push_back(std::move(cover));
  }
  for (auto& c : state->covers) XMapRaised(d, c.window);
  if (auto error = fw::x11::sync(d)) return fail_with("show the covers: " + error->text);
  fw::trace_step("cover-shown");
  // Escape works from the moment the frame shows. Only Escape is taken: every other key, the
  // capture's own hotkey included, goes where it went before.
  const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
  if (escape) {
    XGrabKey(d, escape, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    // Another program holding Escape: the overlay's page has it once it is up.
    state->keyboard_held = !fw::x11::sync(d);
    state->escape = escape;
  }

  state->display = std::move(*opened);
  std::thread([state] { state->run(); }).detach();
  return std::unique_ptr<FrameCovers>(new FrameCovers(state));
}

FrameCovers::~FrameCovers() {
  {
    std::lock_guard escape(state_->escape_mutex);
    state_->on_escape = nullptr;
  }
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake->raise();
}

std::uint64_t FrameCovers::window(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->covers.size() ? state_->covers[i].window : 0;
}

void FrameCovers::release_keyboard() {
  std::unique_lock lock(state_->mutex);
  state_->want_keyboard = false;
  state_->wake->raise();
  state_->changed.wait_for(lock, std::chrono::seconds(2),
                           [&] { return !state_->keyboard_held || state_->finished; });
}

void FrameCovers::reveal_when_drawn(std::size_t i, std::uint64_t overlay, std::chrono::milliseconds give_up) {
  std::lock_guard lock(state_->mutex);
  if (i >= state_->covers.size() || !state_->covers[i].window || state_->covers[i].overlay) return;
  state_->covers[i].overlay = static_cast<::Window>(overlay);
  state_->covers[i].give_up_at = Clock::now() + give_up;
  state_->wake->raise();
}

void FrameCovers::State::take_down(Cover& cover, const char* step) {
  if (!cover.window) return;
  XDestroyWindow(display.get(), cover.window);
  XFlush(display.get());
  cover.window = 0;
  fw::trace_step(step);
}

namespace {

// Whether the cover's overlay is on the screen at the cover's place. Its errors are left for the
// caller to take.
bool in_place(::Display* d, const Cover& c) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, c.overlay, &a)) return false;  // destroyed
  ::Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(d, c.overlay, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return a.map_state == IsViewable && c.rect.contains(x, y);
}

}  // namespace

bool FrameCovers::State::overlay_shows_frame(Cover& cover) {
  ::Display* d = display.get();
  // A page may draw while its window is still parked: until the window has come, the screen would
  // show what is under the cover.
  if (!in_place(d, cover)) return false;
  std::vector<Rgb> seen;
  int row_y = -1;
  XImage* row = nullptr;
  for (auto [x, y] : cover.points) {
    if (y != row_y) {
      if (row) XDestroyImage(row);
      row_y = y;
      // Fails while the window is not yet on the screen at its size.
      row = XGetImage(d, cover.overlay, 0, y, cover.rect.w, 1, AllPlanes, ZPixmap);
    }
    if (!row) {
      fw::x11::take_error(d);
      return false;
    }
    unsigned long p = XGetPixel(row, x, 0);
    seen.push_back({std::uint8_t(p >> red.shift), std::uint8_t(p >> green.shift), std::uint8_t(p >> blue.shift)});
  }
  if (row) XDestroyImage(row);
  auto shown = shows_veiled_frame(cover.frame, seen);
  // A frame too dark to tell from an unpainted surface: the two look the same.
  return shown.value_or(true);
}

bool FrameCovers::State::overlays_gone() {
  ::Display* d = display.get();
  for (const auto& c : covers)
    if (c.overlay && c.window && in_place(d, c)) return false;
  fw::x11::take_error(d);
  return true;
}

void FrameCovers::State::run() {
  ::Display* d = display.get();
  std::optional<Clock::time_point> close_by;
  for (;;) {
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != KeyPress || XLookupKeysym(&event.xkey, 0) != XK_Escape) continue;
      std::lock_guard escape(escape_mutex);
      if (on_escape) std::exchange(on_escape, nullptr)();
    }
    bool watching = false;
    {
      std::unique_lock lock(mutex);
      // Escape first: a capture right after this one takes it from its own connection.
      if (!want_keyboard || closing) release_escape();
      if (closing && !close_by) close_by = Clock::now() + std::chrono::milliseconds(300);
      // The covers go after the overlays have left the screen, so that nothing shows in between.
      if (close_by && (Clock::now() >= *close_by || overlays_gone())) {
        for (auto& c : covers) take_down(c, "cover-closed");
        break;
      }
      bool any_left = false;
      for (auto& c : covers) {
        if (!c.window) continue;
        any_left = true;
        if (!c.overlay || closing) continue;
        watching = true;
        if (Clock::now() >= c.give_up_at) {
          take_down(c, "cover-give-up");
        } else {
          if (overlay_shows_frame(c)) take_down(c, "cover-revealed");
        }
      }
      if (!any_left) {
        release_escape();
        break;
      }
    }
    fw::x11::take_error(d);
    XFlush(d);
    // Polled while a page draws or the covers are going; otherwise events or a wake.
    const bool polling = watching || close_by;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    if (poll(fds, 2, polling ? 8 : -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t n;
      [[maybe_unused]] auto r = read(wake->fd(), &n, sizeof n);
    }
  }
  std::lock_guard lock(mutex);
  for (auto& c : covers)
    if (c.window) take_down(c, "cover-closed");
  fw::x11::sync(d);
  finished = true;
  changed.notify_all();
  display.reset();
}

}  // namespace platform
