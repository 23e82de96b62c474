// The overlays' stand-ins over Xlib, SHAPE and Composite, on a connection and a thread of their own.
#include "platform/frame_cover.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/pages.h"
#include "framework/trace.h"
#include "framework/x11.h"
#include "platform/shm.h"
#include "platform/session.h"
#include "platform/signal.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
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

// Grid points of a monitor, away from the page's hint at the top (`top` pixels) and from the
// pointer, where the page may draw more than the veiled frame.
std::vector<std::pair<int, int>> probe_points(const Rect& m, int top, int pointer_x, int pointer_y) {
  std::vector<std::pair<int, int>> points;
  constexpr int columns = 8, rows = 6;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      int x = int((c + 0.5) * m.w / columns), y = int((r + 0.5) * m.h / rows);
      if (y < top) continue;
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
  ::Window overlay = 0;                     // under the cover once non-zero
  Clock::time_point give_up_at{};           // watched for its picture once set
  // What the user did on the cover and its overlay has not been given yet.
  std::vector<CoverInput> input;
  // Input handed to the overlay and not yet taken; the cover stays meanwhile.
  bool handing_over = false;
  Clock::time_point hand_over_by{};
};

// The pointer and keyboard events a cover takes in place of the windows under it.
constexpr long input_events = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
constexpr unsigned pointer_events = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

// Keeps what the overlay needs to act as it would have: presses, releases and keys in order, and
// of each run of motions only the last.
void keep_input(std::vector<CoverInput>& input, const CoverInput& event) {
  if (event.kind == CoverInput::Kind::motion && !input.empty() && input.back().kind == CoverInput::Kind::motion)
    input.back() = event;
  else
    input.push_back(event);
}

// The page's name of a key, or nothing for keys the overlay does not act on (modifiers alone).
std::string page_key(XKeyEvent& event) {
  KeySym sym = XLookupKeysym(&event, 0);
  switch (sym) {
    case XK_Return:
    case XK_KP_Enter: return "Enter";
    case XK_space: return " ";
    case XK_Left: return "ArrowLeft";
    case XK_Right: return "ArrowRight";
    case XK_Up: return "ArrowUp";
    case XK_Down: return "ArrowDown";
    case XK_Tab: return "Tab";
    default: break;
  }
  char text[8] = {};
  KeySym shifted = 0;
  int n = XLookupString(&event, text, sizeof text - 1, &shifted, nullptr);
  if (n == 1 && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7f) return std::string(1, text[0]);
  return "";
}

// A pointer event as the page takes it; false for buttons it has no use for (the wheel).
bool page_pointer(const XEvent& event, CoverInput& out) {
  unsigned state = 0;
  if (event.type == MotionNotify) {
    out.kind = CoverInput::Kind::motion;
    out.x = event.xmotion.x_root;
    out.y = event.xmotion.y_root;
    state = event.xmotion.state;
  } else {
    if (event.xbutton.button < Button1 || event.xbutton.button > Button3) return false;
    out.kind = event.type == ButtonPress ? CoverInput::Kind::press : CoverInput::Kind::release;
    out.x = event.xbutton.x_root;
    out.y = event.xbutton.y_root;
    out.button = int(event.xbutton.button) - 1;
    state = event.xbutton.state;
  }
  out.shift = state & ShiftMask;
  out.ctrl = state & ControlMask;
  return true;
}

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

struct PointerHold::State {
  fw::x11::DisplayPtr display;
  bool grabbed = false;
  Earlier earlier;
};

std::shared_ptr<PointerHold> PointerHold::take(Earlier earlier) {
  auto hold = std::make_shared<PointerHold>();
  hold->state = std::make_unique<State>();
  hold->state->earlier = std::move(earlier);
  auto opened = fw::x11::open_display();
  if (!opened) return hold;
  ::Display* d = opened->get();
  hold->state->grabbed = XGrabPointer(d, DefaultRootWindow(d), False, pointer_events, GrabModeAsync, GrabModeAsync,
                                      None, None, CurrentTime) == GrabSuccess;
  hold->state->display = std::move(*opened);
  return hold;
}

// A hold that never reached the covers hands the key's hold back too.
PointerHold::~PointerHold() {
  if (state && state->earlier) state->earlier();
}

