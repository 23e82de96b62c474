// Exports of an edited recording: one thread per export owns the master's decoder and the new
// video's encoder, and the four export commands talk to it over a channel of one message.
// Everything here runs without an fw::App: the folder, the clipboard, the panel and the notices
// come in as parameters, so the whole road can be driven headless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "framework/types.h"
#include "src/shell/rect.h"
#include "src/recording/channel.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_files.h"
#include "src/video/export_frame.h"

namespace kelvo::video {

// How long a job may go without a message, and how long a command waits on its thread.
inline constexpr std::chrono::seconds export_idle_limit{120};

struct Ack {};

struct FrameMessage {
  ExportFrame frame;
  channel::Sender<fw::Result<void>> reply;
};
struct FinishMessage {
  channel::Sender<fw::Result<RecordingInfo>> reply;
};
struct CancelMessage {
  channel::Sender<Ack> reply;
};
using ExportMessage = std::variant<FrameMessage, FinishMessage, CancelMessage>;

// Several frame commands of one job may wait at once; they hand their frames to the thread in
// the order they took their tickets, which is the order the page sent them in.
struct FrameOrder {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t next_sent = 0;
};

struct FrameTicket {
  std::shared_ptr<FrameOrder> order;
  std::uint64_t number = 0;
};

struct ExportJob {
  channel::Sender<ExportMessage> sender;
  std::string source_id;
  std::shared_ptr<FrameOrder> order = std::make_shared<FrameOrder>();
};

// Takes the next handle (1 for the first export of the process), wrapping at 2^32.
std::uint32_t take_export_handle();
// For tests of the counter's wrap.
void set_next_export_handle(std::uint32_t value);

// Removes the handle's job from the table, or "no such export".
fw::Result<ExportJob> take_export_job(std::uint32_t handle);

// What the export thread starts with.
struct ExportStart {
  std::uint32_t handle = 0;
  channel::Receiver<ExportMessage> messages;
  channel::Sender<fw::Result<void>> started;
  std::string dir;
  std::string master_path;
  std::string new_id;
  std::chrono::steady_clock::duration idle_limit = export_idle_limit;
  encoder::WriterFactory writers = encoder::media_writers();
};

// The thread's body; every result leaves over a channel.
void export_thread(ExportStart start);

// The length of an export whose largest output time is `largest_ms`: one frame of the recording more,
// as whole seconds and nanoseconds (nearest, ties to even).
std::pair<std::uint64_t, std::uint32_t> export_duration(double largest_ms);

// The commands' options; tests shorten the limit and fake the writer.
struct ExportOptions {
  std::chrono::steady_clock::duration idle_limit = export_idle_limit;
  encoder::WriterFactory writers = encoder::media_writers();
  std::function<LocalDateTime()> clock = local_now;
};

// Checks the recording, reserves a new id, starts the thread and waits for its start-up.
fw::Result<std::uint32_t> export_begin(const std::string& dir, const std::string& id,
                                       const ExportOptions& options = {});

// The frame's place among its job's frames; taken where the calls arrive one after another.
// None when the handle has no job.
std::optional<FrameTicket> take_frame_ticket(std::uint32_t handle);

// Hands one checked frame to its job, after the frames of every earlier ticket when it has one,
// and waits until it is encoded.
fw::Result<void> export_frame(ExportFrame frame, std::chrono::steady_clock::duration wait = export_idle_limit,
                              std::optional<FrameTicket> ticket = std::nullopt);

// Gives up the place of a message that was refused after its ticket was taken, once the frames
// of every earlier ticket have gone, so that the later frames are not kept waiting for it.
void pass_frame_ticket(const FrameTicket& ticket, std::chrono::steady_clock::duration wait = export_idle_limit);

// What finishing needs of the program.
struct FinishPorts {
  std::function<fw::Result<void>(const std::string& path)> copy_to_clipboard;
  // The outer rectangle of the source recording's editor window, when it is open.
  std::function<std::optional<Rect>(const std::string& source_id)> editor_rect;
  std::function<std::optional<Rect>()> primary_monitor_rect;
  std::function<fw::Result<void>(const std::string& id, const Rect& rect, bool copied)> show_panel;
  std::function<void(const std::string& title, const std::string& body)> notify;
};

struct FinishReply {
  RecordingInfo info;
  bool copied = false;
};
// The record's eight keys, then `copied`.
fw::Json finish_reply_json(const FinishReply& reply);

// Ends the job: the new video on the clipboard and in a panel.
fw::Result<FinishReply> export_finish(std::uint32_t handle, const FinishPorts& ports,
                                      std::chrono::steady_clock::duration wait = export_idle_limit);

// Ends the job and deletes its files; never fails.
void export_cancel(std::uint32_t handle, std::chrono::steady_clock::duration wait = export_idle_limit);

// Whether an export thread is still at work (starting, running or closing).
bool exports_running();

// Deletes the files of every export that has not finished; for the way out of the process.
void discard_unfinished_exports();

}  // namespace kelvo::video
