// Runs the thread's default GLib main context until a condition holds, for tests whose bus calls,
// signals and file monitors are delivered there.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace testsupport {

// True once `done()` holds; false when `ms` have passed first.
template <typename F>
bool pump_until(F done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace testsupport