struct FrameCovers::State {
  fw::x11::DisplayPtr display;
  bool pointer_held = false;  // the hold's grab, until the first overlay takes over
  int pressed_cover = -1;     // the cover a held button was pressed on
  InputHandler on_input;
  std::shared_ptr<Signal> wake;

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<Cover> covers;
  bool closing = false;
  bool want_keyboard = true;
  bool keyboard_held = false;  // Escape's grab
  KeyCode escape = 0;
  bool finished = false;
  // Where the keyboard was before the covers took it, to give it back when the capture ends.
  ::Window focus_before = 0;
  // Held while `on_escape` runs, so that a cover being taken down never calls it afterwards.
  std::recursive_mutex escape_mutex;
  std::function<void()> on_escape;

  ChannelShift red, green, blue;
  // The kept pictures the covers show, given back once the covers are gone.
  std::vector<std::size_t> kept;

  void run();
  bool overlay_shows_frame(Cover& cover);
  bool overlays_gone();
  void take_down(Cover& cover, const char* step);
  void took_over(Cover& cover, const char* step);
  bool take_over_unless_input(Cover& cover, const char* step);
  bool input_queued_for(const Cover& cover);
  void take_input(XEvent& event);
  void release_escape();
  void restore_focus();
};

void FrameCovers::State::release_escape() {
  if (!keyboard_held) return;
  XUngrabKey(display.get(), escape, AnyModifier, DefaultRootWindow(display.get()));
  fw::x11::sync(display.get());
  keyboard_held = false;
  changed.notify_all();
}

namespace {

// One row under the veil, RGBA in and the server's usual 32-bit xRGB out; the same rounding as
// `veiled` (v * 0.6, to the nearest), in integers the compiler can run several pixels at a time.
void veil_row(const std::uint8_t* __restrict src, std::uint32_t* __restrict out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t p;
    std::memcpy(&p, src + 4 * std::size_t{x}, 4);
    const std::uint32_t r = ((p & 0xff) * 39322 + 32768) >> 16, g = (((p >> 8) & 0xff) * 39322 + 32768) >> 16,
                        b = (((p >> 16) & 0xff) * 39322 + 32768) >> 16;
    out[x] = r << 16 | g << 8 | b;
  }
}

// The frame under the veil, into an image of the frame's size in the server's pixel format.
void fill_veiled(XImage* image, const CoverFrame& f) {
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff && image->byte_order == LSBFirst;
  const auto r = ChannelShift::of(image->red_mask), g = ChannelShift::of(image->green_mask),
             b = ChannelShift::of(image->blue_mask);
  for (std::uint32_t y = 0; y < f.rect.h; ++y) {
    const std::uint8_t* src = f.rgba + std::size_t(y) * f.rect.w * 4;
    if (direct) {
      veil_row(src, reinterpret_cast<std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line), f.rect.w);
      continue;
    }
    for (std::uint32_t x = 0; x < f.rect.w; ++x, src += 4)
      XPutPixel(image, int(x), int(y),
                (unsigned long)mix(src[0], 0.6) << r.shift | (unsigned long)mix(src[1], 0.6) << g.shift |
                    (unsigned long)mix(src[2], 0.6) << b.shift);
  }
}

// The covers' pictures: pixmaps over shared memory, kept from one capture to the next on a
// connection of their own (a pixmap is the server's, so any connection's window may show it).
// Memory touched for the first time costs a trap per page, on our side and again on the server's,
// which for a monitor's frame is several times the veiling; a kept picture costs only the veiling.
class KeptPictures {
 public:
  static KeptPictures& shared() {
    static KeptPictures* pictures = new KeptPictures;  // lives as long as the process
    return *pictures;
  }

  // A picture of the frame's size that no cover shows, filled with the veiled frame; nothing where
  // the server does not offer pixmaps over shared memory.
  std::optional<std::pair<std::size_t, Pixmap>> veiled(const CoverFrame& f) {
    std::lock_guard lock(mutex_);
    if (!usable()) return std::nullopt;
    const auto slot = free_slot(f.rect.w, f.rect.h);
    if (!slot) return std::nullopt;
    Picture& picture = kept_[*slot];
    picture.used = true;
    fill_veiled(picture.image, f);
    return std::pair{*slot, picture.pixmap};
  }

