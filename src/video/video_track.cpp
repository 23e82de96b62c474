// Tracking requests, their cancel flags and their answers.
#include "src/video/video_track.h"

#include <exception>
#include <memory>

#include "src/recording/recording_files.h"
#include "src/video/video.h"

namespace kelvo::video {

namespace {

void remove_entry(const tracker::CancelFlag& flag) {
  TRACK_CANCELS().with([&](std::vector<TrackCancel>& entries) {
    std::erase_if(entries, [&](const TrackCancel& entry) { return entry.flag == flag; });
  });
}

// The job's answer, a throw included.
fw::Result<fw::Json> run_job(const TrackRequest& request, const std::string& master, const tracker::CancelFlag& flag,
                             const tracker::TrackingSetup& setup) {
  try {
    auto samples = tracker::run_tracking_job(master, request.anchor_ms, request.rect, request.start_ms, request.end_ms,
                                             request.object, flag, setup);
    if (!samples) return fw::fail(samples.error());
    fw::Json answer = fw::Json::object();
    answer["key"] = request.key;
    answer["samples"] = std::move(*samples);
    return answer;
  } catch (const std::exception& e) {
    return fw::fail(std::string("tracking failed: ") + e.what());
  } catch (...) {
    return fw::fail("tracking failed: unknown error");
  }
}

}  // namespace

Guarded<std::vector<TrackCancel>>& TRACK_CANCELS() {
  // Never destroyed: a job may still end while the process exits.
  static auto* entries = new Guarded<std::vector<TrackCancel>>();
  return *entries;
}

void video_track(const std::string& dir, const TrackRequest& request, const tracker::StartTask& start,
                 const tracker::TrackingSetup& setup, const fw::Responder& responder) {
  if (auto info = load_editable_recording(dir, request.id); !info) return responder.reject(info.error());
  const std::string master = recording_file_path(dir, request.id, ".master.mp4");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  TRACK_CANCELS().with([&](std::vector<TrackCancel>& entries) { entries.push_back({request.key, flag}); });

  tracker::TRACK_LOCK().take(start, [request, master, flag, setup, responder] {
    auto answer = run_job(request, master, flag, setup);
    remove_entry(flag);
    responder.reply(answer);
  });
}

void video_track_cancel(std::string_view key) {
  TRACK_CANCELS().with([&](std::vector<TrackCancel>& entries) {
    for (auto& entry : entries)
      if (entry.key == key) entry.flag->store(true);
  });
}

}  // namespace kelvo::video
