// The recording's view of the screen: on X11 an MIT-SHM copy of one rectangle of the root window
// and the pointer's cursor through XFixes, on Wayland a screen cast (screen_recording_wayland.h);
// behind an interface (the tests' fake is in
// tests/support/fakes/screen_recording.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"
#include "platform/rect.h"

namespace platform {

// The cursor image as XFixes gives it.
struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, rows top-down, width × height
  std::string name;                 // empty when the cursor has none
};

// One reading of the cursor.
struct CursorReading {
  std::int32_t x = 0;  // the hot spot on the screen
  std::int32_t y = 0;
  unsigned long serial = 0;          // changes whenever the cursor image changes
  std::optional<CursorImage> image;  // left out when the caller already knows this serial
};

class RecordingScreen {
 public:
  virtual ~RecordingScreen() = default;
  // Copies the rectangle from the screen; false when the copy failed, and then the image keeps
  // the pixels of the last copy.
  virtual bool refresh() = 0;
  // The image of the last copy: rows top-down, stride() bytes apart, each pixel the bytes B, G,
  // R and one without meaning.
  virtual const std::uint8_t* pixels() const = 0;
  virtual std::size_t stride() const = 0;
  // The cursor now, or nothing when it cannot be read. `known` tells whether the caller has the
  // image of a serial already.
  virtual std::optional<CursorReading> cursor(const std::function<bool(unsigned long)>& known) = 0;
  // True once the screen can give no more frames (a cast the desktop or the user ended).
  virtual bool ended() const { return false; }
  // False where clicks, the wheel and keys cannot be had beside the screen (Wayland).
  virtual bool has_input() const { return true; }
};

// The screen for the rectangle: a cast on a Wayland session, else DISPLAY's on a connection of its
// own. Errors on X11: "could not open the screen for recording" (no connection), "could not
// allocate the recording buffer" (no shared image of that size); on Wayland, the cast's.
fw::Result<std::unique_ptr<RecordingScreen>> open_recording_screen(const Rect& rect);

}  // namespace platform
