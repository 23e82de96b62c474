// The recorder headless: the frame hand-over, the encoder thread over fake writers, the record
// thread on a fake clock and screen, and the start of a recording against a fake program.
#include "src/recording/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/json_tree.h"
#include "src/capture/capture.h"
#include "src/recording/recording_files.h"
#include "src/recording/recording_format.h"
#include "src/shell/files.h"
#include "src/shell/ids.h"
#include "tests/support/small_disk.h"

namespace kelvo::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string test_id = "20260102-030405-006";

fw::Bytes slurp_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return fw::Bytes(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kelvo-recorder-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string str() const { return path.string(); }
  bool has(const char* suffix) const { return fs::exists(path / (test_id + suffix)); }
};

// ---- fake writers ----

// What the writers of one recording did, by file suffix.
struct WriterScript {
  std::map<std::string, std::string> refuse_open;  // suffix -> text
  std::map<std::string, int> fail_at;              // suffix -> 1-based frame whose write fails
  std::map<std::string, int> throw_at;             // suffix -> frame whose write throws
  std::map<std::string, std::vector<fw::Bytes>> frames;
  std::map<std::string, std::vector<std::int64_t>> times;
  bool real = false;  // the frames go on to real H.264 writers as well, so that the files play
  std::function<void()> on_open;  // called as each writer opens, on the encoder thread
  std::size_t video_writes = 0;  // attempts on the ".mp4"
  bool video_closed = false;      // its writer is gone: the encoder takes no more frames
  std::mutex mutex;
  std::condition_variable written;

  // The fake clock runs far ahead of the encoder thread; the capture waits for it to keep up so
  // that no frame is dropped.
  void wait_for_video_writes(std::size_t n) {
    std::unique_lock lock(mutex);
    written.wait_for(lock, std::chrono::seconds(10), [&] { return video_writes >= n || video_closed; });
  }
};

// The clear of a start whose overlays are gone already.
channel::Receiver<bool> screen_clear() {
  auto [sender, receiver] = channel::bounded<bool>(1);
  (void)sender.offer(true);
  return std::move(receiver);
}

std::string suffix_of(const std::string& path) { return path.ends_with(".master.mp4") ? ".master.mp4" : ".mp4"; }

class ScriptedWriter final : public media::VideoWriter {
 public:
  ScriptedWriter(std::shared_ptr<WriterScript> script, media::H264Settings settings)
      : script_(std::move(script)), settings_(std::move(settings)), suffix_(suffix_of(settings_.path)) {
    if (script_->real) {
      auto opened = media::open_h264_writer(settings_, media::WriterAttempt::software);
      if (opened) real_ = std::move(*opened);
    } else {
      std::ofstream(settings_.path) << "video";
    }
  }
  fw::Result<void> write(const std::uint8_t* nv12, std::int64_t time) override {
    std::lock_guard lock(script_->mutex);
    int n = static_cast<int>(script_->times[suffix_].size()) + 1;
    if (suffix_ == ".mp4") {
      ++script_->video_writes;
      script_->written.notify_all();
    }
    if (script_->throw_at.count(suffix_) && script_->throw_at[suffix_] == n) throw std::runtime_error("boom");
    if (script_->fail_at.count(suffix_) && script_->fail_at[suffix_] <= n) return fw::fail("broken");
    script_->times[suffix_].push_back(time);
    if (real_) return real_->write(nv12, time);
    script_->frames[suffix_].emplace_back(nv12, nv12 + std::size_t{settings_.width} * settings_.height * 3 / 2);
    return {};
  }
  fw::Result<void> finish() override { return real_ ? real_->finish() : fw::Result<void>{}; }
  ~ScriptedWriter() override {
    std::lock_guard lock(script_->mutex);
    if (suffix_ == ".mp4") script_->video_closed = true;
    script_->written.notify_all();
  }

 private:
  std::shared_ptr<WriterScript> script_;
  media::H264Settings settings_;
  std::string suffix_;
  std::unique_ptr<media::VideoWriter> real_;
};

encoder::WriterFactory scripted_writers(std::shared_ptr<WriterScript> script) {
  return [script](const media::H264Settings& settings,
                  media::WriterAttempt attempt) -> fw::Result<std::unique_ptr<media::VideoWriter>> {
    auto refused = script->refuse_open.find(suffix_of(settings.path));
    if (refused != script->refuse_open.end()) return fw::fail(refused->second);
    if (attempt == media::WriterAttempt::hardware) return fw::fail("no hardware encoder");
    if (script->on_open) script->on_open();
    return std::unique_ptr<media::VideoWriter>(new ScriptedWriter(script, settings));
  };
}

// ---- frame hand-over ----

TEST(FrameHandOver, AFullFrameChannelRefusesTheThirdFrameAndLeavesItsPixelsWithTheCaller) {
  auto [sender, receiver] = channel::bounded<FrameMessage>(frame_channel_capacity);
  FrameMessage frames[] = {{{1}}, {{2}}, {{3}}, {{4}}};
  EXPECT_EQ(offer_frame(sender, frames[0]), channel::Offer::taken);
  EXPECT_EQ(offer_frame(sender, frames[1]), channel::Offer::taken);
  EXPECT_EQ(offer_frame(sender, frames[2]), channel::Offer::full);
  EXPECT_EQ(frames[2].pixels, std::vector<std::uint8_t>{3});
  EXPECT_EQ(receiver.try_receive()->pixels, std::vector<std::uint8_t>{1});
  EXPECT_EQ(receiver.try_receive()->pixels, std::vector<std::uint8_t>{2});
  EXPECT_FALSE(receiver.try_receive());
  receiver.reset();
  EXPECT_EQ(offer_frame(sender, frames[3]), channel::Offer::closed);
  EXPECT_EQ(frames[3].pixels, std::vector<std::uint8_t>{4});
}

TEST(FrameHandOver, TheFifthReturnedBufferIsFreedAndTheCaptureMakesANewOne) {
  auto [sender, receiver] = channel::bounded<PixelBuffer>(buffer_return_capacity);
  for (std::uint8_t i = 1; i <= 5; ++i) return_buffer(sender, PixelBuffer(i, i));
  for (std::uint8_t i = 1; i <= 4; ++i) EXPECT_EQ(take_buffer(receiver), PixelBuffer(i, i));
  EXPECT_TRUE(take_buffer(receiver).empty());
  sender.reset();
  EXPECT_TRUE(take_buffer(receiver).empty());
}

// ---- encoder thread ----

TEST(FrameActivity, MeasuresTheShareOfChangedSamples) {
  // 8 × 4 pixels: a grid of 2 × 1 samples at (0, 0) and (4, 0).
  struct Case {
    const char* name;
    int change_left, change_right;  // added to each of blue, green and red
    double activity;
  };
  const Case cases[] = {{"identical", 0, 0, 0.0},
                        {"half changed by 25 or more", 9, 0, 0.5},
                        {"every sample changed by exactly 24", 8, 8, 0.0},
                        {"every sample changed by 27", 9, 9, 1.0}};
  // The grid as the encoder thread takes it, while converting the frame.
  FrameConverter converter(8, 4, 8, 4);
  std::vector<std::uint8_t> nv12(8 * 4 * 3 / 2);
  auto activity_of = [&](const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& previous,
                         std::vector<std::uint8_t>& current) {
    converter.convert(frame.data(), nv12.data(), Region{0, 0, 8, 4}, &current);
    return events::grid_activity(previous, current);
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame(8 * 4 * 4, 100), previous, current;
    EXPECT_EQ(activity_of(frame, previous, current), 1.0) << "the first frame";
    for (int ch = 0; ch < 3; ++ch) {
      frame[ch] = static_cast<std::uint8_t>(100 + c.change_left);
      frame[4 * 4 + ch] = static_cast<std::uint8_t>(100 + c.change_right);
    }
    EXPECT_EQ(activity_of(frame, previous, current), c.activity) << c.name;
  }
}

