// What a user sees of a capture, read from the X server's own pixels: a few single root-window
// pixels per monitor, each either the desktop as it was, the same pixel under the veil, or
// something else (a black or stale surface). The desktop is a plain colour set on the root window,
// a different one each round, so a picture left from an earlier capture cannot pass as this one's.
// Include after gtest: Xlib's macros clash with it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace xtools {

using Rgb = std::array<int, 3>;

struct ProbeRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The monitors as RandR lists them; the whole screen when it lists none.
inline std::vector<ProbeRect> probe_monitors(Display* d) {
  std::vector<ProbeRect> out;
  int count = 0;
  if (XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &count)) {
    for (int i = 0; i < count; ++i) out.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
    XRRFreeMonitors(m);
  }
  // RandR also lists the automatic whole-screen monitor once user-defined ones cover it.
  auto contains = [](const ProbeRect& a, const ProbeRect& b) {
    return a.x <= b.x && a.y <= b.y && a.x + a.w >= b.x + b.w && a.y + a.h >= b.y + b.h &&
           (a.w != b.w || a.h != b.h);
  };
  std::vector<ProbeRect> kept;
  for (const auto& m : out) {
    bool covers = false;
    for (const auto& other : out) covers = covers || contains(m, other);
    if (!covers) kept.push_back(m);
  }
  out = kept;
  if (out.empty()) out.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
  return out;
}

// Three points low on each monitor: away from the hint at the top and the pointer's loupe, which
// the probe keeps in the top left corner.
inline std::vector<std::pair<int, int>> probe_points(const std::vector<ProbeRect>& monitors) {
  std::vector<std::pair<int, int>> points;
  for (const auto& m : monitors)
    for (double fx : {0.2, 0.5, 0.8}) points.push_back({m.x + int(m.w * fx), m.y + int(m.h * 0.85)});
  return points;
}

inline Rgb root_pixel(Display* d, int x, int y) {
  XImage* xi = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!xi) return {-1, -1, -1};
  unsigned long p = XGetPixel(xi, 0, 0);
  XDestroyImage(xi);
  return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
}

enum class Seen { desktop, veiled, foreign };

// The veil darkens the frozen frame to 60 %; rendering rounds a little either way.
inline Seen classify(const Rgb& pixel, const Rgb& desktop) {
  auto near = [&](double factor) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(pixel[c] - int(desktop[c] * factor + 0.5)) > 4) return false;
    return true;
  };
  if (near(1.0)) return Seen::desktop;
  if (near(0.6)) return Seen::veiled;
  return Seen::foreign;
}

// Where a monitor shows the overlay's hint once its page has drawn: the middle of the hint's top
// padding, clear of its text and border (the page puts the hint 12 px from the top, centred).
inline std::pair<int, int> hint_point(const ProbeRect& m) { return {m.x + m.w / 2, m.y + 16}; }

// The hint's surface over the veiled frame: the page's material, white (or the dark theme's
// grey) at 96 %. Neither the desktop, its veiled shade nor black passes for it.
inline bool shows_hint(const Rgb& pixel, const Rgb& desktop) {
  auto over = [&](const Rgb& material) {
    constexpr double alpha = 0xf5 / 255.0;
    for (int c = 0; c < 3; ++c)
      if (std::abs(pixel[c] - int(material[c] * alpha + desktop[c] * 0.6 * (1 - alpha) + 0.5)) > 4) return false;
    return true;
  };
  return over({255, 255, 255}) || over({0x1e, 0x1e, 0x20});
}

// Desktop colours whose veiled shades are far from each other, from black and from every colour.
inline Rgb desktop_colour(int round) {
  static constexpr Rgb colours[] = {{200, 120, 60}, {60, 180, 200}, {230, 220, 90}, {120, 210, 120}, {210, 110, 200}};
  return colours[round % 5];
}

// The desktop as a compositing window manager paints it too: a root pixmap of that colour. Returns
// once the screen shows it.
inline void set_desktop(Display* d, const Rgb& c) {
  const int x = DisplayWidth(d, DefaultScreen(d)) / 2, y = DisplayHeight(d, DefaultScreen(d)) - 5;
  if (root_pixel(d, x, y) == c) return;
  char colour[16];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", c[0], c[1], c[2]);
  std::system((std::string("hsetroot -solid '") + colour + "' >/dev/null 2>&1").c_str());
  XSync(d, False);
  for (int i = 0; i < 200 && root_pixel(d, x, y) != c; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

inline void press_key(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

struct VeilRound {
  // Milliseconds from the key to every point veiled; nothing when the veil never came.
  std::optional<double> veiled_ms;
  // The first pixel that was neither the desktop nor the veiled frame, as "x,y r,g,b after ms".
  std::optional<std::string> foreign;
};

// Sets this round's desktop, presses the key and polls the points until all are veiled, noting
// the first foreign pixel on the way; then, for `watch_ms`, every point must stay veiled while
// the overlay takes over from what showed first. `each_poll` runs between polls (the benchmark
// notes the overlays' map state there).
template <typename EachPoll>
VeilRound veil_round(Display* d, const std::vector<std::pair<int, int>>& points, const Rgb& desktop, KeySym key,
                     int timeout_ms, int watch_ms, EachPoll&& each_poll) {
  using Clock = std::chrono::steady_clock;
  set_desktop(d, desktop);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 2, 2);
  XSync(d, False);
  VeilRound result;
  const auto start = Clock::now();
  press_key(d, key);
  auto note = [&](int x, int y, const Rgb& pixel, const char* when) {
    if (result.foreign) return;
    char text[128];
    std::snprintf(text, sizeof text, "%d,%d %d,%d,%d after %.0f ms%s", x, y, pixel[0], pixel[1], pixel[2],
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count(), when);
    result.foreign = text;
  };
  while (Clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
    bool all_veiled = true;
    for (auto [x, y] : points) {
      Rgb pixel = root_pixel(d, x, y);
      Seen seen = classify(pixel, desktop);
      if (seen == Seen::foreign) note(x, y, pixel, "");
      all_veiled = all_veiled && seen == Seen::veiled;
    }
    if (all_veiled) {
      result.veiled_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    each_poll();
  }
  if (!result.veiled_ms) return result;
  const auto watch_end = Clock::now() + std::chrono::milliseconds(watch_ms);
  while (Clock::now() < watch_end) {
    for (auto [x, y] : points) {
      Rgb pixel = root_pixel(d, x, y);
      if (classify(pixel, desktop) != Seen::veiled) note(x, y, pixel, ", once veiled");
    }
    each_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return result;
}

// Waits until every point shows the desktop again (the overlays went away); false after the
// timeout. On the way only the veiled frame may show; anything else is noted in `foreign`.
inline bool desktop_back(Display* d, const std::vector<std::pair<int, int>>& points, const Rgb& desktop,
                         int timeout_ms, std::optional<std::string>* foreign = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    bool all = true;
    for (auto [x, y] : points) {
      Rgb pixel = root_pixel(d, x, y);
      Seen seen = classify(pixel, desktop);
      if (seen == Seen::foreign && foreign && !*foreign) {
        char text[128];
        std::snprintf(text, sizeof text, "%d,%d %d,%d,%d %.0f ms after Escape", x, y, pixel[0], pixel[1], pixel[2],
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        *foreign = text;
      }
      all = all && seen == Seen::desktop;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace xtools
