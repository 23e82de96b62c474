// The tracking job over masters written by our encoder: its passes and chunks, window, repeats,
// range checks, cancel checkpoints and errors, first with a scripted tracker whose every sample
// names its frame and then with the real one; and the turns of TRACK_LOCK.
#include "src/tracker/tracking_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

#include "tests/support/scripted_tracker.h"
#include "tests/support/track_master.h"

namespace kelvo::tracker {
namespace {

namespace fs = std::filesystem;
using trackmaster::time_of;
using trackscript::HandStarted;
using trackscript::new_flag;
using trackscript::Script;
using trackscript::scripted;
using trackscript::scripted_wire;
using trackscript::Step;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int frames = 90;
const TrackBox box{50, 86, 68, 68};  // the square at rest with a margin

// ---- the master ----

class TrackingJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = (fs::temp_directory_path() / ("kelvo-job-master-" + std::to_string(::getpid()) + ".mp4")).string();
    auto written = trackmaster::write_square_master(path_, 320, 240, frames, [](int i) { return trackmaster::square_at(i); });
    ASSERT_TRUE(written) << written.error();
  }
  static void TearDownTestSuite() { fs::remove(path_); }

  static fw::Result<std::vector<double>> job(double anchor, double start, double end, const TrackingSetup& setup,
                                             const TrackBox& rect = box, const CancelFlag& cancel = new_flag(),
                                             const std::string& path = path_) {
    return run_tracking_job(path, anchor, rect, start, end, false, cancel, setup);
  }

  static inline std::string path_;
};

TEST(TrackingChunks, LengthFollowsTheBudget) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t budget;
    std::uint64_t bytes;
    double chunk_ms;
  };
  const Case cases[] = {
      {1920, 1080, frame_cache_budget, 2'243'640, 89 * 1000.0 / 30},  // 2966.67
      {1280, 720, frame_cache_budget, 997'200, 6700},
      {320, 240, frame_cache_budget, 83'100, 2422 * 1000.0 / 30},
      // One frame past the budget: never fewer than 30 frames.
      {16384, 16384, frame_cache_budget, 4ull * 8192 * 8192 + 4096ull * 4096 + 2048ull * 2048 + 1024ull * 1024, 1000},
      {320, 240, 83'100 * 29, 83'100, 1000},
      {320, 240, 83'100 * 31, 83'100, 31 * 1000.0 / 30},
      {320, 240, 1, 83'100, 1000},
      // Nothing to cache still counts one byte a frame.
      {0, 0, 90, 1, 3000},
      {1, 1, 60, 1, 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cached_frame_bytes(c.w, c.h), c.bytes) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(chunk_length_ms(c.w, c.h, c.budget), c.chunk_ms) << c.w << "x" << c.h << " in " << c.budget;
  }
  EXPECT_NEAR(chunk_length_ms(1920, 1080), 2966.67, 0.005);
  EXPECT_EQ(frame_cache_budget, 201'326'592u);
}

TEST_F(TrackingJob, PassesTrackEveryFrameOfTheWindowOnceNewestFirstBackward) {
  struct Case {
    const char* name;
    double anchor, start, end;
    std::uint64_t budget;
    int first, last, anchor_frame;  // the window's frames
    int oldest;                      // the last frame stepped backward, -1 for none
  };
  const Case cases[] = {
      {"start between frames", time_of(45), 500, 2500, frame_cache_budget, 15, 75, 45, 15},
      // The newest frame before the start is tracked as well, though the window leaves it out.
      {"start on a frame", time_of(45), time_of(15), 2500, frame_cache_budget, 15, 75, 45, 14},
      {"anchor between frames", time_of(45) + 20, 500, 2500, frame_cache_budget, 15, 75, 45, 15},
      // 1000 ms chunks from 2500 ms: frames 74..45, 44..15, then 14..4 and frame 3 (99.9999 ms).
      {"three chunks", time_of(75), 100, time_of(80), 1, 3, 80, 75, 3},
      {"the last chunk from the first frame", time_of(60), 0, time_of(89), 1, 0, 89, 60, 0},
      {"from the first frame to the last", 0, -50, 5000, frame_cache_budget, 0, 89, 0, -1},
      {"anchor past the range", time_of(60), 0, 1000, frame_cache_budget, 0, 30, 60, 0},
      {"anchor before the range", time_of(10), 2000, time_of(70), 1, 60, 70, 10, -1},
      // Chunks stop once none can hold a frame, not after a billion empty seeks.
      {"start far before the recording", time_of(45), -1e12, 2500, 1, 0, 75, 45, 0},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    auto samples = job(c.anchor, c.start, c.end, scripted(script, c.budget));
    ASSERT_TRUE(samples) << c.name << ": " << samples.error();
    // The anchor sample is exact: its dx is 0 like the scripted one's.
    EXPECT_EQ(*samples, scripted_wire(c.first, c.last, c.anchor_frame)) << c.name;

    std::vector<double> forward, backward;
    for (const Step& s : script->steps) (s.forward ? forward : backward).push_back(s.t);
    std::set<double> distinct(forward.begin(), forward.end());
    distinct.insert(backward.begin(), backward.end());
    EXPECT_EQ(distinct.size(), forward.size() + backward.size()) << c.name << ": a frame tracked twice";
    EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end())) << c.name;
    EXPECT_TRUE(std::is_sorted(backward.rbegin(), backward.rend())) << c.name;
    for (double t : forward) EXPECT_GT(t, time_of(c.anchor_frame)) << c.name;
    for (double t : backward) EXPECT_LT(t, time_of(c.anchor_frame)) << c.name;
    if (c.oldest < 0) {
      EXPECT_TRUE(backward.empty()) << c.name;
    } else {
      ASSERT_FALSE(backward.empty()) << c.name;
      EXPECT_DOUBLE_EQ(backward.back(), time_of(c.oldest)) << c.name;
      EXPECT_EQ(backward.size(), std::size_t(c.anchor_frame - c.oldest)) << c.name;
    }
    if (!forward.empty()) {
      EXPECT_LE(forward.back(), c.end) << c.name;
    }
  }
}