  // A picture of each size that no cover shows, its pages touched on both sides.
  void prepare(const std::vector<Rect>& sizes) {
    std::lock_guard lock(mutex_);
    if (!usable()) return;
    std::vector<std::size_t> readied;
    for (const Rect& r : sizes) {
      const auto slot = free_slot(r.w, r.h, readied);
      if (!slot) break;
      readied.push_back(*slot);
      // The server's side: its pages come as it first draws into the picture.
      ::Display* d = display_.get();
      GC gc = XCreateGC(d, kept_[*slot].pixmap, 0, nullptr);
      XFillRectangle(d, kept_[*slot].pixmap, gc, 0, 0, r.w, r.h);
      XFreeGC(d, gc);
    }
    fw::x11::sync(display_.get());
  }

  // The pictures of covers that have gone from the server.
  void give_back(const std::vector<std::size_t>& slots) {
    std::lock_guard lock(mutex_);
    for (std::size_t slot : slots)
      if (slot < kept_.size()) kept_[slot].used = false;
  }

 private:
  struct Picture {
    std::uint32_t w = 0, h = 0;
    std::unique_ptr<ShmSegment> segment;
    XImage* image = nullptr;  // the segment's layout, over its memory
    Pixmap pixmap = 0;
    bool used = false;
  };

  bool usable() {
    if (tried_) return display_ != nullptr;
    tried_ = true;
    auto opened = fw::x11::open_display();
    if (!opened) return false;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(opened->get(), &major, &minor, &pixmaps) || !pixmaps ||
        XShmPixmapFormat(opened->get()) != ZPixmap)
      return false;
    display_ = std::move(*opened);
    return true;
  }

  // A picture of w x h that no cover shows and `besides` does not name, made if there is none.
  std::optional<std::size_t> free_slot(std::uint32_t w, std::uint32_t h, const std::vector<std::size_t>& besides = {}) {
    for (std::size_t slot = 0; slot < kept_.size(); ++slot)
      if (!kept_[slot].used && kept_[slot].w == w && kept_[slot].h == h &&
          std::find(besides.begin(), besides.end(), slot) == besides.end())
        return slot;
    auto made = make(w, h);
    if (!made) return std::nullopt;
    kept_.push_back(std::move(*made));
    return kept_.size() - 1;
  }

  std::optional<Picture> make(std::uint32_t w, std::uint32_t h) {
    ::Display* d = display_.get();
    const int screen = DefaultScreen(d);
    Picture picture;
    picture.w = w;
    picture.h = h;
    picture.image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, nullptr, w, h);
    if (!picture.image) return std::nullopt;
    const std::size_t size = std::size_t(picture.image->bytes_per_line) * h;
    auto segment = make_shm_segment(d, size);
    if (!segment) {
      XDestroyImage(picture.image);
      return std::nullopt;
    }
    fw::populate_pages((*segment)->info.shmaddr, size);
    picture.image->data = (*segment)->info.shmaddr;
    picture.image->obdata = reinterpret_cast<char*>(&(*segment)->info);
    picture.pixmap = XShmCreatePixmap(d, DefaultRootWindow(d), (*segment)->info.shmaddr, &(*segment)->info, w, h,
                                      unsigned(DefaultDepth(d, screen)));
    if (fw::x11::sync(d)) {
      picture.image->data = nullptr;
      XDestroyImage(picture.image);
      return std::nullopt;
    }
    picture.segment = std::move(*segment);
    return picture;
  }

  std::mutex mutex_;  // guards everything below
  bool tried_ = false;
  fw::x11::DisplayPtr display_;
  std::deque<Picture> kept_;
};

// The frame under the veil as the server's pixels, sent down the socket: for servers without
// pixmaps over shared memory (a remote display).
fw::Result<Pixmap> sent_veiled_pixmap(::Display* d, const CoverFrame& f) {
  const int screen = DefaultScreen(d);
  const int depth = DefaultDepth(d, screen);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), depth, ZPixmap, 0, nullptr, f.rect.w, f.rect.h, 32, 0);
  if (!image) return fw::fail("cannot make the cover's image");
  image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * f.rect.h));
  if (!image->data) {
    XDestroyImage(image);
    return fw::fail("out of memory for the cover's image");
  }
  fill_veiled(image, f);
  Pixmap pixmap = XCreatePixmap(d, DefaultRootWindow(d), f.rect.w, f.rect.h, unsigned(depth));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, f.rect.w, f.rect.h);
  XFreeGC(d, gc);
  XDestroyImage(image);
  return pixmap;
}

}  // namespace

