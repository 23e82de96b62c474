// The tracking job: one box of one recording followed forward and backward from its anchor
// frame, the backward direction in chunks sized by a frame-cache budget, and TRACK_LOCK, the turns
// by which jobs run one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/types.h"
#include "src/tracker/tracker.h"

namespace kelvo::tracker {

// Set once, by a cancel, and never reset; read by the job at its checkpoints.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* cancelled_text = "cancelled";
inline constexpr const char* bad_range_text = "bad tracking range";
inline constexpr const char* no_frames_text = "the recording has no frames";

// What the backward pass may keep of decoded frames: 192 MiB.
inline constexpr std::uint64_t frame_cache_budget = 0xC000000;

// The size of one TrackFrame of a w × h master (half-size colour and grey, three smaller greys),
// at least 1.
std::uint64_t cached_frame_bytes(std::uint32_t width, std::uint32_t height);

// The span of one backward chunk, ms: as many of the recording's frames as the budget holds,
// never fewer than a second of them, and at least 1 ms.
double chunk_length_ms(std::uint32_t width, std::uint32_t height, std::uint64_t budget = frame_cache_budget);

// One pass's tracker as the job drives it: started on the anchor frame, copied so both passes
// start from the anchor state, stepped one frame at a time.
class PassTracker {
 public:
  virtual ~PassTracker() = default;
  virtual std::unique_ptr<PassTracker> clone() const = 0;
  virtual fw::Result<TrackStep> step(const TrackFrame& frame) = 0;
};

using StartTracker =
    std::function<fw::Result<std::unique_ptr<PassTracker>>(const TrackFrame& frame, const TrackBox& anchor, bool object)>;

// ObjectTracker behind StartTracker.
inline StartTracker object_tracker_start() {
  struct Pass final : PassTracker {
    explicit Pass(ObjectTracker t) : tracker(std::move(t)) {}
    std::unique_ptr<PassTracker> clone() const override { return std::make_unique<Pass>(tracker.clone()); }
    fw::Result<TrackStep> step(const TrackFrame& frame) override { return tracker.step(frame); }
    ObjectTracker tracker;
  };
  return [](const TrackFrame& frame, const TrackBox& anchor, bool object) -> fw::Result<std::unique_ptr<PassTracker>> {
    auto tracker = ObjectTracker::init(frame, anchor, object);
    if (!tracker) return fw::fail(tracker.error());
    return std::make_unique<Pass>(std::move(*tracker));
  };
}

struct TrackingSetup {
  StartTracker start_tracker;
  std::uint64_t cache_budget = frame_cache_budget;
};

// The job, run in its turn of TRACK_LOCK: the samples from the last frame at or before
// `start_ms` to `end_ms`, six numbers each (t in tenths of a ms, dx, dy, visible as 1 or 0, sx,
// sy), a run of equal samples kept as its first; or an error text and no samples. The master is
// closed whatever the ending. A throw of the tracker passes through.
fw::Result<std::vector<double>> run_tracking_job(const std::string& master_path, double anchor_ms,
                                                 const TrackBox& rect, double start_ms, double end_ms, bool object,
                                                 const CancelFlag& cancel, const TrackingSetup& setup);

// Starts a task on some thread: App::spawn_blocking in the program.
using StartTask = std::function<void(std::function<void()>)>;

// Turns taken one at a time in the order asked. A waiting turn holds no thread: it is only
// handed to its starter once the turn before it has ended, by returning or by a throw.
class TrackTurns {
 public:
  void take(StartTask start, std::function<void()> turn);
  // Turns asked but not yet started.
  std::size_t waiting();

 private:
  struct Turn {
    StartTask start;
    std::function<void()> work;
  };
  void begin(Turn turn);
  void pass_on();

  std::mutex mutex_;
  bool running_ = false;
  std::deque<Turn> waiting_;
};

// The process-wide turns of the tracking jobs.
TrackTurns& TRACK_LOCK();

}  // namespace kelvo::tracker