TEST_F(TrackingJob, RangesAndAnchorsAtTheEdges) {
  struct Case {
    const char* name;
    double anchor, start, end;
    TrackBox rect;
    std::variant<std::vector<double>, const char*> expected;
  };
  const std::vector<double> anchor_only = {std::round(time_of(30) * 10) / 10, 0, 0, 1, 1, 1};
  const Case cases[] = {
      {"start = end = anchor on a frame", time_of(30), time_of(30), time_of(30), box, anchor_only},
      {"anchor before the first frame", -100, -100, 100, box, scripted_wire(0, 3, 0)},
      {"anchor after the last frame", 1e6, 2900, 1e7, box, scripted_wire(87, 89, 89)},
      {"start after end", time_of(30), 1000, 999, box, bad_range_text},
      {"NaN start", time_of(30), nan, 1000, box, bad_range_text},
      {"infinite end", time_of(30), 0, inf, box, bad_range_text},
      {"NaN anchor", nan, 0, 1000, box, bad_range_text},
      {"infinite x", time_of(30), 0, 1000, TrackBox{inf, 86, 68, 68}, bad_range_text},
      {"NaN height", time_of(30), 0, 1000, TrackBox{50, 86, 68, nan}, bad_range_text},
      {"zero width", time_of(30), 0, 1000, TrackBox{50, 86, 0, 68}, bad_range_text},
      {"negative height", time_of(30), 0, 1000, TrackBox{50, 86, 68, -1}, bad_range_text},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    auto samples = job(c.anchor, c.start, c.end, scripted(script), c.rect);
    if (const auto* text = std::get_if<const char*>(&c.expected)) {
      ASSERT_FALSE(samples) << c.name;
      EXPECT_EQ(samples.error(), *text) << c.name;
      EXPECT_TRUE(script->steps.empty()) << c.name;
    } else {
      ASSERT_TRUE(samples) << c.name << ": " << samples.error();
      EXPECT_EQ(*samples, std::get<std::vector<double>>(c.expected)) << c.name;
    }
  }
  // The range is looked at only once the master opened.
  auto missing = job(time_of(30), 1000, 999, scripted(std::make_shared<Script>()), box, new_flag(), path_ + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("open video: ", 0), 0u) << missing.error();
}

