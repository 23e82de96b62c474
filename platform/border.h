// The recording border: an override-redirect X window of a 3-pixel red frame around a rectangle
// that lets every click through, on a connection of its own.
#pragma once

#include <functional>

#include "framework/types.h"
#include "platform/rect.h"
#include "platform/signal.h"

namespace platform {

// Shows the frame around `rect` (the window at x − 3, y − 3, of (w + 6) × (h + 6)), tells
// `shown` (success, or the reason it could not be shown), and keeps it above other windows until
// `close` is raised; then the window goes and this returns. Returns at once after a failure.
void run_border_window(const Rect& rect, const Signal& close, const std::function<void(fw::Result<void>)>& shown);

}  // namespace platform
