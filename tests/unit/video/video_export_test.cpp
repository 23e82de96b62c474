// Exports driven the way the commands drive them, on real masters written by our encoder and
// read back through our decoder and ffprobe.
#include "src/video/video_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "src/recording/decoder.h"
#include "src/recording/encoder.h"
#include "src/recording/recording_files.h"
#include "src/recording/recording_format.h"
#include "tests/support/xtools.h"

namespace kelvo::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The export's output clock.
constexpr double frame_ms = recording_format::frame_ms;
// The masters made here are free to use any rate; their frames and the source times that ask for
// them are laid on this one.
constexpr std::int64_t fixture_fps = 30;
constexpr double fixture_ms = 1000.0 / fixture_fps;
std::vector<std::int64_t> fixture_times(std::int64_t n) {
  std::vector<std::int64_t> times;
  for (std::int64_t i = 0; i < n; ++i) times.push_back(i * media::time_units_per_second / fixture_fps);
  return times;
}

// A grey frame with a white bar at column `bar` (a moving pattern when the bar moves).
fw::Bytes pattern_nv12(std::uint32_t w, std::uint32_t h, std::uint8_t luma, std::uint32_t bar) {
  fw::Bytes nv12(std::size_t{w} * h * 3 / 2, 128);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) nv12[std::size_t{y} * w + x] = (x / 8 == bar / 8) ? 235 : luma;
  return nv12;
}

// A fixed local time, so every id of a test falls in one millisecond.
LocalDateTime fixed_time() {
  LocalDateTime t;
  t.date = std::chrono::local_days{std::chrono::year{2026} / 12 / 15};
  t.time = std::chrono::hours{10} + std::chrono::milliseconds{123};
  return t;
}

struct Finished {
  std::vector<std::string> copied;
  std::vector<std::pair<std::string, Rect>> panels;
  std::vector<std::pair<std::string, std::string>> notices;
  bool copy_fails = false;
  bool panel_fails = false;
  std::optional<Rect> editor;
  std::optional<Rect> primary;

  FinishPorts ports() {
    return FinishPorts{
        [this](const std::string& path) -> fw::Result<void> {
          if (copy_fails) return fw::fail("clipboard failed twice: a; b");
          copied.push_back(path);
          return {};
        },
        [this](const std::string&) { return editor; },
        [this] { return primary; },
        [this](const std::string& id, const Rect& rect, bool) -> fw::Result<void> {
          if (panel_fails) return fw::fail("no window");
          panels.push_back({id, rect});
          return {};
        },
        [this](const std::string& title, const std::string& body) { notices.push_back({title, body}); }};
  }
};

