// Tracking requests of the video editor: video_track checks the recording, registers a cancel
// flag under the request's key in TRACK_CANCELS and queues one tracking job; video_track_cancel
// flags every request of a key. Everything here runs without an fw::App: the task starter and the
// responder come in as parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "src/shell/guarded.h"
#include "src/tracker/tracking_job.h"

namespace kelvo::video {

// The arguments of video_track.
struct TrackRequest {
  std::string id;
  std::string key;  // opaque here: it selects cancel flags and is echoed back byte for byte
  double anchor_ms = 0;
  tracker::TrackBox rect;
  double start_ms = 0;
  double end_ms = 0;
  bool object = false;
};

// One request whose job has not ended yet.
struct TrackCancel {
  std::string key;
  tracker::CancelFlag flag;
};

// Entries in the order they were registered.
Guarded<std::vector<TrackCancel>>& TRACK_CANCELS();

// Checks the recording (its error answers at once and nothing is registered), registers the
// request's flag and takes a turn of TRACK_LOCK, started by `start`. The turn runs the job, removes
// the flag's entry and answers {key, samples} or the error text; a throw answers "tracking failed: "
// and what it says. Returns once the turn is queued.
void video_track(const std::string& dir, const TrackRequest& request, const tracker::StartTask& start,
                 const tracker::TrackingSetup& setup, const fw::Responder& responder);

// Flags every registered request whose key is `key`, byte for byte.
void video_track_cancel(std::string_view key);

}  // namespace kelvo::video