fw::Result<std::unique_ptr<FrameCovers>> FrameCovers::show(const std::vector<CoverFrame>& frames,
                                                           std::function<void()> on_escape, InputHandler on_input,
                                                           std::shared_ptr<PointerHold> hold) {
  if (frames.empty()) return fw::fail("no frames to cover");
  // A Wayland client cannot put a window above the others before its overlay is ready: no covers,
  // each overlay shows once its page has drawn.
  if (kelvo::platform::on_wayland()) return std::unique_ptr<FrameCovers>();
  // The hold's connection, which holds the pointer, goes on as the covers'.
  const bool held = hold && hold->state->display && hold->state->grabbed;
  fw::Result<fw::x11::DisplayPtr> opened =
      hold && hold->state->display ? fw::Result<fw::x11::DisplayPtr>(std::move(hold->state->display))
                                   : fw::x11::open_display();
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

  // The key's hold, where it has the pointer, keeps it until the covers are up.
  PointerHold::Earlier earlier = hold ? std::exchange(hold->state->earlier, nullptr) : nullptr;
  struct HandBack {
    PointerHold::Earlier& earlier;
    ~HandBack() {
      if (earlier) earlier();
    }
  } hand_back{earlier};
  auto state = std::make_shared<State>();
  state->wake = *wake;
  state->on_escape = std::move(on_escape);
  state->on_input = std::move(on_input);
  state->pointer_held = held;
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
    if (held) XUngrabPointer(d, CurrentTime);
    fw::x11::sync(d);
    KeptPictures::shared().give_back(state->kept);
    return fw::fail(text);
  };
  for (const auto& f : frames)
    if (f.rect.empty() || !f.rgba) return fail_with("a cover needs a frame");
  for (const auto& f : frames) {
    Pixmap pixmap = 0;
    const auto kept = KeptPictures::shared().veiled(f);
    if (kept) {
      state->kept.push_back(kept->first);
      pixmap = kept->second;
    } else {
      auto sent = sent_veiled_pixmap(d, f);
      if (!sent) return fail_with(sent.error());
      pixmap = *sent;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = pixmap;
    Cover cover;
    cover.rect = f.rect;
    cover.window = XCreateWindow(d, root, f.rect.x, f.rect.y, f.rect.w, f.rect.h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
    if (!kept) XFreePixmap(d, pixmap);
    XStoreName(d, cover.window, "kelvo frozen frame");
    // The cover takes the pointer and the keyboard: nothing under the frozen frame may get a click
    // or a key the user meant for the capture.
    XSelectInput(d, cover.window, input_events);
    for (auto [x, y] : probe_points(f.rect, f.page_top, pointer_x, pointer_y)) {
      const std::uint8_t* p = f.rgba + (std::size_t(y) * f.rect.w + std::size_t(x)) * 4;
      cover.points.push_back({x, y});
      cover.frame.push_back({p[0], p[1], p[2]});
    }
    state->covers.push_back(std::move(cover));
  }
  for (auto& c : state->covers) XMapRaised(d, c.window);
  if (auto error = fw::x11::sync(d)) return fail_with("show the covers: " + error->text);
  fw::trace_step("cover-shown");
  if (earlier) {
    // The covers are up: what comes from here on is theirs, and what came before is kept for them.
    const auto before = std::exchange(earlier, nullptr)();
    if (!held)
      state->pointer_held = XGrabPointer(d, root, False, pointer_events, GrabModeAsync, GrabModeAsync, None, None,
                                         CurrentTime) == GrabSuccess;
    for (const auto& e : before) {
      XEvent event{};
      event.type = e.kind == fw::HeldPointerEvent::Kind::motion    ? MotionNotify
                   : e.kind == fw::HeldPointerEvent::Kind::press ? ButtonPress
                                                                 : ButtonRelease;
      if (event.type == MotionNotify) {
        event.xmotion.x_root = e.x, event.xmotion.y_root = e.y, event.xmotion.state = e.state;
      } else {
        event.xbutton.x_root = e.x, event.xbutton.y_root = e.y, event.xbutton.state = e.state;
        event.xbutton.button = e.button;
      }
      state->take_input(event);
    }
  }
  int revert = 0;
  XGetInputFocus(d, &state->focus_before, &revert);
  const Cover* focused = &state->covers.front();
  for (const auto& c : state->covers)
    if (c.rect.contains(pointer_x, pointer_y)) focused = &c;
  XSetInputFocus(d, focused->window, RevertToPointerRoot, CurrentTime);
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

void FrameCovers::prepare(const std::vector<Rect>& monitors) { KeptPictures::shared().prepare(monitors); }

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

bool FrameCovers::Gone::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->finished; });
}