// Fails its n-th write, after writing the earlier ones through the real writer.
class FailingWriter : public media::VideoWriter {
 public:
  FailingWriter(std::unique_ptr<media::VideoWriter> inner, int fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}
  fw::Result<void> write(const std::uint8_t* nv12, std::int64_t time) override {
    if (++writes_ == fail_at_) return fw::fail("device lost");
    return inner_->write(nv12, time);
  }
  fw::Result<void> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<media::VideoWriter> inner_;
  int fail_at_;
  int writes_ = 0;
};

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("kelvo-export-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    options_.clock = fixed_time;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A recording with a master of the given frames, its events file and its info.
  void make_recording(const std::string& id, std::uint32_t w, std::uint32_t h, const std::vector<std::int64_t>& times,
                      const std::vector<std::uint8_t>& lumas) {
    auto e = encoder::start(recording_file_path(dir_, id, ".master.mp4"), w, h, true);
    ASSERT_TRUE(e) << e.error();
    for (std::size_t i = 0; i < times.size(); ++i) {
      auto nv12 = pattern_nv12(w, h, lumas[i % lumas.size()], std::uint32_t(i * 16 % w));
      ASSERT_TRUE(encoder::encode_frame(*e, nv12.data(), nv12.size(), times[i]));
    }
    ASSERT_TRUE(encoder::finish(std::move(*e)));
    write_file(id + ".events.json", "{}");
    fs::copy_file(recording_file_path(dir_, id, ".master.mp4"), recording_file_path(dir_, id, ".mp4"));
    ASSERT_TRUE(write_recording_info(dir_, id, w, h, 1, 0, true));
  }

  // A master larger than the writer's limit, written straight through the software writer.
  void make_oversize_recording(const std::string& id) {
    media::H264Settings settings{recording_file_path(dir_, id, ".master.mp4"), 2000, 200, fixture_fps, 2'000'000, 0};
    auto writer = media::open_h264_writer(settings, media::WriterAttempt::software);
    ASSERT_TRUE(writer) << writer.error();
    auto nv12 = pattern_nv12(2000, 200, 80, 0);
    ASSERT_TRUE((*writer)->write(nv12.data(), 0));
    ASSERT_TRUE((*writer)->finish());
    write_file(id + ".events.json", "{}");
    write_file(id + ".mp4", "");
    ASSERT_TRUE(write_recording_info(dir_, id, 2000, 200, 1, 0, true));
  }

  void write_file(const std::string& name, const std::string& text) { std::ofstream(fs::path(dir_) / name) << text; }

  // The names in the folder that do not belong to the source recordings.
  std::set<std::string> new_files(const std::set<std::string>& sources = {"20261215-090000-000",
                                                                          "20261215-090000-001"}) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (!sources.contains(name.substr(0, name.find('.')))) names.insert(name);
    }
    return names;
  }

  ExportFrame frame(std::uint32_t handle, double source_ms, double output_ms, Crop crop = {},
                    std::array<std::uint8_t, 4> rgba = {0, 0, 0, 0}) {
    ExportFrame f{handle, source_ms, output_ms, crop, {}};
    for (std::size_t i = 0; i < std::size_t{crop.w} * crop.h; ++i) f.pixels.insert(f.pixels.end(), rgba.begin(), rgba.end());
    return f;
  }

  // Finishes the export and checks the grey of each output frame in column 60 of row 31: the
  // recordings' bar (8 px at 0, 16, 32, 48) never covers it.
  void expect_greys(std::uint32_t handle, const std::vector<int>& greys) {
    Finished done;
    auto finished = export_finish(handle, done.ports());
    ASSERT_TRUE(finished) << finished.error();
    auto d = decoder::open(finished->info.path);
    ASSERT_TRUE(d) << d.error();
    for (std::size_t i = 0; i < greys.size(); ++i) {
      auto f = decoder::read_frame(*d);
      ASSERT_TRUE(f && *f) << i;
      EXPECT_NEAR(int((*f)->nv12[std::size_t{31} * 64 + 60]), greys[i], 4) << "output frame " << i;
    }
  }

  std::string dir_;
  ExportOptions options_;
  const std::string source_ = "20261215-090000-000";
};

