// A test window repainted from a thread and a connection of its own, so that a recording of it
// always has something changing, until the painter is stopped. Include after gtest: Xlib's macros
// clash with it.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace xtools {

class Painter {
 public:
  // Draws picture `step` of the window; called every `period` until stopped.
  using Picture = std::function<void(Display*, Window, GC, int step)>;

  Painter() = default;
  Painter(Window window, std::chrono::milliseconds period, Picture picture) {
    thread_ = std::thread([this, window, period, picture = std::move(picture)] {
      Display* own = XOpenDisplay(nullptr);
      if (!own) return;
      GC gc = XCreateGC(own, window, 0, nullptr);
      for (int step = 0; !done_; ++step) {
        picture(own, window, gc, step);
        XFlush(own);
        std::this_thread::sleep_for(period);
      }
      XFreeGC(own, gc);
      XCloseDisplay(own);
    });
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A grey window crossed by a yellow bar that moves on at every step, for a recording that shows
// motion.
inline Painter::Picture moving_bar(int width, int height) {
  return [width, height](Display* own, Window w, GC gc, int step) {
    XSetForeground(own, gc, 0x808080);
    XFillRectangle(own, w, gc, 0, 0, unsigned(width), unsigned(height));
    XSetForeground(own, gc, 0xffd000);
    XFillRectangle(own, w, gc, (step * 12) % width, 0, 80, unsigned(height));
  };
}

}  // namespace xtools
