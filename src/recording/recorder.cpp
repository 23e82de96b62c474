// The recorder's threads and the start of a recording.
#include "src/recording/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "framework/pages.h"
#include "framework/trace.h"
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
  std::optional<std::string> master_lost;
  if (auto started = encoder::start(master_path, cw, ch, true, writers)) {
    master = std::move(*started);
  } else {
    std::fprintf(stderr, "kelvo: recording without an editable master: %s\n", started.error().c_str());
    master_lost = started.error();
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
        master_lost = used.error();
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
      master_lost = done.error();
      remove_quiet(master_path);
    }
  } else {
    remove_quiet(master_path);
  }
  buffers.reset();
  if (!pending && !finished) pending = finished.error();
  // A video cut short (a full disk) still plays up to its last written fragment.
  if (pending && frames_written == 0) return fw::fail(*pending);
  return EncodedRecording{std::move(activity), out_w, out_h, master_whole, master_lost, pending};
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

// The saved video to the clipboard and into the panel.
void hand_over(RecordHost& host, const RecordJob& job, const std::string& video) {
  auto copied = host.copy_file(video);
  if (!copied) host.notify("Copy failed", copied.error());
  if (auto panel = host.show_panel(job.id, job.rect, copied.has_value()); !panel)
    host.notify("Recording saved", copied ? "Copied to the clipboard. " + panel.error() : panel.error());
}

