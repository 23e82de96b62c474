// Quit signals through GLib's own signal source, which turns them into main-loop events.
#include "framework/signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <memory>

namespace fw {

namespace {

struct Watch {
  std::function<void(int)> handler;
  int signal;
};

}  // namespace

void on_quit_signals(std::function<void(int)> on_signal) {
  auto shared = std::make_shared<std::function<void(int)>>(std::move(on_signal));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Kept for the life of the process, as the source is.
    auto* watch = new Watch{*shared, signal};
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          w->handler(w->signal);
          return G_SOURCE_CONTINUE;
        },
        watch);
  }
}

}  // namespace fw
