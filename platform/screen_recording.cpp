// The recording's screen copy over MIT-SHM and its cursor over XFixes.
#include "platform/screen_recording.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/x11.h"
#include "platform/display.h"
#include "platform/session.h"
#include "platform/screen_recording_wayland.h"
#include "platform/shm.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace platform {

namespace {

constexpr const char* open_failed = "could not open the screen for recording";
constexpr const char* buffer_failed = "could not allocate the recording buffer";

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image) XDestroyImage(image);
  }
};

class X11RecordingScreen final : public RecordingScreen {
 public:
  Rect rect;
  fw::x11::DisplayPtr display;
  std::unique_ptr<ShmSegment> segment;
  std::unique_ptr<XImage, ImageDeleter> image;
  bool xfixes = false;
  // Where the server's pixels are not B, G, R, X in memory, they are turned into it here.
  std::optional<PixelFormat> convert;
  std::vector<std::uint8_t> converted;

  ~X11RecordingScreen() override {
    image.reset();    // before the segment it points into
    segment.reset();  // detaches while the connection is open
  }

  bool refresh() override {
    ::Display* d = display.get();
    bool ok = XShmGetImage(d, DefaultRootWindow(d), image.get(), rect.x, rect.y, AllPlanes);
    if (fw::x11::take_error(d)) ok = false;
    if (ok && convert) to_bgrx();
    return ok;
  }

  const std::uint8_t* pixels() const override {
    return convert ? converted.data() : reinterpret_cast<const std::uint8_t*>(image->data);
  }
  std::size_t stride() const override { return convert ? std::size_t{rect.w} * 4 : std::size_t(image->bytes_per_line); }

  std::optional<CursorReading> cursor(const std::function<bool(unsigned long)>& known) override {
    if (!xfixes) return std::nullopt;
    ::Display* d = display.get();
    // With XFixes 2 this is the GetCursorImageAndName request: the image and the name at once.
    fw::x11::XPtr<XFixesCursorImage> c(XFixesGetCursorImage(d));
    if (!c) {
      fw::x11::take_error(d);
      return std::nullopt;
    }
    CursorReading reading{c->x, c->y, c->cursor_serial, std::nullopt};
    if (!known(c->cursor_serial)) {
      CursorImage img{c->width, c->height, c->xhot, c->yhot, {}, c->name ? c->name : ""};
      std::size_t n = std::size_t{c->width} * c->height;
      img.argb.resize(n);
      // `unsigned long`s of 8 bytes, ARGB in the low 32 bits.
      for (std::size_t i = 0; i < n; ++i) img.argb[i] = static_cast<std::uint32_t>(c->pixels[i] & 0xffffffffu);
      reading.image = std::move(img);
    }
    return reading;
  }

 private:
  // In place in the buffer kept for it: no allocation per frame.
  void to_bgrx() {
    converted.resize(std::size_t{rect.w} * rect.h * 4);
    copy_to_rgba(reinterpret_cast<const std::uint8_t*>(image->data), image->bytes_per_line, *convert, rect.w, rect.h,
                 converted.data(), std::size_t{rect.w} * 4);
    for (std::size_t i = 0; i < converted.size(); i += 4) {
      std::swap(converted[i], converted[i + 2]);
      converted[i + 3] = 0;
    }
  }
};

}  // namespace

fw::Result<std::unique_ptr<RecordingScreen>> open_recording_screen(const Rect& rect) {
  if (kelvo::platform::on_wayland()) return open_wayland_recording_screen(rect);
  auto display = fw::x11::open_display();
  if (!display) return fw::fail(open_failed);
  auto screen = std::make_unique<X11RecordingScreen>();
  screen->rect = rect;
  ::Display* d = display->get();
  screen->display = std::move(*display);

  int major = 0, minor = 0;
  Bool pixmaps;
  if (rect.empty() || !XShmQueryVersion(d, &major, &minor, &pixmaps)) return fw::fail(buffer_failed);
  int number = DefaultScreen(d);
  screen->image.reset(
      XShmCreateImage(d, DefaultVisual(d, number), DefaultDepth(d, number), ZPixmap, nullptr, nullptr, rect.w, rect.h));
  if (!screen->image) return fw::fail(buffer_failed);
  XImage* image = screen->image.get();
  auto format = pixel_format(image->bits_per_pixel, image->byte_order == MSBFirst, image->red_mask, image->green_mask,
                             image->blue_mask);
  if (!format) return fw::fail(buffer_failed);
  auto segment = make_shm_segment(d, std::size_t(image->bytes_per_line) * image->height);
  if (!segment) return fw::fail(buffer_failed);
  screen->segment = std::move(*segment);
  image->data = screen->segment->info.shmaddr;
  image->obdata = reinterpret_cast<char*>(&screen->segment->info);
  std::memset(image->data, 0, screen->segment->size);
  bool native = std::endian::native == std::endian::little && !format->msb_first && format->blue_shift == 0 &&
                format->green_shift == 8 && format->red_shift == 16;
  if (!native) {
    screen->convert = format;
    screen->converted.assign(std::size_t{rect.w} * rect.h * 4, 0);
  }

  int event_base, error_base;
  screen->xfixes = XFixesQueryExtension(d, &event_base, &error_base) && XFixesQueryVersion(d, &major, &minor) && major >= 2;
  return std::unique_ptr<RecordingScreen>(std::move(screen));
}

}  // namespace platform
