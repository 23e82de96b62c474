// The video editor's picture while it plays: the master decoded and scaled off the page's
// thread, the page's overlay blended on, each frame handed to the window when its time comes.
// Paused, the page draws the video itself. Played through WebKit's own player, every frame
// repaints the whole canvas on the web process's one thread, which a busy machine does not
// keep up with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "platform/media.h"
#include "src/recording/recording_format.h"
#include "src/video/export_frame.h"

namespace kelvo::video {

using PreviewTime = std::chrono::steady_clock::time_point;

// Where the picture goes: its top-left corner in the page (logical pixels) and its size in
// physical pixels.
struct PreviewPlace {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// Playback's clock: source time `at_ms` was on the screen at `since`, and runs at `rate`.
struct PreviewClock {
  double at_ms = 0;
  PreviewTime since;
  double rate = 1;
  double source_ms(PreviewTime now) const;
  // When source time t is due on the screen.
  PreviewTime due(double t_ms) const;
};

// Frames closer together than this on the screen are skipped: at 4× the user sees the
// recording's own frame rate, and the decoder's time goes into decoding, not scaling.
inline constexpr double preview_min_gap_ms = recording_format::frame_ms - 4;

// Whether a frame due at `due` is painted: always when nothing was painted yet or the last was
// long ago; never when it is closer than the minimum gap to the last painted one or the
// following frame (`next_due`) is already due.
bool preview_paints(PreviewTime due, PreviewTime next_due, std::optional<PreviewTime> last_painted,
                    PreviewTime now);

// What the player does with its frames, so that tests watch it without a window.
struct PreviewSink {
  // A frame to show at the place; `shown` is to run once it is on the screen.
  std::function<void(const PreviewPlace&, std::shared_ptr<const fw::SurfacePicture>, std::function<void()> shown)>
      paint;
  // The first frame of a start is on the screen; its source time.
  std::function<void(double at_ms)> started;
  std::function<void()> ended;
  std::function<void(const std::string&)> failed;
};

// The page's overlay for the picture: crops in picture pixels, for pictures of this size.
struct PreviewOverlay {
  std::uint32_t width = 0, height = 0;
  double source_ms = -1;  // the moment it shows
  std::vector<CropPixels> crops;
};

class PreviewPlayer {
 public:
  PreviewPlayer(std::unique_ptr<media::VideoReader> reader, PreviewSink sink);
  ~PreviewPlayer();
  PreviewPlayer(const PreviewPlayer&) = delete;
  PreviewPlayer& operator=(const PreviewPlayer&) = delete;

  // Plays from source time at_ms; the clock starts when that frame is on the screen.
  void start(double at_ms, double rate, PreviewPlace place);
  // The page's playhead is at at_ms now and moves on at the new rate.
  void set_rate(double at_ms, double rate);
  void set_place(PreviewPlace place);
  // Shared with the caller, never changed: a new one replaces it whole.
  void set_overlay(std::shared_ptr<const PreviewOverlay> overlay);
  // Stops where it is; the source time of the frame on the screen, none before the first.
  std::optional<double> stop();

 private:
  struct State;
  void run();
  std::shared_ptr<State> state_;
  std::unique_ptr<media::VideoReader> reader_;
  PreviewSink sink_;
  std::jthread thread_;
};

// ---- the program's previews, one per editor window ----

struct PreviewStart {
  std::string master_path;
  double at_ms = 0;
  double rate = 1;
  PreviewPlace place;
};

fw::Result<void> preview_play(fw::App& app, const std::string& window_label, const PreviewStart& start);
fw::Result<void> preview_rate(const std::string& window_label, double at_ms, double rate);
fw::Result<void> preview_place(const std::string& window_label, PreviewPlace place);
// The number of an overlay message, taken where the messages arrive one after another.
std::uint64_t preview_overlay_number();
// The overlay's crops come as an export frame message, for pictures of the given size. An
// overlay whose number is below the window's last one, or was taken before the window went, is
// dropped: a message read late never replaces a later one.
fw::Result<void> preview_overlay(const std::string& window_label, ExportFrame frame, std::uint32_t width,
                                 std::uint32_t height, std::uint64_t number);
// The window's overlay as it stands; none when the window has no preview.
std::shared_ptr<const PreviewOverlay> preview_overlay_of(const std::string& window_label);
std::optional<double> preview_stop(const std::string& window_label);
void preview_hide(fw::App& app, const std::string& window_label);
// The window is going: its player stops and is dropped.
void preview_forget(const std::string& window_label);

}  // namespace kelvo::video
