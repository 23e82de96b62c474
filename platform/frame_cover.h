// Stand-ins for the capture overlays while their pages draw: an override-redirect X window per
// monitor that shows the frozen frame under the veil above every window, straight from the grab.
// The covers take the pointer and the keyboard, so that nothing under the frozen frame gets what
// the user meant for the capture; what was done on a cover is handed to its overlay when that
// takes over. Escape is held until the overlay takes the keyboard. A cover goes once its overlay window itself shows the veiled frame, read from the X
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
#include <string>
#include <vector>

#include "framework/hotkeys.h"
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

// What the user did on a cover before its overlay took over.
struct CoverInput {
  enum class Kind { press, motion, release, key };
  Kind kind = Kind::motion;
  std::int32_t x = 0, y = 0;  // on the root window, physical pixels
  int button = 0;             // 0 left, 1 middle, 2 right, as the page numbers them
  std::string key;            // the page's name of a key: "Enter", " ", "ArrowLeft", "a"
  bool shift = false, ctrl = false;
};

// The pointer taken for a capture about to show, before its frame is grabbed: from then on a
// press is the capture's. The covers take it over; it goes when the first overlay takes over.
class PointerHold {
 public:
  // What the hotkey facility's hold got from the key on; it hands the pointer back.
  using Earlier = std::function<std::vector<fw::HeldPointerEvent>()>;
  // Never fails: when another program holds the pointer, the hold holds nothing. `earlier`, where
  // the key's own hold has the pointer still, keeps it until the covers are on the screen.
  static std::shared_ptr<PointerHold> take(Earlier earlier = nullptr);
  ~PointerHold();
  struct State;
  std::unique_ptr<State> state;
};

struct CoverFrame {
  Rect rect;                           // the monitor on the root window, physical pixels
  const std::uint8_t* rgba = nullptr;  // rect.w × rect.h RGBA pixels, read only during `show`
  int page_top = 64;                   // the band at the top where the page draws its hint, physical pixels
};

class FrameCovers {
 public:
  // Shows a cover over every monitor and returns once they are on the screen. `on_escape` runs on
  // the covers' own thread when Escape reaches a cover (always before `release_keyboard`); it must
  // not wait for other threads. The covers then go by themselves, the pointer and keyboard freed. The capture's hotkey still goes to its own grab. `on_input` runs on that thread
  // when monitor i's overlay has drawn and input done on its cover is to be handed over: the cover
  // stays until `input_taken(i)` (or a second has passed), and hands over what came meanwhile
  // the same way. `hold` is the pointer taken before the frame was grabbed, if any.
  using InputHandler = std::function<void(std::size_t i, std::vector<CoverInput> input)>;
  static fw::Result<std::unique_ptr<FrameCovers>> show(const std::vector<CoverFrame>& frames,
                                                       std::function<void()> on_escape, InputHandler on_input,
                                                       std::shared_ptr<PointerHold> hold);
  // Makes ready what covers of these monitors will show, so that the first capture's frame comes
  // as soon as the next one's.
  static void prepare(const std::vector<Rect>& monitors);
  // Takes the covers down once the overlays watched have left their places (or at once), without
  // waiting here.
  ~FrameCovers();
  FrameCovers(const FrameCovers&) = delete;
  FrameCovers& operator=(const FrameCovers&) = delete;

  // The X window of monitor i's cover (0 once it has gone), to stack the overlay right under it.
  std::uint64_t window(std::size_t i) const;
  // Lets Escape go, for the overlay page to take the keyboard; returns once it has.
  void release_keyboard();
  // Monitor i's overlay window has come to its place under its cover, to draw there unseen: the
  // cover stays until the overlay has left again when the capture ends.
  void under(std::size_t i, std::uint64_t overlay);
  // Monitor i's overlay window is coming on the screen under its cover (its page has drawn the
  // frame): the cover goes once that window shows the veiled frame, or after `give_up`.
  void reveal_when_drawn(std::size_t i, std::uint64_t overlay, std::chrono::milliseconds give_up);
  // Monitor i's overlay has acted on the input handed to it.
  void input_taken(std::size_t i);

  struct State;

  // Waits for the covers' end, which outlives them: once they are down and the keyboard is back
  // where it was before the capture, a window may take it for good.
  class Gone {
   public:
    explicit Gone(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // False when `limit` passed first.
    bool wait(std::chrono::milliseconds limit) const;

   private:
    std::shared_ptr<State> state_;
  };
  Gone gone() const { return Gone(state_); }

 private:
  explicit FrameCovers(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
