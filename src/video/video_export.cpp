#include "src/video/video_export.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "src/recording/decoder.h"
#include "src/recording/recording_format.h"
#include "src/video/video.h"
#include "src/video/video_composite.h"

namespace kelvo::video {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* no_such_export = "no such export";
constexpr const char* export_stopped = "the export stopped";
constexpr const char* export_failed = "the export failed";

struct JobTable {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, ExportJob> jobs;
};

// Never destroyed: export threads may still reach it while statics are torn down.
JobTable& export_jobs() {
  static auto* table = new JobTable;
  return *table;
}

std::atomic<std::uint32_t> next_export_handle{1};

// The files of every export thread that has not finished, by thread.
struct Unfinished {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::pair<std::string, std::string>> files;  // folder, new id
};

Unfinished& unfinished() {
  static auto* list = new Unfinished;
  return *list;
}

std::uint64_t track_unfinished(const std::string& dir, const std::string& id) {
  auto& list = unfinished();
  std::lock_guard lock(list.mutex);
  list.files[++list.next] = {dir, id};
  return list.next;
}

void untrack(std::uint64_t key) {
  auto& list = unfinished();
  std::lock_guard lock(list.mutex);
  list.files.erase(key);
}

// 100-ns units of a time in milliseconds: truncated toward zero, saturating, NaN 0.
std::int64_t to_units(double units) {
  if (std::isnan(units)) return 0;
  constexpr double top = 9223372036854775808.0;  // 2^63
  if (units >= top) return std::numeric_limits<std::int64_t>::max();
  if (units <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(units);
}

Clock::time_point deadline_after(Clock::duration wait) {
  auto now = Clock::now();
  if (wait >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + wait;
}

// The state of one running export, owned by its thread.
struct Pipeline {
  std::string dir;
  std::string new_id;
  decoder::Decoder decoder;
  std::optional<encoder::Encoder> writer;
  std::optional<decoder::Frame> current;
  std::optional<decoder::Frame> ahead;
  bool end_of_stream = false;
  fw::Bytes work;
  std::optional<fw::Bytes> poster;
  double largest_output = 0.0;
};

// Moves the decoder on to the last frame at or before the target.
fw::Result<void> seek_forward(Pipeline& p, std::int64_t target) {
  if (!p.current) {
    auto first = decoder::read_frame(p.decoder);
    if (!first) return fw::fail(first.error());
    if (!*first) {
      p.end_of_stream = true;
      return fw::fail("the recording has no frames");
    }
    p.current = std::move(**first);
  }
  for (;;) {
    std::optional<decoder::Frame> next = std::move(p.ahead);
    p.ahead.reset();
    if (!next) {
      if (p.end_of_stream) break;
      auto read = decoder::read_frame(p.decoder);
      if (!read) return fw::fail(read.error());
      if (!*read) {
        p.end_of_stream = true;
        break;
      }
      next = std::move(**read);
    }
    if (next->time > target) {
      p.ahead = std::move(next);
      break;
    }
    p.current = std::move(next);
  }
  return {};
}

fw::Result<void> handle_frame(Pipeline& p, ExportFrame& frame) {
  // An empty master gives "the recording has no frames" again on every frame.
  if (!p.current && p.end_of_stream) return fw::fail("the recording has no frames");
  if (auto moved = seek_forward(p, to_units(frame.source_ms * static_cast<double>(recording_format::units_per_ms))); !moved) return moved;
  if (!p.writer) return fw::fail(export_failed);
  p.work.assign(p.current->nv12.begin(), p.current->nv12.end());
  const auto width = p.decoder.width, height = p.decoder.height;
  composite_crop_nv12(p.work, width, height, frame.crop, frame.pixels);
  for (const auto& more : frame.more) composite_crop_nv12(p.work, width, height, more.crop, more.pixels);
  auto encoded = encoder::encode_frame(*p.writer, p.work.data(), p.work.size(),
                                       to_units(std::round(frame.output_ms * static_cast<double>(recording_format::units_per_ms))));
  if (!encoded) {
    p.writer.reset();  // released unfinished; the export is failed from here on
    return fw::fail(encoded.error());
  }
  if (frame.output_ms > p.largest_output) p.largest_output = frame.output_ms;
  if (!p.poster) p.poster = nv12_to_bgra(p.work, width, height);
  return {};
}

fw::Result<RecordingInfo> handle_finish(Pipeline& p) {
  if (!p.writer) return fw::fail(export_failed);
  encoder::Encoder writer = std::move(*p.writer);
  p.writer.reset();
  if (auto done = encoder::finish(std::move(writer)); !done) return fw::fail(done.error());
  const auto width = p.decoder.width, height = p.decoder.height;
  if (p.poster) {
    auto poster = write_poster(recording_file_path(p.dir, p.new_id, ".png"), p.poster->data(), width, height);
    if (!poster) return fw::fail(poster.error());
  }
  auto [seconds, nanos] = export_duration(p.largest_output);
  return write_recording_info(p.dir, p.new_id, width, height, seconds, nanos, false);
}

// Decoder first, then the writer unfinished, then the frames.
void release(Pipeline& p) {
  p.decoder = decoder::Decoder{};
  p.writer.reset();
  p.current.reset();
  p.ahead.reset();
  p.work = {};
  p.poster.reset();
}

// Takes the handle's job out of the table; the caller releases it after the lock.
std::optional<ExportJob> remove_job(std::uint32_t handle) {
  auto& table = export_jobs();
  std::lock_guard lock(table.mutex);
  auto it = table.jobs.find(handle);
  if (it == table.jobs.end()) return std::nullopt;
  ExportJob job = std::move(it->second);
  table.jobs.erase(it);
  return job;
}

}  // namespace

std::uint32_t take_export_handle() { return next_export_handle.fetch_add(1); }

void set_next_export_handle(std::uint32_t value) { next_export_handle.store(value); }

fw::Result<ExportJob> take_export_job(std::uint32_t handle) {
  auto job = remove_job(handle);
  if (!job) return fw::fail(no_such_export);
  return std::move(*job);
}

std::pair<std::uint64_t, std::uint32_t> export_duration(double largest_ms) {
  const double ms = (largest_ms > 0 ? largest_ms : 0.0) + recording_format::frame_ms;
  const double seconds = ms / 1000.0;
  double whole = std::floor(seconds);
  // Nearest nanosecond, ties to even (the default rounding mode).
  double nanos = std::nearbyint((seconds - whole) * 1e9);
  if (nanos >= 1e9) {
    whole += 1;
    nanos -= 1e9;
  }
  return {static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
}

void export_thread(ExportStart start) {
  pthread_setname_np(pthread_self(), "kelvo-export");
  const auto tracked = track_unfinished(start.dir, start.new_id);
  auto fail_start = [&](const std::string& text) {
    remove_recording_files(start.dir, start.new_id);
    untrack(tracked);
    (void)start.started.offer(fw::fail(text));
  };

  Pipeline p;
  p.dir = start.dir;
  p.new_id = start.new_id;
  {
    auto opened = decoder::open(start.master_path);
    if (!opened) return fail_start(opened.error());
    p.decoder = std::move(*opened);
  }
  auto writer = encoder::start(recording_file_path(start.dir, start.new_id, ".mp4"), p.decoder.width,
                               p.decoder.height, false, start.writers);
  if (!writer) {
    p.decoder = decoder::Decoder{};
    return fail_start(writer.error());
  }
  if (writer->width != p.decoder.width || writer->height != p.decoder.height) {
    { auto unfinished_writer = std::move(*writer); }  // released without finalising
    p.decoder = decoder::Decoder{};
    return fail_start("the master has an unexpected size");
  }
  p.writer = std::move(*writer);
  (void)start.started.offer({});
  start.started.reset();

  for (;;) {
    auto message = start.messages.receive_until(deadline_after(start.idle_limit));
    if (!message) {
      // No message in time, or every sender gone: the job leaves the table with its files.
      (void)remove_job(start.handle);
      release(p);
      remove_recording_files(start.dir, start.new_id);
      untrack(tracked);
      return;
    }
    if (auto* frame = std::get_if<FrameMessage>(&*message)) {
      auto replied = handle_frame(p, frame->frame);
      (void)frame->reply.offer(std::move(replied));
      continue;
    }
    if (auto* finish = std::get_if<FinishMessage>(&*message)) {
      auto result = handle_finish(p);
      release(p);
      if (!result) remove_recording_files(start.dir, start.new_id);
      untrack(tracked);
      (void)finish->reply.offer(std::move(result));
      return;
    }
    auto& cancel = std::get<CancelMessage>(*message);
    release(p);
    remove_recording_files(start.dir, start.new_id);
    untrack(tracked);
    (void)cancel.reply.offer(Ack{});
    return;
  }
}

fw::Result<std::uint32_t> export_begin(const std::string& dir, const std::string& id, const ExportOptions& options) {
  if (auto editable = load_editable_recording(dir, id); !editable) return fw::fail(editable.error());
  const std::string master = recording_file_path(dir, id, ".master.mp4");
  auto new_id = reserve_recording_id(dir, options.clock, id);
  if (!new_id) return fw::fail(new_id.error());
  const std::uint32_t handle = take_export_handle();
  auto [sender, receiver] = channel::bounded<ExportMessage>(1);
  auto [started_sender, started] = channel::bounded<fw::Result<void>>(1);
  ExportStart args{handle, std::move(receiver), std::move(started_sender), dir, master, *new_id,
                   options.idle_limit, options.writers};
  try {
    std::thread(export_thread, std::move(args)).detach();
  } catch (const std::system_error& e) {
    remove_recording_files(dir, *new_id);
    return fw::fail(fw::os_error_text(e.code()));
  }
  // A begin that gives up drops the only sender, and the thread then ends with its files.
  auto reply = started.receive_until(deadline_after(options.idle_limit));
  if (!reply) return fw::fail("the export did not start");
  if (!*reply) return fw::fail(reply->error());
  auto replaced = remove_job(handle);  // a job left under a wrapped handle
  {
    auto& table = export_jobs();
    std::lock_guard lock(table.mutex);
    table.jobs.emplace(handle, ExportJob{std::move(sender), id});
  }
  return handle;
}

std::optional<FrameTicket> take_frame_ticket(std::uint32_t handle) {
  std::shared_ptr<FrameOrder> order;
  {
    auto& table = export_jobs();
    std::lock_guard lock(table.mutex);
    auto it = table.jobs.find(handle);
    if (it == table.jobs.end()) return std::nullopt;
    order = it->second.order;
  }
  std::lock_guard lock(order->mutex);
  return FrameTicket{order, order->next_ticket++};
}

namespace {

// Waits until every earlier ticket's frame has gone; false when the deadline came first.
bool wait_for_turn(const FrameTicket& ticket, Clock::time_point deadline) {
  std::unique_lock lock(ticket.order->mutex);
  return ticket.order->turn.wait_until(lock, deadline, [&] { return ticket.order->next_sent == ticket.number; });
}

void end_turn(const FrameTicket& ticket) {
  std::lock_guard lock(ticket.order->mutex);
  ++ticket.order->next_sent;
  ticket.order->turn.notify_all();
}

}  // namespace

void pass_frame_ticket(const FrameTicket& ticket, Clock::duration wait) {
  // A turn that never comes has left the export stopped: nothing waits behind it.
  if (wait_for_turn(ticket, deadline_after(wait))) end_turn(ticket);
}

fw::Result<void> export_frame(ExportFrame frame, Clock::duration wait, std::optional<FrameTicket> ticket) {
  std::optional<channel::Sender<ExportMessage>> sender;
  {
    auto& table = export_jobs();
    std::lock_guard lock(table.mutex);
    if (auto it = table.jobs.find(frame.handle); it != table.jobs.end()) sender = it->second.sender;
  }
  if (!sender) return fw::fail(no_such_export);
  auto [reply_sender, reply] = channel::bounded<fw::Result<void>>(1);
  const auto deadline = deadline_after(wait);
  // A frame before this one that never reaches the thread leaves the export stopped.
  if (ticket && !wait_for_turn(*ticket, deadline)) return fw::fail(export_stopped);
  const auto offered = sender->send_until(FrameMessage{std::move(frame), std::move(reply_sender)}, deadline);
  // The next frame may go into the channel while this one is composited and encoded.
  if (ticket) end_turn(*ticket);
  if (offered != channel::Offer::taken) return fw::fail(export_stopped);
  auto answer = reply.receive_until(deadline_after(wait));
  if (!answer) return fw::fail(export_stopped);
  return std::move(*answer);
}

fw::Json finish_reply_json(const FinishReply& reply) {
  fw::Json json = fw::Json::parse(serialize_recording_info(reply.info));
  json["copied"] = reply.copied;
  return json;
}

fw::Result<FinishReply> export_finish(std::uint32_t handle, const FinishPorts& ports, Clock::duration wait) {
  auto job = take_export_job(handle);
  if (!job) return fw::fail(job.error());
  auto [reply_sender, reply] = channel::bounded<fw::Result<RecordingInfo>>(1);
  if (job->sender.send_until(FinishMessage{std::move(reply_sender)}, deadline_after(wait)) != channel::Offer::taken)
    return fw::fail(export_stopped);
  auto answer = reply.receive_until(deadline_after(wait));
  job->sender.reset();
  if (!answer) return fw::fail(export_stopped);
  if (!*answer) return fw::fail(answer->error());

  FinishReply done{std::move(**answer), false};
  if (auto copied = ports.copy_to_clipboard(done.info.path); copied)
    done.copied = true;
  else
    ports.notify("Copy failed", copied.error());
  std::optional<Rect> place = ports.editor_rect(job->source_id);
  if (!place) place = ports.primary_monitor_rect();
  if (!place) place = Rect{0, 0, 1920, 1080};
  if (auto shown = ports.show_panel(done.info.id, *place, done.copied); !shown)
    ports.notify("Video saved", done.copied ? "Copied to the clipboard. " + shown.error() : shown.error());
  return done;
}

void export_cancel(std::uint32_t handle, Clock::duration wait) {
  auto job = take_export_job(handle);
  if (!job) return;
  auto [reply_sender, reply] = channel::bounded<Ack>(1);
  if (job->sender.send_until(CancelMessage{std::move(reply_sender)}, deadline_after(wait)) != channel::Offer::taken)
    return;
  (void)reply.receive_until(deadline_after(wait));
}

bool exports_running() {
  auto& list = unfinished();
  std::lock_guard lock(list.mutex);
  return !list.files.empty();
}

void discard_unfinished_exports() {
  auto& list = unfinished();
  std::lock_guard lock(list.mutex);
  for (const auto& [key, files] : list.files) remove_recording_files(files.first, files.second);
  list.files.clear();
}

}  // namespace kelvo::video
