// Monitors and the grab over RandR 1.5 and MIT-SHM.
#include "platform/display.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

#include <gdk/gdk.h>

#include "framework/pages.h"
#include "framework/x11.h"
#include "platform/shm.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace platform {

// ---- rules ----------------------------------------------------------------------------------

bool covered(const Rect& target, const std::vector<Rect>& cover) {
  if (target.empty()) return true;
  // Cut the target along every edge of the cover; each cell is then wholly in or out.
  std::set<std::int64_t> xs{target.x, target.right()}, ys{target.y, target.bottom()};
  for (const Rect& r : cover) {
    if (auto part = intersect(r, target)) {
      xs.insert({part->x, part->right()});
      ys.insert({part->y, part->bottom()});
    }
  }
  for (auto x = xs.begin(); std::next(x) != xs.end(); ++x) {
    for (auto y = ys.begin(); std::next(y) != ys.end(); ++y) {
      bool in = std::any_of(cover.begin(), cover.end(), [&](const Rect& r) { return r.contains(*x, *y); });
      if (!in) return false;
    }
  }
  return true;
}

std::vector<Monitor> select_monitors(const std::vector<RandrMonitor>& listed) {
  struct Entry {
    Monitor monitor;
    bool automatic;
  };
  std::vector<Entry> entries;
  std::vector<Rect> user_defined;
  for (const RandrMonitor& m : listed) {
    if (m.width <= 0 || m.height <= 0) continue;
    Rect rect{m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)};
    entries.push_back({Monitor{m.name, rect, m.primary, 1.0}, m.automatic});
    if (!m.automatic) user_defined.push_back(rect);
  }
  // The server lists its automatic monitor of the whole screen beside monitors defined without an
  // output, whether they cover the screen or not; one of an output apart from them stays.
  std::erase_if(entries, [&](const Entry& e) {
    return e.automatic && std::any_of(user_defined.begin(), user_defined.end(),
                                      [&](const Rect& r) { return intersect(r, e.monitor.rect).has_value(); });
  });

  std::vector<Monitor> monitors;
  for (Entry& e : entries) monitors.push_back(std::move(e.monitor));
  std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
    return a.rect.x != b.rect.x ? a.rect.x < b.rect.x : a.rect.y < b.rect.y;
  });

  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  if (primary == monitors.end())
    primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.rect.contains(0, 0); });
  if (primary == monitors.end()) primary = monitors.begin();
  for (auto it = monitors.begin(); it != monitors.end(); ++it) it->primary = it == primary;
  return monitors;
}

std::optional<PixelFormat> pixel_format(int bits_per_pixel, bool msb_first, unsigned long red_mask,
                                        unsigned long green_mask, unsigned long blue_mask) {
  auto shift_of = [](unsigned long mask) -> std::optional<int> {
    if (mask == 0) return std::nullopt;
    int shift = std::countr_zero(mask);
    if ((mask >> shift) != 0xff || shift % 8 != 0) return std::nullopt;
    return shift;
  };
  auto r = shift_of(red_mask), g = shift_of(green_mask), b = shift_of(blue_mask);
  if (bits_per_pixel != 32 || !r || !g || !b) return std::nullopt;
  return PixelFormat{msb_first, *r, *g, *b};
}

namespace {

// One row with whole-word loads and stores and shifts by one amount each: vector code once the
// compiler may check at run time that the rows do not overlap (-O2 alone does not).
[[gnu::noinline, gnu::optimize("vect-cost-model=dynamic")]] void row_to_rgba(const std::uint8_t* __restrict s,
                                                                             std::uint8_t* __restrict t,
                                                                             std::uint32_t width, unsigned rs,
                                                                             unsigned gs, unsigned bs) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t p;
    std::memcpy(&p, s + 4 * std::size_t{x}, 4);
    std::uint32_t r = (p >> rs) & 0xff, g = (p >> gs) & 0xff, b = (p >> bs) & 0xff, rgba;
    if constexpr (std::endian::native == std::endian::little) {
      rgba = r | g << 8 | b << 16 | 0xff000000u;
    } else {
      rgba = r << 24 | g << 16 | b << 8 | 0xffu;
    }
    std::memcpy(t + 4 * std::size_t{x}, &rgba, 4);
  }
}

}  // namespace

