// Tracking requests in the real program, from a test page, over a recording made in a fresh
// home: the answer's key and samples, the two forms of the box, a recording without a master,
// and a crowd of waiting requests that neither holds up the editor nor outlives a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "src/recording/recording_files.h"
#include "src/shell/local_time.h"
#include "tests/support/probe_reports.h"
#include "tests/support/program.h"
#include "tests/support/track_master.h"

namespace {

using testprog::reports;

namespace fs = std::filesystem;
using nlohmann::json;

json report(const std::string& out, const std::string& name) {
  auto found = reports(out, name);
  return found.size() == 1 ? found[0] : json{{"reports", found.size()}};
}

TEST(TrackingRequests, FromThePageOfTheRealProgram) {
  testprog::Profile profile;
  const fs::path recordings = profile.data() / "recordings";
  fs::create_directories(recordings);
  const std::string dir = recordings.string();
  // Ids of now, so the start-up clean keeps them.
  auto id = kelvo::reserve_recording_id(dir, kelvo::local_now);
  ASSERT_TRUE(id) << id.error();
  auto bare = kelvo::reserve_recording_id(dir, kelvo::local_now, *id);
  ASSERT_TRUE(bare) << bare.error();
  auto written = trackmaster::write_square_master((recordings / (*id + ".master.mp4")).string(), 320, 240, 150,
                                                  [](int i) { return trackmaster::square_at(i); });
  ASSERT_TRUE(written) << written.error();
  for (const std::string& each : {*id, *bare}) {
    std::ofstream(recordings / (each + ".mp4")) << "video";
    std::ofstream(recordings / (each + ".events.json")) << R"({"version":1,"frames":[]})";
    ASSERT_TRUE(kelvo::write_recording_info(dir, each, 320, 240, 5, 0, each == *id));
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int crowd = int(cores) + 4;
  std::ofstream(profile.home / "track-setup.json") << json{{"id", *id}, {"bare", *bare}, {"crowd", crowd}}.dump();

  testprog::Program kelvo(TRACKING_PROBE_PATH, profile, 1);
  ASSERT_TRUE(kelvo.wait_for([&] { return !reports(kelvo.out(), "done").empty(); }, 120000))
      << kelvo.out() << kelvo.err();
  const std::string out = kelvo.out();
  EXPECT_TRUE(reports(out, "crash").empty()) << out;

  const json object_rect = report(out, "object-rect");
  ASSERT_TRUE(object_rect.contains("ok")) << object_rect;
  const json& answer = object_rect["ok"];
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer.begin().key(), "key");
  EXPECT_EQ(answer["key"], "v2:screen:1500:50,86,68,68:500-2500");
  const auto samples = answer["samples"].get<std::vector<double>>();
  ASSERT_GE(samples.size(), 12u);
  ASSERT_EQ(samples.size() % 6, 0u);
  // From frame 15 (500 ms), the square 45 px left of where it is at the anchor.
  EXPECT_EQ(samples[0], 500.0);
  EXPECT_NEAR(samples[1], -45, 0.5);

  EXPECT_EQ(report(out, "array-rect"), object_rect);
  const json odd = report(out, "odd-key");
  ASSERT_TRUE(odd["got"].contains("ok")) << odd;
  EXPECT_EQ(odd["got"]["ok"]["key"].get<std::string>(), odd["sent"].get<std::string>());
  EXPECT_EQ(odd["got"]["ok"]["samples"], answer["samples"]);

  const json short_rect = report(out, "short-rect");
  ASSERT_TRUE(short_rect.contains("error")) << short_rect;
  EXPECT_EQ(short_rect["error"].get<std::string>().rfind("invalid args `rect` for command `video_track`", 0), 0u)
      << short_rect;
  EXPECT_EQ(report(out, "no-master"), (json{{"error", "This recording can't be edited: it has no editable master."}}));

  const json crowded = report(out, "crowd");
  ASSERT_TRUE(crowded.contains("outcomes")) << crowded;
  EXPECT_EQ(crowded["opened"], *id);
  EXPECT_EQ(crowded["cancel"], (json{{"ok", nullptr}}));
  // The editor opened while requests still waited: had each waiting request held one of the
  // workers (as many as cores), it would have come after the requests beyond them.
  EXPECT_LT(crowded["atOpen"].get<int>(), crowd - int(cores)) << crowded;
  // Every request that had not answered when the cancel came, but the one running, was cancelled.
  const auto outcomes = crowded["outcomes"].get<std::vector<std::string>>();
  ASSERT_EQ(outcomes.size(), std::size_t(crowd));
  const auto cancelled = std::count(outcomes.begin(), outcomes.end(), "cancelled");
  EXPECT_EQ(cancelled + std::count(outcomes.begin(), outcomes.end(), "samples"), crowd) << crowded;
  EXPECT_GE(cancelled, crowd - crowded["atCancel"].get<int>() - 1) << crowded;
  EXPECT_GE(cancelled, 1) << crowded;
}

}  // namespace