// Grids of 1 to 13 samples, so that every tail after the groups of four is taken; the fourth
// byte of each sample differs at random and must not count.
TEST(FrameActivity, GridMatchesThePlainRuleOnRandomGrids) {
  std::uint32_t seed = 5;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (std::size_t n = 1; n <= 13; ++n)
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> previous(n * 4), current(n * 4);
      std::size_t changed = 0;
      for (std::size_t i = 0; i < n; ++i) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
          previous[i * 4 + k] = static_cast<std::uint8_t>(next());
          // Distances around the threshold as often as far from it.
          const int step = static_cast<int>(next() % 21) - 10;
          current[i * 4 + k] = static_cast<std::uint8_t>(k == 3 ? next() : std::clamp(previous[i * 4 + k] + step * 2, 0, 255));
          if (k < 3) sum += std::abs(int{current[i * 4 + k]} - int{previous[i * 4 + k]});
        }
        changed += sum > 24;
      }
      const auto before = current;
      const double expected = std::round(double(changed) / double(n) * 100000) / 100000;
      EXPECT_EQ(events::grid_activity(previous, current), expected) << n << " samples, round " << round;
      EXPECT_EQ(previous, before) << "the grid taken becomes the previous one";
    }
}

TEST(PatchOutputRect, RedoesTheEvenRectangleAroundTheCursor) {
  struct Case {
    std::int32_t left, top, right, bottom;
    std::uint32_t cw, ch, ow, oh;
    std::optional<Region> expected;
  };
  const Case cases[] = {
      {100, 50, 132, 82, 3840, 2160, 1920, 1080, Region{48, 24, 68, 42}},      // scaled by half
      {3830, 2150, 3840, 2160, 3840, 2160, 1920, 1080, Region{1914, 1074, 1920, 1080}},  // at the corner
      {3, 5, 13, 11, 640, 480, 640, 480, Region{2, 4, 14, 12}},                 // copy mode
      {630, 470, 660, 490, 640, 480, 640, 480, Region{630, 470, 640, 480}},     // past the edge, clamped
      {640, 10, 650, 20, 640, 480, 640, 480, std::nullopt},                     // outside
  };
  for (const auto& c : cases) {
    auto got = patch_output_rect(c.left, c.top, c.right, c.bottom, c.cw, c.ch, c.ow, c.oh);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.left << "," << c.top;
    if (!got) continue;
    EXPECT_EQ((std::array{got->x0, got->y0, got->x1, got->y1}),
              (std::array{c.expected->x0, c.expected->y0, c.expected->x1, c.expected->y1}))
        << c.left << "," << c.top;
  }
}

// Runs the encoder thread over the frames given, all queued before it starts.
struct EncoderRun {
  TempDir dir;
  std::shared_ptr<WriterScript> script = std::make_shared<WriterScript>();
  std::optional<EncoderReady> ready;
  std::vector<PixelBuffer> returned;

  EncoderOutcome run(std::vector<FrameMessage> frames, Rect rect = {0, 0, 16, 16}) {
    auto [frame_sender, frame_receiver] = channel::bounded<FrameMessage>(frames.size() + 1);
    auto [buffer_sender, buffer_receiver] = channel::bounded<PixelBuffer>(64);
    auto [ready_sender, ready_receiver] = channel::bounded<EncoderReady>(1);
    for (auto& f : frames) EXPECT_EQ(frame_sender.offer(std::move(f)), channel::Offer::taken);
    frame_sender.reset();
    auto outcome = encoder_thread(std::move(frame_receiver), std::move(buffer_sender), std::move(ready_sender),
                                  dir.str(), test_id, rect, scripted_writers(script));
    if (auto r = ready_receiver.try_receive()) ready = std::move(*r);
    while (auto b = buffer_receiver.try_receive()) returned.push_back(std::move(*b));
    return outcome;
  }
};

// The encoder thread takes the times it is given; its cases step them by this.
constexpr std::int64_t fixture_frame = 333333;

FrameMessage grey_frame(std::uint8_t value, std::int64_t time, std::uint32_t w = 16, std::uint32_t h = 16) {
  FrameMessage f;
  f.pixels.assign(std::size_t{w} * h * 4, value);
  f.time = time;
  return f;
}

TEST(EncoderThread, EncodesBothVideosWithTheActivityOfEveryFrame) {
  EncoderRun run;
  auto outcome = run.run({grey_frame(10, 0), grey_frame(10, fixture_frame), grey_frame(200, 2 * fixture_frame)});
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(run.ready && *run.ready);
  EXPECT_EQ(outcome->frames, (std::vector<double>{0.0, 1.0, 33.3, 0.0, 66.7, 1.0}));
  EXPECT_EQ(outcome->width, 16u);
  EXPECT_TRUE(outcome->master);
  EXPECT_EQ(run.script->times[".mp4"], (std::vector<std::int64_t>{0, fixture_frame, 2 * fixture_frame}));
  EXPECT_EQ(run.script->times[".master.mp4"], run.script->times[".mp4"]);
  // Spare buffers of the frame's size come first, then one per frame encoded.
  ASSERT_EQ(run.returned.size(), buffer_return_capacity + 3u);
  for (const PixelBuffer& spare : run.returned) EXPECT_EQ(spare.size(), 16u * 16 * 4);
  EXPECT_TRUE(run.dir.has(".png"));
}

TEST(EncoderThread, AMasterThatDoesNotStartLeavesTheVideoWithoutActivity) {
  EncoderRun run;
  run.script->refuse_open[".master.mp4"] = "no master";
  auto outcome = run.run({grey_frame(10, 0), grey_frame(20, fixture_frame)});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->master);
  EXPECT_NE(outcome->master_lost.value_or("").find("no master"), std::string::npos) << "why it is lost is told";
  EXPECT_TRUE(outcome->frames.empty());
  EXPECT_EQ(run.script->times[".mp4"].size(), 2u);
  EXPECT_FALSE(run.dir.has(".master.mp4"));
}

TEST(EncoderThread, AMasterFailingOnFrameKKeepsTheActivityBeforeIt) {
  EncoderRun run;
  run.script->fail_at[".master.mp4"] = 3;
  auto outcome = run.run({grey_frame(10, 0), grey_frame(10, fixture_frame), grey_frame(10, 2 * fixture_frame),
                         grey_frame(10, 3 * fixture_frame)});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->master);
  EXPECT_EQ(outcome->master_lost, "encode frame: broken");
  EXPECT_EQ(outcome->frames, (std::vector<double>{0.0, 1.0, 33.3, 0.0}));
  EXPECT_EQ(run.script->times[".mp4"].size(), 4u);
  EXPECT_FALSE(run.dir.has(".master.mp4"));
}

