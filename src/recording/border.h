// The recording border window: a red 3-pixel frame around the recorded rectangle on
// a thread of its own, "kelvo-record-bo"; the handle other threads keep closes it.
#pragma once

#include <memory>

#include "framework/types.h"
#include "src/shell/rect.h"

namespace platform {
class Signal;
}

namespace kelvo::recording {

// What the starter keeps of a border: closing it returns at once; the border thread then takes the
// window away and ends.
struct BorderWindow {
  std::shared_ptr<platform::Signal> close;
};

// Starts the border thread and waits up to 2 s for its window. Errors: the thread's reason, "timed
// out waiting on channel", "channel is empty and sending half is closed". A border whose window
// comes after the wait closes itself at once.
fw::Result<BorderWindow> spawn_border_window(const Rect& rect);

// Asks the border to close; returns at once. Closing twice, or a border already gone, is fine.
void close_border_window(const BorderWindow& border);

}  // namespace kelvo::recording
