// The tracking job and the turns of TRACK_LOCK.
#include "src/tracker/tracking_job.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>

#include "src/recording/recording_format.h"

namespace kelvo::tracker {

namespace {

struct Sample {
  double t = 0;
  TrackStep step;
};

// A key whose integer order is the IEEE total order of doubles.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// Sorted, cut to the window and freed of repeats, in wire form.
std::vector<double> wire_samples(std::vector<Sample> samples, double start_ms, double end_ms) {
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return total_order_key(a.t) < total_order_key(b.t); });
  std::size_t first = 0;
  while (first < samples.size() && samples[first].t < start_ms) ++first;
  if (first == samples.size() || samples[first].t != start_ms) first = first == 0 ? 0 : first - 1;

  std::vector<double> out;
  const TrackStep* last = nullptr;
  for (std::size_t i = first; i < samples.size() && samples[i].t <= end_ms; ++i) {
    const TrackStep& s = samples[i].step;
    // The page holds each sample until the next, so a repeat says nothing new.
    if (last && s == *last) continue;
    last = &s;
    out.insert(out.end(), {std::round(samples[i].t * 10) / 10, s.dx, s.dy, s.visible ? 1.0 : 0.0, s.sx, s.sy});
  }
  return out;
}

using Frame = std::optional<TrackFrame>;

// The frames of one backward chunk in decoding order. Emptied, it keeps its frames until new ones
// take their places, so each chunk decodes into memory the last one already paged in rather than
// faulting in the whole cache afresh.
class FrameCache {
 public:
  void clear() { used_ = 0; }
  void push(TrackFrame frame) {
    if (used_ < frames_.size())
      frames_[used_] = std::move(frame);
    else
      frames_.push_back(std::move(frame));
    ++used_;
  }
  bool empty() const { return used_ == 0; }
  const TrackFrame& front() const { return frames_.front(); }
  std::span<const TrackFrame> frames() const { return {frames_.data(), used_}; }

 private:
  std::vector<TrackFrame> frames_;
  std::size_t used_ = 0;
};

}  // namespace

std::uint64_t cached_frame_bytes(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width, h = height;
  const std::uint64_t bytes = 4 * (w / 2) * (h / 2) + (w / 4) * (h / 4) + (w / 8) * (h / 8) + (w / 16) * (h / 16);
  return std::max<std::uint64_t>(bytes, 1);
}

double chunk_length_ms(std::uint32_t width, std::uint32_t height, std::uint64_t budget) {
  const std::uint64_t per_frame = cached_frame_bytes(width, height);
  const std::uint64_t capacity = per_frame > budget ? 0 : budget / per_frame;
  const std::uint64_t frames = std::max<std::uint64_t>(capacity, recording_format::frames_in(std::chrono::seconds(1)));
  return std::max(static_cast<double>(frames) * recording_format::frame_ms, 1.0);
}

fw::Result<std::vector<double>> run_tracking_job(const std::string& master_path, double anchor_ms,
                                                 const TrackBox& rect, double start_ms, double end_ms, bool object,
                                                 const CancelFlag& cancel, const TrackingSetup& setup) {
  if (is_cancelled(cancel)) return fw::fail(cancelled_text);
  // The source closes the master on every way out of here.
  auto opened = open_frame_source(master_path);
  if (!opened) return fw::fail(opened.error());
  TrackFrameSource& source = *opened;
  const double chunk_ms = chunk_length_ms(source.width, source.height, setup.cache_budget);

  const bool finite = std::isfinite(start_ms) && std::isfinite(end_ms) && std::isfinite(anchor_ms) &&
                      std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.w) && std::isfinite(rect.h);
  if (!finite || start_ms > end_ms || !(rect.w > 0) || !(rect.h > 0)) return fw::fail(bad_range_text);

  auto sought = seek_frames(source, anchor_ms);
  if (!sought) return fw::fail(sought.error());
  if (!*sought) return fw::fail(no_frames_text);
  TrackFrame anchor = std::move(**sought);
  Frame ahead;
  for (;;) {
    if (is_cancelled(cancel)) return fw::fail(cancelled_text);
    auto next = next_frame(source);
    if (!next) return fw::fail(next.error());
    if (!*next || (*next)->t > anchor_ms) {
      ahead = std::move(*next);
      break;
    }
    anchor = std::move(**next);
  }

  auto backward = setup.start_tracker(anchor, rect, object);
  if (!backward) return fw::fail(backward.error());
  std::unique_ptr<PassTracker> forward = (*backward)->clone();
  std::vector<Sample> samples{{anchor.t, TrackStep{}}};

  while (ahead && ahead->t <= end_ms) {
    if (is_cancelled(cancel)) return fw::fail(cancelled_text);
    auto step = forward->step(*ahead);
    if (!step) return fw::fail(step.error());
    samples.push_back({ahead->t, *step});
    auto next = next_frame(source);
    if (!next) return fw::fail(next.error());
    ahead = std::move(*next);
  }
  ahead.reset();
  forward.reset();

  // The decoder only reads forward, so each chunk is decoded from its start and replayed newest
  // first.
  FrameCache cache;
  double end = anchor.t;
  while (end > start_ms) {
    const double chunk_start = std::max(end - chunk_ms, start_ms);
    const bool final_chunk = chunk_start == start_ms;
    cache.clear();
    auto first = seek_frames(source, chunk_start);
    if (!first) return fw::fail(first.error());
    Frame frame = std::move(*first);
    // A seek lands at or before its time whenever there is such a frame; landing at or after
    // `end` means no frame lies before `end`, so no earlier chunk holds one either.
    if (frame && frame->t >= end) break;
    while (frame && frame->t < end) {
      if (is_cancelled(cancel)) return fw::fail(cancelled_text);
      if (frame->t >= chunk_start) {
        cache.push(std::move(*frame));
      } else if (final_chunk) {
        // Only the newest frame before the range is kept.
        if (!cache.empty() && cache.front().t < chunk_start) cache.clear();
        cache.push(std::move(*frame));
      }
      auto next = next_frame(source);
      if (!next) return fw::fail(next.error());
      frame = std::move(*next);
    }
    const auto cached = cache.frames();
    for (auto it = cached.rbegin(); it != cached.rend(); ++it) {
      if (is_cancelled(cancel)) return fw::fail(cancelled_text);
      auto step = (*backward)->step(*it);
      if (!step) return fw::fail(step.error());
      samples.push_back({it->t, *step});
    }
    cache.clear();
    if (final_chunk) break;
    end = chunk_start;
  }

  return wire_samples(std::move(samples), start_ms, end_ms);
}

// ---- turns ----

void TrackTurns::take(StartTask start, std::function<void()> turn) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      waiting_.push_back({std::move(start), std::move(turn)});
      return;
    }
    running_ = true;
  }
  begin({std::move(start), std::move(turn)});
}

std::size_t TrackTurns::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void TrackTurns::begin(Turn turn) {
  auto work = std::make_shared<std::function<void()>>(std::move(turn.work));
  turn.start([this, work] {
    // Passed on however the work ends.
    struct PassOn {
      TrackTurns* turns;
      ~PassOn() { turns->pass_on(); }
    } pass_on{this};
    (*work)();
  });
}

void TrackTurns::pass_on() {
  Turn next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      running_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  begin(std::move(next));
}

TrackTurns& TRACK_LOCK() {
  // Never destroyed: a job may still hold its turn while the process exits.
  static TrackTurns* turns = new TrackTurns();
  return *turns;
}

}  // namespace kelvo::tracker
