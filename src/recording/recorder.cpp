// The recorder's threads and the start of a recording.
#include "src/recording/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "src/capture/capture_session.h"
#include "src/recording/recording_files.h"

namespace kelvo::recording {

namespace {

constexpr const char* too_small_text = "The selection is too small to record.";

std::string os_error(const std::system_error& e) { return fw::os_error_text(e.code()); }

void remove_quiet(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Splits a non-negative duration into whole seconds and the nanoseconds beyond them.
std::pair<std::uint64_t, std::uint32_t> split(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Pastes the patch into the frame; false when its box or its bytes do not fit the frame.
bool paste_patch(FrameMessage& frame, std::uint32_t width, std::uint32_t height) {
  const auto& patch = *frame.patch;
  if (frame.left < 0 || frame.top < 0 || frame.left >= frame.right || frame.top >= frame.bottom) return false;
  if (static_cast<std::uint32_t>(frame.right) > width || static_cast<std::uint32_t>(frame.bottom) > height) return false;
  const std::size_t row = static_cast<std::size_t>(frame.right - frame.left) * 4;
  const std::size_t rows = static_cast<std::size_t>(frame.bottom - frame.top);
  if (patch.size() < row * rows) return false;
  for (std::size_t r = 0; r < rows; ++r)
    std::copy_n(patch.data() + r * row, row,
                frame.pixels.data() + ((frame.top + r) * std::size_t{width} + frame.left) * 4);
  return true;
}

// The notification of a recording that writing cut short, e.g. "The disk is full; the first 12 s
// were kept."
std::string cut_short_text(const std::string& reason, std::uint64_t seconds) {
  const bool full = reason.find(std::strerror(ENOSPC)) != std::string::npos;
  return (full ? std::string("The disk is full") : "Writing the video failed (" + reason + ")") + "; the first " +
         std::to_string(seconds) + " s were kept.";
}

// The text of what a host call threw.
std::string thrown_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unexpected error";
  }
}

// The encoder thread of one recording, joined on every way out of the record thread. Joining
// lets go of the frame sender first, so that the encoder encodes what is queued and ends.
class EncoderJoin {
 public:
  explicit EncoderJoin(channel::Sender<FrameMessage>& frames) : frames_(frames) {}
  EncoderJoin(const EncoderJoin&) = delete;
  EncoderJoin& operator=(const EncoderJoin&) = delete;
  ~EncoderJoin() { join(); }

  void start(std::thread thread) { thread_ = std::move(thread); }
  void join() {
    frames_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  channel::Sender<FrameMessage>& frames_;
  std::thread thread_;
};

}  // namespace

// ---- frame hand-over ----

channel::Offer offer_frame(channel::Sender<FrameMessage>& frames, FrameMessage& frame) { return frames.offer_from(frame); }

void return_buffer(channel::Sender<PixelBuffer>& buffers, PixelBuffer buffer) { (void)buffers.offer(std::move(buffer)); }

PixelBuffer take_buffer(channel::Receiver<PixelBuffer>& buffers) {
  if (auto spent = buffers.try_receive()) return std::move(*spent);
  return {};
}

// ---- encoder thread ----

std::optional<Region> patch_output_rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                        std::uint32_t capture_width, std::uint32_t capture_height,
                                        std::uint32_t out_width, std::uint32_t out_height) {
  const std::int64_t cx1 = std::min<std::int64_t>(right, capture_width);
  const std::int64_t cy1 = std::min<std::int64_t>(bottom, capture_height);
  if (left >= cx1 || top >= cy1 || left < 0 || top < 0) return std::nullopt;
  std::int64_t x0, y0, x1, y1;
  const bool copy_mode = capture_width <= std::uint64_t{out_width} + 1 && capture_height <= std::uint64_t{out_height} + 1;
  if (copy_mode) {
    x0 = std::min<std::int64_t>(left, out_width);
    y0 = std::min<std::int64_t>(top, out_height);
    x1 = std::min<std::int64_t>(cx1, out_width);
    y1 = std::min<std::int64_t>(cy1, out_height);
  } else {
    const auto ceil_div = [](std::int64_t a, std::int64_t b) { return (a + b - 1) / b; };
    x0 = std::int64_t{left} * out_width / capture_width;
    if (x0 > 0) --x0;
    y0 = std::int64_t{top} * out_height / capture_height;
    if (y0 > 0) --y0;
    x1 = std::min<std::int64_t>(out_width, ceil_div(cx1 * out_width, capture_width) + 1);
    y1 = std::min<std::int64_t>(out_height, ceil_div(cy1 * out_height, capture_height) + 1);
  }
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  x0 &= ~std::int64_t{1};
  y0 &= ~std::int64_t{1};
  x1 = std::min<std::int64_t>(out_width, (x1 + 1) & ~std::int64_t{1});
  y1 = std::min<std::int64_t>(out_height, (y1 + 1) & ~std::int64_t{1});
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return Region{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1),
                static_cast<std::uint32_t>(y1)};
}

