// Timestamps of the capture's steps on GLib's monotonic clock (CLOCK_MONOTONIC, which an outside
// benchmark reads as well).
#include "framework/trace.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace fw {

namespace {

bool timing_on() {
  static const bool on = [] {
    const char* domains = g_getenv("G_MESSAGES_DEBUG");
    return domains && (std::strstr(domains, "kelvo-timing") || std::strcmp(domains, "all") == 0);
  }();
  return on;
}

}  // namespace

void trace_step(const char* step) {
  if (!timing_on()) return;
  std::fprintf(stderr, "kelvo-timing: %s %.1f\n", step, static_cast<double>(g_get_monotonic_time()) / 1000.0);
}

}  // namespace fw
