// The preview player's thread: decode forward, skip what is already late, scale and blend what
// is shown, hand it over at its time. A start decodes from the key frame before its time (or on
// from where it is, when that is just ahead) and starts the clock when its first frame is seen.
#include "src/video/preview.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "src/video/video_composite.h"

namespace kelvo::video {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double frame_ms = recording_format::frame_ms;
// A start up to this far ahead decodes on instead of seeking back to a key frame.
constexpr double decode_on_ms = 3000;
// However late it runs, a picture at least this often.
constexpr double longest_still_ms = 100;
// A start's first frame waits this long at most for the page's overlay of its moment.
constexpr auto overlay_wait = std::chrono::milliseconds(250);

// Lays the overlay on a picture of its own size; one of another size belongs to another place.
void blend_overlay(const PreviewOverlay& overlay, fw::SurfacePicture& picture) {
  if (overlay.width != picture.width || overlay.height != picture.height) return;
  for (const auto& c : overlay.crops)
    composite_crop_bgrx(picture.bgrx, picture.width, picture.height, std::size_t{picture.width} * 4, c.crop, c.pixels);
}

}  // namespace

double PreviewClock::source_ms(PreviewTime now) const { return at_ms + Ms(now - since).count() * rate; }

PreviewTime PreviewClock::due(double t_ms) const {
  return since + std::chrono::duration_cast<Clock::duration>(Ms((t_ms - at_ms) / rate));
}

bool preview_paints(PreviewTime due, PreviewTime next_due, std::optional<PreviewTime> last_painted, PreviewTime now) {
  if (!last_painted) return true;
  if (Ms(due - *last_painted).count() < preview_min_gap_ms) return false;
  if (next_due > now) return true;
  return Ms(now - *last_painted).count() >= longest_still_ms;
}

struct PreviewPlayer::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool quit = false;
  bool running = false;
  std::uint64_t generation = 0;  // each start and stop
  double target_ms = 0;
  double rate = 1;
  PreviewPlace place;
  std::optional<PreviewClock> clock;  // set when a start's first frame is on the screen
  std::shared_ptr<const PreviewOverlay> overlay = std::make_shared<const PreviewOverlay>();
  std::uint64_t overlays = 0;         // overlays handed over so far
  std::uint64_t overlays_at_start = 0;
  std::optional<double> shown_ms;  // the source time of the frame on the screen
};

PreviewPlayer::PreviewPlayer(std::unique_ptr<media::VideoReader> reader, PreviewSink sink)
    : state_(std::make_shared<State>()), reader_(std::move(reader)), sink_(std::move(sink)) {
  thread_ = std::jthread([this] { run(); });
}

PreviewPlayer::~PreviewPlayer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PreviewPlayer::start(double at_ms, double rate, PreviewPlace place) {
  {
    std::lock_guard lock(state_->mutex);
    state_->running = true;
    ++state_->generation;
    state_->target_ms = std::max(0.0, at_ms);
    state_->rate = rate > 0 ? rate : 1;
    state_->place = place;
    state_->clock.reset();
    state_->overlays_at_start = state_->overlays;
  }
  state_->wake.notify_all();
}

void PreviewPlayer::set_rate(double at_ms, double rate) {
  {
    std::lock_guard lock(state_->mutex);
    state_->rate = rate > 0 ? rate : 1;
    if (state_->clock) state_->clock = PreviewClock{at_ms, Clock::now(), state_->rate};
  }
  state_->wake.notify_all();
}

void PreviewPlayer::set_place(PreviewPlace place) {
  std::lock_guard lock(state_->mutex);
  state_->place = place;
}

void PreviewPlayer::set_overlay(std::shared_ptr<const PreviewOverlay> overlay) {
  if (!overlay) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->overlay = std::move(overlay);
    ++state_->overlays;
  }
  state_->wake.notify_all();
}

