// Stand-ins for the capture overlays while their pages draw: an override-redirect X window per
// monitor that shows the frozen frame under the veil above every window, straight from the grab.
// The pointer goes through to what is below; Escape is held until the overlay takes the
// keyboard. A cover goes once its overlay window itself shows the veiled frame, read from the X
// server, so the overlay never shows before its page has drawn: not black, not an earlier
// capture. The overlay must draw into a picture of its own (Composite redirection, from before
// it came on the screen): an obscured window's pixels cannot be read otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/types.h"
#include "platform/rect.h"

namespace platform {

using Rgb = std::array<std::uint8_t, 3>;

// What the overlay page draws over the frozen frame before anything is chosen.
Rgb veiled(const Rgb& frame);
Rgb hovered(const Rgb& frame);  // the window under the pointer: unveiled, lightly tinted

// Whether the pixels read from an overlay window at some points show the page's first picture of
// the frame there. Points where the veiled frame is close to black cannot tell it from an
// unpainted surface; with fewer than four others the answer is nothing.
std::optional<bool> shows_veiled_frame(const std::vector<Rgb>& frame, const std::vector<Rgb>& seen);

struct CoverFrame {
  Rect rect;                           // the monitor on the root window, physical pixels
  const std::uint8_t* rgba = nullptr;  // rect.w × rect.h RGBA pixels, read only during `show`
};

class FrameCovers {
 public:
  // Shows a cover over every monitor and returns once they are on the screen. `on_escape` runs on
  // the covers' own thread when Escape is pressed before `release_keyboard`; it must not wait for
  // other threads. Other keys go where they went before.
  static fw::Result<std::unique_ptr<FrameCovers>> show(const std::vector<CoverFrame>& frames,
                                                       std::function<void()> on_escape);
  // Takes the covers down once the overlays watched have left their places (or at once), without
  // waiting here.
  ~FrameCovers();
  FrameCovers(const FrameCovers&) = delete;
  FrameCovers& operator=(const FrameCovers&) = delete;

  // The X window of monitor i's cover (0 once it has gone), to stack the overlay right under it.
  std::uint64_t window(std::size_t i) const;
  // Lets Escape go, for the overlay page to take the keyboard; returns once it has.
  void release_keyboard();
  // Monitor i's overlay window is coming on the screen under its cover: the cover goes once that
  // window shows the veiled frame, or after `give_up`.
  void reveal_when_drawn(std::size_t i, std::uint64_t overlay, std::chrono::milliseconds give_up);

  struct State;

 private:
  explicit FrameCovers(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
