// Monitors and the grab: RandR monitors in physical pixels and an MIT-SHM copy of the root window
// turned into RGBA on X11, or the desktop's Screenshot portal on Wayland, behind an interface (the tests' fake is in tests/support/fakes/display.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"
#include "platform/rect.h"

namespace platform {

struct Monitor {
  std::string name;
  Rect rect;  // physical pixels of the virtual desktop
  bool primary = false;
  // The GDK monitor scale factor, which is the devicePixelRatio of a web view on this monitor.
  double scale = 1.0;
  // On Wayland: the monitor in the compositor's own coordinates (GDK's geometry), in which the
  // desktop's screenshot is laid out.
  Rect layout;
};

class Display {
 public:
  virtual ~Display() = default;
  // Every monitor, left to right (ties top to bottom); exactly one is primary unless the list is
  // empty. Errors read "enumerate monitors: " and the reason.
  virtual fw::Result<std::vector<Monitor>> monitors() = 0;
  // One RGBA image per monitor, in the order given, all taken in one copy of the screen, alpha
  // always 255; parts of a monitor outside the screen are opaque black. Errors read
  // "capture monitor: " and the reason.
  virtual fw::Result<std::vector<fw::RgbaImage>> grab(const std::vector<Monitor>& monitors) = 0;
  // Makes a first grab of these monitors as quick as later ones, where that costs the user nothing.
  virtual void prepare(const std::vector<Monitor>& monitors) { (void)grab(monitors); }
};

// The display of the session's form (kelvo::platform::on_wayland): X11's, or Wayland's monitors
// with the desktop's Screenshot portal.
fw::Result<std::unique_ptr<Display>> open_display();

// GDK's monitors on Wayland (geometry × scale, in physical pixels) and a grab through the
// Screenshot portal, cut per monitor. The monitors are read on GTK's thread.
class WaylandDisplay final : public Display {
 public:
  fw::Result<std::vector<Monitor>> monitors() override;
  fw::Result<std::vector<fw::RgbaImage>> grab(const std::vector<Monitor>& monitors) override;
  // Nothing: a screenshot at start would ask GNOME's question before the user pressed a key.
  void prepare(const std::vector<Monitor>&) override {}
};

// The display named by DISPLAY, on a connection of its own. Safe to use from several threads.
class X11Display final : public Display {
 public:
  static fw::Result<std::unique_ptr<X11Display>> open();
  ~X11Display() override;
  fw::Result<std::vector<Monitor>> monitors() override;
  fw::Result<std::vector<fw::RgbaImage>> grab(const std::vector<Monitor>& monitors) override;
  // False where the server cannot share memory with us (then the grab uses XGetImage).
  bool shared_memory() const;

 private:
  struct Impl;
  explicit X11Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- the rules, apart from the server ----------------------------------------------------------

// One entry of XRRGetMonitors.
struct RandrMonitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
  bool automatic = false;
};

// The monitors the program uses from RandR's list: empty ones dropped; an automatic monitor
// dropped when it overlaps a user-defined one (the server keeps listing the whole screen beside
// monitors set with --setmonitor, covering it or not); ordered by x, then y, then as listed. The
// primary is RandR's primary, else the one containing (0,0), else the first. Scales are 1.
std::vector<Monitor> select_monitors(const std::vector<RandrMonitor>& listed);

// The portal's one image of the desktop cut into one image per monitor, each monitor.rect.w ×
// rect.h. The image spans the monitors' layouts at one scale of its own, which is read from its
// width; a monitor whose pixels are not the image's there is resampled to its own. What the image
// does not show is opaque black.
std::vector<fw::RgbaImage> cut_screenshot(const fw::RgbaImage& shot, const std::vector<Monitor>& monitors);

// A monitor's physical pixels from its place in the compositor's coordinates: those are physical
// pixels already where the compositor lays monitors out so (GNOME's default layout mode), else
// logical ones, the geometry times the scale.
Rect physical_rect(const Rect& layout, int scale, bool physical_layout);

// Whether the rectangles together cover every pixel of the target.
bool covered(const Rect& target, const std::vector<Rect>& cover);

// The layout of a 32-bit X image pixel.
struct PixelFormat {
  bool msb_first = false;
  int red_shift = 16;
  int green_shift = 8;
  int blue_shift = 0;
};
// Nothing unless pixels are 32 bits with a whole byte per colour.
std::optional<PixelFormat> pixel_format(int bits_per_pixel, bool msb_first, unsigned long red_mask,
                                        unsigned long green_mask, unsigned long blue_mask);

// Copies width x height pixels into RGBA. Alpha is always 255: X11's fourth byte is padding.
void copy_to_rgba(const std::uint8_t* source, std::size_t source_stride, const PixelFormat& format, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* target, std::size_t target_stride);

}  // namespace platform