std::optional<double> PreviewPlayer::stop() {
  std::optional<double> shown;
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    ++state_->generation;
    state_->clock.reset();
    shown = state_->shown_ms;
  }
  state_->wake.notify_all();
  return shown;
}

void PreviewPlayer::run() {
  const auto state = state_;
  media::BgrxScaler scaler;
  std::uint64_t seen_generation = 0;
  bool decoded = false;   // a picture was read since the last seek
  double decoded_ms = 0;  // the last picture read, source ms
  std::optional<media::Picture> picture;
  std::optional<PreviewTime> last_painted;
  bool at_end = false;
  // Taken under the lock and blended outside it, so the page's next overlay never waits on a blend.
  const auto current_overlay = [&] {
    std::lock_guard lock(state->mutex);
    return state->overlay;
  };
  // A failed step ends this start; a start or stop that came meanwhile stands.
  const auto fail = [&](const std::string& text) {
    sink_.failed(text);
    std::lock_guard lock(state->mutex);
    if (state->generation == seen_generation) state->running = false;
  };

  for (;;) {
    double target = 0, rate = 1;
    PreviewPlace place;
    std::optional<PreviewClock> clock;
    bool fresh = false;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->quit || state->running; });
      if (state->quit) return;
      fresh = state->generation != seen_generation;
      seen_generation = state->generation;
      target = state->target_ms;
      rate = state->rate;
      place = state->place;
      clock = state->clock;
    }
    if (fresh) {
      last_painted.reset();
      // Decoding on reaches the frame at the target only when that frame is still to come: the
      // picture held, or else the one after the last read.
      const double next_ms = picture ? decoded_ms : decoded_ms + frame_ms;
      const bool on = decoded && !at_end && next_ms <= target + 0.5 && target - next_ms < decode_on_ms;
      if (!on) {
        if (auto sought = reader_->seek(static_cast<std::int64_t>(target * static_cast<double>(recording_format::units_per_ms))); !sought) {
          fail(sought.error());
          continue;
        }
        decoded = false;
        picture.reset();
        at_end = false;
      }
    }
    // The next picture: one read earlier and not yet dealt with, or a new one.
    if (!picture) {
      auto read = reader_->read();
      if (!read) {
        fail(read.error());
        continue;
      }
      if (!*read) {
        at_end = true;
        {
          std::lock_guard lock(state->mutex);
          if (state->generation != seen_generation) continue;
          state->running = false;
        }
        sink_.ended();
        continue;
      }
      picture = **read;
      decoded_ms = picture->time ? static_cast<double>(*picture->time) / static_cast<double>(recording_format::units_per_ms) : (decoded ? decoded_ms + frame_ms : 0.0);
      decoded = true;
    }
    const double t = decoded_ms;
    const auto now = Clock::now();

    if (!clock) {
      // Starting: the frame on the screen at the target is the last that begins at or before it.
      if (t + frame_ms <= target + 0.5) {
        picture.reset();
        continue;
      }
    } else {
      const auto due = clock->due(t);
      const auto next_due = clock->due(t + frame_ms);
      if (!preview_paints(due, next_due, last_painted, now)) {
        picture.reset();
        continue;
      }
    }

    if (place.width == 0 || place.height == 0) {
      std::unique_lock lock(state->mutex);
      state->wake.wait_for(lock, std::chrono::milliseconds(20));
      continue;
    }
    auto frame = std::make_shared<fw::SurfacePicture>();
    frame->width = place.width;
    frame->height = place.height;
    frame->bgrx.resize(std::size_t{place.width} * place.height * 4);
    if (auto scaled = scaler.scale(*picture, place.width, place.height, frame->bgrx.data(), std::size_t{place.width} * 4);
        !scaled) {
      fail(scaled.error());
      continue;
    }
    picture.reset();
    if (clock) blend_overlay(*current_overlay(), *frame);

    if (!clock) {
      // The clock starts when the first frame is seen, so playback begins on it; with the
      // page's annotations of that moment, which may come after the start.
      const std::uint64_t generation = seen_generation;
      {
        std::shared_ptr<const PreviewOverlay> overlay;
        {
          std::unique_lock lock(state->mutex);
          state->wake.wait_for(lock, overlay_wait, [&] {
            // The page's overlay of that moment, or the first it sent since the start.
            const PreviewOverlay& o = *state->overlay;
            const bool fresh_overlay =
                state->overlays > state->overlays_at_start || std::abs(o.source_ms - target) <= frame_ms;
            return state->quit || state->generation != generation ||
                   (o.width == place.width && o.height == place.height && fresh_overlay);
          });
          if (state->quit || state->generation != generation) continue;
          overlay = state->overlay;
        }
        blend_overlay(*overlay, *frame);
      }
      std::weak_ptr<State> weak = state;
      auto started = sink_.started;
      sink_.paint(place, frame, [weak, generation, target, started] {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard lock(s->mutex);
          if (s->generation != generation || !s->running) return;
          s->clock = PreviewClock{target, Clock::now(), s->rate};
          s->shown_ms = target;
        }
        s->wake.notify_all();
        if (started) started(target);
      });
      last_painted = Clock::now();
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->quit || state->generation != generation || state->clock; });
      if (state->clock) last_painted = state->clock->since;
      continue;
    }

    // Handed over at its time; a start, stop or new rate meanwhile decides again.
    const auto due = clock->due(t);
    const std::uint64_t generation = seen_generation;
    {
      std::unique_lock lock(state->mutex);
      // A new rate hands it over at once: it was due by the old clock, and is near by the new one.
      state->wake.wait_until(lock, due, [&] {
        return state->quit || state->generation != generation || state->rate != rate;
      });
      if (state->quit || state->generation != generation) continue;
    }
    std::weak_ptr<State> weak = state;
    sink_.paint(place, frame, [weak, generation, t] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mutex);
      if (s->generation == generation) s->shown_ms = t;
    });
    last_painted = due;
  }
}