TEST(EncoderThread, AShareableWriterThatDoesNotStartIsReportedAsNotReady) {
  EncoderRun run;
  run.script->refuse_open[".mp4"] = "none";
  auto outcome = run.run({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "could not start the H.264 encoder: none");
  ASSERT_TRUE(run.ready);
  EXPECT_EQ(run.ready->error(), outcome.error());
}

TEST(EncoderThread, NoFrameIsNothingRecordedAndNoPoster) {
  EncoderRun run;
  auto outcome = run.run({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "nothing was recorded");
  EXPECT_FALSE(run.dir.has(".png"));
}

TEST(EncoderThread, TheCursorIsInTheVideoAndThePosterButNotInTheMaster) {
  EncoderRun run;
  FrameMessage frame = grey_frame(16, 0);
  frame.patch = std::vector<std::uint8_t>(4 * 4 * 4, 235);  // a white 4 × 4 cursor at (4, 4)
  frame.left = 4;
  frame.top = 4;
  frame.right = 8;
  frame.bottom = 8;
  auto outcome = run.run({std::move(frame)});
  ASSERT_TRUE(outcome) << outcome.error();
  const auto luma = [&](const char* suffix, int x, int y) { return run.script->frames[suffix].at(0).at(y * 16 + x); };
  EXPECT_GT(luma(".mp4", 5, 5), 200);
  EXPECT_LT(luma(".master.mp4", 5, 5), 40);
  EXPECT_LT(luma(".mp4", 12, 12), 40);
  auto poster = decode_png(slurp_bytes(run.dir.path / (test_id + ".png")));
  ASSERT_TRUE(poster) << poster.error();
  EXPECT_EQ(poster->pixels[(5 * poster->width + 5) * 4], 235);
  EXPECT_EQ(poster->pixels[(12 * poster->width + 12) * 4], 16);
}

// ---- record thread ----

// A screen whose copies cost fake time.
class TimedScreen final : public platform::RecordingScreen {
 public:
  TimedScreen(std::uint32_t w, std::uint32_t h, std::function<void()> on_copy, bool noise = false,
              std::function<void()> on_cursor = [] {})
      : image_(std::size_t{w} * h * 4, 50), stride_(std::size_t{w} * 4), on_copy_(std::move(on_copy)),
        on_cursor_(std::move(on_cursor)), noise_(noise) {}
  bool refresh() override {
    on_copy_();
    // Noise makes frames that do not compress, so that a small disk fills within seconds.
    if (noise_)
      for (auto& byte : image_) byte = static_cast<std::uint8_t>(state_ = state_ * 1103515245u + 12345u) ^ (state_ >> 16);
    return true;
  }
  const std::uint8_t* pixels() const override { return image_.data(); }
  std::size_t stride() const override { return stride_; }
  std::optional<platform::CursorReading> cursor(const std::function<bool(unsigned long)>&) override {
    on_cursor_();
    return std::nullopt;
  }
  bool ended() const override { return ended_(); }
  bool has_input() const override { return has_input_; }

  std::function<bool()> ended_ = [] { return false; };
  bool has_input_ = true;

 private:
  std::vector<std::uint8_t> image_;
  std::size_t stride_;
  std::function<void()> on_copy_;
  std::function<void()> on_cursor_;
  bool noise_;
  std::uint32_t state_ = 1;
};

class FakeRecordHost final : public RecordHost {
 public:
  explicit FakeRecordHost(std::shared_ptr<WriterScript> script) : script_(std::move(script)) {}

  Clock::time_point now() override {
    count("now");
    return clock;
  }
  void sleep_for(Clock::duration d) override {
    count("sleep_for");
    if (keep_pace_with_encoder) script_->wait_for_video_writes(copies);
    sleeps.push_back(d);
    clock += d;
    if (after_sleep) after_sleep(sleeps.size());
  }
  fw::Result<ScreenGrabber> open_screen(const Rect& rect) override {
    count("open_screen");
    if (screen_error) return fw::fail(*screen_error);
    auto screen = std::make_unique<TimedScreen>(
        rect.w, rect.h,
        [this] {
          count("grab");
          if (copies < copy_costs.size()) clock += copy_costs[copies];
          ++copies;
        },
        noise, [this] { count("sample_cursor"); });
    if (cast_ends_after) screen->ended_ = [this] { return copies >= *cast_ends_after; };
    screen->has_input_ = screen_has_input;
    return ScreenGrabber(rect, std::move(screen));
  }
  std::optional<InputStop> start_input(const RecordingGeometry&, Clock::time_point, bool keys) override {
    count("start_input");
    asked_keys = keys;
    return InputStop([this] {
      if (on_input_stop) on_input_stop();
      InputEvents events;
      events.wheel = {10.0, 1.0, 2.0, 1.0};
      return events;
    });
  }
  InputEvents settled_input(events::JournalMarks&) override {
    count("settled_input");
    return {};
  }
  encoder::WriterFactory writers() override { return scripted_writers(script_); }
  bool record_keystrokes() override { return false; }
  std::optional<std::uint32_t> retention_days() override { return 0; }
  Guarded<std::optional<ActiveRecording>>& slot() override { return slot_; }
  void tray_idle() override { ++tray_idles; }
  void notify(const std::string& title, const std::string& body) override { notes.emplace_back(title, body); }
  fw::Result<void> copy_file(const std::string& path) override {
    count("copy_file");
    copied_paths.push_back(path);
    return copy_error ? fw::Result<void>(fw::fail(*copy_error)) : fw::Result<void>{};
  }
  fw::Result<void> show_panel(const std::string& id, const Rect&, bool copied) override {
    panels.emplace_back(id, copied);
    return panel_error ? fw::Result<void>(fw::fail(*panel_error)) : fw::Result<void>{};
  }
  LocalDateTime local_now() override { return make_local_date_time(2026, 1, 2, 4, 0, 0, 0); }

  Clock::time_point clock{std::chrono::hours(1)};
  bool keep_pace_with_encoder = true;  // each pass waits for the encoder to have taken its frames
  std::vector<Clock::duration> sleeps;
  std::function<void(std::size_t)> after_sleep;
  std::function<void()> on_input_stop;  // the loop has ended; the files are not written yet
  bool noise = false;
  std::vector<Clock::duration> copy_costs;
  std::size_t copies = 0;
  std::optional<std::size_t> cast_ends_after;  // the screen ends after this many copies
  bool screen_has_input = true;
  std::optional<std::string> screen_error, copy_error, panel_error = std::string("the recording panel is not built yet");
  std::optional<bool> asked_keys;
  int tray_idles = 0;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> copied_paths;
  std::vector<std::pair<std::string, bool>> panels;
  Guarded<std::optional<ActiveRecording>> slot_;
  // The one host call that throws: the nth call (from 1) of that name raises.
  struct Fault {
    std::string call;
    std::size_t nth = 1;
    std::function<void()> raise;
  };
  std::optional<Fault> fault;

 private:
  void count(const std::string& call) {
    if (fault && fault->call == call && ++fault_calls_ == fault->nth) fault->raise();
  }

  std::shared_ptr<WriterScript> script_;
  std::size_t fault_calls_ = 0;
};

// One recording of a 32 × 16 rectangle run to its end on the test's thread.
struct RecordRun {
  TempDir dir;
  std::shared_ptr<WriterScript> script = std::make_shared<WriterScript>();
  std::shared_ptr<FakeRecordHost> host = std::make_shared<FakeRecordHost>(script);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<fw::Result<void>> reply;
  bool go_was_left = false;
  Rect rect{100, 200, 32, 16};

  // Stops after `passes` sleeps; go is sent ahead of the start.
  void run(std::size_t passes, std::optional<bool> go = true) {
    host->after_sleep = [this, passes](std::size_t n) {
      if (n >= passes) stop->store(true);
    };
    *host->slot_.lock() = ActiveRecording{BorderHandle(), test_id, stop};
    auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
    auto [go_sender, go_receiver] = channel::bounded<bool>(1);
    if (go) go_sender.offer(*go);
    go_sender.reset();
    record_thread(RecordJob{host, std::move(reply_sender), std::move(go_receiver), screen_clear(), test_id, dir.str(), stop,
                            rect});
    if (auto r = reply_receiver.try_receive()) reply = std::move(*r);
  }
  bool no_files() const { return fs::is_empty(dir.path); }
};

TEST(RecordThread, ARecordingEndsInItsFilesTheIdleTrayAndThePanel) {
  RecordRun r;
  r.run(3);
  ASSERT_TRUE(r.reply && *r.reply);
  for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".png", ".json"}) EXPECT_TRUE(r.dir.has(suffix)) << suffix;
  EXPECT_FALSE(r.dir.has(".events.part")) << "the journal goes once the files are written";
  using recording_format::slot_time;
  EXPECT_EQ(r.script->times[".mp4"], (std::vector<std::int64_t>{slot_time(0), slot_time(1), slot_time(2)}));
  auto info = read_recording_info(r.dir.str(), test_id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->duration_ms, static_cast<decltype(info->duration_ms)>(3 * recording_format::frame_duration / 10000));
  EXPECT_TRUE(info->editable);
  auto events = fw::Json::parse(files::read_text(r.dir.path / (test_id + ".events.json")).value());
  EXPECT_EQ(events["cursor"].size(), 12u);
  EXPECT_EQ(events["wheel"], fw::Json::parse("[10.0,1.0,2.0,1.0]"));
  EXPECT_EQ(r.host->asked_keys, false);
  EXPECT_FALSE(r.host->slot_.lock()->has_value());
  EXPECT_EQ(r.host->tray_idles, 1);
  EXPECT_EQ(r.host->copied_paths, std::vector<std::string>{info->path});
  EXPECT_EQ(r.host->panels, (std::vector<std::pair<std::string, bool>>{{test_id, true}}));
  EXPECT_EQ(r.host->notes, (std::vector<std::pair<std::string, std::string>>{
                               {"Recording saved", "Copied to the clipboard. the recording panel is not built yet"}}));
}