EncoderOutcome encoder_thread(channel::Receiver<FrameMessage> frames, channel::Sender<PixelBuffer> buffers,
                              channel::Sender<EncoderReady> ready, std::string folder, std::string id, Rect rect,
                              encoder::WriterFactory writers, std::shared_ptr<FrameLog> frame_log) {
  const std::string video_path = recording_file_path(folder, id, ".mp4");
  const std::string master_path = recording_file_path(folder, id, ".master.mp4");
  const std::string poster_path = recording_file_path(folder, id, ".png");
  const std::uint32_t cw = rect.w, ch = rect.h;

  auto shareable = encoder::start(video_path, cw, ch, false, writers);
  if (!shareable) {
    (void)ready.offer(fw::fail(shareable.error()));
    return fw::fail(shareable.error());
  }
  std::optional<encoder::Encoder> master;
  if (auto started = encoder::start(master_path, cw, ch, true, writers)) {
    master = std::move(*started);
  } else {
    std::fprintf(stderr, "kelvo: recording without an editable master: %s\n", started.error().c_str());
  }
  const std::uint32_t out_w = shareable->width, out_h = shareable->height;
  const Region whole{0, 0, out_w, out_h};
  FrameConverter converter(cw, ch, out_w, out_h);
  std::vector<std::uint8_t> nv12(std::size_t{out_w} * out_h * 3 / 2, 0);
  std::vector<std::uint8_t> previous, current;
  std::vector<double> activity;
  std::optional<std::string> pending;

  // Every buffer touched once before the first frame: at the start both writers fault in memory
  // of their own, and a frame that waits for ours as well is dropped. Spent pixel buffers of the
  // frame's size wait on the return channel; the grids keep their pages but stay empty, so the
  // first frame still has no previous one.
  for (std::size_t i = 0; i < buffer_return_capacity; ++i)
    return_buffer(buffers, PixelBuffer(std::size_t{cw} * ch * 4, 0));
  for (auto* list : {&previous, &current}) {
    list->resize(converter.grid_bytes());
    list->clear();
  }
  // The poster is the first frame as a PNG, written on a thread of its own: compressing it here
  // would hold the first frames past what the channel keeps.
  PixelBuffer poster_pixels(std::size_t{cw} * ch * 4, 0);
  std::jthread poster;
  (void)ready.offer(EncoderReady{});
  ready.reset();

  while (auto message = frames.receive()) {
    FrameMessage& frame = *message;
    // The record thread always sends whole frames; a short one is padded rather than overrun.
    if (frame.pixels.size() < std::size_t{cw} * ch * 4) frame.pixels.resize(std::size_t{cw} * ch * 4, 0);
    // The cursor-free picture, and the activity grid from the rows the conversion reads anyway.
    converter.convert(frame.pixels.data(), nv12.data(), whole, master ? &current : nullptr);
    if (master) {
      const double changed = events::grid_activity(previous, current);
      if (auto used = encoder::encode_frame(*master, nv12.data(), nv12.size(), frame.time)) {
        activity.push_back(std::round(static_cast<double>(*used) / static_cast<double>(recording_format::units_per_ms) * 10) / 10);
        activity.push_back(changed);
        if (frame_log) frame_log->with([&](std::vector<double>& log) { log.insert(log.end(), activity.end() - 2, activity.end()); });
      } else {
        std::fprintf(stderr, "kelvo: dropping the editable master: %s\n", used.error().c_str());
        master.reset();
        remove_quiet(master_path);
      }
    }
    if (frame.patch && paste_patch(frame, cw, ch)) {
      if (auto redo = patch_output_rect(frame.left, frame.top, frame.right, frame.bottom, cw, ch, out_w, out_h)) {
        converter.convert(frame.pixels.data(), nv12.data(), *redo);
      }
    }
    if (shareable->frames_written == 0 && !poster.joinable()) {
      std::memcpy(poster_pixels.data(), frame.pixels.data(), poster_pixels.size());
      try {
        poster = std::jthread([&poster_pixels, &poster_path, cw, ch] {
          pthread_setname_np(pthread_self(), "kelvo-poster");
          (void)write_poster(poster_path, poster_pixels.data(), cw, ch);
        });
      } catch (const std::system_error&) {
        (void)write_poster(poster_path, poster_pixels.data(), cw, ch);
      }
    }
    if (auto written = encoder::encode_frame(*shareable, nv12.data(), nv12.size(), frame.time); !written) {
      pending = written.error();
      break;
    }
    return_buffer(buffers, std::move(frame.pixels));
  }

  frames.reset();
  const std::uint64_t frames_written = shareable->frames_written;
  auto finished = encoder::finish(std::move(*shareable));
  bool master_whole = false;
  if (master) {
    if (auto done = encoder::finish(std::move(*master))) {
      master_whole = true;
    } else {
      std::fprintf(stderr, "kelvo: master: %s\n", done.error().c_str());
      remove_quiet(master_path);
    }
  } else {
    remove_quiet(master_path);
  }
  buffers.reset();
  if (!pending && !finished) pending = finished.error();
  // A video cut short (a full disk) still plays up to its last written fragment.
  if (pending && frames_written == 0) return fw::fail(*pending);
  return EncodedRecording{std::move(activity), out_w, out_h, master_whole, pending};
}