TEST_F(TrackingJob, TimesComeOutInTenthsAndRunsOfEqualSamplesAsTheirFirst) {
  // Still before frame 20 and from frame 40 on, moving in between; lost from frame 50 to 55.
  TrackingSetup setup;
  setup.start_tracker = [](const TrackFrame&, const TrackBox&, bool) -> fw::Result<std::unique_ptr<PassTracker>> {
    struct Held final : PassTracker {
      std::unique_ptr<PassTracker> clone() const override { return std::make_unique<Held>(); }
      fw::Result<TrackStep> step(const TrackFrame& frame) override {
        const double n = std::round(frame.t / time_of(1)), i = std::clamp(n, 20.0, 40.0);
        return TrackStep{3 * (i - 30), 0, 1, 1, n < 50 || n > 55};
      }
    };
    return std::make_unique<Held>();
  };
  auto samples = job(time_of(30), 0, 5000, setup);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size() % 6, 0u);
  std::vector<double> times, dxs, visible;
  for (std::size_t k = 0; k < samples->size(); k += 6) {
    times.push_back((*samples)[k]);
    dxs.push_back((*samples)[k + 1]);
    visible.push_back((*samples)[k + 3]);
  }
  // Frame 0 holds for 0..20, frames 21..39 each move, frame 40 holds to the end but for the
  // frames lost, which are one sample of their own.
  std::vector<double> expected_times{0};
  for (int i = 21; i <= 40; ++i) expected_times.push_back(std::round(time_of(i) * 10) / 10);
  expected_times.push_back(std::round(time_of(50) * 10) / 10);
  expected_times.push_back(std::round(time_of(56) * 10) / 10);
  ASSERT_EQ(times, expected_times);
  EXPECT_EQ(times[1], 700.0);  // frame 21 at 699.9993 ms
  EXPECT_EQ(times[2], 733.3);  // frame 22 at 733.3326 ms
  EXPECT_EQ(dxs.front(), -30);
  EXPECT_EQ(std::vector<double>(dxs.end() - 3, dxs.end()), (std::vector<double>{30, 30, 30}));
  EXPECT_EQ(std::vector<double>(visible.end() - 3, visible.end()), (std::vector<double>{1, 0, 1}));
}

TEST_F(TrackingJob, ACancelEndsTheJobAtEachCheckpointWithNoSamples) {
  struct Case {
    const char* name;
    bool forward;
    double at;  // the flag is set while this frame is stepped
    bool cancelled;
  };
  const Case cases[] = {
      {"first forward step", true, time_of(46), true},
      // Seen while the first backward chunk decodes.
      {"last forward step", true, time_of(75), true},
      {"mid backward chunk", false, time_of(30), true},
      // Set during the job's last step: no checkpoint follows, so the samples stand.
      {"last backward step", false, time_of(15), false},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    auto flag = new_flag();
    script->on_step = [&](const Step& s) -> std::optional<std::string> {
      if (s.forward == c.forward && s.t == c.at) flag->store(true);
      return std::nullopt;
    };
    auto samples = job(time_of(45), 500, 2500, scripted(script, 1), box, flag);
    if (c.cancelled) {
      ASSERT_FALSE(samples) << c.name;
      EXPECT_EQ(samples.error(), cancelled_text) << c.name;
      EXPECT_EQ(script->steps.back().t, c.at) << c.name << ": stepped on after the cancel";
    } else {
      ASSERT_TRUE(samples) << c.name << ": " << samples.error();
      EXPECT_EQ(*samples, scripted_wire(15, 75, 45)) << c.name;
    }
  }
  // Flagged before its turn: the master is not even opened.
  auto flag = new_flag();
  flag->store(true);
  auto before = job(time_of(45), 500, 2500, scripted(std::make_shared<Script>()), box, flag, path_ + ".missing");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), cancelled_text);
}

TEST_F(TrackingJob, TrackerTextsEndTheJobUnchangedAndThrowsPassThrough) {
  {
    auto script = std::make_shared<Script>();
    script->init_error = "Could not load the object tracker: no such model";
    auto samples = job(time_of(45), 500, 2500, scripted(script));
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), *script->init_error);
  }
  for (bool forward : {true, false}) {
    auto script = std::make_shared<Script>();
    script->on_step = [&](const Step& s) -> std::optional<std::string> {
      if (s.forward == forward && s.t == time_of(forward ? 50 : 40)) return "Object tracking failed: engine fault";
      return std::nullopt;
    };
    auto samples = job(time_of(45), 500, 2500, scripted(script));
    ASSERT_FALSE(samples) << forward;
    EXPECT_EQ(samples.error(), "Object tracking failed: engine fault") << forward;
  }
  auto script = std::make_shared<Script>();
  script->init_throws = [] { throw std::runtime_error("out of plans"); };
  EXPECT_THROW(job(time_of(45), 500, 2500, scripted(script)), std::runtime_error);
}