// Frames take the slot of the frame grid their grab falls in, each a later one than the frame
// before. The grabs and times are laid on a grid of 30 a second.
TEST(RecordThread, FrameTimesAreSlotsOfTheFrameRate) {
  struct Case {
    std::vector<double> grabs_ms;
    std::vector<std::int64_t> times;
  } cases[] = {
      {{0, 33.4, 66.6, 100.1}, {0, 333333, 666666, 1000000}},
      {{0, 45, 66.7, 100}, {0, 333333, 666666, 1000000}},           // late, then on time
      {{0, 16, 20, 100}, {0, 333333, 666666, 1000000}},             // two within one slot
      {{0, 120, 140}, {0, 1000000, 1333333}},                        // slots left out, then one taken
      {{600000.0, 600016.0}, {6000000000, 6000333333}},              // ten minutes in
  };
  for (const auto& c : cases) {
    std::int64_t last = -1;
    std::vector<std::int64_t> times;
    for (double ms : c.grabs_ms)
      times.push_back(frame_slot_time(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000)), last));
    EXPECT_EQ(times, c.times) << c.grabs_ms.size() << " grabs from " << c.grabs_ms[0];
  }
}

// The capture starts as soon as the screen is clear: a slow encoder start (x264 on a busy
// machine) and the registration neither hold the first grab back nor cost a frame, since what the
// encoder cannot take yet waits for it.
TEST(RecordThread, TheFirstFramesAreGrabbedWhileTheEncoderStartsAndNoneIsLost) {
  RecordRun r;
  r.host->keep_pace_with_encoder = false;
  r.host->panel_error.reset();
  std::promise<void> five_grabbed;
  auto grabbed = five_grabbed.get_future().share();
  std::atomic<bool> opened_after_grabs{false};
  r.script->on_open = [&] {
    opened_after_grabs = grabbed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  constexpr std::size_t passes = 12;
  r.host->after_sleep = [&](std::size_t n) {
    if (n == 5) five_grabbed.set_value();
    if (n >= passes) r.stop->store(true);
  };
  *r.host->slot_.lock() = ActiveRecording{BorderHandle(), test_id, r.stop};
  auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
  auto [go_sender, go_receiver] = channel::bounded<bool>(1);
  go_sender.offer(true);
  record_thread(RecordJob{r.host, std::move(reply_sender), std::move(go_receiver), screen_clear(), test_id,
                          r.dir.str(), r.stop, r.rect});
  EXPECT_TRUE(opened_after_grabs) << "the capture waited for the encoder";
  auto reply = reply_receiver.try_receive();
  ASSERT_TRUE(reply && *reply);
  std::vector<std::int64_t> every_slot;
  for (std::size_t i = 0; i < r.host->copies; ++i) every_slot.push_back(recording_format::slot_time(static_cast<std::int64_t>(i)));
  EXPECT_GE(r.host->copies, passes);
  EXPECT_EQ(r.script->times[".mp4"], every_slot) << "every frame grabbed is in the video, from the first";
  EXPECT_EQ(r.script->times[".master.mp4"], every_slot);
  EXPECT_TRUE(r.host->notes.empty()) << r.host->notes[0].first << ": " << r.host->notes[0].second;
}

TEST(RecordThread, AnOverrunIsNotMadeUp) {
  RecordRun r;
  r.host->copy_costs = {0ns, 50ms, 0ns, 0ns};
  r.run(2);
  // The second pass ended 50 ms late: the third starts at once, and its frame takes the slot of
  // the grid that moment falls in.
  using recording_format::frame_period, recording_format::slot_time;
  EXPECT_EQ(r.script->times[".mp4"], (std::vector<std::int64_t>{slot_time(0), slot_time(1), slot_time(2)}));
  EXPECT_EQ(r.host->sleeps, (std::vector<Clock::duration>{frame_period, frame_period}));
}

TEST(RecordThread, ARecordingLeftRunningEndsAt1800Seconds) {
  RecordRun r;
  r.host->after_sleep = nullptr;
  r.host->copy_costs = {0ns, 1799s};
  *r.host->slot_.lock() = ActiveRecording{BorderHandle(), test_id, r.stop};
  auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
  auto [go_sender, go_receiver] = channel::bounded<bool>(1);
  go_sender.offer(true);
  record_thread(RecordJob{r.host, std::move(reply_sender), std::move(go_receiver), screen_clear(), test_id, r.dir.str(), r.stop,
                          Rect{0, 0, 16, 16}});
  EXPECT_FALSE(*r.stop);
  auto info = read_recording_info(r.dir.str(), test_id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_GE(info->duration_ms, 1800000u);
  EXPECT_LT(info->duration_ms, 1800100u);
  // The user hears why it stopped, ahead of the panel's own word.
  ASSERT_FALSE(r.host->notes.empty());
  EXPECT_EQ(r.host->notes[0], (std::pair<std::string, std::string>{"Recording stopped", std::string(limit_reached_text)}));
}

// A recording stopped by the user says nothing of the limit.
// A cast the desktop ended stops the recording as the stop does: what came is kept whole.
TEST(RecordThread, AScreenThatEndsStopsTheRecordingWithItsFilesWhole) {
  RecordRun r;
  r.host->cast_ends_after = 4;
  r.run(1000);
  ASSERT_TRUE(r.reply && *r.reply);
  EXPECT_EQ(r.host->copies, 4u);
  for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".png", ".json"}) EXPECT_TRUE(r.dir.has(suffix)) << suffix;
  EXPECT_EQ(r.script->times[".mp4"].size(), 4u);
  auto info = read_recording_info(r.dir.str(), test_id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->editable);
  EXPECT_FALSE(r.host->slot_.lock()->has_value());
  EXPECT_EQ(r.host->tray_idles, 1);
  EXPECT_EQ(r.host->panels.size(), 1u);
  ASSERT_EQ(r.host->notes.size(), 1u);
  EXPECT_EQ(r.host->notes[0].first, "Recording saved");
}