void FrameCovers::release_keyboard() {
  std::unique_lock lock(state_->mutex);
  state_->want_keyboard = false;
  state_->wake->raise();
  state_->changed.wait_for(lock, std::chrono::seconds(2),
                           [&] { return !state_->keyboard_held || state_->finished; });
}

void FrameCovers::under(std::size_t i, std::uint64_t overlay) {
  std::lock_guard lock(state_->mutex);
  if (i >= state_->covers.size() || !state_->covers[i].window || state_->covers[i].overlay) return;
  state_->covers[i].overlay = static_cast<::Window>(overlay);
}

void FrameCovers::reveal_when_drawn(std::size_t i, std::uint64_t overlay, std::chrono::milliseconds give_up) {
  std::lock_guard lock(state_->mutex);
  if (i >= state_->covers.size() || !state_->covers[i].window) return;
  Cover& cover = state_->covers[i];
  if (cover.give_up_at != Clock::time_point{} || (cover.overlay && cover.overlay != static_cast<::Window>(overlay)))
    return;
  cover.overlay = static_cast<::Window>(overlay);
  cover.give_up_at = Clock::now() + give_up;
  state_->wake->raise();
}

void FrameCovers::input_taken(std::size_t i) {
  std::lock_guard lock(state_->mutex);
  if (i >= state_->covers.size()) return;
  state_->covers[i].handing_over = false;
  state_->wake->raise();
}

void FrameCovers::State::take_down(Cover& cover, const char* step) {
  if (!cover.window) return;
  XDestroyWindow(display.get(), cover.window);
  // Gone on the server before anyone is told it has gone.
  fw::x11::sync(display.get());
  cover.window = 0;
  fw::trace_step(step);
}

// The overlay has taken over from its cover: the keyboard goes to it, and the pointer is free to
// reach it (and any other overlay already up) directly.
void FrameCovers::State::took_over(Cover& cover, const char* step) {
  ::Display* d = display.get();
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (cover.overlay && focus == cover.window) XSetInputFocus(d, cover.overlay, RevertToPointerRoot, CurrentTime);
  if (pointer_held) {
    XUngrabPointer(d, CurrentTime);
    pointer_held = false;
  }
  take_down(cover, step);
}

// Whether input this cover would keep has come and not been read yet. It looks at what is already
// read from the server, so the caller first makes sure all of it is.
bool FrameCovers::State::input_queued_for(const Cover& cover) {
  struct Look {
    const State& state;
    const Cover& cover;
    bool found = false;
  } look{*this, cover};
  // Looks at every queued event and takes none.
  auto each = [](::Display*, XEvent* e, XPointer arg) -> Bool {
    auto& l = *reinterpret_cast<Look*>(arg);
    if (e->type == KeyPress) {
      l.found = l.found || e->xkey.window == l.cover.window;
    } else if (e->type == ButtonPress || e->type == ButtonRelease || e->type == MotionNotify) {
      CoverInput input;
      if (page_pointer(*e, input))
        l.found = l.found || l.cover.rect.contains(input.x, input.y) ||
                  l.state.pressed_cover == int(std::size_t(&l.cover - l.state.covers.data()));
    }
    return False;
  };
  XEvent unused;
  XCheckIfEvent(display.get(), &unused, each, reinterpret_cast<XPointer>(&look));
  return look.found;
}

// Takes the cover down for its overlay unless input for it has come meanwhile (a press while the
// pointer is still ours would otherwise go with the cover), which the caller then hands over. The
// server is held from the look to the cover's going, so that no input comes in between.
bool FrameCovers::State::take_over_unless_input(Cover& cover, const char* step) {
  ::Display* d = display.get();
  XGrabServer(d);
  XSync(d, False);
  const bool waiting = input_queued_for(cover);
  if (!waiting) took_over(cover, step);
  XUngrabServer(d);
  XFlush(d);
  return !waiting;
}