// Old recordings go after each recording, whatever its outcome. Linux deletes open files, so
// neither this recording nor one started since may go.
void apply_retention(RecordHost& host, const RecordJob& job) {
  std::set<std::string> keep{job.id};
  if (auto running = host.slot().with([](const auto& active) { return active ? std::optional(active->id) : std::nullopt; }))
    keep.insert(*running);
  if (auto days = host.retention_days()) clean_recordings(job.folder, *days, host.local_now(), keep);
}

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
  auto join_encoder = [&]() -> EncoderOutcome {
    encoder.join();
    try {
      return outcome.get();
    } catch (...) {
      return fw::fail("the encoder crashed");
    }
  };
  auto start_failure = [&](const std::string& text) {
    (void)join_encoder();
    remove_recording_files(job.folder, job.id);
    (void)job.reply.offer(fw::fail(text));
  };

  std::optional<ScreenGrabber> grabber;
  try {
    if (auto opened = host.open_screen(job.rect)) grabber.emplace(std::move(*opened));
    else return start_failure(opened.error());
  } catch (...) {
    return start_failure(thrown_text(std::current_exception()));
  }

  // The first frame is grabbed as soon as the capture's overlays are off the screen: the encoder
  // may still be starting and the command registering the recording, and what they take holds
  // no frame back; the frames wait for the encoder (see `waiting`).
  auto clear = job.clear.receive();
  job.clear.reset();
  if (!clear || !*clear) {
    (void)join_encoder();
    remove_recording_files(job.folder, job.id);
    return;
  }

  RecordingGeometry geometry{job.rect.x, job.rect.y, job.rect.w, job.rect.h, 0, 0};
  std::tie(geometry.outWidth, geometry.outHeight) = encoder::output_size(job.rect.w, job.rect.h);
  const bool record_keys = host.record_keystrokes();
  const Clock::time_point t0 = host.now();
  auto since_start = [&](Clock::time_point t) { return t < t0 ? Clock::duration::zero() : t - t0; };
  // Where the screen has no input beside it (Wayland) there is nothing for the hook to hear.
  const bool has_input = grabber->has_input();

  // Until the encoder is ready and go has come, the start is undecided: the frames are kept, but
  // a failure or an abandon removes them with every file of the id.
  bool replied = false, registered = false;
  std::optional<std::string> start_failed;
  bool abandoned = false;
  auto settle_start = [&] {
    if (!replied) {
      auto ready = ready_receiver.receive_until(Clock::now());
      if (ready) {
        if (!*ready) start_failed = ready->error();
        else replied = job.reply.offer(fw::Result<void>{}) == channel::Offer::taken;
        if (replied) job.reply.reset();
        else if (!start_failed) abandoned = true;  // the command has given up
      } else if (ready.error() == channel::closed_text) {
        start_failed = "encoder exited";
      }
    }
    // Go is read once the reply is out, as the command sends it only then (or gives up).
    if (replied && !registered) {
      auto go = job.go.receive_until(Clock::now());
      if (go) {
        abandoned = !*go;
        registered = *go;
        job.go.reset();
      } else if (go.error() == channel::closed_text) {
        abandoned = true;
      }
    }
  };

  // The input thread starts beside the capture, once the recording is registered: its hooks take
  // a round trip or more to the X server, which a grab must not wait for.
  std::future<std::optional<InputStop>> input_starting;
  std::optional<InputStop> input;
  auto take_input = [&](bool wait) {
    if (!input_starting.valid()) return;
    if (!wait && input_starting.wait_for(Clock::duration::zero()) != std::future_status::ready) return;
    input = input_starting.get();  // what start_input threw is thrown here
  };

  // The info and the journal from the registration on: whatever ends the program from here on,
  // the next start finds the recording and makes it whole (repair_recordings).
  const std::string journal = events::events_journal_path(job.folder, job.id);
  bool journaling = false;
  auto on_registered = [&] {
    if (has_input) {
      try {
        input_starting = std::async(std::launch::async,
                                    [&host, geometry, t0, record_keys] { return host.start_input(geometry, t0, record_keys); });
      } catch (const std::system_error&) {
        input = host.start_input(geometry, t0, record_keys);
      }
    }
    journaling = events::start_events_journal(journal, geometry, has_input).has_value();
    (void)write_recording_info(job.folder, job.id, geometry.outWidth, geometry.outHeight, 0, 0, false);
  };
  events::JournalMarks marks;

  std::vector<double> cursor;
  auto flush_journal = [&](Clock::time_point at) {
    take_input(false);
    std::vector<double> frames = frame_log->with([&](std::vector<double>& log) {
      std::vector<double> news(log.begin() + static_cast<std::ptrdiff_t>(std::min(marks.frames, log.size())), log.end());
      marks.frames = log.size();
      return news;
    });
    std::vector<double> samples(cursor.begin() + static_cast<std::ptrdiff_t>(marks.cursor), cursor.end());
    marks.cursor = cursor.size();
    const InputEvents settled = input_starting.valid() ? InputEvents{} : host.settled_input(marks);
    const auto [s, n] = split(since_start(at));
    (void)events::append_events_journal(journal, events::journal_chunk(events::duration_ms(s, n), frames, samples, settled));
  };

  bool encoder_gone = false;
  double previous_x = 0, previous_y = 0;
  std::int64_t last_slot = -1;
  // Frames the full channel refused, oldest first, handed on before any later one: the encoder
  // starting, or faulting in its memory on a busy machine, falls behind for a moment, and a
  // dropped frame would be a gap in the video.
  std::deque<FrameMessage> waiting;
  std::size_t waiting_bytes = 0;
  const std::size_t frame_bytes = std::size_t{job.rect.w} * job.rect.h * 4;
  const std::size_t waiting_at_most = std::max<std::size_t>(
      1, std::min<std::size_t>(recording_format::frames_waiting_at_most,
                               bytes_waiting_at_most / std::max<std::size_t>(frame_bytes, 1)));
  auto hand_on_waiting = [&]() -> channel::Offer {
    while (!waiting.empty()) {
      const channel::Offer offered = offer_frame(frame_sender, waiting.front());
      if (offered != channel::Offer::taken) return offered;
      waiting.pop_front();
    }
    return channel::Offer::taken;
  };
  // The pixels of the last frame dropped. A new vector would be faulted in page by page while
  // the encoder is behind, which on a busy machine takes longer than frames.
  PixelBuffer spare;
  Clock::time_point deadline = t0;
  Clock::time_point next_flush = t0 + journal_period;
  // A host call that throws ends the recording as a failure; what was recorded before it is
  // finished as at a stop, so that the files are kept whole.
  std::optional<std::string> thrown;
  bool reached_limit = false;
  try {
    for (;;) {
      if (!registered) {
        settle_start();
        if (start_failed || abandoned) break;
        if (registered) on_registered();
      }
      // A cast ended from outside stops the recording as the stop does, its files whole.
      if (job.stop->load() || grabber->ended()) break;
      if (host.now() - t0 >= longest_recording) {
        reached_limit = true;
        break;
      }
      PixelBuffer buffer = spare.capacity() > 0 ? std::exchange(spare, {}) : take_buffer(buffer_receiver);
      const auto [seconds, nanos] = split(since_start(host.now()));
      grabber->grab(buffer);
      if (last_slot < 0) fw::trace_step("recording-first-frame");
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
      channel::Offer offered = hand_on_waiting();
      if (offered == channel::Offer::taken) offered = offer_frame(frame_sender, frame);
      if (offered == channel::Offer::closed) {
        encoder_gone = true;
        break;
      }
      if (offered == channel::Offer::full) {
        if (waiting.size() < waiting_at_most) {
          waiting.push_back(std::move(frame));
        } else {
          spare = std::move(frame.pixels);
        }
      }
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

  const auto [seconds, nanos] = split(since_start(host.now()));
  // A capture that ended before go (a stop, the encoder gone, a throw): the start is settled now
  // as it would have been, waiting for the encoder's word and then the go; a recording
  // registered so is ended as any other, so that its slot and tray are let go.
  if (!registered && !abandoned && !start_failed) {
    if (!replied) {
      auto ready = ready_receiver.receive();
      if (!ready) start_failed = "encoder exited";
      else if (!*ready) start_failed = ready->error();
      else if ((replied = job.reply.offer(fw::Result<void>{}) == channel::Offer::taken)) job.reply.reset();
      else abandoned = true;
    }
    if (replied) {
      auto go = job.go.receive();
      registered = go && *go;
      abandoned = !registered;
      job.go.reset();
    }
  }
  if (start_failed || abandoned) {
    grabber.reset();
    waiting.clear();
    (void)join_encoder();
    remove_recording_files(job.folder, job.id);
    if (start_failed && !replied) (void)job.reply.offer(fw::fail(*start_failed));
    return;
  }
  // What waits still goes to the encoder, which takes it as it can.
  for (FrameMessage& frame : waiting)
    if (frame_sender.send_until(std::move(frame), Clock::now() + std::chrono::seconds(10)) != channel::Offer::taken)
      break;
  waiting.clear();
  take_input(true);
  InputEvents input_events = input ? (*input)() : InputEvents{};
  input_events.available = has_input;
  grabber.reset();
  frame_sender.reset();
  EncoderOutcome result = join_encoder();

  RecordingEnd end{.encoder_gone = encoder_gone, .thrown = thrown, .reached_limit = reached_limit, .seconds = seconds,
                   .nanos = nanos};
  std::vector<double> frames;
  if (result) {
    end.width = result->width;
    end.height = result->height;
    end.master = result->master;
    end.master_lost = result->master_lost;
    end.cut_short = result->cut_short;
    frames = std::move(result->frames);
  } else {
    end.encoder_failure = result.error();
  }
  DiskOutcomeFiles files(job.folder, job.id, geometry, std::move(frames), std::move(cursor), std::move(input_events));
  const RecordingOutcome settled = settle_recording(end, files);
  if (settled.remove_journal) events::remove_file_quiet(journal);

  clear_slot_if(host.slot(), job.id);
  host.tray_idle();

  if (settled.remove_files) remove_recording_files(job.folder, job.id);
  for (const Notice& notice : settled.notices) host.notify(notice.title, notice.body);
  if (settled.hand_over) hand_over(host, job, *settled.hand_over);
  apply_retention(host, job);
}

}  // namespace

void record_thread(RecordJob job) {
  pthread_setname_np(pthread_self(), "kelvo-record");
  // Whatever the end, the encoders' and the frames' memory goes back to the system: freed by
  // threads that are gone, it would stay in their heaps.
  struct Release {
    ~Release() { fw::release_free_memory(); }
  } release;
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
  auto [clear_sender, clear_receiver] = channel::bounded<bool>(1);
  RecordJob job{nullptr, std::move(reply_sender), std::move(go_receiver), std::move(clear_receiver), id, folder, stop,
                *rect};
  if (auto spawned = host.spawn_record_thread(std::move(job)); !spawned) return abandon(spawned.error());
  // The thread opens the screen and starts the encoder meanwhile; its first grab follows the
  // overlays' going at once.
  host.await_screen_clear();
  (void)clear_sender.offer(true);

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
  fw::trace_step("recording-start");
  auto monitors = host.session_monitors();
  if (!monitors) return fw::fail("no capture session");
  const Rect box = bounding_rect(*monitors);
  host.end_capture();
  auto started = start_after_capture(host, selection, box);
  if (!started) host.notify("Recording failed", started.error());
  return started;
}

}  // namespace kelvo::recording
