// The recorder: the frame hand-over between the record thread and the encoder thread, the two
// thread bodies, and the start of a recording from a selection. Everything the threads reach
// outside themselves (clock, screen, input, settings, tray, clipboard, panel, notifications) goes
// through a host, so the whole road runs headless against fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.h"
#include "src/shell/guarded.h"
#include "src/shell/state.h"
#include "src/shell/rect.h"
#include "src/recording/border.h"
#include "src/recording/channel.h"
#include "src/recording/encoder.h"
#include "src/recording/events.h"
#include "src/recording/recording_format.h"
#include "src/recording/recording_outcome.h"
#include "src/recording/screen_grabber.h"
#include "src/shell/local_time.h"

namespace kelvo::recording {

using Clock = std::chrono::steady_clock;
using state::ActiveRecording;

// ---- frame hand-over ----

// One captured frame: cursor-free BGRX pixels of the capture size, the optional patch of the same
// area with the cursor drawn in over left, top, right, bottom (exclusive), and the time since the
// start in 100-ns units.
struct FrameMessage {
  std::vector<std::uint8_t> pixels;
  std::optional<std::vector<std::uint8_t>> patch;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int64_t time = 0;
};

using PixelBuffer = std::vector<std::uint8_t>;
// The encoder's one start report: ready, or why it could not start.
using EncoderReady = fw::Result<void>;

// Frames that wait for the encoder, counted as a span of the capture.
inline constexpr std::size_t frame_channel_capacity = recording_format::frames_in(std::chrono::milliseconds(67));
inline constexpr std::size_t buffer_return_capacity = 4;
// What the record thread keeps of the frames the full channel refused, at most: past it a frame is
// dropped (as many as recording_format::frames_waiting_at_most, within this many bytes).
inline constexpr std::size_t bytes_waiting_at_most = std::size_t{256} << 20;
inline constexpr std::size_t encoder_ready_capacity = 1;

// Offers a frame; a frame that finds the channel full or closed stays with the caller, so that
// its pixel vector, already faulted in, is grabbed into again instead of freed.
channel::Offer offer_frame(channel::Sender<FrameMessage>& frames, FrameMessage& frame);

// Hands a spent pixel vector back; one that finds the channel full or closed is freed.
void return_buffer(channel::Sender<PixelBuffer>& buffers, PixelBuffer buffer);

// A spent vector if one is waiting, else a new empty one.
PixelBuffer take_buffer(channel::Receiver<PixelBuffer>& buffers);

// ---- encoder thread ----

struct EncodedRecording {
  std::vector<double> frames;  // pairs of t (ms), activity
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool master = false;  // the editable master holds every frame and was finished
  // Why the master could not be started, written or finished: the recording is not editable.
  std::optional<std::string> master_lost;
  // Writing stopped early (a full disk): why. The shareable video holds the frames written before.
  std::optional<std::string> cut_short;
};

// The activity pairs of the frames encoded so far, which the record thread journals.
using FrameLog = Guarded<std::vector<double>>;
using EncoderOutcome = fw::Result<EncodedRecording>;

// The output pixels redone for a cursor patch of the capture: clipped, mapped to the output, one
// pixel of margin when scaling, widened to even bounds. Nothing when empty.
std::optional<Region> patch_output_rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                        std::uint32_t capture_width, std::uint32_t capture_height,
                                        std::uint32_t out_width, std::uint32_t out_height);

// The body of "kelvo-encode": the shareable ".mp4" with the cursor and the cursor-free
// ".master.mp4" of the id, the activity of every frame and the poster of the first one.
EncoderOutcome encoder_thread(channel::Receiver<FrameMessage> frames, channel::Sender<PixelBuffer> buffers,
                              channel::Sender<EncoderReady> ready, std::string folder, std::string id, Rect rect,
                              encoder::WriterFactory writers = encoder::media_writers(),
                              std::shared_ptr<FrameLog> frame_log = nullptr);

// ---- record thread ----

// Stops a running input thread and hands over what it collected.
using InputStop = std::function<InputEvents()>;