// ---- the program's previews ----

namespace {

struct PreviewSlot {
  std::string path;
  std::unique_ptr<PreviewPlayer> player;
  // The page's latest overlay; it may come before the start it belongs to.
  std::shared_ptr<const PreviewOverlay> overlay = std::make_shared<const PreviewOverlay>();
  std::uint64_t overlay_number = 0;  // the number of the message it came in
};

struct Previews {
  std::mutex mutex;
  std::map<std::string, PreviewSlot> by_window;
  // Overlay messages are read on the pool: they are numbered where they arrive, so that one read
  // late never replaces a later one, nor brings back the slot of a window that has gone.
  std::uint64_t overlay_numbers = 0;
  std::map<std::string, std::uint64_t> gone_after;  // by window: the last number taken before it went
};

// A picture larger than an 8K screen is no window's; each frame of it would be over 130 MB.
bool place_fits(const PreviewPlace& place) {
  return place.width > 0 && place.height > 0 && place.width <= 7680 && place.height <= 4320;
}

Previews& previews() {
  static Previews* p = new Previews;  // used by window teardown until the process ends
  return *p;
}

// The window's player, called under the previews' lock; "preview: not playing" without one.
template <typename F>
fw::Result<void> with_player(const std::string& window_label, F&& body) {
  auto& p = previews();
  std::lock_guard lock(p.mutex);
  auto it = p.by_window.find(window_label);
  if (it == p.by_window.end() || !it->second.player) return fw::fail("preview: not playing");
  body(*it->second.player);
  return {};
}

PreviewSink window_sink(fw::App& app, const std::string& label) {
  fw::Window window(&app, label);
  PreviewSink sink;
  sink.paint = [window](const PreviewPlace& place, std::shared_ptr<const fw::SurfacePicture> picture,
                        std::function<void()> shown) {
    window.show_surface(place.x, place.y, std::move(picture), std::move(shown));
  };
  sink.started = [window](double at_ms) { window.emit("preview-started", fw::Json{{"atMs", at_ms}}); };
  sink.ended = [window] { window.emit("preview-ended", fw::Json::object()); };
  sink.failed = [window](const std::string& text) {
    window.hide_surface();
    window.emit("preview-failed", fw::Json{{"error", text}});
  };
  return sink;
}

}  // namespace