// ---- record thread ----

std::int64_t frame_slot_time(Clock::duration since_start, std::int64_t& last_slot) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count();
  const std::int64_t period = recording_format::frame_period.count();
  std::int64_t slot = std::max<std::int64_t>(ns, 0) / period;
  if (slot <= last_slot) slot = last_slot + 1;
  last_slot = slot;
  return recording_format::slot_time(slot);
}

void clear_slot_if(Guarded<std::optional<ActiveRecording>>& slot, const std::string& id) {
  std::optional<ActiveRecording> dropped;
  {
    auto active = slot.lock();
    if (*active && (*active)->id == id) dropped.swap(*active);
  }
  // Dropping closes a border still held; that only posts to the border's thread.
}

namespace {

// The body of record_thread; what throws outside the capture loop leaves it.
void run_recording(RecordJob& job) {
  RecordHost& host = *job.host;

  auto [frame_sender, frame_receiver] = channel::bounded<FrameMessage>(frame_channel_capacity);
  auto [buffer_sender, buffer_receiver] = channel::bounded<PixelBuffer>(buffer_return_capacity);
  auto [ready_sender, ready_receiver] = channel::bounded<EncoderReady>(encoder_ready_capacity);

  std::promise<EncoderOutcome> promise;
  std::future<EncoderOutcome> outcome = promise.get_future();
  auto frame_log = std::make_shared<FrameLog>();
  EncoderJoin encoder(frame_sender);
  try {
    encoder.start(std::thread([frames = std::move(frame_receiver), buffers = std::move(buffer_sender),
                               ready = std::move(ready_sender), folder = job.folder, id = job.id, rect = job.rect,
                               writers = host.writers(), promise = std::move(promise), frame_log]() mutable {
      pthread_setname_np(pthread_self(), "kelvo-encode");
      try {
        promise.set_value(encoder_thread(std::move(frames), std::move(buffers), std::move(ready), std::move(folder),
                                         std::move(id), rect, std::move(writers), frame_log));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }));
  } catch (const std::system_error& e) {
    (void)job.reply.offer(fw::fail(os_error(e)));
    return;
  } catch (...) {
    (void)job.reply.offer(fw::fail(thrown_text(std::current_exception())));
    return;
  }
  bool crashed = false;
  auto join_encoder = [&]() -> EncoderOutcome {
    encoder.join();
    try {
      return outcome.get();
    } catch (...) {
      crashed = true;
      return fw::fail("the encoder crashed");
    }
  };
  auto start_failure = [&](const std::string& text) {
    (void)join_encoder();
    remove_recording_files(job.folder, job.id);
    (void)job.reply.offer(fw::fail(text));
  };

  auto ready = ready_receiver.receive();
  if (!ready) return start_failure("encoder exited");
  if (!*ready) return start_failure(ready->error());
  std::optional<ScreenGrabber> grabber;
  try {
    if (auto opened = host.open_screen(job.rect)) grabber.emplace(std::move(*opened));
    else return start_failure(opened.error());
  } catch (...) {
    return start_failure(thrown_text(std::current_exception()));
  }

  (void)job.reply.offer(fw::Result<void>{});
  job.reply.reset();
  auto go = job.go.receive();
  if (!go || !*go) {
    (void)join_encoder();
    remove_recording_files(job.folder, job.id);
    return;
  }
  job.go.reset();

  RecordingGeometry geometry{job.rect.x, job.rect.y, job.rect.w, job.rect.h, 0, 0};
  std::tie(geometry.outWidth, geometry.outHeight) = encoder::output_size(job.rect.w, job.rect.h);
  const bool record_keys = host.record_keystrokes();
  const Clock::time_point t0 = host.now();
  auto since_start = [&](Clock::time_point t) { return t < t0 ? Clock::duration::zero() : t - t0; };
  std::optional<InputStop> input = host.start_input(geometry, t0, record_keys);

  // The info and the journal before the first frame: whatever ends the program from here on,
  // the next start finds the recording and makes it whole (repair_recordings).
  const std::string journal = events::events_journal_path(job.folder, job.id);
  const bool journaling = events::start_events_journal(journal, geometry).has_value();
  (void)write_recording_info(job.folder, job.id, geometry.outWidth, geometry.outHeight, 0, 0, false);
  events::JournalMarks marks;

  std::vector<double> cursor;
  auto flush_journal = [&](Clock::time_point at) {
    std::vector<double> frames = frame_log->with([&](std::vector<double>& log) {
      std::vector<double> news(log.begin() + static_cast<std::ptrdiff_t>(std::min(marks.frames, log.size())), log.end());
      marks.frames = log.size();
      return news;
    });
    std::vector<double> samples(cursor.begin() + static_cast<std::ptrdiff_t>(marks.cursor), cursor.end());
    marks.cursor = cursor.size();
    const InputEvents settled = host.settled_input(marks);
    const auto [s, n] = split(since_start(at));
    (void)events::append_events_journal(journal, events::journal_chunk(events::duration_ms(s, n), frames, samples, settled));
  };

  bool encoder_gone = false;
  double previous_x = 0, previous_y = 0;
  std::int64_t last_slot = -1;
  // The pixels of the last frame the full channel refused. A new vector would be faulted in
  // page by page while the encoder is behind, which on a busy machine takes longer than frames.
  PixelBuffer spare;
  Clock::time_point deadline = t0;
  Clock::time_point next_flush = t0 + journal_period;
  // A host call that throws ends the recording as a failure; what was recorded before it is
  // finished as at a stop, so that the files are kept whole.
  std::optional<std::string> thrown;
  bool reached_limit = false;
  try {
    for (;;) {
      if (job.stop->load()) break;
      if (host.now() - t0 >= longest_recording) {
        reached_limit = true;
        break;
      }
      PixelBuffer buffer = spare.capacity() > 0 ? std::exchange(spare, {}) : take_buffer(buffer_receiver);
      const auto [seconds, nanos] = split(since_start(host.now()));
      grabber->grab(buffer);
      CursorSample sample = grabber->sample_cursor(geometry.outWidth, geometry.outHeight, previous_x, previous_y);
      cursor.insert(cursor.end(), {events::duration_ms(seconds, nanos), sample.x, sample.y, double(sample.shape)});
      previous_x = sample.x;
      previous_y = sample.y;
      FrameMessage frame;
      frame.pixels = std::move(buffer);
      if (sample.patch) {
        frame.patch = std::move(sample.patch->pixels);
        frame.left = sample.patch->left;
        frame.top = sample.patch->top;
        frame.right = sample.patch->right;
        frame.bottom = sample.patch->bottom;
      }
      frame.time = frame_slot_time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos), last_slot);
      const channel::Offer offered = offer_frame(frame_sender, frame);
      if (offered == channel::Offer::closed) {
        encoder_gone = true;
        break;
      }
      if (offered == channel::Offer::full) spare = std::move(frame.pixels);
      if (journaling && host.now() >= next_flush) {
        flush_journal(host.now());
        next_flush += journal_period;
      }
      deadline += recording_format::frame_period;
      const Clock::time_point reading = host.now();
      // An overrun is not made up: the schedule starts again from the late moment.
      if (reading >= deadline) deadline = reading;
      else host.sleep_for(deadline - reading);
    }
  } catch (...) {
    thrown = thrown_text(std::current_exception());
  }