TEST_F(Export, FramesBecomeAnOrdinaryRecordingOnTheClipboardAndInAPanel) {
  // Uneven master times; the moving bar tells the frames apart.
  make_recording(source_, 640, 360, {0, 300000, 900000, 1000000, 2500000}, {60, 90, 120, 150, 180});
  auto handle = export_begin(dir_, source_, options_);
  ASSERT_TRUE(handle) << handle.error();
  const Crop red{64, 48, 32, 16};
  const int frames = 30;
  for (int i = 0; i < frames; ++i) {
    // One frame with an opaque red crop, the others without overlay.
    auto f = i == 10 ? frame(*handle, i * fixture_ms, i * frame_ms, red, {255, 0, 0, 255})
                     : frame(*handle, i * fixture_ms, i * frame_ms);
    auto sent = export_frame(std::move(f));
    ASSERT_TRUE(sent) << "frame " << i << ": " << sent.error();
  }
  Finished done;
  done.editor = Rect{100, 200, 1280, 800};
  auto finished = export_finish(*handle, done.ports());
  ASSERT_TRUE(finished) << finished.error();
  const RecordingInfo& info = finished->info;

  EXPECT_NE(info.id, source_);
  EXPECT_EQ(info.path, recording_file_path(dir_, info.id, ".mp4"));
  EXPECT_EQ(info.width, 640u);
  EXPECT_EQ(info.height, 360u);
  EXPECT_EQ(info.duration_ms, 1000u);  // 29 frames' output time, plus one frame
  EXPECT_FALSE(info.editable);
  EXPECT_EQ(info.bytes, fs::file_size(info.path));
  auto stored = read_recording_info(dir_, info.id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(serialize_recording_info(*stored), serialize_recording_info(info));
  EXPECT_EQ(new_files(), (std::set<std::string>{info.id + ".mp4", info.id + ".png", info.id + ".json"}));

  EXPECT_EQ(xtools::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                "stream=codec_name,r_frame_rate,nb_read_frames -of csv=p=0 '" + info.path + "'"),
            "h264,30/1," + std::to_string(frames) + "\n");
  // The poster: a PNG 480 wide.
  std::ifstream png(info.poster_path, std::ios::binary);
  std::array<unsigned char, 24> head{};
  png.read(reinterpret_cast<char*>(head.data()), head.size());
  EXPECT_EQ((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19], 480);
  EXPECT_EQ((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23], 270);

  // The red crop sits on frame 10, at its place, in its colour within the encoder's error.
  auto d = decoder::open(info.path);
  ASSERT_TRUE(d) << d.error();
  for (int i = 0; i <= 11; ++i) {
    auto f = decoder::read_frame(*d);
    ASSERT_TRUE(f && *f) << i;
    const auto& y = (*f)->nv12;
    auto luma = [&](std::uint32_t px, std::uint32_t py) { return int(y[std::size_t{py} * 640 + px]); };
    auto chroma = [&](std::uint32_t px, std::uint32_t py, int v) {
      return int(y[640 * 360 + std::size_t{py / 2} * 640 + px / 2 * 2 + v]);
    };
    const std::uint32_t cx = red.x + red.w / 2, cy = red.y + red.h / 2;
    if (i == 10) {
      EXPECT_NEAR(luma(cx, cy), 63, 4);
      EXPECT_NEAR(chroma(cx, cy, 0), 102, 5);
      EXPECT_NEAR(chroma(cx, cy, 1), 241, 5);
    } else {
      EXPECT_NEAR(chroma(cx, cy, 1), 128, 5) << "no red on frame " << i;
    }
    EXPECT_NEAR(chroma(red.x + red.w + 40, cy, 1), 128, 5) << "nothing red beside the crop on frame " << i;
  }

  EXPECT_EQ(done.copied, std::vector<std::string>{info.path});
  ASSERT_EQ(done.panels.size(), 1u);
  EXPECT_EQ(done.panels[0].first, info.id);
  EXPECT_EQ(done.panels[0].second.x, 100);  // by the source's editor window
  EXPECT_EQ(done.panels[0].second.w, 1280u);
  EXPECT_TRUE(done.notices.empty());
  EXPECT_TRUE(finished->copied);
  std::vector<std::string> keys;
  const fw::Json reply = finish_reply_json(*finished);
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "posterPath", "width", "height", "durationMs", "bytes",
                                            "editable", "copied"}));
  // The job is gone.
  EXPECT_EQ(export_finish(*handle, done.ports()).error(), "no such export");
  EXPECT_EQ(export_frame(frame(*handle, 0, 0)).error(), "no such export");
  EXPECT_FALSE(exports_running());
}

TEST_F(Export, SourceTimesPickTheLastFrameAtOrBeforeThem) {
  // Frames at 0, 50, 150 and 170 ms, each with its own grey.
  make_recording(source_, 64, 32, {0, 500000, 1500000, 1700000}, {40, 80, 120, 160});
  auto handle = export_begin(dir_, source_, options_);
  ASSERT_TRUE(handle) << handle.error();
  // source ms → the master frame expected (by its grey)
  const std::vector<std::pair<double, int>> walk{
      {0, 40},          {49.9999, 40},  // one unit before the frame's time: the frame before
      {50, 80},                         // exactly on its time: that frame
      {20, 80},                         // backwards: the current frame stays
      {169.9999, 120}, {170, 160},     {5000, 160}, {9000, 160}};  // beyond the end, the last repeats
  for (std::size_t i = 0; i < walk.size(); ++i) ASSERT_TRUE(export_frame(frame(*handle, walk[i].first, i * frame_ms)));
  std::vector<int> greys;
  for (const auto& [source, grey] : walk) greys.push_back(grey);
  expect_greys(*handle, greys);
}