// What the record thread uses of the program and the machine.
class RecordHost {
 public:
  virtual ~RecordHost() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_for(Clock::duration duration) = 0;
  virtual fw::Result<ScreenGrabber> open_screen(const Rect& rect) = 0;
  // Nothing when the input thread did not start; the recording then goes on without input.
  virtual std::optional<InputStop> start_input(const RecordingGeometry& geometry, Clock::time_point start,
                                               bool record_keys) = 0;
  // What the running input thread has settled since `marks`, for the journal.
  virtual InputEvents settled_input(events::JournalMarks&) { return {}; }
  virtual encoder::WriterFactory writers() = 0;
  // AppState.settings, each read under its lock.
  virtual bool record_keystrokes() = 0;
  // None while retention is held (the settings file could not be read at start).
  virtual std::optional<std::uint32_t> retention_days() = 0;
  // AppState.recording.
  virtual Guarded<std::optional<ActiveRecording>>& slot() = 0;
  virtual void tray_idle() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual fw::Result<void> copy_file(const std::string& path) = 0;
  virtual fw::Result<void> show_panel(const std::string& id, const Rect& rect, bool copied) = 0;
  virtual LocalDateTime local_now() = 0;
};

// What start_recording moves into the record thread.
struct RecordJob {
  std::shared_ptr<RecordHost> host;
  channel::Sender<fw::Result<void>> reply;
  channel::Receiver<bool> go;
  // True once the capture's overlays are off the screen: the first frame is grabbed then.
  channel::Receiver<bool> clear;
  std::string id;
  std::string folder;
  std::shared_ptr<std::atomic<bool>> stop;
  Rect rect;
};

// How long a recording runs at most; limit_reached_text says it to the user.
inline constexpr std::chrono::seconds longest_recording{1800};
// How often the events go into the journal.
inline constexpr std::chrono::seconds journal_period{1};

// The time of a frame grabbed `since_start` after the start, in media time units: the start of
// the slot of the recording's frame grid that the grab falls in (so never after it, but for a frame
// moved on), and of a later slot than `last_slot` (updated). The videos declare the grid's rate; a
// late grab and one on time after it could otherwise fall within one frame of that rate, and
// readers at that rate would see two frames at one time.
std::int64_t frame_slot_time(Clock::duration since_start, std::int64_t& last_slot);

// The body of "kelvo-record": start-up and the start reply, the go, capture on the recording's frame
// grid until the stop flag, 1800 s or the encoder's end, then the files, the slot, the tray,
// the clipboard, the panel, the notifications and the retention clean-up. What a host call throws
// during the capture ends the recording as a failure ("Recording failed" with its text) that keeps
// what was recorded; nothing it throws leaves the thread, and the encoder is joined on every path.
void record_thread(RecordJob job);

// Drops the slot's record when its id is `id` byte for byte (closing its border); another
// recording's record stays.
void clear_slot_if(Guarded<std::optional<ActiveRecording>>& slot, const std::string& id);

// ---- start ----

// What a start uses of the program besides the record thread's host.
class StartHost {
 public:
  virtual ~StartHost() = default;
  // The open capture session's monitors, or nothing without a session (read under its lock).
  virtual std::optional<std::vector<Rect>> session_monitors() = 0;
  virtual void end_capture() = 0;
  // Returns once the screen shows what lies under the capture's overlays: the server has taken
  // them away, and the windows beneath had a frame's time to draw themselves again.
  virtual void await_screen_clear() = 0;
  virtual Guarded<std::optional<ActiveRecording>>& slot() = 0;
  virtual const std::string& recordings_dir() = 0;
  // The local time that the new id is reserved from.
  virtual LocalDateTime local_now() = 0;
  // Starts "kelvo-record", detached, with the job (its host filled in here).
  virtual fw::Result<void> spawn_record_thread(RecordJob job) = 0;
  virtual Clock::duration reply_wait() = 0;
  virtual fw::Result<BorderHandle> spawn_border(const Rect& rect) = 0;
  virtual void tray_recording() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The selection clamped to the box and rounded down to even sizes, or "The selection is too small
// to record.".
fw::Result<Rect> recorded_rect(const Rect& selection, const Rect& box);

// Ends the capture session and starts a recording of the selection; answers once it runs.
fw::Result<void> start(StartHost& host, const Rect& selection);

}  // namespace kelvo::recording
