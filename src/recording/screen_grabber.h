// Screen and cursor capture of a recording: the rectangle copied once per frame,
// and the cursor classified, located in output pixels and drawn into a patch of the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/types.h"
#include "platform/screen_recording.h"
#include "src/shell/rect.h"

namespace kelvo {

// The capture with the cursor drawn in, over the box left, top (inclusive) to right, bottom
// (exclusive) in capture pixels; (right − left) × 4 bytes per row, B, G, R, X.
struct CursorPatch {
  std::vector<std::uint8_t> pixels;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct CursorSample {
  std::int32_t shape = -1;  // the events file's shape code; −1 no visible cursor
  double x = 0;             // the hot spot in output pixels, one decimal
  double y = 0;
  std::optional<CursorPatch> patch;
};

// The shape code of a cursor by its name: CSS names and their X cursor-font aliases give 0 to 13;
// no name or any other 14.
std::int32_t cursor_shape_code(std::string_view name);

// round(v × 10) / 10, halves away from zero.
double round_tenth(double value);

class ScreenGrabber {
 public:
  // Errors: "could not open the screen for recording", "could not allocate the recording buffer".
  static fw::Result<ScreenGrabber> open(const Rect& rect);
  ScreenGrabber(const Rect& rect, std::unique_ptr<platform::RecordingScreen> screen);

  // Replaces the buffer's contents with the rectangle's pixels (w × h × 4 bytes, B, G, R, X). A
  // failed copy repeats the pixels of the last good one.
  void grab(std::vector<std::uint8_t>& buffer);
  // The cursor at this moment, its patch drawn over the pixels of the last grab.
  CursorSample sample_cursor(std::uint32_t out_width, std::uint32_t out_height, double previous_x, double previous_y);

  const Rect& rect() const { return rect_; }
  // The screen gives no more frames: the desktop or the user ended its cast.
  bool ended() const { return screen_->ended(); }
  // Whether clicks, the wheel and keys can be had beside this screen.
  bool has_input() const { return screen_->has_input(); }

 private:
  struct Cursor {
    std::int32_t shape = 14;
    bool hidden = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t xhot = 0;
    std::uint32_t yhot = 0;
    std::vector<std::uint32_t> argb;
  };

  Rect rect_;
  std::unique_ptr<platform::RecordingScreen> screen_;
  std::unordered_map<unsigned long, Cursor> cursors_;  // by serial; never emptied
};

}  // namespace kelvo