// ---- the real tracker ----

TEST_F(TrackingJob, ScreenModeFollowsTheSquareBothWays) {
  // The square stands to frame 30, moves 3 px a frame to frame 60 and stands again; the anchor
  // is at frame 45, mid-motion.
  auto samples = job(time_of(45) + 10, 500, 5000, TrackingSetup{object_tracker_start()});
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size() % 6, 0u);
  const auto anchor_x = trackmaster::square_at(45).x;
  std::vector<double> times;
  for (std::size_t k = 0; k < samples->size(); k += 6) {
    const double t = (*samples)[k];
    times.push_back(t);
    EXPECT_EQ(t, std::round(t * 10) / 10);
    const int i = int(std::round(t / time_of(1)));
    EXPECT_NEAR((*samples)[k + 1], trackmaster::square_at(i).x - anchor_x, 0.5) << "frame " << i;
    EXPECT_NEAR((*samples)[k + 2], 0, 0.5) << "frame " << i;
    EXPECT_EQ((*samples)[k + 3], 1) << "frame " << i;
    EXPECT_NEAR((*samples)[k + 4], 1, 0.05) << "frame " << i;
    EXPECT_NEAR((*samples)[k + 5], 1, 0.05) << "frame " << i;
  }
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::set<double>(times.begin(), times.end()).size(), times.size());
  // The last frame at or before 500 ms is frame 15; each still stretch is one sample.
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times.front(), 500.0);
  const auto still_before = std::count_if(times.begin(), times.end(), [](double t) { return t < time_of(31) - 1; });
  const auto still_after = std::count_if(times.begin(), times.end(), [](double t) { return t > time_of(59) + 1; });
  EXPECT_EQ(still_before, 1) << ::testing::PrintToString(times);
  EXPECT_EQ(still_after, 1) << ::testing::PrintToString(times);
}

TEST_F(TrackingJob, SmallChunksGiveTheVeryListOfOne) {
  // 1000 ms chunks: 1500..500, 500..0 (frame 0 onwards); the default budget takes all at once.
  auto whole = job(time_of(45), 0, time_of(89), TrackingSetup{object_tracker_start()});
  auto chunked = job(time_of(45), 0, time_of(89), TrackingSetup{object_tracker_start(), 1});
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(*chunked, *whole);
  EXPECT_GT(whole->size(), 6u * 10);
}

// ---- turns ----

TEST(TrackTurns, OneAtATimeInTheOrderAskedEvenAfterAThrow) {
  TrackTurns turns;
  HandStarted started;
  std::vector<int> ran;
  turns.take(started.starter(), [&] { ran.push_back(1); });
  turns.take(started.starter(), [&] {
    ran.push_back(2);
    throw std::runtime_error("job fault");
  });
  turns.take(started.starter(), [&] { ran.push_back(3); });
  // Only the first is started; the others wait without a task of their own.
  EXPECT_EQ(started.tasks.size(), 1u);
  EXPECT_EQ(turns.waiting(), 2u);
  started.run_next();
  EXPECT_EQ(started.tasks.size(), 1u);
  EXPECT_THROW(started.run_next(), std::runtime_error);
  // The throw passed the turn on.
  ASSERT_EQ(started.tasks.size(), 1u);
  started.run_next();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(turns.waiting(), 0u);
  // Idle again: the next is started at once.
  turns.take(started.starter(), [&] { ran.push_back(4); });
  EXPECT_EQ(started.tasks.size(), 1u);
  started.run_next();
  EXPECT_EQ(ran.back(), 4);
}

TEST(TrackTurns, ThreadsNeverOverlapAndEachTurnUsesItsOwnStarter) {
  TrackTurns turns;
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<int> order;
  for (int k = 0; k < 20; ++k) {
    turns.take(
        [&](std::function<void()> task) {
          std::lock_guard lock(mutex);
          threads.emplace_back(std::move(task));
        },
        [&, k] {
          most = std::max(most.load(), ++inside);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          order.push_back(k);
          --inside;
          ++done;
        });
  }
  while (done < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(mutex);
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(threads.size(), 20u);
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace kelvo::tracker