  auto [seconds, nanos] = split(since_start(host.now()));
  InputEvents input_events = input ? (*input)() : InputEvents{};
  grabber.reset();
  frame_sender.reset();
  EncoderOutcome result = join_encoder();

  std::optional<std::string> failure;
  std::optional<RecordingInfo> info;
  // Set when the video was cut short but what it holds is kept: the notification's text.
  std::optional<std::string> kept_short;
  if (crashed || !result) failure = result.error();
  else if (encoder_gone && !result->cut_short) failure = "the encoder stopped unexpectedly";
  bool journal_done = false;
  if (!failure && result->cut_short) {
    // Writing stopped early (a full disk): what plays is kept, with the duration it really has.
    const std::string video = recording_file_path(job.folder, job.id, ".mp4");
    const auto held = playable_duration(video);
    if (!held) {
      failure = *result->cut_short;
    } else {
      const auto recorded = static_cast<std::int64_t>(seconds) * recording_format::time_units_per_second + nanos / recording_format::nanos_per_unit;
      const std::int64_t kept = std::min(*held, recorded);
      seconds = static_cast<std::uint64_t>(kept / recording_format::time_units_per_second);
      nanos = static_cast<std::uint32_t>(kept % recording_format::time_units_per_second * recording_format::nanos_per_unit);
      // The events from memory where they fit on the disk, else from the journal; the info
      // from what the videos hold. What cannot be written now waits for the next start.
      if (result->master)
        (void)events::write_events_file(job.folder, job.id, geometry, seconds, nanos, std::move(result->frames),
                                        std::move(cursor), std::move(input_events));
      kept_short = cut_short_text(*result->cut_short, seconds);
      if (auto repaired = repair_recording(job.folder, job.id)) {
        info = std::move(*repaired);
      } else if (::access(video.c_str(), F_OK) != 0) {
        failure = *result->cut_short;
      } else {
        *kept_short += " Its details could not be written (" + repaired.error() + "); they are written at the next start.";
      }
    }
  } else if (!failure) {
    bool events_written = false;
    if (result->master)
      events_written = events::report_events_write_error(
                           events::write_events_file(job.folder, job.id, geometry, seconds, nanos,
                                                     std::move(result->frames), std::move(cursor),
                                                     std::move(input_events)))
                           .has_value();
    if (!events_written) {
      events::remove_file_quiet(events::master_file_path(job.folder, job.id));
      events::remove_file_quiet(events::events_file_path(job.folder, job.id));
    }
    auto written = write_recording_info(job.folder, job.id, result->width, result->height, seconds, nanos,
                                        result->master && events_written);
    if (written) {
      info = std::move(*written);
      journal_done = true;
      // The writers rewrite a finished video with its index in front; one still in fragments was
      // not rewritten (a full disk): it plays, but the user should hear of it.
      if (media::fragment_samples(info->path))
        kept_short = std::string("The video was kept as it was written while recording: rewriting it with its index "
                                 "in front failed, so some players may not seek in it.");
      if (info->editable && media::fragment_samples(events::master_file_path(job.folder, job.id))) {
        const std::string master = "The copy kept for the video editor was left as it was written while recording: "
                                   "rewriting it with its index in front failed, so the editor may seek in it slowly.";
        kept_short = kept_short ? *kept_short + " " + master : master;
      }
    } else {
      failure = written.error();
    }
  }
  if (journal_done) events::remove_file_quiet(journal);

