// Our connections opened, used and closed on several threads at once, with nothing else in the
// process holding one: exits 0 once every thread is done, sooner and otherwise where the heap
// is damaged.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "framework/x11.h"

#include <X11/extensions/shape.h>

int main() {
  // The locks alone: the connections must keep Xlib's and libXext's shared tables whole themselves.
  if (!XInitThreads()) return 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) {
        auto display = fw::x11::open_display();
        if (!display) {
          std::fprintf(stderr, "%s\n", display.error().c_str());
          std::exit(2);
        }
        // An extension's first use joins the connection to libXext's tables.
        int event_base = 0, error_base = 0;
        XShapeQueryExtension(display->get(), &event_base, &error_base);
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}