// Where clicks, the wheel and keys cannot be had, the hook is not started and the events file says
// so; elsewhere the file has no such member.
TEST(RecordThread, AScreenWithoutInputIsToldInTheEventsFile) {
  for (bool has_input : {true, false}) {
    SCOPED_TRACE(has_input);
    RecordRun r;
    r.host->screen_has_input = has_input;
    r.run(3);
    ASSERT_TRUE(r.reply && *r.reply);
    EXPECT_EQ(r.host->asked_keys.has_value(), has_input);
    auto events = fw::Json::parse(files::read_text(r.dir.path / (test_id + ".events.json")).value());
    EXPECT_EQ(events.contains("input"), !has_input);
    if (!has_input) {
      EXPECT_EQ(events["input"], false);
      EXPECT_EQ(events["wheel"], fw::Json::array());
    }
    EXPECT_EQ(events["cursor"].size(), 12u);
  }
}

TEST(RecordThread, AStoppedRecordingSaysNothingOfTheLimit) {
  RecordRun r;
  r.run(3);
  for (const auto& note : r.host->notes) EXPECT_NE(note.second, limit_reached_text);
}

// The editor's copy that could not be rewritten with its index in front (a full disk; here a
// folder in the way of the rewrite's temporary) is told the way the shareable video's is.
TEST(RecordThread, AMasterLeftInFragmentsIsTold) {
  RecordRun r;
  r.script->real = true;
  fs::create_directories(r.dir.path / (test_id + ".master.mp4.tmp/in-the-way"));
  r.run(3);
  ASSERT_TRUE(r.reply && *r.reply);
  ASSERT_TRUE(media::fragment_samples((r.dir.path / (test_id + ".master.mp4")).string()));
  EXPECT_FALSE(media::fragment_samples((r.dir.path / (test_id + ".mp4")).string()));
  ASSERT_FALSE(r.host->notes.empty());
  EXPECT_EQ(r.host->notes[0].first, "Recording saved");
  EXPECT_NE(r.host->notes[0].second.find("The copy kept for the video editor was left as it was written"), std::string::npos)
      << r.host->notes[0].second;
}

// Failures of a started recording: files gone, the tray idle, the reason in "Recording failed".
TEST(RecordThread, FailuresRemoveTheFilesAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(RecordRun&)> arrange;
    std::size_t passes;
    std::string text;
  };
  const Case cases[] = {
      {"stopped before the first pass", [](RecordRun& r) { r.stop->store(true); }, 0, "nothing was recorded"},
      {"the video's encoder fails", [](RecordRun& r) { r.script->fail_at[".mp4"] = 2; }, 5, "encode frame: broken"},
      {"the encoder crashes", [](RecordRun& r) { r.script->throw_at[".mp4"] = 2; }, 5, "the encoder crashed"},
      {"the info file cannot be written",
       [](RecordRun& r) { fs::create_directories(r.dir.path / (test_id + ".json") / "x"); }, 2, ""},
  };
  for (const auto& c : cases) {
    RecordRun r;
    c.arrange(r);
    r.run(c.passes);
    ASSERT_TRUE(r.reply && *r.reply) << c.name;
    ASSERT_EQ(r.host->notes.size(), 1u) << c.name;
    EXPECT_EQ(r.host->notes[0].first, "Recording failed") << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.host->notes[0].second, c.text) << c.name;
    }
    for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".png"}) EXPECT_FALSE(r.dir.has(suffix)) << c.name << suffix;
    EXPECT_TRUE(r.host->panels.empty()) << c.name;
    EXPECT_EQ(r.host->tray_idles, 1) << c.name;
    EXPECT_FALSE(r.host->slot_.lock()->has_value()) << c.name;
  }
}

TEST(RecordThread, StartFailuresAnswerTheStartWithTheFilesAlreadyGone) {
  struct Case {
    const char* name;
    std::function<void(RecordRun&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"encoder", [](RecordRun& r) { r.script->refuse_open[".mp4"] = "x"; },
       "could not start the H.264 encoder: x"},
      {"screen", [](RecordRun& r) { r.host->screen_error = "could not open the screen for recording"; },
       "could not open the screen for recording"},
      {"screen throws",
       [](RecordRun& r) {
         r.host->fault = FakeRecordHost::Fault{"open_screen", 1, [] { throw std::runtime_error("no display"); }};
       },
       "no display"},
  };
  for (const auto& c : cases) {
    RecordRun r;
    std::ofstream(r.dir.path / (test_id + ".png")) << "old";
    c.arrange(r);
    r.run(1);
    ASSERT_TRUE(r.reply) << c.name;
    EXPECT_EQ(r.reply->error(), c.text) << c.name;
    EXPECT_TRUE(r.no_files()) << c.name;
    EXPECT_TRUE(r.host->notes.empty()) << c.name;
    EXPECT_EQ(r.host->tray_idles, 0) << c.name;
  }
}

// The capture starts before go, so an abandoned start may have grabbed and encoded a frame or two;
// they go with every file of the id, and nothing is told or handed over.
TEST(RecordThread, AnAbandonedStartKeepsNothing) {
  for (std::optional<bool> go : {std::optional<bool>(false), std::optional<bool>()}) {
    RecordRun r;
    r.run(1, go);
    ASSERT_TRUE(r.reply && *r.reply);
    EXPECT_TRUE(r.no_files());
    EXPECT_TRUE(r.host->notes.empty());
    EXPECT_TRUE(r.host->copied_paths.empty());
    EXPECT_TRUE(r.host->panels.empty());
    EXPECT_EQ(r.host->tray_idles, 0);
  }
}

TEST(RecordThread, EventsThatCannotBeWrittenLeaveARecordingWithoutMaster) {
  RecordRun r;
  fs::create_directories(r.dir.path / (test_id + ".events.json") / "x");
  r.run(2);
  EXPECT_TRUE(r.dir.has(".mp4"));
  EXPECT_FALSE(r.dir.has(".master.mp4"));
  auto info = read_recording_info(r.dir.str(), test_id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->editable);
  EXPECT_EQ(r.host->panels.size(), 1u);
}

TEST(RecordThread, AFailedCopyIsToldAndThePanelHearsOfIt) {
  RecordRun r;
  r.host->copy_error = "clipboard failed twice: a; b";
  r.run(2);
  EXPECT_EQ(r.host->panels, (std::vector<std::pair<std::string, bool>>{{test_id, false}}));
  EXPECT_EQ(r.host->notes, (std::vector<std::pair<std::string, std::string>>{
                               {"Copy failed", "clipboard failed twice: a; b"},
                               {"Recording saved", "the recording panel is not built yet"}}));
}

TEST(RecordThread, APanelThatOpensNeedsNoNotification) {
  RecordRun r;
  r.host->panel_error.reset();
  r.run(2);
  EXPECT_TRUE(r.host->notes.empty());
}