void copy_to_rgba(const std::uint8_t* source, std::size_t source_stride, const PixelFormat& format, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* target, std::size_t target_stride) {
  // A word loaded in the other byte order has each byte-aligned channel mirrored.
  bool mirrored = format.msb_first != (std::endian::native == std::endian::big);
  auto shift = [&](int s) { return static_cast<unsigned>(mirrored ? 24 - s : s); };
  for (std::uint32_t y = 0; y < height; ++y)
    row_to_rgba(source + y * source_stride, target + y * target_stride, width, shift(format.red_shift),
                shift(format.green_shift), shift(format.blue_shift));
}

namespace {

fw::RgbaImage opaque_black(const Rect& rect) {
  fw::RgbaImage image{rect.w, rect.h, fw::Bytes(std::size_t{rect.w} * rect.h * 4, 0)};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

std::optional<Rect> bounding(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  std::int64_t left = monitors[0].rect.x, top = monitors[0].rect.y, right = left, bottom = top;
  for (const Monitor& m : monitors) {
    left = std::min<std::int64_t>(left, m.rect.x);
    top = std::min<std::int64_t>(top, m.rect.y);
    right = std::max(right, m.rect.right());
    bottom = std::max(bottom, m.rect.bottom());
  }
  return rect_between(left, top, right, bottom);
}


// GDK's scale for the monitor at a physical rectangle. GDK lives on the main loop's thread, so a
// call from elsewhere is handed to that loop and waited for.
double gdk_scale_here(const Rect& rect) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 1.0;
  std::int64_t cx = rect.x + std::int64_t{rect.w} / 2, cy = rect.y + std::int64_t{rect.h} / 2;
  int fallback = 1;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    int scale = gdk_monitor_get_scale_factor(monitor);
    if (i == 0) fallback = scale;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    Rect physical{g.x * scale, g.y * scale, static_cast<std::uint32_t>(std::max(0, g.width * scale)),
                  static_cast<std::uint32_t>(std::max(0, g.height * scale))};
    if (physical.contains(cx, cy)) return scale;
  }
  return fallback;
}

std::vector<double> gdk_scales(const std::vector<Monitor>& monitors) {
  auto all = [&] {
    std::vector<double> scales;
    for (const Monitor& m : monitors) scales.push_back(gdk_scale_here(m.rect));
    return scales;
  };
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    auto scales = all();
    g_main_context_release(context);
    return scales;
  }
  std::packaged_task<std::vector<double>()> task(all);
  auto result = task.get_future();
  g_main_context_invoke(
      context,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<std::vector<double>()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return result.get();
}

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image) XDestroyImage(image);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* monitors) const {
    if (monitors) XRRFreeMonitors(monitors);
  }
};

}  // namespace

// ---- X11 ------------------------------------------------------------------------------------

struct X11Display::Impl {
  std::mutex mutex;
  fw::x11::DisplayPtr display;
  ::Window root = 0;
  bool randr15 = false;
  bool shm = false;
  std::unique_ptr<ShmSegment> segment;

  // A segment of at least `size` bytes, or the system's reason.
  fw::Result<ShmSegment*> segment_of(std::size_t size) {
    if (segment && segment->size >= size) return segment.get();
    segment.reset();
    auto fresh = make_shm_segment(display.get(), size);
    if (!fresh) return fw::fail(fresh.error());
    fw::populate_pages((*fresh)->info.shmaddr, size);
    segment = std::move(*fresh);
    return segment.get();
  }

  fw::Result<ImagePtr> copy_root(const Rect& box) {
    ::Display* d = display.get();
    int screen = DefaultScreen(d);
    if (shm) {
      ImagePtr image(XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, nullptr,
                                     box.w, box.h));
      if (image) {
        auto seg = segment_of(std::size_t(image->bytes_per_line) * image->height);
        if (seg) {
          image->data = (*seg)->info.shmaddr;
          image->obdata = reinterpret_cast<char*>(&(*seg)->info);
          if (XShmGetImage(d, root, image.get(), box.x, box.y, AllPlanes)) return image;
          auto error = fw::x11::sync(d);
          return fw::fail("XShmGetImage failed" + (error ? ": " + error->text : std::string()));
        }
        // Memory the server cannot share (a remote display): plain copies from now on.
        shm = false;
      }
    }
    ImagePtr image(XGetImage(d, root, box.x, box.y, box.w, box.h, AllPlanes, ZPixmap));
    if (!image) {
      auto error = fw::x11::sync(d);
      return fw::fail("XGetImage failed" + (error ? ": " + error->text : std::string()));
    }
    return image;
  }
};