fw::Result<void> preview_play(fw::App& app, const std::string& window_label, const PreviewStart& start) {
  if (!std::isfinite(start.at_ms) || !std::isfinite(start.rate) || start.rate <= 0)
    return fw::fail("preview: bad time or rate");
  if (!place_fits(start.place)) return fw::fail("preview: bad size");
  auto& p = previews();
  std::lock_guard lock(p.mutex);
  auto& slot = p.by_window[window_label];
  if (!slot.player || slot.path != start.master_path) {
    slot.player.reset();
    auto reader = media::open_video_reader(start.master_path);
    if (!reader) return fw::fail(reader.error());
    slot.path = start.master_path;
    slot.player = std::make_unique<PreviewPlayer>(std::move(*reader), window_sink(app, window_label));
    slot.player->set_overlay(slot.overlay);
  }
  slot.player->start(start.at_ms, start.rate, start.place);
  return {};
}

fw::Result<void> preview_rate(const std::string& window_label, double at_ms, double rate) {
  if (!std::isfinite(at_ms) || !std::isfinite(rate) || rate <= 0) return fw::fail("preview: bad time or rate");
  return with_player(window_label, [&](PreviewPlayer& player) { player.set_rate(at_ms, rate); });
}

fw::Result<void> preview_place(const std::string& window_label, PreviewPlace place) {
  if (!place_fits(place)) return fw::fail("preview: bad size");
  return with_player(window_label, [&](PreviewPlayer& player) { player.set_place(place); });
}

std::uint64_t preview_overlay_number() {
  auto& p = previews();
  std::lock_guard lock(p.mutex);
  return ++p.overlay_numbers;
}

fw::Result<void> preview_overlay(const std::string& window_label, ExportFrame frame, std::uint32_t width,
                                 std::uint32_t height, std::uint64_t number) {
  auto overlay = std::make_shared<PreviewOverlay>();
  overlay->width = width;
  overlay->height = height;
  overlay->source_ms = frame.source_ms;
  if (frame.crop.w && frame.crop.h) overlay->crops.push_back({frame.crop, std::move(frame.pixels)});
  for (auto& more : frame.more)
    if (more.crop.w && more.crop.h) overlay->crops.push_back(std::move(more));
  auto& p = previews();
  std::lock_guard lock(p.mutex);
  if (auto gone = p.gone_after.find(window_label); gone != p.gone_after.end() && number <= gone->second) return {};
  auto& slot = p.by_window[window_label];
  if (number < slot.overlay_number) return {};
  slot.overlay_number = number;
  slot.overlay = std::move(overlay);
  if (slot.player) slot.player->set_overlay(slot.overlay);
  return {};
}

std::shared_ptr<const PreviewOverlay> preview_overlay_of(const std::string& window_label) {
  auto& p = previews();
  std::lock_guard lock(p.mutex);
  auto it = p.by_window.find(window_label);
  return it == p.by_window.end() ? nullptr : it->second.overlay;
}

std::optional<double> preview_stop(const std::string& window_label) {
  std::optional<double> shown;
  (void)with_player(window_label, [&](PreviewPlayer& player) { shown = player.stop(); });
  return shown;
}

void preview_hide(fw::App& app, const std::string& window_label) {
  fw::Window(&app, window_label).hide_surface();
}

void preview_forget(const std::string& window_label) {
  std::unique_ptr<PreviewPlayer> gone;
  {
    auto& p = previews();
    std::lock_guard lock(p.mutex);
    p.gone_after[window_label] = p.overlay_numbers;
    auto it = p.by_window.find(window_label);
    if (it == p.by_window.end()) return;
    gone = std::move(it->second.player);
    p.by_window.erase(it);
  }
}

}  // namespace kelvo::video