// Input on the covers, or on the root while the hold has the pointer, kept for the cover it was
// done on: a held button's motions and release for the cover it was pressed on.
void FrameCovers::State::take_input(XEvent& event) {
  CoverInput input;
  if (event.type == KeyPress) {
    input.kind = CoverInput::Kind::key;
    input.key = page_key(event.xkey);
    if (input.key.empty()) return;
    input.shift = event.xkey.state & ShiftMask;
    input.ctrl = event.xkey.state & ControlMask;
    for (auto& c : covers)
      if (c.window && c.window == event.xkey.window) keep_input(c.input, input);
    return;
  }
  if (!page_pointer(event, input)) return;
  int at = -1;
  for (std::size_t i = 0; i < covers.size(); ++i)
    if (covers[i].rect.contains(input.x, input.y)) at = int(i);
  if (input.kind == CoverInput::Kind::press && pressed_cover < 0) pressed_cover = at;
  const int to = pressed_cover >= 0 ? pressed_cover : at;
  if (input.kind == CoverInput::Kind::release) pressed_cover = -1;
  if (to >= 0 && covers[std::size_t(to)].window) keep_input(covers[std::size_t(to)].input, input);
}

// The keyboard goes back where it was, unless something else has taken it meanwhile (a window the
// capture opened, a click elsewhere).
void FrameCovers::State::restore_focus() {
  ::Display* d = display.get();
  ::Window now = 0;
  int revert = 0;
  XGetInputFocus(d, &now, &revert);
  bool ours = now == None || now == PointerRoot;
  for (const auto& c : covers) ours = ours || (c.window && now == c.window) || (c.overlay && now == c.overlay);
  if (!ours || !focus_before || focus_before == PointerRoot) return;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, focus_before, &a) && a.map_state == IsViewable)
    XSetInputFocus(d, focus_before, RevertToPointerRoot, CurrentTime);
  fw::x11::sync(d);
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
      if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_Escape) {
        {
          std::lock_guard escape(escape_mutex);
          if (on_escape) std::exchange(on_escape, nullptr)();
        }
        // The covers go on their own, whatever becomes of the capture's end elsewhere: the
        // pointer and the keyboard come back even when no page and no other thread answers.
        std::lock_guard lock(mutex);
        closing = true;
        continue;
      }
      if (event.type != ButtonPress && event.type != ButtonRelease && event.type != MotionNotify &&
          event.type != KeyPress)
        continue;
      std::lock_guard lock(mutex);
      take_input(event);
    }
    std::vector<std::pair<std::size_t, std::vector<CoverInput>>> handed;
    bool watching = false;
    {
      std::unique_lock lock(mutex);
      // Escape first: a capture right after this one takes it from its own connection.
      if (!want_keyboard || closing) release_escape();
      if (closing && !close_by) close_by = Clock::now() + std::chrono::milliseconds(300);
      // The covers go after the overlays have left the screen, so that nothing shows in between.
      if (close_by && (Clock::now() >= *close_by || overlays_gone())) {
        for (auto& c : covers) take_down(c, "cover-closed");
        restore_focus();
        break;
      }
      bool any_left = false;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < covers.size(); ++i) {
        Cover& c = covers[i];
        if (!c.window) continue;
        any_left = true;
        if (!c.overlay || c.give_up_at == Clock::time_point{} || closing) continue;
        watching = true;
        if (c.hand_over_by != Clock::time_point{}) {
          // Handing over: what came meanwhile follows once the last input is taken. A page too
          // slow to say so still gets it all before the cover goes.
          const bool late = now >= c.hand_over_by;
          if (c.handing_over && !late) continue;
          if (!c.input.empty()) {
            handed.emplace_back(i, std::exchange(c.input, {}));
            c.handing_over = true;
            if (!late) continue;
          }
          take_over_unless_input(c, "cover-handed-over");
          continue;
        }
        const bool give_up = now >= c.give_up_at;
        if (!give_up && !overlay_shows_frame(c)) continue;
        if (!on_input) {
          took_over(c, give_up ? "cover-give-up" : "cover-revealed");
          continue;
        }
        if (c.input.empty() && take_over_unless_input(c, give_up ? "cover-give-up" : "cover-revealed")) continue;
        // Input that came while the page drew is read at the next turn and handed over then.
        if (c.input.empty()) continue;
        fw::trace_step("cover-input-handed");
        c.hand_over_by = now + std::chrono::seconds(1);
        handed.emplace_back(i, std::exchange(c.input, {}));
        c.handing_over = true;
      }
      // Every overlay has taken over: the thread stays to give the keyboard back at the end.
      if (!any_left) release_escape();
    }
    for (auto& [i, input] : handed) on_input(i, std::move(input));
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
  if (pointer_held) XUngrabPointer(d, CurrentTime);
  pointer_held = false;
  fw::x11::sync(d);
  KeptPictures::shared().give_back(kept);
  finished = true;
  changed.notify_all();
  display.reset();
}

}  // namespace platform