X11Display::X11Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Display::~X11Display() = default;

fw::Result<std::unique_ptr<X11Display>> X11Display::open() {
  auto display = fw::x11::open_display();
  if (!display) return fw::fail(display.error());
  auto impl = std::make_unique<Impl>();
  ::Display* d = display->get();
  impl->root = DefaultRootWindow(d);
  int event_base, error_base, major = 0, minor = 0;
  impl->randr15 = XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
                  (major > 1 || (major == 1 && minor >= 5));
  Bool pixmaps;
  impl->shm = XShmQueryVersion(d, &major, &minor, &pixmaps);
  impl->display = std::move(*display);
  return std::unique_ptr<X11Display>(new X11Display(std::move(impl)));
}

bool X11Display::shared_memory() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shm;
}

fw::Result<std::vector<Monitor>> X11Display::monitors() {
  std::vector<Monitor> monitors;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->randr15) return fw::fail("enumerate monitors: the X server does not offer RandR 1.5");
    ::Display* d = impl_->display.get();
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> info(XRRGetMonitors(d, impl_->root, True, &count));
    if (!info) {
      auto error = fw::x11::sync(d);
      return fw::fail("enumerate monitors: XRRGetMonitors failed" + (error ? ": " + error->text : std::string()));
    }
    std::vector<RandrMonitor> listed;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = info.get()[i];
      fw::x11::XPtr<char> name(XGetAtomName(d, m.name));
      listed.push_back({name ? name.get() : "", m.x, m.y, m.width, m.height, m.primary != 0, m.automatic != 0});
    }
    fw::x11::take_error(d);  // an atom without a name is only a missing label
    monitors = select_monitors(listed);
  }
  // Outside the lock: this may wait for the main thread, which may want the lock itself.
  auto scales = gdk_scales(monitors);
  for (std::size_t i = 0; i < monitors.size(); ++i) monitors[i].scale = scales[i];
  return monitors;
}

fw::Result<std::vector<fw::RgbaImage>> X11Display::grab(const std::vector<Monitor>& monitors) {
  std::lock_guard lock(impl_->mutex);
  ::Display* d = impl_->display.get();
  std::vector<fw::RgbaImage> images;
  auto wanted = bounding(monitors);
  if (!wanted) {
    for (const Monitor& m : monitors) images.push_back(opaque_black(m.rect));
    return images;
  }
  ::Window root_return;
  int rx, ry;
  unsigned root_w = 0, root_h = 0, border, depth;
  if (!XGetGeometry(d, impl_->root, &root_return, &rx, &ry, &root_w, &root_h, &border, &depth))
    return fw::fail("capture monitor: cannot read the size of the screen");
  auto box = intersect(*wanted, Rect{0, 0, root_w, root_h});

  ImagePtr copy;
  std::optional<PixelFormat> format;
  if (box) {
    auto image = impl_->copy_root(*box);
    if (!image) return fw::fail("capture monitor: " + image.error());
    copy = std::move(*image);
    format = pixel_format(copy->bits_per_pixel, copy->byte_order == MSBFirst, copy->red_mask, copy->green_mask,
                          copy->blue_mask);
    if (!format)
      return fw::fail("capture monitor: unsupported pixel format (depth " + std::to_string(copy->depth) + ", " +
                      std::to_string(copy->bits_per_pixel) + " bits per pixel)");
  }
  for (const Monitor& m : monitors) {
    auto inside = box ? intersect(m.rect, *box) : std::nullopt;
    const std::size_t size = std::size_t{m.rect.w} * m.rect.h * 4;
    fw::RgbaImage image = inside && *inside == m.rect ? fw::RgbaImage{m.rect.w, m.rect.h, fw::populated_bytes(size)}
                                                      : opaque_black(m.rect);
    if (inside) {
      const auto* source = reinterpret_cast<const std::uint8_t*>(copy->data) +
                           std::size_t(inside->y - box->y) * copy->bytes_per_line + std::size_t(inside->x - box->x) * 4;
      std::uint8_t* target =
          image.pixels.data() + (std::size_t(inside->y - m.rect.y) * m.rect.w + std::size_t(inside->x - m.rect.x)) * 4;
      copy_to_rgba(source, copy->bytes_per_line, *format, inside->w, inside->h, target, std::size_t{m.rect.w} * 4);
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace platform