TEST_F(Export, TicketedFramesReachTheThreadInTicketOrderWhicheverCallRunsFirst) {
  // Six master frames, each its own grey; output frame i asks for master frame i.
  const std::vector<std::uint8_t> greys{40, 70, 100, 130, 160, 190};
  make_recording(source_, 64, 32, fixture_times(6), greys);
  auto handle = export_begin(dir_, source_, options_);
  ASSERT_TRUE(handle) << handle.error();
  std::vector<FrameTicket> tickets;
  for (std::size_t i = 0; i < greys.size(); ++i) {
    auto ticket = take_frame_ticket(*handle);
    ASSERT_TRUE(ticket);
    tickets.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(take_frame_ticket(*handle + 1)) << "no job, no ticket";
  // The calls start last ticket first, each a little after the one before, so without the order
  // they would reach the thread backwards.
  std::vector<std::thread> calls;
  std::vector<fw::Result<void>> results(greys.size());
  for (std::size_t k = greys.size(); k-- > 0;) {
    calls.emplace_back([&, k] {
      results[k] = export_frame(frame(*handle, k * fixture_ms, k * frame_ms), export_idle_limit, tickets[k]);
    });
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : calls) t.join();
  for (std::size_t k = 0; k < results.size(); ++k) ASSERT_TRUE(results[k]) << k << ": " << results[k].error();
  expect_greys(*handle, std::vector<int>(greys.begin(), greys.end()));
}

// A message refused after its ticket was taken (its body is read on the pool) gives its place up:
// the frames after it are not held until the idle limit.
TEST_F(Export, ARefusedMessageGivesItsTicketUpInItsTurn) {
  const std::vector<std::uint8_t> greys{40, 100};
  make_recording(source_, 64, 32, fixture_times(2), greys);
  auto handle = export_begin(dir_, source_, options_);
  ASSERT_TRUE(handle) << handle.error();
  auto first = take_frame_ticket(*handle), refused = take_frame_ticket(*handle), last = take_frame_ticket(*handle);
  ASSERT_TRUE(first && refused && last);
  fw::Result<void> last_sent = fw::fail("not sent");
  std::thread later([&] { last_sent = export_frame(frame(*handle, fixture_ms, frame_ms), 5s, last); });
  std::thread giving_up([&] { pass_frame_ticket(*refused, 5s); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(export_frame(frame(*handle, 0, 0), 5s, first));
  giving_up.join();
  later.join();
  ASSERT_TRUE(last_sent) << last_sent.error();
  expect_greys(*handle, std::vector<int>(greys.begin(), greys.end()));
}

TEST_F(Export, EveryCropOfAFrameIsLaidOverIt) {
  make_recording(source_, 128, 64, {0}, {60});
  auto handle = export_begin(dir_, source_, options_);
  ASSERT_TRUE(handle) << handle.error();
  ExportFrame f = frame(*handle, 0, 0, {8, 8, 8, 8}, {255, 0, 0, 255});
  ExportFrame blue = frame(*handle, 0, 0, {100, 40, 8, 8}, {0, 0, 255, 255});
  f.more.push_back({blue.crop, blue.pixels});
  ASSERT_TRUE(export_frame(std::move(f)));
  Finished done;
  auto finished = export_finish(*handle, done.ports());
  ASSERT_TRUE(finished) << finished.error();
  auto d = decoder::open(finished->info.path);
  ASSERT_TRUE(d) << d.error();
  auto decoded = decoder::read_frame(*d);
  ASSERT_TRUE(decoded && *decoded);
  const auto& nv12 = (*decoded)->nv12;
  auto chroma = [&](std::uint32_t px, std::uint32_t py, int v) {
    return int(nv12[128 * 64 + std::size_t{py / 2} * 128 + px / 2 * 2 + v]);
  };
  EXPECT_NEAR(chroma(12, 12, 1), 241, 6) << "red under the first crop";
  EXPECT_NEAR(chroma(104, 44, 0), 241, 6) << "blue under the second";
  EXPECT_NEAR(chroma(60, 30, 0), 128, 6) << "nothing between them";
}

TEST_F(Export, DurationIsTheLargestOutputTimeAndOneFrame) {
  const std::vector<std::pair<double, std::uint64_t>> cases{{0, 33}, {1000, 1033}, {966.6666666666667, 1000}, {-5, 33}};
  for (auto [largest, ms] : cases) {
    auto [seconds, nanos] = export_duration(largest);
    EXPECT_EQ(seconds * 1000 + nanos / 1'000'000, ms) << largest;
  }
  // Frames out of order of output time: the duration follows the largest, not the last.
  make_recording(source_, 64, 32, fixture_times(2), {50, 100});
  auto handle = export_begin(dir_, source_, options_);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(export_frame(frame(*handle, 0, 1000)));
  ASSERT_TRUE(export_frame(frame(*handle, 10, 200)));
  Finished done;
  auto finished = export_finish(*handle, done.ports());
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->info.duration_ms, 1033u);
}

TEST_F(Export, CancelTimeOutAndFailuresLeaveNoFileOfTheNewId) {
  make_recording(source_, 64, 32, fixture_times(2), {50, 100});
  const std::set<std::string> none;

  {  // cancel after a frame
    auto handle = export_begin(dir_, source_, options_);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(export_frame(frame(*handle, 0, 0)));
    EXPECT_FALSE(new_files().empty());  // the new ".mp4" is being written
    export_cancel(*handle);
    EXPECT_EQ(new_files(), none);
    EXPECT_EQ(export_frame(frame(*handle, 0, 0)).error(), "no such export");
    export_cancel(*handle);  // null again, nothing to do
  }
  {  // finish without any frame
    auto handle = export_begin(dir_, source_, options_);
    ASSERT_TRUE(handle) << handle.error();
    Finished done;
    EXPECT_EQ(export_finish(*handle, done.ports()).error(), "nothing was recorded");
    EXPECT_EQ(new_files(), none);
    EXPECT_TRUE(done.copied.empty());
    EXPECT_TRUE(done.panels.empty());
  }
  {  // no message within the idle limit
    ExportOptions brief = options_;
    // Long enough for the begin to see the thread start on a loaded machine.
    brief.idle_limit = 1s;
    auto handle = export_begin(dir_, source_, brief);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(export_frame(frame(*handle, 0, 0)));
    for (int i = 0; i < 1000 && exports_running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(exports_running());
    EXPECT_EQ(new_files(), none);
    EXPECT_EQ(export_frame(frame(*handle, 0, 0)).error(), "no such export");
    Finished done;
    EXPECT_EQ(export_finish(*handle, done.ports()).error(), "no such export");
  }
  {  // a master over 1920 wide
    make_oversize_recording("20261215-090000-001");
    EXPECT_EQ(export_begin(dir_, "20261215-090000-001", options_).error(), "the master has an unexpected size");
    EXPECT_EQ(new_files(), none);
  }
  {  // the exit path
    auto handle = export_begin(dir_, source_, options_);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(export_frame(frame(*handle, 0, 0)));
    EXPECT_TRUE(exports_running());
    discard_unfinished_exports();
    EXPECT_EQ(new_files(), none);
    export_cancel(*handle);
  }
}

TEST_F(Export, AnEncodingFailureLatchesTheExport) {
  make_recording(source_, 64, 32, fixture_times(3), {50, 100, 150});
  ExportOptions failing = options_;
  failing.writers = [](const media::H264Settings& settings,
                       media::WriterAttempt attempt) -> fw::Result<std::unique_ptr<media::VideoWriter>> {
    if (attempt == media::WriterAttempt::hardware) return fw::fail("no hardware");
    auto inner = media::open_h264_writer(settings, attempt);
    if (!inner) return fw::fail(inner.error());
    return std::make_unique<FailingWriter>(std::move(*inner), 2);
  };
  auto handle = export_begin(dir_, source_, failing);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(export_frame(frame(*handle, 0, 0)));
  EXPECT_EQ(export_frame(frame(*handle, 10, frame_ms)).error(), "encode frame: device lost");
  EXPECT_EQ(export_frame(frame(*handle, 20, 2 * frame_ms)).error(), "the export failed");
  Finished done;
  EXPECT_EQ(export_finish(*handle, done.ports()).error(), "the export failed");
  EXPECT_EQ(new_files(), std::set<std::string>{});
}

TEST_F(Export, HandlesCountUpAndUnknownOnesAreRefused) {
  make_recording(source_, 64, 32, {0}, {50});
  make_oversize_recording("20261215-090000-001");
  set_next_export_handle(1);
  auto first = export_begin(dir_, source_, options_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  // A begin that fails after taking its handle uses it up.
  EXPECT_FALSE(export_begin(dir_, "20261215-090000-001", options_));
  auto third = export_begin(dir_, source_, options_);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, 3u);
  // A check failure takes no handle.
  EXPECT_EQ(export_begin(dir_, "../20261215-090000-000", options_).error(), "bad recording id");
  EXPECT_FALSE(export_begin(dir_, "20261215-090000-002", options_));  // no info file
  auto fourth = export_begin(dir_, source_, options_);
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(*fourth, 4u);

  Finished done;
  EXPECT_EQ(export_frame(frame(77777, 0, 0)).error(), "no such export");
  EXPECT_EQ(export_finish(77777, done.ports()).error(), "no such export");
  export_cancel(77777);
  EXPECT_EQ(take_export_job(77777).error(), "no such export");
  auto taken = take_export_job(*first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->source_id, source_);
  EXPECT_EQ(take_export_job(*first).error(), "no such export");
  taken->sender.reset();  // the thread ends with its files
  for (auto h : {*third, *fourth}) export_cancel(h);

  set_next_export_handle(0xFFFFFFFFu);
  EXPECT_EQ(take_export_handle(), 0xFFFFFFFFu);
  EXPECT_EQ(take_export_handle(), 0u);
}

TEST_F(Export, BeginsInOneMillisecondGetTheirOwnIds) {
  make_recording(source_, 64, 32, {0}, {50});
  std::vector<fw::Result<std::uint32_t>> handles(4, fw::fail(""));
  std::vector<std::thread> threads;
  for (auto& h : handles) threads.emplace_back([&] { h = export_begin(dir_, source_, options_); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (auto& h : handles) {
    ASSERT_TRUE(h) << h.error();
    ASSERT_TRUE(export_frame(frame(*h, 0, 0)));
    Finished done;
    auto finished = export_finish(*h, done.ports());
    ASSERT_TRUE(finished) << finished.error();
    ids.insert(finished->info.id);
  }
  EXPECT_EQ(ids.size(), handles.size());
  EXPECT_FALSE(ids.contains(source_));
}

TEST_F(Export, FinishTellsTheTruthAboutTheClipboardAndPlacesThePanel) {
  make_recording(source_, 64, 32, {0}, {50});
  struct Case {
    bool copy_fails, panel_fails;
    std::optional<Rect> editor, primary;
    Rect placed;
    std::vector<std::pair<std::string, std::string>> notices;
  };
  const Rect editor{-1500, 40, 1200, 700}, primary{0, 0, 2560, 1440};
  const std::vector<Case> cases{
      {false, false, editor, primary, editor, {}},
      {false, false, std::nullopt, primary, primary, {}},
      {false, false, std::nullopt, std::nullopt, Rect{0, 0, 1920, 1080}, {}},
      {true, false, editor, primary, editor, {{"Copy failed", "clipboard failed twice: a; b"}}},
      {false, true, editor, primary, editor, {{"Video saved", "Copied to the clipboard. no window"}}},
      {true, true, editor, primary, editor,
       {{"Copy failed", "clipboard failed twice: a; b"}, {"Video saved", "no window"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto handle = export_begin(dir_, source_, options_);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(export_frame(frame(*handle, 0, 0)));
    Finished done;
    done.copy_fails = c.copy_fails;
    done.panel_fails = c.panel_fails;
    done.editor = c.editor;
    done.primary = c.primary;
    auto finished = export_finish(*handle, done.ports());
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->copied, !c.copy_fails) << i;
    EXPECT_EQ(finish_reply_json(*finished)["copied"], !c.copy_fails) << i;
    EXPECT_EQ(done.notices, c.notices) << i;
    if (!c.panel_fails) {
      ASSERT_EQ(done.panels.size(), 1u) << i;
      const Rect& r = done.panels[0].second;
      EXPECT_EQ(std::tie(r.x, r.y, r.w, r.h), std::tie(c.placed.x, c.placed.y, c.placed.w, c.placed.h)) << i;
    }
  }
}

}  // namespace
}  // namespace kelvo::video