  clear_slot_if(host.slot(), job.id);
  host.tray_idle();

  if (failure || thrown) {
    // A throw is what ended the recording, so it is the reason told; the files it left whole stay.
    if (failure) remove_recording_files(job.folder, job.id);
    host.notify("Recording failed", thrown ? *thrown : *failure);
  } else if (!info) {
    host.notify("Recording stopped", *kept_short);
  } else {
    if (reached_limit) host.notify("Recording stopped", std::string(limit_reached_text));
    if (kept_short) host.notify(result && result->cut_short ? "Recording stopped" : "Recording saved", *kept_short);
    auto copied = host.copy_file(info->path);
    if (!copied) host.notify("Copy failed", copied.error());
    if (auto panel = host.show_panel(job.id, job.rect, copied.has_value()); !panel)
      host.notify("Recording saved", copied ? "Copied to the clipboard. " + panel.error() : panel.error());
  }

  // Linux deletes open files, so neither this recording nor one started since may go.
  std::set<std::string> keep{job.id};
  if (auto running = host.slot().with([](const auto& active) { return active ? std::optional(active->id) : std::nullopt; }))
    keep.insert(*running);
  if (auto days = host.retention_days()) clean_recordings(job.folder, *days, host.local_now(), keep);
}

}  // namespace

