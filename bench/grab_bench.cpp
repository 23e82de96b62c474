// The grab per monitor (MIT-SHM copy of the root and the RGBA conversion), against plain XGetImage
// of the same area in the same run. Measures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "platform/display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int rounds = 50;

double mean_ms(const std::function<void()>& body) {
  for (int i = 0; i < 3; ++i) body();  // warm-up: the shared segment is made on the first grab
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  auto display = platform::X11Display::open();
  if (!display) {
    std::fprintf(stderr, "grab_bench: %s\n", display.error().c_str());
    return 1;
  }
  auto monitors = (*display)->monitors();
  if (!monitors) {
    std::fprintf(stderr, "grab_bench: %s\n", monitors.error().c_str());
    return 1;
  }
  ::Display* plain = XOpenDisplay(nullptr);
  if (!plain) return 1;
  std::printf("grab_bench: %d rounds each; shared memory %s\n", rounds, (*display)->shared_memory() ? "yes" : "no");
  std::printf("%-16s %-20s %12s %16s %8s\n", "monitor", "rect", "grab ms", "XGetImage ms", "ratio");
  for (const platform::Monitor& m : *monitors) {
    bool ok = true;
    double grab = mean_ms([&] { ok &= bool((*display)->grab({m})); });
    double reference = mean_ms([&] {
      XImage* image = XGetImage(plain, DefaultRootWindow(plain), m.rect.x, m.rect.y, m.rect.w, m.rect.h, AllPlanes, ZPixmap);
      ok &= image != nullptr;
      if (image) XDestroyImage(image);
    });
    char rect[32];
    std::snprintf(rect, sizeof rect, "%ux%u%+d%+d", m.rect.w, m.rect.h, m.rect.x, m.rect.y);
    std::printf("%-16s %-20s %12.2f %16.2f %7.1fx%s\n", m.name.c_str(), rect, grab, reference, reference / grab,
                ok ? "" : "  (a call failed)");
  }
  bool ok = true;
  double all = mean_ms([&] { ok &= bool((*display)->grab(*monitors)); });
  std::int64_t right = 0, bottom = 0;
  for (const platform::Monitor& m : *monitors) right = std::max(right, m.rect.right()), bottom = std::max(bottom, m.rect.bottom());
  double reference = mean_ms([&] {
    XImage* image = XGetImage(plain, DefaultRootWindow(plain), 0, 0, static_cast<unsigned>(right), static_cast<unsigned>(bottom),
                              AllPlanes, ZPixmap);
    ok &= image != nullptr;
    if (image) XDestroyImage(image);
  });
  std::printf("%-16s %-20s %12.2f %16.2f %7.1fx%s\n", "all at once", "", all, reference, reference / all,
              ok ? "" : "  (a call failed)");
  XCloseDisplay(plain);
  return 0;
}