// The files of a recording at one moment, copied as a kill would leave them: every write so far
// is in them, nothing after. A file that goes between the listing and its copy (a temporary
// renamed into place) was not there at that moment.
void copy_files(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  std::error_code listed;
  for (fs::directory_iterator it(from, listed), end; !listed && it != end; it.increment(listed)) {
    std::error_code typed, copied;
    if (!it->is_regular_file(typed)) continue;
    fs::copy_file(it->path(), to / it->path().filename(), fs::copy_options::overwrite_existing, copied);
    if (copied && copied != std::errc::no_such_file_or_directory)
      ADD_FAILURE() << "copying " << it->path() << ": " << copied.message();
  }
  if (listed) ADD_FAILURE() << "listing " << from << ": " << listed.message();
}

// What the next start does to a recordings folder: the temporaries of interrupted writes go, then
// the recordings cut off are made whole (their ids).
std::vector<std::string> next_start(const fs::path& dir) {
  files::remove_leftover_temporaries(dir, [](std::string_view stem) { return is_id_text(stem); });
  return repair_recordings(dir.string());
}

// The last cursor time of an events file, -1 without one.
double last_cursor_ms(const fs::path& events) {
  auto text = files::read_text(events);
  if (!text) return -1;
  auto doc = fw::Json::parse(*text);
  const auto& cursor = doc["cursor"];
  return cursor.size() >= 4 ? cursor[cursor.size() - 4].get<double>() : -1;
}