void record_thread(RecordJob job) {
  pthread_setname_np(pthread_self(), "kelvo-record");
  try {
    run_recording(job);
  } catch (...) {
    // Outside the capture loop nothing is expected to throw. Should something, the encoder is
    // joined already and the thread ends without taking the program along; the slot lets go of
    // this recording, so that the next one can start.
    std::fprintf(stderr, "kelvo: the recording ended on an error: %s\n", thrown_text(std::current_exception()).c_str());
    try {
      auto& slot = job.host->slot();
      if (slot.with([&](const auto& active) { return active && active->id == job.id; })) {
        clear_slot_if(slot, job.id);
        job.host->tray_idle();
      }
    } catch (...) {
    }
  }
}

// ---- start ----

fw::Result<Rect> recorded_rect(const Rect& selection, const Rect& box) {
  const std::int64_t left = std::max<std::int64_t>(selection.x, box.x);
  const std::int64_t top = std::max<std::int64_t>(selection.y, box.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{selection.x} + selection.w, std::int64_t{box.x} + box.w);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{selection.y} + selection.h, std::int64_t{box.y} + box.h);
  const std::int64_t width = right - left, height = bottom - top;
  if (width < 16 || height < 16) return fw::fail(too_small_text);
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(width & ~std::int64_t{1}), static_cast<std::uint32_t>(height & ~std::int64_t{1})};
}

namespace {

// Steps after the capture session ended; every channel end made here is gone when it returns.
fw::Result<void> start_after_capture(StartHost& host, const Rect& selection, const Rect& box) {
  auto rect = recorded_rect(selection, box);
  if (!rect) return fw::fail(rect.error());
  host.pause(std::chrono::milliseconds(150));
  if (host.slot().with([](const auto& active) { return active.has_value(); })) return fw::fail("already recording");
  const std::string folder = host.recordings_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fw::fail(fw::os_error_text(ec));
  auto reserved = reserve_recording_id(folder, [&host] { return host.local_now(); });
  if (!reserved) return fw::fail(reserved.error());
  const std::string id = *reserved;
  // The record thread deletes the id's files when it fails or hears false; deleting them here
  // too covers a thread that never ran, which leaves the reserved ".mp4" behind.
  auto abandon = [&](const std::string& text) -> fw::Result<void> {
    remove_recording_files(folder, id);
    return fw::fail(text);
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
  auto [go_sender, go_receiver] = channel::bounded<bool>(1);
  RecordJob job{nullptr, std::move(reply_sender), std::move(go_receiver), id, folder, stop, *rect};
  if (auto spawned = host.spawn_record_thread(std::move(job)); !spawned) return abandon(spawned.error());

  auto reply = reply_receiver.receive_until(Clock::now() + host.reply_wait());
  if (!reply) {
    (void)go_sender.offer(false);
    return abandon("the encoder did not start");
  }
  if (!*reply) return abandon(reply->error());
  {
    auto active = host.slot().lock();
    if (*active) {
      (void)go_sender.offer(false);
      return abandon("already recording");
    }
    // A border that does not start is no failure: the recording runs without one.
    auto border = host.spawn_border(*rect);
    *active = ActiveRecording{border ? std::move(*border) : BorderHandle(), id, stop};
  }
  (void)go_sender.offer(true);
  host.tray_recording();
  return {};
}

}  // namespace

fw::Result<void> start(StartHost& host, const Rect& selection) {
  auto monitors = host.session_monitors();
  if (!monitors) return fw::fail("no capture session");
  const Rect box = bounding_rect(*monitors);
  host.end_capture();
  auto started = start_after_capture(host, selection, box);
  if (!started) host.notify("Recording failed", started.error());
  return started;
}

}  // namespace kelvo::recording
