// The program's own timestamps of a capture's steps, for the overlay benchmark: printed to
// standard error on the monotonic clock when G_MESSAGES_DEBUG names kelvo-timing (or all).
#pragma once

namespace fw {

// Prints "kelvo-timing: <step> <milliseconds>" when timing is on; costs one check otherwise.
void trace_step(const char* step);

}  // namespace fw