// A kill at any moment leaves what the next start makes whole: the videos play to about that
// moment, the events reach to about a second before it (the journal), the info follows the
// video and the recording can be edited. A kill before anything plays leaves nothing behind.
TEST(RecordThread, AKillAtAnyMomentLeavesWhatTheNextStartMakesWhole) {
  struct Case {
    const char* what;
    std::size_t pass;  // the copy is taken after this many passes; 0: at the stop, before the files
    bool kept;
    double least_ms;  // the video plays and the events reach at least this far
  } cases[] = {
      {"before anything plays", 2, false, 0},
      {"after 1.5 s", 45, true, 500},
      {"after 3 s", 90, true, 2000},
      {"at the stop, before the files are written", 0, true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordRun r;
    r.script->real = true;
    r.rect = Rect{0, 0, 64, 64};
    TempDir killed;
    r.host->on_input_stop = [&] {
      if (c.pass == 0) copy_files(r.dir.path, killed.path);
    };
    r.host->after_sleep = [&](std::size_t n) {
      if (n == c.pass) copy_files(r.dir.path, killed.path);
      if (n >= (c.pass ? c.pass : 60)) r.stop->store(true);
    };
    *r.host->slot_.lock() = ActiveRecording{BorderHandle(), test_id, r.stop};
    auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
    auto [go_sender, go_receiver] = channel::bounded<bool>(1);
    go_sender.offer(true);
    record_thread(RecordJob{r.host, std::move(reply_sender), std::move(go_receiver), screen_clear(), test_id, r.dir.str(), r.stop, r.rect});
    ASSERT_TRUE(r.host->notes.empty() || r.host->notes[0].first == "Recording saved");
    ASSERT_TRUE(killed.has(".events.part")) << "the journal is there from the start";

    // A kill while the poster is written leaves its temporary.
    const auto repaired = next_start(killed.path);
    if (!c.kept) {
      EXPECT_TRUE(repaired.empty());
      std::string left;
      for (const auto& entry : fs::directory_iterator(killed.path)) left += " " + entry.path().filename().string();
      EXPECT_TRUE(left.empty()) << "left behind:" << left;
      continue;
    }
    ASSERT_EQ(repaired, std::vector<std::string>{test_id});
    EXPECT_FALSE(killed.has(".events.part"));
    auto info = read_recording_info(killed.str(), test_id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->editable);
    EXPECT_GE(info->duration_ms, c.least_ms);
    EXPECT_EQ(info->width, 64u);
    auto plays = playable_duration(killed.str() + "/" + test_id + ".mp4");
    ASSERT_TRUE(plays) << plays.error();
    EXPECT_GE(*plays / 10'000, static_cast<std::int64_t>(info->duration_ms));
    EXPECT_GE(last_cursor_ms(killed.path / (test_id + ".events.json")), c.least_ms - 1000);
    // A second start finds nothing more to do.
    EXPECT_TRUE(next_start(killed.path).empty());
  }
}

// A host call that throws in the middle of a recording ends it as a failure that says what was
// thrown; what was recorded before it is finished as at a stop, so the next start has nothing to
// make whole. A throw before the first frame leaves nothing to keep.
TEST(RecordThread, AThrowingHostCallEndsTheRecordingAndKeepsWhatWasRecorded) {
  const auto runtime = [](const char* text) { return [text] { throw std::runtime_error(text); }; };
  struct Case {
    FakeRecordHost::Fault fault;
    std::string text;
    bool kept;
  } cases[] = {
      {{"grab", 20, runtime("the screen went away")}, "the screen went away", true},
      {{"grab", 20, [] { throw std::bad_alloc(); }}, std::bad_alloc().what(), true},
      {{"sample_cursor", 20, runtime("no cursor")}, "no cursor", true},
      {{"sleep_for", 20, [] { throw 42; }}, "an unexpected error", true},
      {{"now", 80, runtime("no clock")}, "no clock", true},
      {{"settled_input", 1, runtime("input lost")}, "input lost", true},
      {{"grab", 1, runtime("the screen went away")}, "the screen went away", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.call + " #" + std::to_string(c.fault.nth) + ": " + c.text);
    RecordRun r;
    r.script->real = true;
    r.rect = Rect{0, 0, 64, 64};
    r.host->fault = c.fault;
    r.run(90);
    ASSERT_TRUE(r.reply && *r.reply);
    EXPECT_EQ(r.host->notes, (std::vector<std::pair<std::string, std::string>>{{"Recording failed", c.text}}));
    EXPECT_LT(r.script->video_writes, 60u) << "the recording ended at the throw";
    EXPECT_EQ(r.host->tray_idles, 1);
    EXPECT_FALSE(r.host->slot_.lock()->has_value());
    EXPECT_TRUE(r.host->copied_paths.empty());
    EXPECT_TRUE(r.host->panels.empty());
    if (!c.kept) {
      EXPECT_TRUE(r.no_files());
      continue;
    }
    for (const char* suffix : {".mp4", ".master.mp4", ".events.json", ".png", ".json"}) EXPECT_TRUE(r.dir.has(suffix)) << suffix;
    EXPECT_FALSE(r.dir.has(".events.part"));
    auto info = read_recording_info(r.dir.str(), test_id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->editable);
    EXPECT_GE(info->duration_ms, 600u);
    auto plays = playable_duration(r.dir.str() + "/" + test_id + ".mp4");
    ASSERT_TRUE(plays) << plays.error();
    EXPECT_GE(*plays / 10'000, 600);
    EXPECT_GE(last_cursor_ms(r.dir.path / (test_id + ".events.json")), 600);
    EXPECT_TRUE(repair_recordings(r.dir.str()).empty()) << "nothing is left to make whole";
  }
}

// Outside the capture a throw cannot be finished as a stop; the thread still ends without taking
// the program along (the encoder joined), and the slot and the tray let go of the recording once.
TEST(RecordThread, AThrowOutsideTheCaptureEndsTheThreadAndFreesTheSlot) {
  for (const char* call : {"start_input", "copy_file"}) {
    SCOPED_TRACE(call);
    RecordRun r;
    r.host->fault = FakeRecordHost::Fault{call, 1, [] { throw std::runtime_error("gone"); }};
    EXPECT_NO_THROW(r.run(3));
    EXPECT_FALSE(r.host->slot_.lock()->has_value());
    EXPECT_EQ(r.host->tray_idles, 1);
  }
}

// A disk that fills up mid-recording ends it with what plays kept and says so; the start after
// the disk has room again writes what could not be written then.
TEST(RecordThread, AFullDiskEndsTheRecordingAndKeepsWhatPlays) {
  testprog::SmallDisk disk(16 << 20);
  if (disk.refused()) GTEST_SKIP() << *disk.refused();
  RecordRun r;
  r.script->real = true;
  r.rect = Rect{0, 0, 128, 128};
  r.host->noise = true;
  r.host->after_sleep = [&](std::size_t n) {
    if (n == 60) disk.fill();
    if (n >= 400) r.stop->store(true);
  };
  *r.host->slot_.lock() = ActiveRecording{BorderHandle(), test_id, r.stop};
  auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
  auto [go_sender, go_receiver] = channel::bounded<bool>(1);
  go_sender.offer(true);
  const std::string folder = disk.path().string();
  record_thread(RecordJob{r.host, std::move(reply_sender), std::move(go_receiver), screen_clear(), test_id, folder, r.stop, r.rect});
  ASSERT_FALSE(r.host->notes.empty());
  EXPECT_EQ(r.host->notes[0].first, "Recording stopped");
  EXPECT_EQ(r.host->notes[0].second.rfind("The disk is full; the first ", 0), 0u) << r.host->notes[0].second;
  EXPECT_LT(r.script->video_writes, 400u) << "the recording ended when the disk was full";
  auto plays = playable_duration(folder + "/" + test_id + ".mp4");
  ASSERT_TRUE(plays) << plays.error();
  EXPECT_GT(*plays, 0);
  // Every frame the kept video holds decodes, its last one too: the write the full disk cut off
  // half way is not part of it.
  auto reader = media::open_video_reader(folder + "/" + test_id + ".mp4");
  ASSERT_TRUE(reader) << reader.error();
  std::optional<std::int64_t> last;
  for (;;) {
    auto picture = (*reader)->read();
    ASSERT_TRUE(picture) << "a frame after " << last.value_or(-1) << " does not decode: " << picture.error();
    if (!*picture) break;
    last = (*picture)->time;
  }
  ASSERT_TRUE(last);
  // The packets' span ends at the last one's time or a frame after it.
  EXPECT_GE(*last + recording_format::frame_duration, *plays) << "the video decodes to its end";

  fs::remove(disk.path() / "filler");
  repair_recordings(folder);
  auto info = read_recording_info(folder, test_id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_GT(info->duration_ms, 0u);
  // What could not be kept for editing is told, and only then.
  EXPECT_EQ(r.host->notes[0].second.find("the video editor and the input events were not kept") != std::string::npos,
            !info->editable)
      << r.host->notes[0].second;
  EXPECT_FALSE(fs::exists(disk.path() / (test_id + ".events.part")));
}

TEST(RecordThread, RetentionKeepsThisRecordingAndTheRunningOne) {
  RecordRun r;
  const std::string later = "20260102-035959-000", old = "20200101-000000-000";
  for (const auto& id : {later, old}) std::ofstream(r.dir.path / (id + ".mp4")) << "v";
  // A later recording is registered by the time this one ends: its record stays.
  r.host->after_sleep = [&](std::size_t n) {
    if (n >= 2) {
      *r.host->slot_.lock() = ActiveRecording{BorderHandle(), later, std::make_shared<std::atomic<bool>>(false)};
      r.stop->store(true);
    }
  };
  auto [reply_sender, reply_receiver] = channel::bounded<fw::Result<void>>(1);
  auto [go_sender, go_receiver] = channel::bounded<bool>(1);
  go_sender.offer(true);
  record_thread(RecordJob{r.host, std::move(reply_sender), std::move(go_receiver), screen_clear(), test_id, r.dir.str(), r.stop,
                          Rect{0, 0, 16, 16}});
  EXPECT_EQ(r.host->slot_.lock()->value().id, later);
  EXPECT_EQ(r.host->tray_idles, 1);
  // Retention of 0 days: everything older than now goes but the two recordings kept.
  EXPECT_TRUE(r.dir.has(".mp4"));
  EXPECT_TRUE(fs::exists(r.dir.path / (later + ".mp4")));
  EXPECT_FALSE(fs::exists(r.dir.path / (old + ".mp4")));
}

TEST(RecordingSlot, IsClearedOnlyByItsOwnIdAndClosesItsBorder) {
  Guarded<std::optional<ActiveRecording>> slot;
  int closed = 0;
  *slot.lock() = ActiveRecording{BorderHandle([&] { ++closed; }), test_id, nullptr};
  clear_slot_if(slot, test_id + "0");
  clear_slot_if(slot, "20260102-030405-00");
  EXPECT_TRUE(slot.lock()->has_value());
  EXPECT_EQ(closed, 0);
  clear_slot_if(slot, test_id);
  EXPECT_FALSE(slot.lock()->has_value());
  EXPECT_EQ(closed, 1);
}

// ---- start ----

class FakeStartHost final : public StartHost {
 public:
  std::optional<std::vector<Rect>> session_monitors() override { return monitors; }
  void end_capture() override {
    ++captures_ended;
    monitors.reset();
  }
  void await_screen_clear() override { ++clears_awaited; }
  Guarded<std::optional<ActiveRecording>>& slot() override { return slot_; }
  const std::string& recordings_dir() override { return dir; }
  LocalDateTime local_now() override { return clock(); }
  fw::Result<void> spawn_record_thread(RecordJob job) override {
    if (on_spawn) on_spawn();
    if (reply) (void)job.reply.offer(*reply);
    jobs.push_back(std::move(job));
    return {};
  }
  Clock::duration reply_wait() override { return 20ms; }
  fw::Result<BorderHandle> spawn_border(const Rect& rect) override {
    bordered = rect;
    if (border_fails) return fw::fail("timed out waiting on channel");
    return BorderHandle([this] { ++borders_closed; });
  }
  void tray_recording() override { ++tray_switches; }
  void notify(const std::string& title, const std::string& body) override { notes.emplace_back(title, body); }

  std::optional<std::vector<Rect>> monitors = std::vector<Rect>{{0, 0, 960, 1080}, {960, 0, 960, 1080}};
  std::string dir;
  // Within the millisecond of test_id.
  std::function<LocalDateTime()> clock = [] { return make_local_date_time(2026, 1, 2, 3, 4, 5, 6'400'000); };
  std::optional<fw::Result<void>> reply = fw::Result<void>{};
  std::function<void()> on_spawn;
  bool border_fails = false;
  std::optional<Rect> bordered;
  int captures_ended = 0, tray_switches = 0, borders_closed = 0, clears_awaited = 0;
  std::vector<RecordJob> jobs;
  std::vector<std::pair<std::string, std::string>> notes;
  Guarded<std::optional<ActiveRecording>> slot_;
};

struct StartFixture : ::testing::Test {
  TempDir root;
  FakeStartHost host;
  void SetUp() override { host.dir = root.str() + "/data/recordings"; }
  std::optional<bool> go_of(std::size_t job = 0) { return host.jobs.at(job).go.try_receive(); }
};

TEST_F(StartFixture, ARecordingIsRegisteredWithItsBorderThenGoAndTheTray) {
  auto started = start(host, Rect{100, 40, 17, 33});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(host.captures_ended, 1);
  EXPECT_TRUE(fs::is_directory(host.dir));
  ASSERT_EQ(host.jobs.size(), 1u);
  EXPECT_EQ(host.jobs[0].rect, (Rect{100, 40, 16, 32}));
  EXPECT_EQ(host.bordered, (Rect{100, 40, 16, 32}));
  EXPECT_EQ(host.clears_awaited, 1);
  EXPECT_EQ(host.jobs[0].clear.try_receive(), true) << "the thread hears that the overlays are gone";
  EXPECT_EQ(go_of(), true);
  EXPECT_EQ(host.tray_switches, 1);
  auto active = host.slot_.lock();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->id, test_id);
  EXPECT_EQ((*active)->stop, host.jobs[0].stop);
  EXPECT_TRUE((*active)->border);
  EXPECT_TRUE(host.notes.empty());
}

TEST_F(StartFixture, ABorderThatFailsLeavesTheRecordingRunning) {
  host.border_fails = true;
  ASSERT_TRUE(start(host, Rect{0, 0, 300, 200}));
  EXPECT_FALSE(host.slot_.lock()->value().border);
  EXPECT_EQ(go_of(), true);
}

TEST_F(StartFixture, WithoutASessionNothingHappens) {
  host.monitors.reset();
  auto started = start(host, Rect{0, 0, 300, 200});
  EXPECT_EQ(started.error(), "no capture session");
  EXPECT_EQ(host.captures_ended, 0);
  EXPECT_TRUE(host.notes.empty());
}

TEST_F(StartFixture, RefusalsEndTheCaptureAndAreNotified) {
  struct Case {
    const char* name;
    Rect selection;
    std::function<void(FakeStartHost&)> arrange;
    std::string text;
    bool thread_started;
    std::optional<bool> go;
  };
  const auto running = [](FakeStartHost& h) { *h.slot_.lock() = ActiveRecording{BorderHandle(), "other", nullptr}; };
  const Case cases[] = {
      {"15 wide after clamping", Rect{-5, 0, 20, 100}, nullptr, "The selection is too small to record.", false, {}},
      {"10 × 10", Rect{500, 500, 10, 10}, nullptr, "The selection is too small to record.", false, {}},
      {"outside every monitor", Rect{2000, 0, 300, 300}, nullptr, "The selection is too small to record.", false, {}},
      {"already recording", Rect{0, 0, 300, 200}, running, "already recording", false, {}},
      {"recorded meanwhile", Rect{0, 0, 300, 200}, [&](FakeStartHost& h) { h.on_spawn = [&h, running] { running(h); }; },
       "already recording", true, false},
      {"the thread's error", Rect{0, 0, 300, 200},
       [](FakeStartHost& h) { h.reply = fw::fail("could not open the screen for recording"); },
       "could not open the screen for recording", true, {}},
      {"no reply in time", Rect{0, 0, 300, 200}, [](FakeStartHost& h) { h.reply.reset(); },
       "the encoder did not start", true, false},
  };
  for (const auto& c : cases) {
    FakeStartHost h;
    h.dir = root.str() + "/r";
    if (c.arrange) c.arrange(h);
    auto started = start(h, c.selection);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.text) << c.name;
    EXPECT_EQ(h.captures_ended, 1) << c.name;
    EXPECT_EQ(h.notes, (std::vector<std::pair<std::string, std::string>>{{"Recording failed", c.text}})) << c.name;
    EXPECT_EQ(h.jobs.size(), c.thread_started ? 1u : 0u) << c.name;
    if (c.thread_started) {
      EXPECT_EQ(h.jobs[0].go.try_receive(), c.go) << c.name;
    }
    EXPECT_EQ(h.tray_switches, 0) << c.name;
    auto active = h.slot_.lock();
    EXPECT_FALSE(active->has_value() && (*active)->id == test_id) << c.name;
    // The reserved id's files go with the refusal.
    if (fs::exists(h.dir)) {
      EXPECT_TRUE(fs::is_empty(h.dir)) << c.name;
    }
  }
}

TEST_F(StartFixture, TheIdIsReservedPastTakenOnes) {
  fs::create_directories(host.dir);
  std::ofstream(fs::path(host.dir) / (test_id + ".json")) << "{}";
  ASSERT_TRUE(start(host, Rect{0, 0, 300, 200}));
  const std::string next = "20260102-030405-007";
  EXPECT_EQ(host.slot_.lock()->value().id, next);
  EXPECT_EQ(host.jobs.at(0).id, next);
  EXPECT_TRUE(fs::exists(fs::path(host.dir) / (next + ".mp4")));
}

TEST_F(StartFixture, ARecordingAndReservationsInOneMillisecondGetDistinctIds) {
  fs::create_directories(host.dir);
  constexpr int others = 8;
  std::vector<std::string> ids(others);
  std::vector<std::thread> threads;
  for (int i = 0; i < others; ++i)
    threads.emplace_back([&, i] {
      if (auto id = reserve_recording_id(host.dir, host.clock)) ids[i] = *id;
    });
  ASSERT_TRUE(start(host, Rect{0, 0, 300, 200}));
  for (auto& t : threads) t.join();
  ids.push_back(host.slot_.lock()->value().id);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), std::size_t{others + 1});
  EXPECT_FALSE(distinct.contains(""));
  for (const auto& id : distinct) EXPECT_TRUE(fs::exists(fs::path(host.dir) / (id + ".mp4"))) << id;
}

