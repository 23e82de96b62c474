// The session's end and the terminal's interrupt: SIGTERM, SIGINT and SIGHUP delivered on the
// main loop instead of ending the process where it stands.
#pragma once

#include <functional>

namespace fw {

// From now on each of the three signals calls `on_signal` with its number on the main thread;
// the process no longer ends by them. Call on the main thread once the loop's context exists.
void on_quit_signals(std::function<void(int signal)> on_signal);

}  // namespace fw
