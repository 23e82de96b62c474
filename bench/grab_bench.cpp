// The grab per monitor (MIT-SHM copy of the root and the RGBA conversion), against plain XGetImage
// of the same area in the same run; and the recording's frame (ScreenGrabber::grab plus
// sample_cursor of 1920 × 1080) against a bare XShmGetImage of it. Measures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "platform/display.h"
#include "src/recording/screen_grabber.h"
#include "src/recording/recording_format.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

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

  // The recording's frame: the copy out of the shared image plus the cursor's sampling and patch.
  constexpr double frame_period_ms = kelvo::recording_format::frame_ms;
  kelvo::Rect frame{0, 0, 1920, 1080};
  auto grabber = kelvo::ScreenGrabber::open(frame);
  if (!grabber) {
    std::fprintf(stderr, "grab_bench: %s\n", grabber.error().c_str());
    XCloseDisplay(plain);
    return 1;
  }
  XWarpPointer(plain, None, DefaultRootWindow(plain), 0, 0, 0, 0, 960, 540);
  XSync(plain, False);
  std::vector<std::uint8_t> buffer;
  int patches = 0, samples = 0;
  double recorded = mean_ms([&] {
    grabber->grab(buffer);
    patches += grabber->sample_cursor(1920, 1080, 0, 0).patch.has_value();
    ++samples;
  });
  int screen = DefaultScreen(plain);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(plain, DefaultVisual(plain, screen), DefaultDepth(plain, screen), ZPixmap, nullptr,
                                  &info, frame.w, frame.h);
  double bare = -1;
  if (image) {
    info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    if (info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(plain, &info)) {
      XSync(plain, False);
      shmctl(info.shmid, IPC_RMID, nullptr);
      bare = mean_ms([&] { ok &= XShmGetImage(plain, DefaultRootWindow(plain), image, 0, 0, AllPlanes) != 0; });
      XShmDetach(plain, &info);
      XSync(plain, False);
      shmdt(info.shmaddr);
    }
    image->data = nullptr;
    XDestroyImage(image);
  }
  std::printf("\nrecording frame 1920x1080, %d rounds each (a cursor patch in %d of %d samplings)\n", rounds, patches,
              samples);
  std::printf("%-34s %10s %14s\n", "", "ms", "of 33.3 ms");
  std::printf("%-34s %10.2f %13.1f%%\n", "grab + sample_cursor", recorded, 100 * recorded / frame_period_ms);
  std::printf("%-34s %10.2f %13.1f%%%s\n", "bare XShmGetImage", bare, 100 * bare / frame_period_ms,
              bare < 0 ? "  (no shared memory)" : "");
  std::printf("%-34s %10.2f %13s  (target: grab + sample_cursor <= 10%%)\n", "overhead over XShmGetImage", recorded - bare, "");
  XCloseDisplay(plain);
  return 0;
}