TEST_F(StartFixture, ALateReplyFindsFalseOnTheGoChannel) {
  host.reply.reset();
  EXPECT_EQ(start(host, Rect{0, 0, 300, 200}).error(), "the encoder did not start");
  EXPECT_EQ(host.jobs[0].reply.offer(fw::Result<void>{}), channel::Offer::closed);
  EXPECT_EQ(host.jobs[0].go.receive(), false);
}

// ---- the rectangle argument ----

TEST(RectArgument, ReadsBothFormsAndRefusesARepeatedKey) {
  struct Case {
    const char* body;
    std::optional<Rect> rect;
    std::string error;
  };
  const Case cases[] = {
      {R"({"rect":{"x":10,"y":20,"w":300,"h":200}})", Rect{10, 20, 300, 200}, ""},
      {R"({"rect":[10,20,300,200]})", Rect{10, 20, 300, 200}, ""},
      {R"({"rect":{"x":10,"y":20,"w":300,"h":200,"z":1}})", Rect{10, 20, 300, 200}, ""},
      {R"({"rect":{"x":10,"y":20,"w":300}})", {}, "missing field `h`"},
      {R"({"rect":[10,20,300]})", {}, "invalid length 3, expected struct Rect with 4 elements"},
      {R"({"rect":{"x":10,"x":11,"y":20,"w":300,"h":200}})", {}, "duplicate field `x`"},
      {R"({"rect":{"x":10,"y":20,"w":300,"h":200,"h":1}})", {}, "duplicate field `h`"},
      {R"({"rect":{"x":10.5,"y":20,"w":300,"h":200}})", {}, ""},
      {R"({"rect":{"x":10,"y":20,"w":-3,"h":200}})", {}, ""},
  };
  for (const auto& c : cases) {
    auto tree = fw::parse_json_tree(c.body);
    ASSERT_TRUE(tree) << c.body;
    std::set<std::string> repeated;
    for (const char* key : {"x", "y", "w", "h"})
      if (tree->repeated.contains(fw::json_member_path("/rect", key))) repeated.insert(key);
    auto rect = deserialize_rect(tree->value["rect"], repeated);
    ASSERT_EQ(rect.has_value(), c.rect.has_value()) << c.body;
    if (rect) EXPECT_EQ(*rect, *c.rect) << c.body;
    else if (!c.error.empty()) {
      EXPECT_EQ(rect.error(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace kelvo::recording
